#include "database/Table.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

#include <algorithm>
#include <tuple>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getIntWithDefault;
using ptreeExtension::getString;

constexpr int kDefaultDecimals = 6;

using chartforms::entryList;
using chartforms::ListForm;

// Entries of the XML text; the data block adds the keys setData reads, so
// that a restored column keeps its serial and decimal places.
const std::string kStoredChannelKeys =
    "bindsensorid bindchannel bindchannelunit color width duplicatedeviceindex range yaxis.label yaxis.min "
    "yaxis.max yaxis.decimalplaces";
const std::string kStoredDatasetKeys =
    "id color width decimalplaces yaxis.label yaxis.einheit yaxis.messgroesse yaxis.min yaxis.max "
    "yaxis.decimalplaces";
const chartforms::ChannelForm kStoredChannel(kStoredChannelKeys);
const chartforms::ChannelForm kDataChannel(kStoredChannelKeys + " bindserial decimals");
const chartforms::DatasetForm kStoredDataset(kStoredDatasetKeys);
const chartforms::DatasetForm kDataDataset(kStoredDatasetKeys + " filename decimals");
// Entries of the front end's trees.
const chartforms::ChannelForm kFrontendChannel(
    "bindsensorid bindchannel bindchannelunit duplicatedeviceindex color range yaxis.label yaxis.min yaxis.max "
    "yaxis.decimalplaces");
const chartforms::DatasetForm kFrontendDataset(
    "id color width yaxis.label yaxis.einheit yaxis.messgroesse yaxis.min yaxis.max yaxis.decimalplaces");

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
    CVisualElement::setData(pt::ptree(tree));
    readChannels(tree);
    readDatasets(tree);
    m_modified = true;
    return true;
}

void CTable::readChannels(const pt::ptree& tree)
{
    const auto bindings = lockBindings();
    using Triple = std::tuple<int, int, int>;
    std::vector<Triple> keep;
    if (auto list = tree.get_child_optional("options.channels")) {
        for (const auto& item : *list) {
            const pt::ptree& entry = item.second;
            const int sensorId = getInt(entry, "bindsensorid");
            const int channel = getInt(entry, "bindchannel");
            const int duplicateIndex = getInt(entry, "duplicatedeviceindex");
            const int unit = getInt(entry, "bindchannelunit");
            const int range = getInt(entry, "range");
            const std::string color = getString(entry, "color");
            const int width = getInt(entry, "width");
            const int decimals = getIntWithDefault(entry, "decimals", kDefaultDecimals);
            const std::string label = getString(entry, "yaxis.label");
            const float min = getFloatOrNaN(entry, "yaxis.min");
            const float max = getFloatOrNaN(entry, "yaxis.max");

            const auto apply = [&](VEChannel& binding) {
                binding.unit = unit;
                binding.range = range;
                binding.color = color;
                binding.width = width;
                binding.axis.label = label;
                binding.axis.min = min;
                binding.axis.max = max;
                binding.axis.decimals = decimals;
            };
            bool matched = false;
            for (auto& binding : m_channels) {
                if (binding.sensorId == sensorId && binding.channel == channel &&
                    binding.duplicateIndex == duplicateIndex) {
                    matched = true;
                    apply(binding);
                }
            }
            if (!matched) {
                VEChannel binding;
                binding.sensorId = sensorId;
                binding.serial = getString(entry, "bindserial");
                binding.channel = channel;
                binding.duplicateIndex = duplicateIndex;
                apply(binding);
                m_channels.push_back(binding);
            }
            keep.emplace_back(sensorId, channel, duplicateIndex);
        }
    }
    m_channels.erase(std::remove_if(m_channels.begin(), m_channels.end(),
                                    [&](const VEChannel& binding) {
                                        return std::find(keep.begin(), keep.end(),
                                                         Triple(binding.sensorId, binding.channel,
                                                                binding.duplicateIndex)) == keep.end();
                                    }),
                     m_channels.end());
}

void CTable::readDatasets(const pt::ptree& tree)
{
    std::vector<int> kept;
    if (auto list = tree.get_child_optional("options.datafiles")) {
        for (const auto& item : *list) {
            const pt::ptree& entry = item.second;
            int id = getInt(entry, "bindchannel");
            if (id < 0)
                id = getInt(entry, "id");
            const std::string color = getString(entry, "color");
            const int width = getInt(entry, "width");
            const std::string label = getString(entry, "yaxis.label");
            const int unit = getInt(entry, "yaxis.einheit");
            const std::string quantity = getString(entry, "yaxis.messgroesse");
            const float min = getFloatOrNaN(entry, "yaxis.min");
            const float max = getFloatOrNaN(entry, "yaxis.max");
            const int decimals = getIntWithDefault(entry, "decimals", kDefaultDecimals);

            const auto apply = [&](VEDataset& binding) {
                binding.color = color;
                binding.width = width;
                binding.axis.label = label;
                binding.axis.unit = unit;
                binding.axis.quantity = quantity;
                binding.axis.min = min;
                binding.axis.max = max;
                binding.axis.decimals = decimals;
            };
            bool matched = false;
            for (auto& binding : m_datasets) {
                if (binding.fileId == id) {
                    matched = true;
                    apply(binding);
                }
            }
            if (!matched) {
                VEDataset binding;
                binding.fileId = id;
                binding.fileName = getString(entry, "name");
                if (binding.fileName.empty())
                    binding.fileName = getString(entry, "filename");
                apply(binding);
                m_datasets.push_back(binding);
            }
            kept.push_back(id);
        }
    }
    m_datasets.erase(std::remove_if(m_datasets.begin(), m_datasets.end(),
                                    [&](const VEDataset& binding) {
                                        return std::find(kept.begin(), kept.end(), binding.fileId) == kept.end();
                                    }),
                     m_datasets.end());
}

const char* CTable::getData()
{
    pt::ptree tree = buildOptionsTree();
    tree.add_child("options.channels", entryList(m_channels, ListForm::Named, "channel", kDataChannel));
    tree.add_child("options.datafiles", entryList(m_datasets, ListForm::Named, "datafile", kDataDataset));
    return storeDataBlock(tree);
}

pt::ptree CTable::buildFrontendTree(bool xmlShaped) const
{
    const ListForm list = chartforms::frontendList(xmlShaped);
    pt::ptree tree = buildInfoTree();
    tree.add_child("options.channels", entryList(m_channels, list, "channel", kFrontendChannel));
    tree.add_child("options.datafiles", entryList(m_datasets, list, "datafile", kFrontendDataset));
    return tree;
}

std::string CTable::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    const chartforms::Listed listed{&serials, &fileIds};
    pt::ptree tree = buildOptionsTree();
    tree.add_child("options.channels", entryList(m_channels, ListForm::Named, "channel", kStoredChannel, listed));
    tree.add_child("options.datafiles", entryList(m_datasets, ListForm::Named, "datafile", kStoredDataset, listed));
    return writeXml(tree);
}

}  // namespace database
