/*
 * Handles the scope chart element's own options and renders it in three tree shapes. The data
 * document uses array lists and the widest key sets. The front-end tree's list form follows
 * xmlShaped. The stored XML uses named lists and is given the caller's file-id and serial lists.
 * Each shape takes its binding entries from one of the precomputed channel and dataset forms
 * below. The zoom band is read in readOwnOptions and written into every shape except the
 * XML-shaped front-end tree.
 */
#include "database/Oszi.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

namespace pt = boost::property_tree;

namespace database {

namespace {

using chartforms::ChannelForm;
using chartforms::DatasetForm;
using chartforms::ListForm;

// Entries of the XML texts; the data block adds the keys setData reads, so
// that a restored scope keeps every binding value its options can set.
const std::string kStoredChannelKeys =
    "bindsensorid bindchannel bindchannelunit color width duplicatedeviceindex mode symbol range "
    "axis.label axis.min axis.max";
// Dataset entries shared by the stored XML and the data block; the data form extends this list.
const std::string kStoredDatasetKeys =
    "id color width symbol filename axis.label axis.einheit axis.messgroesse axis.min axis.max";

// Built once from the space-separated key lists, so every rendering of one shape lists the same
// entries.
const ChannelForm kStoredChannel(kStoredChannelKeys);
const ChannelForm kDataChannel(kStoredChannelKeys +
                               " bindserial channelmode bindchannelunitstring points position name messgroesse "
                               "visMin visMax");
const DatasetForm kStoredDataset(kStoredDatasetKeys);
const DatasetForm kDataDataset(kStoredDatasetKeys +
                               " points name yaxisid xaxisid mergemode position einheit streinheit messgroesse "
                               "visMin visMax");
// Entries of the front end's trees.
const ChannelForm kFrontendChannel(
    "bindsensorid bindchannel range:shown duplicatedeviceindex mode color symbol axis.label axis.messgroesse "
    "axis.min axis.max");
// Carries "yaxisid" and "xaxisid", which the stored XML form does not.
const DatasetForm kFrontendDataset(
    "id color width symbol filename yaxisid xaxisid axis.label axis.einheit axis.messgroesse axis.min axis.max");

}  // namespace

COszi::COszi() : CCurveChart(-1.0f) {}

COszi::COszi(const CVisualElement& element) : CCurveChart(element, -1.0f) {}

COszi::COszi(const COszi& other) : CCurveChart(other)
{
    // The source's zoom band is read under the source's element lock, matching how getZoomBand
    // reads it.
    std::lock_guard lock(other.m_elementMutex);
    m_zoomBand = other.m_zoomBand;
}

COszi::~COszi() = default;

DBFile* COszi::clone() const
{
    return new COszi(*this);
}

float COszi::getZoomBand()
{
    std::lock_guard lock(m_elementMutex);
    return m_zoomBand;
}

float COszi::getTimeWindow()
{
    // The qualified call skips virtual dispatch, so an override of getZoomBand in a derived class
    // does not change the time window.
    return COszi::getZoomBand();
}

void COszi::readOwnOptions(const pt::ptree& tree)
{
    // The comparison is false only for NaN. A missing or unreadable "options.zoomBand" therefore
    // keeps the current band: NaN fails the test, while 20 passes it and replaces the band.
    const float zoomBand = ptreeExtension::getFloatOrNaN(tree, "options.zoomBand");
    if (zoomBand == zoomBand)
        m_zoomBand = zoomBand;
}

pt::ptree COszi::buildDataTree() const
{
    // Starts from the base class's options, then adds the scope's own entries and the binding
    // lists.
    pt::ptree tree = buildOptionsTree();
    // Read back by setData; without it a restored scope would always show x
    // values.
    tree.put("options.xaxis.index", !m_xAxisFlag);
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    tree.put("options.zoomBand", m_zoomBand);
    // The data forms carry the extra keys that setData reads, so a scope restored from its data
    // block keeps every binding value.
    chartforms::putBindingLists(tree, ListForm::Array, m_channels, kDataChannel, m_datasets, kDataDataset);
    return tree;
}

pt::ptree COszi::buildFrontendTree(bool xmlShaped) const
{
    // The list form depends on the requested shape, so the same bindings come out keyed or as
    // arrays.
    const ListForm list = chartforms::frontendList(xmlShaped);
    pt::ptree tree = buildInfoTree();
    chartforms::putPlacedLegend(tree, m_legendX, m_legendY);
    // The XML-shaped front-end tree carries no zoom band; only the JSON shape does.
    if (!xmlShaped)
        tree.put("options.zoomBand", m_zoomBand);
    chartforms::putBindingLists(tree, list, m_channels, kFrontendChannel, m_datasets, kFrontendDataset);
    return tree;
}

std::string COszi::buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const
{
    pt::ptree tree = buildOptionsTree();
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    tree.put("options.zoomBand", m_zoomBand);
    // The caller's serial and file-id lists go with the named list form into putBindingLists for
    // the stored XML.
    const chartforms::Listed listed{serials, fileIds};
    chartforms::putBindingLists(tree, ListForm::Named, m_channels, kStoredChannel, m_datasets, kStoredDataset, listed);
    return writeXml(tree);
}

}  // namespace database
