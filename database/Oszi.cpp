#include "database/Oszi.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

#include <algorithm>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using chartforms::addListItem;
using chartforms::axisPosition;
using chartforms::axisSide;

// Channel entry of the data block and the XML texts.
pt::ptree storedChannel(const VEChannel& binding)
{
    const std::string axis = axisSide(binding);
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
    const std::string axis = axisSide(binding);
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
    const std::string axis = axisSide(binding);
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
    const std::string axis = axisSide(binding);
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
    const auto bindings = lockBindings();
    if (chartforms::mergeChannelEntries(tree, m_channels, m_virtualChannels))
        m_modified = true;
}

void COszi::readDatasets(const pt::ptree& tree)
{
    if (chartforms::mergeDatasetEntries(tree, m_datasets, m_virtualChannels))
        m_modified = true;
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
            entry.put("position", axisPosition(binding));
            entry.put("name", binding.axis.label);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            addListItem(channels, entry);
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
            entry.put("position", axisPosition(binding));
            entry.put("einheit", binding.axis.unit);
            entry.put("streinheit", binding.axis.unitText);
            entry.put("messgroesse", binding.axis.quantity);
            entry.put("visMin", binding.axis.min);
            entry.put("visMax", binding.axis.max);
            addListItem(datafiles, entry);
        }
        tree.add_child("options.datafiles", datafiles);
    }
    return storeDataBlock(tree);
}

pt::ptree COszi::buildFrontendTree(bool forXml) const
{
    pt::ptree tree = buildInfoTree();
    chartforms::putPlacedLegend(tree, m_legendX, m_legendY);
    if (!forXml)
        tree.put("options.zoomBand", m_zoomBand);

    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (forXml)
            channels.add_child("channel", frontendChannel(binding, true));
        else
            addListItem(channels, frontendChannel(binding, false));
    }
    tree.add_child("options.channels", channels);

    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        if (forXml)
            datafiles.add_child("datafile", frontendDataset(binding, true));
        else
            addListItem(datafiles, frontendDataset(binding, false));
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
