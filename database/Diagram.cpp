/*
 * Reads and writes a diagram's curve bindings in four shapes: the stored data block, the front
 * end's tree (in array or XML-shaped form), and XML text, either plain or filtered for export.
 * Each shape is fixed by a form constant that lists the keys written for a channel, a data file or
 * a virtual channel. The chartforms helpers turn a binding list and a form into entries. The
 * shared options come from buildOptionsTree or buildInfoTree, and this file adds the legend
 * position, the x-axis index and the binding lists. Reading here touches only the virtual
 * channels: each entry is matched to an existing binding, so rereading a tree updates the list
 * instead of growing it.
 */
#include "database/Diagram.h"

#include "database/ChartForms.h"

#include <limits>

namespace pt = boost::property_tree;

namespace database {

namespace {

using chartforms::ChannelForm;
using chartforms::CurveEntry;
using chartforms::DatasetForm;
using chartforms::entryList;
using chartforms::ListForm;

// Quiet NaN; both constructors that build a new chart hand it to the CCurveChart base.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A substring test, not a prefix test: "dataset", "mydataset1" and "datasets" all match.
bool hasDatasetKey(const std::string& key)
{
    return key.find("dataset") != std::string::npos;
}

// Two empty id lists give false, so a binding without axes never counts as paired.
bool pairsAxes(const CChannelFileClass& binding)
{
    return !binding.yAxisIds.empty() && binding.yAxisIds == binding.xAxisIds;
}

// Entries of the data block. Virtual channels carry their sensor id and key
// so that the block names them when it is read back; channels carry the
// serial, channel mode and unit text for the same reason.
const ChannelForm kDataChannel(
    "bindsensorid bindchannel bindchannelunit strbindchannelunit color width duplicatedeviceindex mode points "
    "range position messgroesse name visMin visMax bindserial channelmode bindchannelunitstring");
const DatasetForm kDataDataset(
    "id color width points filename yaxisid xaxisid position name einheit:text streinheit messgroesse visMin "
    "visMax mergemode");
const ChannelForm kDataVirtual(
    "color width points yaxisid xaxisid mergemode position name einheit:text streinheit messgroesse visMin "
    "visMax id key");

// Entries of the front end's tree.
const ChannelForm kInfoChannel(
    "bindsensorid bindchannel range duplicatedeviceindex mode color width:shown points channelmode "
    "bindchannelunit position name messgroesse visMin visMax containerid");
const DatasetForm kInfoDataset(
    "id color width points filename position yaxisid xaxisid name streinheit messgroesse visMin visMax");
const ChannelForm kInfoVirtual(
    "color width points position yaxisid xaxisid name streinheit messgroesse visMin visMax");

// Entries of the front end's XML-shaped tree.
const ChannelForm kXmlTreeChannel(
    "bindsensorid bindchannel range duplicatedeviceindex mode color width:shown symbol channelmode "
    "bindchannelunit axis.label axis.messgroesse axis.min axis.max");
const DatasetForm kXmlTreeDataset(
    "id color width symbol filename yaxisid xaxisid axis.label axis.einheit:text axis.streinheit "
    "axis.messgroesse axis.min axis.max");

// Entries of the XML texts; the filtered text, the export's, names the line
// type "points".
const ChannelForm kXmlChannel(
    "bindsensorid bindchannel bindchannelunit strbindchannelunit color width duplicatedeviceindex mode symbol "
    "range position axis.label axis.min axis.max");
const DatasetForm kXmlDataset(
    "id color width symbol filename yaxisid xaxisid position axis.label axis.einheit:text axis.streinheit "
    "axis.messgroesse axis.min axis.max");
const ChannelForm kXmlVirtual(
    "color width symbol yaxisid xaxisid mergemode axis.label axis.einheit:text axis.streinheit axis.messgroesse "
    "axis.min axis.max");
// Derived from the XML forms by renaming the key, so both key lists always stay in step apart from
// that one key.
const ChannelForm kExportChannel = kXmlChannel.renamed("symbol", "points");
const DatasetForm kExportDataset = kXmlDataset.renamed("symbol", "points");
const ChannelForm kExportVirtual = kXmlVirtual.renamed("symbol", "points");

// Data files and virtual channels the front end's tree lists.
bool shownInInfo(const CChannelFileClass& binding)
{
    // Only data files and virtual channels are filtered with this; channels are always listed in
    // the front end's tree.
    return binding.streamed || binding.onXAxis;
}

// "options.xaxis.id": the x-axis ids of the last channel drawn on the x
// axis, else of the last data file or virtual channel drawn there.
void putXAxisId(pt::ptree& tree, const std::vector<VEChannel>& channels, const std::vector<VEDataset>& datasets,
                const std::vector<VEVirtualChannel>& virtualChannels)
{
    bool found = false;
    // Each match overwrites the key, so the last x-axis binding that is scanned decides its value.
    const auto put = [&](const CChannelFileClass& binding) {
        if (binding.onXAxis) {
            tree.put("options.xaxis.id", binding.xAxisIds);
            found = true;
        }
    };
    for (const auto& binding : channels)
        put(binding);
    // A channel on the x axis takes priority over every data file and virtual channel.
    if (found)
        return;
    // Without such a channel, both lists are scanned, virtual channels after data files. An x-axis
    // virtual channel therefore overrides a data file's ids.
    for (const auto& binding : datasets)
        put(binding);
    for (const auto& binding : virtualChannels)
        put(binding);
}

}  // namespace

CDiagram::CDiagram() : CCurveChart(kNaN) {}

CDiagram::CDiagram(const CVisualElement& element) : CCurveChart(element, kNaN) {}

CDiagram::CDiagram(const CDiagram& other) = default;

CDiagram::~CDiagram() = default;

// Heap copy made through the copy constructor; the pointer goes to the caller.
DBFile* CDiagram::clone() const
{
    return new CDiagram(*this);
}

// ---- reading ----

void CDiagram::readOwnOptions(const pt::ptree& tree)
{
    auto list = tree.get_child_optional("options.virtualdatafiles");
    // A tree without this list leaves the virtual channels as they are.
    if (!list)
        return;
    // Each binding answers at most one entry of a tree, so a tree that
    // repeats the current state updates the bindings instead of adding them
    // again. Virtual channels that no entry names stay: the session makes
    // some that the front end never sees.
    std::vector<bool> claimed(m_virtualChannels.size(), false);
    for (const auto& item : *list) {
        const CurveEntry entry(item.second);
        // An entry needs at least one way to identify it. For example, an entry with id -1, an
        // empty key, and y ids that differ from its x ids is skipped.
        if (entry.id < 0 && !entry.pairsAxes() && !hasDatasetKey(entry.key))
            continue;
        VEVirtualChannel* binding = nullptr;
        // A candidate must be unclaimed and must have the same y and x ids. The id and the key
        // narrow the match only when the entry gives them (id >= 0, key not empty). The first
        // candidate that passes wins.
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
        // With no match, a binding is appended and claimed at once, so a later entry of the same
        // tree cannot match it again.
        if (!binding) {
            VEVirtualChannel added;
            if (entry.id >= 0)
                added.sensorId = entry.id;
            added.key = entry.key;
            m_virtualChannels.push_back(added);
            claimed.push_back(true);
            // Taken after the push_back, so the pointer stays valid even if the vector
            // reallocated.
            binding = &m_virtualChannels.back();
            m_modified = true;
        }
        // Every field is applied the same way to a matched binding and to a new one.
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

pt::ptree CDiagram::buildDataTree() const
{
    pt::ptree tree = buildOptionsTree();
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    // The key holds the inverse of m_xAxisFlag.
    tree.put("options.xaxis.index", !m_xAxisFlag);
    chartforms::putBindingLists(tree, ListForm::Array, m_channels, kDataChannel, m_datasets, kDataDataset);
    // The filter is the same test that readOwnOptions uses to accept entries without an id, so
    // every virtual channel written here can be read back.
    tree.add_child("options.virtualdatafiles",
                   entryList(m_virtualChannels, ListForm::Array, "", kDataVirtual, [](const VEVirtualChannel& binding) {
                       return hasDatasetKey(binding.getKey()) || pairsAxes(binding);
                   }));
    return tree;
}

pt::ptree CDiagram::buildFrontendTree(bool xmlShaped) const
{
    pt::ptree tree = buildInfoTree();
    chartforms::putPlacedLegend(tree, m_legendX, m_legendY);
    tree.put("options.xaxis.index", !m_xAxisFlag);
    // The XML-shaped tree stops after the channel and data-file lists: it has no x-axis id and no
    // virtual-channel list.
    if (xmlShaped) {
        chartforms::putBindingLists(tree, ListForm::MarkedNamed, m_channels, kXmlTreeChannel, m_datasets,
                                    kXmlTreeDataset);
        return tree;
    }
    putXAxisId(tree, m_channels, m_datasets, m_virtualChannels);
    tree.add_child("options.channels", entryList(m_channels, ListForm::Array, "", kInfoChannel));
    tree.add_child("options.datafiles", entryList(m_datasets, ListForm::Array, "", kInfoDataset, shownInInfo));
    tree.add_child("options.virtualdatafiles",
                   entryList(m_virtualChannels, ListForm::Array, "", kInfoVirtual, shownInInfo));
    return tree;
}

std::string CDiagram::buildXml(const std::vector<int>* fileIds, const std::vector<std::string>* serials) const
{
    // Only fileIds chooses between the export forms and the plain XML forms; serials is passed on
    // unchanged.
    const bool filtered = fileIds != nullptr;
    pt::ptree tree = buildOptionsTree();
    tree.put("options.legend.x", m_legendX);
    tree.put("options.legend.y", m_legendY);
    tree.put("options.xaxis.index", !m_xAxisFlag);
    const chartforms::Listed listed{serials, fileIds};
    chartforms::putBindingLists(tree, ListForm::Named, m_channels, filtered ? kExportChannel : kXmlChannel,
                                m_datasets, filtered ? kExportDataset : kXmlDataset, listed);
    // Only virtual channels with a dataset key are written; paired axes alone do not qualify,
    // unlike in the data block. The listed ids and serials are not applied to this list.
    tree.add_child("options.virtualdatafiles",
                   entryList(m_virtualChannels, ListForm::Named, "virtualdatafile",
                             filtered ? kExportVirtual : kXmlVirtual,
                             [](const VEVirtualChannel& binding) { return hasDatasetKey(binding.getKey()); }));
    return writeXml(tree);
}

}  // namespace database
