#include "database/Diagram.h"

#include "app/ptreeExtension.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getString;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Plain float equality: NaN equals nothing, so an entry without a value
// always counts as a change.
bool same(float a, float b)
{
    return a == b;
}

int position(const CChannelFileClass& binding)
{
    return binding.onXAxis ? kAxisX : kAxisY;
}

std::string side(const CChannelFileClass& binding)
{
    return binding.onXAxis ? "xaxis" : "yaxis";
}

// The front end draws a line of width 0 or below with width 2.
int shownWidth(int width)
{
    return width > 0 ? width : 2;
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
          onXAxis(getInt(entry, "position") == kAxisX),
          label(getString(entry, "name")),
          quantity(getString(entry, "messgroesse")),
          min(getFloatOrNaN(entry, "visMin")),
          max(getFloatOrNaN(entry, "visMax"))
    {
    }
};

// The axis values an entry of "options.datafiles" or
// "options.virtualdatafiles" carries.
struct CurveEntry {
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
    std::string key;

    explicit CurveEntry(const pt::ptree& entry)
        : id(getInt(entry, "bindchannel")),
          color(getString(entry, "color")),
          width(getInt(entry, "width")),
          lineType(getString(entry, "points")),
          label(getString(entry, "name")),
          yAxisIds(getString(entry, "yaxisid")),
          xAxisIds(getString(entry, "xaxisid")),
          mergeMode(getInt(entry, "mergemode")),
          onXAxis(getInt(entry, "position") == kAxisX),
          unit(getInt(entry, "einheit")),
          unitText(getString(entry, "streinheit")),
          quantity(getString(entry, "messgroesse")),
          min(getFloatOrNaN(entry, "visMin")),
          max(getFloatOrNaN(entry, "visMax")),
          key(getString(entry, "key"))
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

    bool pairsAxes() const { return !yAxisIds.empty() && yAxisIds == xAxisIds; }
};

bool hasDatasetKey(const std::string& key)
{
    return key.find("dataset") != std::string::npos;
}

}  // namespace

CDiagram::CDiagram() : m_legendX(kNaN), m_legendY(kNaN) {}

CDiagram::CDiagram(const CVisualElement& element) : CVisualElement(element), m_legendX(kNaN), m_legendY(kNaN)
{
    m_fileType = kFileVisualElement;
}

CDiagram::CDiagram(const CDiagram& other)
    : CVisualElement(other), m_legendX(other.getLegendX()), m_legendY(other.getLegendY())
{
}

CDiagram::~CDiagram()
{
    // Waits for an operation of another thread that still holds the lock.
    std::lock_guard lock(m_elementMutex);
}

DBFile* CDiagram::clone() const
{
    return new CDiagram(*this);
}

float CDiagram::getLegendX() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendX;
}

float CDiagram::getLegendY() const
{
    std::lock_guard lock(m_elementMutex);
    return m_legendY;
}

bool CDiagram::legendPlaced() const
{
    return m_legendX != -1.0f && m_legendY != -1.0f;
}

float CDiagram::getXSpan()
{
    std::lock_guard lock(m_elementMutex);
    return m_xAxis.axis.max - m_xAxis.axis.min;
}

bool CDiagram::getXAxisFlag()
{
    // Read by the live-data threads while setData may be writing it.
    std::lock_guard lock(m_elementMutex);
    return m_xAxisFlag;
}

// ---- reading ----

bool CDiagram::setData(const pt::ptree& tree)
{
    std::lock_guard lock(m_elementMutex);
    CVisualElement::setData(pt::ptree(tree));
    m_legendX = getFloatOrNaN(tree, "options.legend.x");
    m_legendY = getFloatOrNaN(tree, "options.legend.y");
    m_xAxisFlag = !ptreeExtension::getBool(tree, "options.xaxis.index");
    readChannels(tree);
    readDatasets(tree);
    readVirtualChannels(tree);
    return true;
}

void CDiagram::readChannels(const pt::ptree& tree)
{
    using Triple = std::tuple<int, int, int>;
    std::vector<Triple> keep;
    if (auto list = tree.get_child_optional("options.channels")) {
        for (const auto& item : *list) {
            const ChannelEntry entry(item.second);
            bool matched = false;
            for (auto& binding : m_channels) {
                if (binding.sensorId != entry.sensorId || binding.channel != entry.channel ||
                    binding.duplicateIndex != entry.duplicateIndex)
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
                    if (virtualChannel.sensorId != entry.sensorId || virtualChannel.channel != entry.channel ||
                        virtualChannel.duplicateIndex != entry.duplicateIndex)
                        continue;
                    const bool same_ = virtualChannel.range == entry.range && virtualChannel.color == entry.color &&
                                       virtualChannel.width == entry.width &&
                                       virtualChannel.axis.label == entry.label &&
                                       virtualChannel.axis.unit == entry.unit &&
                                       virtualChannel.axis.quantity == entry.quantity &&
                                       same(virtualChannel.axis.min, entry.min) &&
                                       same(virtualChannel.axis.max, entry.max) &&
                                       virtualChannel.sourceMode == entry.mode &&
                                       virtualChannel.lineType == entry.lineType;
                    if (same_)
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

void CDiagram::readDatasets(const pt::ptree& tree)
{
    std::vector<int> kept;
    if (auto list = tree.get_child_optional("options.datafiles")) {
        for (const auto& item : *list) {
            const CurveEntry entry(item.second);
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

void CDiagram::readVirtualChannels(const pt::ptree& tree)
{
    auto list = tree.get_child_optional("options.virtualdatafiles");
    if (!list)
        return;
    // Each binding answers at most one entry of a tree, so a tree that
    // repeats the current state updates the bindings instead of adding them
    // again. Virtual channels that no entry names stay: the session makes
    // some that the front end never sees.
    std::vector<bool> claimed(m_virtualChannels.size(), false);
    for (const auto& item : *list) {
        const CurveEntry entry(item.second);
        if (entry.id < 0 && !entry.pairsAxes() && !hasDatasetKey(entry.key))
            continue;
        VEVirtualChannel* binding = nullptr;
        for (std::size_t i = 0; i < claimed.size() && !binding; ++i) {
            VEVirtualChannel& candidate = m_virtualChannels[i];
            if (claimed[i] || candidate.yAxisIds != entry.yAxisIds || candidate.xAxisIds != entry.xAxisIds)
                continue;
            if (entry.id >= 0 && candidate.sensorId != entry.id)
                continue;
            if (!entry.key.empty() && candidate.getKey() != entry.key)
                continue;
            claimed[i] = true;
            binding = &candidate;
        }
        if (!binding) {
            VEVirtualChannel added;
            if (entry.id >= 0)
                added.sensorId = entry.id;
            added.key = entry.key;
            m_virtualChannels.push_back(added);
            claimed.push_back(true);
            binding = &m_virtualChannels.back();
            m_modified = true;
        }
        assignField(binding->color, entry.color);
        assignField(binding->width, entry.width);
        assignField(binding->lineType, entry.lineType);
        assignField(binding->onXAxis, entry.onXAxis);
        assignField(binding->axis.label, entry.label);
        assignField(binding->axis.unit, entry.unit);
        assignField(binding->axis.unitText, entry.unitText);
        assignField(binding->axis.quantity, entry.quantity);
        assignField(binding->axis.min, entry.min);
        assignField(binding->axis.max, entry.max);
        assignField(binding->yAxisIds, entry.yAxisIds);
        assignField(binding->xAxisIds, entry.xAxisIds);
        assignField(binding->mergeMode, entry.mergeMode);
    }
}

// ---- writing ----

const char* CDiagram::getData()
{
    pt::ptree tree;
    {
        // Only the fields are read under the element lock: storing the block
        // takes the document lock, which setData(text) takes before this one.
        std::lock_guard lock(m_elementMutex);
        tree = buildOptionsTree();
        tree.put("options.legend.x", m_legendX);
        tree.put("options.legend.y", m_legendY);
        tree.put("options.xaxis.index", !m_xAxisFlag);

        pt::ptree channels;
        for (const auto& binding : m_channels) {
            pt::ptree entry;
            entry.put("bindsensorid", binding.sensorId);
            entry.put("bindchannel", binding.channel);
            entry.put("bindchannelunit", binding.unit);
            entry.put("strbindchannelunit", binding.unitText);
            entry.put("color", binding.color);
            entry.put("width", binding.width);
            entry.put("duplicatedeviceindex", binding.duplicateIndex);
            entry.put("mode", binding.mode);
            entry.put("points", binding.lineType);
            entry.put("range", binding.range);
            entry.put("position", position(binding));
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("name", binding.axis.label);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            // Read back by setData; without them a restored binding loses
            // its serial, channel mode and unit text.
            entry.put("bindserial", binding.serial);
            entry.put("channelmode", binding.channelMode);
            entry.put("bindchannelunitstring", binding.unitText);
            addItem(channels, entry);
        }
        tree.add_child("options.channels", channels);

        pt::ptree datafiles;
        for (const auto& binding : m_datasets) {
            pt::ptree entry;
            entry.put("id", binding.fileId);
            entry.put("color", binding.color);
            entry.put("width", binding.width);
            entry.put("points", binding.lineType);
            entry.put("filename", binding.fileName);
            entry.put("yaxisid", binding.yAxisIds);
            entry.put("xaxisid", binding.xAxisIds);
            entry.put("position", position(binding));
            entry.put("name", binding.axis.label);
            entry.put("einheit", unitValue(binding.axis.unit, binding.axis.unitText));
            entry.put("streinheit", binding.axis.unitText);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            entry.put("mergemode", binding.mergeMode);
            addItem(datafiles, entry);
        }
        tree.add_child("options.datafiles", datafiles);

        pt::ptree virtualFiles;
        for (const auto& binding : m_virtualChannels) {
            const std::string key = binding.getKey();
            const bool pairsAxes = !binding.yAxisIds.empty() && binding.yAxisIds == binding.xAxisIds;
            if (!hasDatasetKey(key) && !pairsAxes)
                continue;
            pt::ptree entry;
            entry.put("color", binding.color);
            entry.put("width", binding.width);
            entry.put("points", binding.lineType);
            entry.put("yaxisid", binding.yAxisIds);
            entry.put("xaxisid", binding.xAxisIds);
            entry.put("mergemode", binding.mergeMode);
            entry.put("position", position(binding));
            entry.put("name", binding.axis.label);
            entry.put("einheit", unitValue(binding.axis.unit, binding.axis.unitText));
            entry.put("streinheit", binding.axis.unitText);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            // Identify the binding when the block is read back.
            entry.put("id", binding.sensorId);
            entry.put("key", key);
            addItem(virtualFiles, entry);
        }
        tree.add_child("options.virtualdatafiles", virtualFiles);
    }
    return storeDataBlock(tree);
}

pt::ptree CDiagram::getInfoTree()
{
    std::lock_guard lock(m_elementMutex);
    pt::ptree tree = buildInfoTree();
    if (legendPlaced()) {
        tree.put("options.legend.x", m_legendX);
        tree.put("options.legend.y", m_legendY);
    }
    tree.put("options.xaxis.index", !m_xAxisFlag);

    bool channelOnXAxis = false;
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (binding.onXAxis) {
            channelOnXAxis = true;
            tree.put("options.xaxis.id", binding.xAxisIds);
        }
        pt::ptree entry;
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("range", binding.range);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("mode", binding.mode);
        entry.put("color", binding.color);
        entry.put("width", shownWidth(binding.width));
        entry.put("points", binding.lineType);
        entry.put("channelmode", binding.channelMode);
        entry.put("bindchannelunit", binding.unit);
        entry.put("position", position(binding));
        entry.put("name", binding.axis.label);
        entry.put("messgroesse", binding.axis.quantity);
        entry.put("visMin", binding.axis.min);
        entry.put("visMax", binding.axis.max);
        entry.put("containerid", binding.getKey());
        addItem(channels, entry);
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        if (!binding.streamed && !binding.onXAxis)
            continue;
        if (binding.onXAxis && !channelOnXAxis)
            tree.put("options.xaxis.id", binding.xAxisIds);
        pt::ptree entry;
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("points", binding.lineType);
        entry.put("filename", binding.fileName);
        entry.put("position", position(binding));
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("name", binding.axis.label);
        entry.put("streinheit", binding.axis.unitText);
        entry.put("messgroesse", binding.axis.quantity);
        entry.put("visMin", binding.axis.min);
        entry.put("visMax", binding.axis.max);
        addItem(datafiles, entry);
    }
    tree.add_child("options.datafiles", datafiles);

    pt::ptree virtualFiles;
    for (const auto& binding : m_virtualChannels) {
        if (!binding.streamed && !binding.onXAxis)
            continue;
        if (binding.onXAxis && !channelOnXAxis)
            tree.put("options.xaxis.id", binding.xAxisIds);
        pt::ptree entry;
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("points", binding.lineType);
        entry.put("position", position(binding));
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("name", binding.axis.label);
        entry.put("streinheit", binding.axis.unitText);
        entry.put("messgroesse", binding.axis.quantity);
        entry.put("visMin", binding.axis.min);
        entry.put("visMax", binding.axis.max);
        addItem(virtualFiles, entry);
    }
    tree.add_child("options.virtualdatafiles", virtualFiles);
    return tree;
}

pt::ptree CDiagram::getXmlTree()
{
    std::lock_guard lock(m_elementMutex);
    pt::ptree tree = buildInfoTree();
    if (legendPlaced()) {
        tree.put("options.legend.x", m_legendX);
        tree.put("options.legend.y", m_legendY);
    }
    tree.put("options.xaxis.index", !m_xAxisFlag);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("<xmlattr>.array", "true");
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("range", binding.range);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("mode", binding.mode);
        entry.put("color", binding.color);
        entry.put("width", shownWidth(binding.width));
        entry.put("symbol", binding.lineType);
        entry.put("channelmode", binding.channelMode);
        entry.put("bindchannelunit", binding.unit);
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".messgroesse", binding.axis.quantity);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        channels.add_child("channel", entry);
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("<xmlattr>.array", "true");
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("symbol", binding.lineType);
        entry.put("filename", binding.fileName);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".einheit", unitValue(binding.axis.unit, binding.axis.unitText));
        entry.put(axis + ".streinheit", binding.axis.unitText);
        entry.put(axis + ".messgroesse", binding.axis.quantity);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        datafiles.add_child("datafile", entry);
    }
    tree.add_child("options.datafiles", datafiles);
    return tree;
}

std::string CDiagram::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(&fileIds, &serials);
}

std::string CDiagram::toXml()
{
    std::lock_guard lock(m_elementMutex);
    return buildXml(nullptr, nullptr);
}

std::string CDiagram::buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const
{
    // The filtered form is the export's; it names the line type "points".
    const bool filtered = fileIds != nullptr;
    const std::string lineKey = filtered ? "points" : "symbol";

    pt::ptree tree = buildOptionsTree();
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    tree.put("options.xaxis.index", !m_xAxisFlag);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (filtered && std::find(serials->begin(), serials->end(), binding.serial) == serials->end())
            continue;
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("bindchannelunit", binding.unit);
        entry.put("strbindchannelunit", binding.unitText);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("mode", binding.mode);
        entry.put(lineKey, binding.lineType);
        entry.put("range", binding.range);
        entry.put("position", position(binding));
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        channels.add_child("channel", entry);
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        if (filtered && std::find(fileIds->begin(), fileIds->end(), binding.fileId) == fileIds->end())
            continue;
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put(lineKey, binding.lineType);
        entry.put("filename", binding.fileName);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("position", position(binding));
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".einheit", unitValue(binding.axis.unit, binding.axis.unitText));
        entry.put(axis + ".streinheit", binding.axis.unitText);
        entry.put(axis + ".messgroesse", binding.axis.quantity);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        datafiles.add_child("datafile", entry);
    }
    tree.add_child("options.datafiles", datafiles);

    pt::ptree virtualFiles;
    for (const auto& binding : m_virtualChannels) {
        if (!hasDatasetKey(binding.getKey()))
            continue;
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put(lineKey, binding.lineType);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("mergemode", binding.mergeMode);
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".einheit", unitValue(binding.axis.unit, binding.axis.unitText));
        entry.put(axis + ".streinheit", binding.axis.unitText);
        entry.put(axis + ".messgroesse", binding.axis.quantity);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        virtualFiles.add_child("virtualdatafile", entry);
    }
    tree.add_child("options.virtualdatafiles", virtualFiles);
    return writeXml(tree);
}

}  // namespace database
