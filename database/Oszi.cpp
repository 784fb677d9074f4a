#include "database/Oszi.h"

#include "app/ptreeExtension.h"

#include <algorithm>
#include <tuple>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getString;

// Plain float equality: NaN equals nothing, so an entry without a value
// always counts as a change.
bool same(float a, float b)
{
    return a == b;
}

// "position" as the entries carry it: 0 for the x axis, 1 for the y axis.
int position(const CChannelFileClass& binding)
{
    return binding.onXAxis ? 0 : 1;
}

// Parent of a binding's axis keys in the written entries.
std::string side(const CChannelFileClass& binding)
{
    return binding.onXAxis ? "xaxis" : "yaxis";
}

void addItem(pt::ptree& list, const pt::ptree& entry)
{
    list.push_back(pt::ptree::value_type("", entry));
}

// An entry of "options.channels".
struct ChannelEntry {
    int sensorId;
    int channel;
    int duplicateIndex;
    std::string serial;
    int range;
    std::string color;
    int width;
    int mode;
    std::string lineType;
    int channelMode;
    std::string unitText;
    int unit;
    bool onXAxis;
    std::string label;
    std::string quantity;
    float min;
    float max;

    explicit ChannelEntry(const pt::ptree& entry)
        : sensorId(getInt(entry, "bindsensorid")),
          channel(getInt(entry, "bindchannel")),
          duplicateIndex(getInt(entry, "duplicatedeviceindex")),
          serial(getString(entry, "bindserial")),
          range(getInt(entry, "range")),
          color(getString(entry, "color")),
          width(getInt(entry, "width")),
          mode(getInt(entry, "mode")),
          lineType(getString(entry, "points")),
          channelMode(getInt(entry, "channelmode")),
          unitText(getString(entry, "bindchannelunitstring")),
          unit(getInt(entry, "bindchannelunit")),
          onXAxis(getInt(entry, "position") == 0),
          label(getString(entry, "name")),
          quantity(getString(entry, "messgroesse")),
          min(getFloatOrNaN(entry, "visMin")),
          max(getFloatOrNaN(entry, "visMax"))
    {
    }

    bool names(const VEChannel& binding) const
    {
        return binding.sensorId == sensorId && binding.channel == channel && binding.duplicateIndex == duplicateIndex;
    }
};

// An entry of "options.datafiles".
struct DatasetEntry {
    int id;
    std::string color;
    int width;
    std::string lineType;
    std::string label;
    std::string fileName;
    std::string yAxisIds;
    std::string xAxisIds;
    int mergeMode;
    bool onXAxis;
    int unit;
    std::string unitText;
    std::string quantity;
    float min;
    float max;

    explicit DatasetEntry(const pt::ptree& entry)
        : id(getInt(entry, "bindchannel")),
          color(getString(entry, "color")),
          width(getInt(entry, "width")),
          lineType(getString(entry, "points")),
          label(getString(entry, "name")),
          yAxisIds(getString(entry, "yaxisid")),
          xAxisIds(getString(entry, "xaxisid")),
          mergeMode(getInt(entry, "mergemode")),
          onXAxis(getInt(entry, "position") == 0),
          unit(getInt(entry, "einheit")),
          unitText(getString(entry, "streinheit")),
          quantity(getString(entry, "messgroesse")),
          min(getFloatOrNaN(entry, "visMin")),
          max(getFloatOrNaN(entry, "visMax"))
    {
        if (id < 0)
            id = getInt(entry, "id");
        // The stored form keeps the file name under "filename" and the axis
        // label under "name"; an entry without a file name names the file
        // by its label.
        fileName = getString(entry, "filename");
        if (fileName.empty())
            fileName = label;
    }
};

// Channel entry of the data block and the XML texts.
pt::ptree storedChannel(const VEChannel& binding)
{
    const std::string axis = side(binding);
    pt::ptree entry;
    entry.put("bindsensorid", binding.sensorId);
    entry.put("bindchannel", binding.channel);
    entry.put("bindchannelunit", binding.unit);
    entry.put("color", binding.color);
    entry.put("width", binding.width);
    entry.put("duplicatedeviceindex", binding.duplicateIndex);
    entry.put("mode", binding.mode);
    entry.put("symbol", binding.lineType);
    entry.put("range", binding.range);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
    return entry;
}

// Channel entry of the trees for the front end; the XML-shaped tree marks it
// as an array item.
pt::ptree frontendChannel(const VEChannel& binding, bool forXml)
{
    const std::string axis = side(binding);
    pt::ptree entry;
    if (forXml)
        entry.put("<xmlattr>.array", "true");
    entry.put("bindsensorid", binding.sensorId);
    entry.put("bindchannel", binding.channel);
    entry.put("range", std::max(binding.range, 0));
    entry.put("duplicatedeviceindex", binding.duplicateIndex);
    entry.put("mode", binding.mode);
    entry.put("color", binding.color);
    entry.put("symbol", binding.lineType);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".messgroesse", binding.axis.quantity);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
    return entry;
}

// Data-file entry of the data block and the XML texts.
pt::ptree storedDataset(const VEDataset& binding)
{
    const std::string axis = side(binding);
    pt::ptree entry;
    entry.put("id", binding.fileId);
    entry.put("color", binding.color);
    entry.put("width", binding.width);
    entry.put("symbol", binding.lineType);
    entry.put("filename", binding.fileName);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".einheit", binding.axis.unit);
    entry.put(axis + ".messgroesse", binding.axis.quantity);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
    return entry;
}

pt::ptree frontendDataset(const VEDataset& binding, bool forXml)
{
    const std::string axis = side(binding);
    pt::ptree entry;
    if (forXml)
        entry.put("<xmlattr>.array", "true");
    entry.put("id", binding.fileId);
    entry.put("color", binding.color);
    entry.put("width", binding.width);
    entry.put("symbol", binding.lineType);
    entry.put("filename", binding.fileName);
    entry.put("yaxisid", binding.yAxisIds);
    entry.put("xaxisid", binding.xAxisIds);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".einheit", binding.axis.unit);
    entry.put(axis + ".messgroesse", binding.axis.quantity);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
    return entry;
}

}  // namespace

COszi::COszi() = default;

COszi::COszi(const CVisualElement& element) : CVisualElement(element)
{
    m_fileType = kFileVisualElement;
}

COszi::COszi(const COszi& other) : CVisualElement(other)
{
    std::lock_guard lock(other.m_elementMutex);
    m_legendX = other.m_legendX;
    m_legendY = other.m_legendY;
    m_zoomBand = other.m_zoomBand;
}

COszi::~COszi()
{
    // Waits for an operation of another thread that still holds the lock.
    std::lock_guard lock(m_elementMutex);
}

DBFile* COszi::clone() const
{
    return new COszi(*this);
}

float COszi::getLegendX() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendX;
}

float COszi::getLegendY() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendY;
}

bool COszi::legendPlaced() const
{
    return m_legendX != -1.0f && m_legendY != -1.0f;
}

// The live-data getters below are read from the containers' threads while
// setData may be writing, hence the lock.

float COszi::getXSpan()
{
    std::lock_guard lock(m_elementMutex);
    return m_xAxis.axis.max - m_xAxis.axis.min;
}

float COszi::getZoomBand()
{
    std::lock_guard lock(m_elementMutex);
    return m_zoomBand;
}

bool COszi::getXAxisFlag()
{
    std::lock_guard lock(m_elementMutex);
    return m_xAxisFlag;
}

float COszi::getTimeWindow()
{
    std::lock_guard lock(m_elementMutex);
    return m_zoomBand;
}

// ---- reading ----

bool COszi::setData(const pt::ptree& tree)
{
    std::lock_guard lock(m_elementMutex);
    CVisualElement::setData(pt::ptree(tree));
    m_legendX = getFloatOrNaN(tree, "options.legend.x");
    m_legendY = getFloatOrNaN(tree, "options.legend.y");
    m_xAxisFlag = !ptreeExtension::getBool(tree, "options.xaxis.index");
    const float zoomBand = getFloatOrNaN(tree, "options.zoomBand");
    if (zoomBand == zoomBand)
        m_zoomBand = zoomBand;
    readChannels(tree);
    readDatasets(tree);
    return true;
}

void COszi::readChannels(const pt::ptree& tree)
{
    using Triple = std::tuple<int, int, int>;
    std::vector<Triple> keep;
    if (auto list = tree.get_child_optional("options.channels")) {
        for (const auto& item : *list) {
            const ChannelEntry entry(item.second);
            bool matched = false;
            for (auto& binding : m_channels) {
                if (!entry.names(binding))
                    continue;
                matched = true;
                keep.emplace_back(binding.sensorId, binding.channel, binding.duplicateIndex);
                const bool unchanged = binding.range == entry.range && binding.color == entry.color &&
                                       binding.width == entry.width && binding.axis.label == entry.label &&
                                       same(binding.axis.min, entry.min) && same(binding.axis.max, entry.max) &&
                                       binding.mode == entry.mode && binding.channelMode == entry.channelMode &&
                                       binding.lineType == entry.lineType && binding.onXAxis == entry.onXAxis;
                if (!unchanged) {
                    binding.range = entry.range;
                    binding.color = entry.color;
                    binding.width = entry.width;
                    binding.axis.label = entry.label;
                    binding.axis.unit = entry.unit;
                    binding.unit = entry.unit;
                    binding.unitText = entry.unitText;
                    binding.axis.quantity = entry.quantity;
                    binding.axis.min = entry.min;
                    binding.axis.max = entry.max;
                    binding.mode = entry.mode;
                    binding.channelMode = entry.channelMode;
                    binding.lineType = entry.lineType;
                    binding.onXAxis = entry.onXAxis;
                    m_modified = true;
                }
                for (auto& virtualChannel : m_virtualChannels) {
                    if (!entry.names(virtualChannel))
                        continue;
                    const bool equal = virtualChannel.range == entry.range && virtualChannel.color == entry.color &&
                                       virtualChannel.width == entry.width &&
                                       virtualChannel.axis.label == entry.label &&
                                       virtualChannel.axis.unit == entry.unit &&
                                       virtualChannel.axis.quantity == entry.quantity &&
                                       same(virtualChannel.axis.min, entry.min) &&
                                       same(virtualChannel.axis.max, entry.max) &&
                                       virtualChannel.sourceMode == entry.mode &&
                                       virtualChannel.lineType == entry.lineType;
                    if (equal)
                        continue;
                    virtualChannel.range = entry.range;
                    virtualChannel.color = entry.color;
                    virtualChannel.width = entry.width;
                    virtualChannel.axis.label = entry.label;
                    virtualChannel.axis.min = entry.min;
                    virtualChannel.axis.max = entry.max;
                    virtualChannel.sourceMode = entry.mode;
                    virtualChannel.lineType = entry.lineType;
                    m_modified = true;
                }
            }
            if (matched)
                continue;
            VEChannel binding;
            binding.sensorId = entry.sensorId;
            binding.channel = entry.channel;
            binding.duplicateIndex = entry.duplicateIndex;
            binding.range = entry.range;
            binding.color = entry.color;
            binding.width = entry.width;
            binding.mode = entry.mode;
            binding.channelMode = entry.channelMode;
            binding.lineType = entry.lineType;
            binding.axis.label = entry.label;
            binding.axis.unit = entry.unit;
            binding.unit = entry.unit;
            binding.unitText = entry.unitText;
            binding.axis.quantity = entry.quantity;
            binding.axis.min = entry.min;
            binding.axis.max = entry.max;
            binding.serial = entry.serial;
            binding.onXAxis = entry.onXAxis;
            m_modified = true;
            keep.emplace_back(entry.sensorId, entry.channel, entry.duplicateIndex);
            m_channels.push_back(binding);
        }
    }
    const auto removed = std::remove_if(m_channels.begin(), m_channels.end(), [&](const VEChannel& binding) {
        return std::find(keep.begin(), keep.end(), Triple(binding.sensorId, binding.channel, binding.duplicateIndex)) ==
               keep.end();
    });
    if (removed != m_channels.end()) {
        m_channels.erase(removed, m_channels.end());
        m_modified = true;
    }
}

void COszi::readDatasets(const pt::ptree& tree)
{
    std::vector<int> kept;
    if (auto list = tree.get_child_optional("options.datafiles")) {
        for (const auto& item : *list) {
            const DatasetEntry entry(item.second);
            bool matched = false;
            for (auto& binding : m_datasets) {
                if (binding.fileId != entry.id)
                    continue;
                matched = true;
                kept.push_back(entry.id);
                binding.color = entry.color;
                binding.width = entry.width;
                binding.axis.label = entry.label;
                binding.axis.unit = entry.unit;
                binding.axis.unitText = entry.unitText;
                binding.axis.quantity = entry.quantity;
                binding.axis.min = entry.min;
                binding.axis.max = entry.max;
                binding.lineType = entry.lineType;
                binding.fileName = entry.fileName;
                binding.onXAxis = entry.onXAxis;
                if (!entry.yAxisIds.empty())
                    binding.yAxisIds = entry.yAxisIds;
                if (!entry.xAxisIds.empty())
                    binding.xAxisIds = entry.xAxisIds;
                m_modified = true;
                for (auto& virtualChannel : m_virtualChannels) {
                    if (virtualChannel.sensorId != entry.id)
                        continue;
                    virtualChannel.color = entry.color;
                    virtualChannel.width = entry.width;
                    virtualChannel.axis.label = entry.label;
                    virtualChannel.axis.unit = entry.unit;
                    virtualChannel.axis.unitText = entry.unitText;
                    virtualChannel.axis.quantity = entry.quantity;
                    virtualChannel.axis.min = entry.min;
                    virtualChannel.axis.max = entry.max;
                    virtualChannel.lineType = entry.lineType;
                    virtualChannel.mergeMode = entry.mergeMode;
                }
            }
            if (matched)
                continue;
            VEDataset binding;
            binding.fileId = entry.id;
            binding.color = entry.color;
            binding.width = entry.width;
            binding.lineType = entry.lineType;
            binding.onXAxis = entry.onXAxis;
            binding.axis.label = entry.label;
            binding.axis.unit = entry.unit;
            binding.axis.unitText = entry.unitText;
            binding.axis.quantity = entry.quantity;
            binding.axis.min = entry.min;
            binding.axis.max = entry.max;
            binding.fileName = entry.fileName;
            binding.yAxisIds = entry.yAxisIds;
            binding.xAxisIds = entry.xAxisIds;
            binding.mergeMode = entry.mergeMode;
            m_modified = true;
            kept.push_back(entry.id);
            m_datasets.push_back(binding);
        }
    }
    const auto removed = std::remove_if(m_datasets.begin(), m_datasets.end(), [&](const VEDataset& binding) {
        return std::find(kept.begin(), kept.end(), binding.fileId) == kept.end();
    });
    if (removed != m_datasets.end()) {
        m_datasets.erase(removed, m_datasets.end());
        m_modified = true;
    }
}

// ---- writing ----

const char* COszi::getData()
{
    pt::ptree tree;
    {
        // Only the fields are read under the element lock: storing the block
        // takes the document lock, which setData(text) takes before this one.
        std::lock_guard lock(m_elementMutex);
        tree = buildOptionsTree();
        // Read back by setData; without it a restored scope would always
        // show x values.
        tree.put("options.xaxis.index", !m_xAxisFlag);
        tree.put("options.legend.x", m_legendX);
        tree.put("options.legend.y", m_legendY);
        tree.put("options.zoomBand", m_zoomBand);

        // Each entry also carries the keys setData reads, so that a restored
        // scope keeps every binding value its options can set.
        pt::ptree channels;
        for (const auto& binding : m_channels) {
            pt::ptree entry = storedChannel(binding);
            entry.put("bindserial", binding.serial);
            entry.put("channelmode", binding.channelMode);
            entry.put("bindchannelunitstring", binding.unitText);
            entry.put("points", binding.lineType);
            entry.put("position", position(binding));
            entry.put("name", binding.axis.label);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            addItem(channels, entry);
        }
        tree.add_child("options.channels", channels);

        pt::ptree datafiles;
        for (const auto& binding : m_datasets) {
            pt::ptree entry = storedDataset(binding);
            entry.put("points", binding.lineType);
            entry.put("name", binding.axis.label);
            entry.put("yaxisid", binding.yAxisIds);
            entry.put("xaxisid", binding.xAxisIds);
            entry.put("mergemode", binding.mergeMode);
            entry.put("position", position(binding));
            entry.put("einheit", binding.axis.unit);
            entry.put("streinheit", binding.axis.unitText);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            addItem(datafiles, entry);
        }
        tree.add_child("options.datafiles", datafiles);
    }
    return storeDataBlock(tree);
}

pt::ptree COszi::buildFrontendTree(bool forXml) const
{
    pt::ptree tree = buildInfoTree();
    if (legendPlaced()) {
        tree.put("options.legend.x", m_legendX);
        tree.put("options.legend.y", m_legendY);
    }
    if (!forXml)
        tree.put("options.zoomBand", m_zoomBand);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (forXml)
            channels.add_child("channel", frontendChannel(binding, true));
        else
            addItem(channels, frontendChannel(binding, false));
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        if (forXml)
            datafiles.add_child("datafile", frontendDataset(binding, true));
        else
            addItem(datafiles, frontendDataset(binding, false));
    }
    tree.add_child("options.datafiles", datafiles);
    return tree;
}

pt::ptree COszi::getInfoTree()
{
    std::lock_guard lock(m_elementMutex);
    return buildFrontendTree(false);
}

pt::ptree COszi::getXmlTree()
{
    std::lock_guard lock(m_elementMutex);
    return buildFrontendTree(true);
}

std::string COszi::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(&fileIds, &serials);
}

std::string COszi::toXml()
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(nullptr, nullptr);
}

std::string COszi::buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const
{
    pt::ptree tree = buildOptionsTree();
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    tree.put("options.zoomBand", m_zoomBand);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (serials && std::find(serials->begin(), serials->end(), binding.serial) == serials->end())
            continue;
        channels.add_child("channel", storedChannel(binding));
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        if (fileIds && std::find(fileIds->begin(), fileIds->end(), binding.fileId) == fileIds->end())
            continue;
        datafiles.add_child("datafile", storedDataset(binding));
    }
    tree.add_child("options.datafiles", datafiles);
    return writeXml(tree);
}

}  // namespace database
