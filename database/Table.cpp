/*
 * Turns a table element's options tree into channel and data-file bindings, and turns those
 * bindings back into trees. setData first lets CVisualElement take the shared flag, x axis and
 * width. It then reads each entry under options.channels into a ChannelColumn and each entry under
 * options.datafiles into a DatasetColumn. These go to chartforms::mergeEntries with two lambdas:
 * one applies an entry to a binding it names, and one builds a new binding. The ChannelForm and
 * DatasetForm constants choose the keys written by each output: the data block, the stored XML or
 * the front end's trees.
 */
#include "database/Table.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getIntWithDefault;
using ptreeExtension::getString;

// Used for any channel or data-file entry that has no decimals key.
constexpr int kDefaultDecimals = 6;

using chartforms::ListForm;

// Entries of the XML text; the data block adds the keys setData reads, so
// that a restored column keeps its serial and decimal places.
const std::string kStoredChannelKeys =
    "bindsensorid bindchannel bindchannelunit color width duplicatedeviceindex range yaxis.label yaxis.min "
    "yaxis.max yaxis.decimalplaces";
const std::string kStoredDatasetKeys =
    "id color width decimalplaces yaxis.label yaxis.einheit yaxis.messgroesse yaxis.min yaxis.max "
    "yaxis.decimalplaces";
// The stored XML forms carry no serial and no decimals key; getData writes with the kData forms,
// which add them.
const chartforms::ChannelForm kStoredChannel(kStoredChannelKeys);
const chartforms::ChannelForm kDataChannel(kStoredChannelKeys + " bindserial decimals");
const chartforms::DatasetForm kStoredDataset(kStoredDatasetKeys);
const chartforms::DatasetForm kDataDataset(kStoredDatasetKeys + " filename decimals");
// Entries of the front end's trees.
const chartforms::ChannelForm kFrontendChannel(
    "bindsensorid bindchannel bindchannelunit duplicatedeviceindex color range yaxis.label yaxis.min yaxis.max "
    "yaxis.decimalplaces");
// Unlike the stored forms, the front-end channel keys leave out width and the dataset keys leave
// out decimalplaces.
const chartforms::DatasetForm kFrontendDataset(
    "id color width yaxis.label yaxis.einheit yaxis.messgroesse yaxis.min yaxis.max yaxis.decimalplaces");

// A channel column of the options.
struct ChannelColumn {
    // Reads one entry of options.channels. decimals falls back to kDefaultDecimals when the entry
    // lacks it.
    explicit ChannelColumn(const pt::ptree& entry)
        : sensorId(getInt(entry, "bindsensorid")),
          channel(getInt(entry, "bindchannel")),
          duplicateIndex(getInt(entry, "duplicatedeviceindex")),
          serial(getString(entry, "bindserial")),
          unit(getInt(entry, "bindchannelunit")),
          range(getInt(entry, "range")),
          color(getString(entry, "color")),
          width(getInt(entry, "width")),
          decimals(getIntWithDefault(entry, "decimals", kDefaultDecimals)),
          label(getString(entry, "yaxis.label")),
          min(getFloatOrNaN(entry, "yaxis.min")),
          max(getFloatOrNaN(entry, "yaxis.max"))
    {
    }

    bool names(const VEChannel& binding) const
    {
        // An entry names a binding when sensor id, channel and duplicate index all agree; serial
        // and unit play no part in the match.
        return binding.sensorId == sensorId && binding.channel == channel && binding.duplicateIndex == duplicateIndex;
    }

    // Copies every setting except the identity fields and the serial. The serial is set only when
    // readChannels builds a new binding, so an entry never changes the serial of an existing one.
    void apply(VEChannel& binding) const
    {
        binding.unit = unit;
        binding.range = range;
        binding.color = color;
        binding.width = width;
        binding.axis.label = label;
        binding.axis.min = min;
        binding.axis.max = max;
        binding.axis.decimals = decimals;
    }

    int sensorId;
    int channel;
    int duplicateIndex;
    std::string serial;
    int unit;
    int range;
    std::string color;
    int width;
    int decimals;
    std::string label;
    float min;
    float max;
};

// A data-file column of the options.
struct DatasetColumn {
    // The id comes from bindchannel, or from id when bindchannel is negative; the file name comes
    // from name, or from filename when name is empty. For example, bindchannel -1 with id 7 gives
    // id 7.
    explicit DatasetColumn(const pt::ptree& entry)
        : id(getInt(entry, "bindchannel")),
          fileName(getString(entry, "name")),
          color(getString(entry, "color")),
          width(getInt(entry, "width")),
          label(getString(entry, "yaxis.label")),
          unit(getInt(entry, "yaxis.einheit")),
          quantity(getString(entry, "yaxis.messgroesse")),
          min(getFloatOrNaN(entry, "yaxis.min")),
          max(getFloatOrNaN(entry, "yaxis.max")),
          decimals(getIntWithDefault(entry, "decimals", kDefaultDecimals))
    {
        if (id < 0)
            id = getInt(entry, "id");
        if (fileName.empty())
            fileName = getString(entry, "filename");
    }

    // Data-file bindings match on the file id alone.
    bool names(const VEDataset& binding) const { return binding.fileId == id; }

    // Copies the display and axis settings; fileId and fileName are set only when readDatasets
    // creates the binding.
    void apply(VEDataset& binding) const
    {
        binding.color = color;
        binding.width = width;
        binding.axis.label = label;
        binding.axis.unit = unit;
        binding.axis.quantity = quantity;
        binding.axis.min = min;
        binding.axis.max = max;
        binding.axis.decimals = decimals;
    }

    int id;
    std::string fileName;
    std::string color;
    int width;
    std::string label;
    int unit;
    std::string quantity;
    float min;
    float max;
    int decimals;
};

}  // namespace

CTable::CTable() = default;

CTable::CTable(const CVisualElement& element) : CVisualElement(element) {}

CTable::CTable(const CTable& other) = default;

CTable::~CTable() = default;

DBFile* CTable::clone() const
{
    return new CTable(*this);
}

bool CTable::setData(const pt::ptree& tree)
{
    // The base reads the shared flag, x axis and width from the same tree before the bindings are
    // merged; its return value is not used.
    CVisualElement::setData(pt::ptree(tree));
    readChannels(tree);
    readDatasets(tree);
    // Set even when the tree matched nothing, whereas the base marks only the sections it finds.
    m_modified = true;
    return true;
}

void CTable::readChannels(const pt::ptree& tree)
{
    // The channel merge runs while the guard from lockBindings is held, the same guard addChannel
    // and removeChannel take; readDatasets merges without it.
    const auto bindings = lockBindings();
    chartforms::mergeEntries<ChannelColumn>(
        tree, "options.channels", m_channels,
        [](VEChannel& binding, const ChannelColumn& column) {
            column.apply(binding);
            return true;
        },
        [](const ChannelColumn& column) {
            // A new binding takes its identity and serial from the entry and every other setting
            // through apply.
            VEChannel binding;
            binding.sensorId = column.sensorId;
            binding.serial = column.serial;
            binding.channel = column.channel;
            binding.duplicateIndex = column.duplicateIndex;
            column.apply(binding);
            return binding;
        });
}

void CTable::readDatasets(const pt::ptree& tree)
{
    chartforms::mergeEntries<DatasetColumn>(
        tree, "options.datafiles", m_datasets,
        [](VEDataset& binding, const DatasetColumn& column) {
            column.apply(binding);
            return true;
        },
        [](const DatasetColumn& column) {
            VEDataset binding;
            binding.fileId = column.id;
            binding.fileName = column.fileName;
            column.apply(binding);
            return binding;
        });
}

const char* CTable::getData()
{
    pt::ptree tree = buildOptionsTree();
    // storeDataBlock leaves the modified flag as it was and returns null when the tree cannot be
    // written as JSON.
    chartforms::putBindingLists(tree, ListForm::Named, m_channels, kDataChannel, m_datasets, kDataDataset);
    return storeDataBlock(tree);
}

pt::ptree CTable::buildFrontendTree(bool xmlShaped) const
{
    // xmlShaped only chooses the list form; the rest of the tree is the base's info tree.
    const ListForm list = chartforms::frontendList(xmlShaped);
    pt::ptree tree = buildInfoTree();
    chartforms::putBindingLists(tree, list, m_channels, kFrontendChannel, m_datasets, kFrontendDataset);
    return tree;
}

std::string CTable::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    // Listed points at the by-value parameters, which live until putBindingLists returns; the
    // x-axis and width options come from buildOptionsTree, as in getData.
    const chartforms::Listed listed{&serials, &fileIds};
    pt::ptree tree = buildOptionsTree();
    chartforms::putBindingLists(tree, ListForm::Named, m_channels, kStoredChannel, m_datasets, kStoredDataset, listed);
    return writeXml(tree);
}

}  // namespace database
