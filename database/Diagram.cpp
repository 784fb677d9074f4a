#include "database/Diagram.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

#include <algorithm>
#include <limits>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using chartforms::addListItem;
using chartforms::axisPosition;
using chartforms::axisSide;
using chartforms::CurveEntry;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The front end draws a line of width 0 or below with width 2.
int shownWidth(int width)
{
    return width > 0 ? width : 2;
}

bool hasDatasetKey(const std::string& key)
{
    return key.find("dataset") != std::string::npos;
}

// Axis keys of a curve entry in the data block; `unit` is the written form
// of the axis unit.
void putStoredCurveAxis(pt::ptree& entry, const CChannelFileClass& binding, const std::string& unit)
{
    entry.put("position", axisPosition(binding));
    entry.put("name", binding.axis.label);
    entry.put("einheit", unit);
    entry.put("streinheit", binding.axis.unitText);
    entry.put("messgroesse", binding.axis.quantity);
    entry.put("visMin", binding.axis.min);
    entry.put("visMax", binding.axis.max);
}

// Axis keys of a curve entry in the info tree, after its line style.
void putInfoCurveAxis(pt::ptree& entry, const CChannelFileClass& binding)
{
    entry.put("position", axisPosition(binding));
    entry.put("yaxisid", binding.yAxisIds);
    entry.put("xaxisid", binding.xAxisIds);
    entry.put("name", binding.axis.label);
    entry.put("streinheit", binding.axis.unitText);
    entry.put("messgroesse", binding.axis.quantity);
    entry.put("visMin", binding.axis.min);
    entry.put("visMax", binding.axis.max);
}

// Axis keys of a curve entry in the XML forms, under the binding's side.
void putSideCurveAxis(pt::ptree& entry, const CChannelFileClass& binding, const std::string& unit)
{
    const std::string axis = axisSide(binding);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".einheit", unit);
    entry.put(axis + ".streinheit", binding.axis.unitText);
    entry.put(axis + ".messgroesse", binding.axis.quantity);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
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
    const auto bindings = lockBindings();
    if (chartforms::mergeChannelEntries(tree, m_channels, m_virtualChannels))
        m_modified = true;
}

void CDiagram::readDatasets(const pt::ptree& tree)
{
    if (chartforms::mergeDatasetEntries(tree, m_datasets, m_virtualChannels))
        m_modified = true;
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
            entry.put("position", axisPosition(binding));
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("name", binding.axis.label);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            // Read back by setData; without them a restored binding loses
            // its serial, channel mode and unit text.
            entry.put("bindserial", binding.serial);
            entry.put("channelmode", binding.channelMode);
            entry.put("bindchannelunitstring", binding.unitText);
            addListItem(channels, entry);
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
            putStoredCurveAxis(entry, binding, unitValue(binding.axis.unit, binding.axis.unitText));
            entry.put("mergemode", binding.mergeMode);
            addListItem(datafiles, entry);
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
            putStoredCurveAxis(entry, binding, unitValue(binding.axis.unit, binding.axis.unitText));
            // Identify the binding when the block is read back.
            entry.put("id", binding.sensorId);
            entry.put("key", key);
            addListItem(virtualFiles, entry);
        }
        tree.add_child("options.virtualdatafiles", virtualFiles);
    }
    return storeDataBlock(tree);
}

pt::ptree CDiagram::getInfoTree()
{
    std::lock_guard lock(m_elementMutex);
    pt::ptree tree = buildInfoTree();
    chartforms::putPlacedLegend(tree, m_legendX, m_legendY);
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
        entry.put("position", axisPosition(binding));
        entry.put("name", binding.axis.label);
        entry.put("messgroesse", binding.axis.quantity);
        entry.put("visMin", binding.axis.min);
        entry.put("visMax", binding.axis.max);
        entry.put("containerid", binding.getKey());
        addListItem(channels, entry);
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
        putInfoCurveAxis(entry, binding);
        addListItem(datafiles, entry);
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
        putInfoCurveAxis(entry, binding);
        addListItem(virtualFiles, entry);
    }
    tree.add_child("options.virtualdatafiles", virtualFiles);
    return tree;
}

pt::ptree CDiagram::getXmlTree()
{
    std::lock_guard lock(m_elementMutex);
    pt::ptree tree = buildInfoTree();
    chartforms::putPlacedLegend(tree, m_legendX, m_legendY);
    tree.put("options.xaxis.index", !m_xAxisFlag);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        const std::string axis = axisSide(binding);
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
        pt::ptree entry;
        entry.put("<xmlattr>.array", "true");
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("symbol", binding.lineType);
        entry.put("filename", binding.fileName);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        putSideCurveAxis(entry, binding, unitValue(binding.axis.unit, binding.axis.unitText));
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
        const std::string axis = axisSide(binding);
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
        entry.put("position", axisPosition(binding));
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
        pt::ptree entry;
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put(lineKey, binding.lineType);
        entry.put("filename", binding.fileName);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("position", axisPosition(binding));
        putSideCurveAxis(entry, binding, unitValue(binding.axis.unit, binding.axis.unitText));
        datafiles.add_child("datafile", entry);
    }
    tree.add_child("options.datafiles", datafiles);

    pt::ptree virtualFiles;
    for (const auto& binding : m_virtualChannels) {
        if (!hasDatasetKey(binding.getKey()))
            continue;
        pt::ptree entry;
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put(lineKey, binding.lineType);
        entry.put("yaxisid", binding.yAxisIds);
        entry.put("xaxisid", binding.xAxisIds);
        entry.put("mergemode", binding.mergeMode);
        putSideCurveAxis(entry, binding, unitValue(binding.axis.unit, binding.axis.unitText));
        virtualFiles.add_child("virtualdatafile", entry);
    }
    tree.add_child("options.virtualdatafiles", virtualFiles);
    return writeXml(tree);
}

}  // namespace database
