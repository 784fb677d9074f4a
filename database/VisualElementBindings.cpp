#include "database/VisualElementBindings.h"

#include "common/TextHelpers.h"

#include <vector>

namespace database {

namespace {

void appendId(std::string& list, const std::string& id)
{
    if (!list.empty() && list.back() != ',')
        list += ',';
    list += id;
}

// Every item equal to ids.first becomes ids.second; the list is rebuilt as
// appendId builds it, so empty items drop out.
void replaceId(std::string& list, const std::pair<std::string, std::string>& ids)
{
    const auto items = splitItems(list, ',');
    list.clear();
    for (const auto& item : items)
        appendId(list, item == ids.first ? ids.second : item);
}

}  // namespace

CChannelFileClass::~CChannelFileClass() = default;

bool CChannelFileClass::isSame(const CChannelFileClass& other) const
{
    return container == other.container && live == other.live && onXAxis == other.onXAxis &&
           lineType == other.lineType;
}

std::string CChannelFileClass::getKey() const
{
    return key;
}

void CChannelFileClass::setKey(const std::string& text)
{
    key = text;
}

std::shared_ptr<core::CContainer> CChannelFileClass::getContainer() const
{
    return container;
}

std::string CChannelFileClass::getTypeName() const
{
    return std::string();
}

int CChannelFileClass::getId() const
{
    return -1;
}

std::string CChannelFileClass::getSerial() const
{
    return std::string();
}

int CChannelFileClass::getChannel() const
{
    return -1;
}

bool CChannelFileClass::isOnXAxis() const
{
    return onXAxis;
}

void CChannelFileClass::setOnXAxis(bool value)
{
    onXAxis = value;
}

void CChannelFileClass::setMergeMode(int mode)
{
    mergeMode = mode;
}

int CChannelFileClass::getMergeMode() const
{
    return mergeMode;
}

std::string CChannelFileClass::getYAxisIds() const
{
    return yAxisIds;
}

void CChannelFileClass::setYAxisIds(const std::string& ids)
{
    yAxisIds = ids;
}

void CChannelFileClass::replaceYAxisId(const std::pair<std::string, std::string>& ids)
{
    replaceId(yAxisIds, ids);
}

void CChannelFileClass::replaceYAxisId(const std::pair<int, int>& ids)
{
    replaceYAxisId(std::make_pair(std::to_string(ids.first), std::to_string(ids.second)));
}

void CChannelFileClass::addYAxisId(const std::string& id)
{
    appendId(yAxisIds, id);
}

bool CChannelFileClass::hasYAxisId(const std::string& id) const
{
    if (yAxisIds.empty())
        return false;
    for (const auto& item : splitItems(yAxisIds, ','))
        if (item == id)
            return true;
    return false;
}

std::string CChannelFileClass::getXAxisIds() const
{
    return xAxisIds;
}

void CChannelFileClass::setXAxisIds(const std::string& ids)
{
    xAxisIds = ids;
}

void CChannelFileClass::addXAxisId(const std::string& id)
{
    appendId(xAxisIds, id);
}

void CChannelFileClass::replaceXAxisId(const std::pair<std::string, std::string>& ids)
{
    replaceId(xAxisIds, ids);
}

void CChannelFileClass::replaceXAxisId(const std::pair<int, int>& ids)
{
    replaceXAxisId(std::make_pair(std::to_string(ids.first), std::to_string(ids.second)));
}

void CChannelFileClass::setStreamed(bool value)
{
    streamed = value;
}

bool CChannelFileClass::isStreamed() const
{
    return streamed;
}

void CChannelFileClass::setLive(bool value)
{
    live = value;
}

bool CChannelFileClass::isLive() const
{
    return live;
}

VEChannel::VEChannel() : lastSent(std::chrono::steady_clock::now())
{
    live = true;
}

VEChannel::VEChannel(const VEChannel& other)
    : CChannelFileClass(other),
      sensorId(other.sensorId),
      channel(other.channel),
      unit(other.unit),
      serial(other.serial),
      unitText(other.unitText),
      mode(other.mode),
      channelMode(other.channelMode),
      duplicateIndex(other.duplicateIndex),
      range(other.range),
      sentIndex(other.sentIndex),
      sampleCount(other.sampleCount),
      lastSent(std::chrono::steady_clock::now())
{
}

VEChannel::~VEChannel() = default;

std::string VEChannel::getKey() const
{
    if (!key.empty())
        return key;
    return getTypeName() + std::to_string(sensorId) + serial;
}

std::string VEChannel::getTypeName() const
{
    return "channel";
}

bool VEChannel::equals(const VEChannel& other) const
{
    return container == other.container && live == other.live && onXAxis == other.onXAxis &&
           sensorId == other.sensorId && channel == other.channel && serial == other.serial;
}

VEVirtualChannel::VEVirtualChannel(const VEVirtualChannel& other)
    : VEChannel(other),
      dataSink(other.dataSink),
      bufferIndexes(other.bufferIndexes),
      sourceMode(other.sourceMode),
      sourceChannelMode(other.sourceChannelMode)
{
    sentIndex = 0;
    sampleCount = 0;
}

VEVirtualChannel::VEVirtualChannel(const VEDataset& dataset)
{
    sensorId = dataset.fileId;
    channel = dataset.fileId;
    unit = 0;
    duplicateIndex = -1;
    unitText.clear();
    color = dataset.color;
    width = dataset.width;
    axis = dataset.axis;
    container = dataset.container;
    lineType = dataset.lineType;
    streamed = dataset.streamed;
    onXAxis = dataset.onXAxis;
    yAxisIds = dataset.yAxisIds;
    xAxisIds = dataset.xAxisIds;
    key = dataset.key;
    mergeMode = dataset.mergeMode;
    serial = dataset.fileName;
    sourceMode = dataset.mode;
    sourceChannelMode = dataset.channelMode;
    live = false;
}

VEVirtualChannel::VEVirtualChannel(const VEChannel& source)
{
    sensorId = source.sensorId;
    channel = source.channel;
    unit = source.unit;
    color = source.color;
    width = source.width;
    serial = source.serial;
    duplicateIndex = source.duplicateIndex;
    container = source.container;
    key = source.key;
    axis = source.axis;
    lineType = source.lineType;
    streamed = source.streamed;
    unitText = source.unitText;
    onXAxis = source.onXAxis;
    yAxisIds = source.yAxisIds;
    xAxisIds = source.xAxisIds;
    live = source.live;
    mergeMode = source.mergeMode;
    sourceMode = source.mode;
    sourceChannelMode = source.channelMode;
}

VEVirtualChannel::~VEVirtualChannel() = default;

std::string VEVirtualChannel::getTypeName() const
{
    return "virtual";
}

VEDataset::~VEDataset() = default;

std::string VEDataset::getKey() const
{
    return "dataset" + std::to_string(fileId);
}

std::string VEDataset::getTypeName() const
{
    return "dataset";
}

void VEDataset::assign(const VEDataset& other)
{
    *this = other;
}

}  // namespace database
