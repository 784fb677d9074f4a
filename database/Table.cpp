#include "database/Table.h"

#include "common/ptreeExtension.h"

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

// Channel entry of the stored and exported forms.
pt::ptree channelEntry(const VEChannel& binding)
{
    pt::ptree entry;
    entry.put("bindsensorid", binding.sensorId);
    entry.put("bindchannel", binding.channel);
    entry.put("bindchannelunit", binding.unit);
    entry.put("color", binding.color);
    entry.put("width", binding.width);
    entry.put("duplicatedeviceindex", binding.duplicateIndex);
    entry.put("range", binding.range);
    entry.put("yaxis.label", binding.axis.label);
    entry.put("yaxis.min", binding.axis.min);
    entry.put("yaxis.max", binding.axis.max);
    entry.put("yaxis.decimalplaces", binding.axis.decimals);
    return entry;
}

// Data-file entry of the stored and exported forms.
pt::ptree datasetEntry(const VEDataset& binding)
{
    pt::ptree entry;
    entry.put("id", binding.fileId);
    entry.put("color", binding.color);
    entry.put("width", binding.width);
    entry.put("decimalplaces", binding.precision);
    entry.put("yaxis.label", binding.axis.label);
    entry.put("yaxis.einheit", binding.axis.unit);
    entry.put("yaxis.messgroesse", binding.axis.quantity);
    entry.put("yaxis.min", binding.axis.min);
    entry.put("yaxis.max", binding.axis.max);
    entry.put("yaxis.decimalplaces", binding.axis.decimals);
    return entry;
}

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
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        pt::ptree entry = channelEntry(binding);
        // Read back by setData; without them a restored column loses its
        // serial and decimal places.
        entry.put("bindserial", binding.serial);
        entry.put("decimals", binding.axis.decimals);
        channels.add_child("channel", entry);
    }
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        pt::ptree entry = datasetEntry(binding);
        entry.put("filename", binding.fileName);
        entry.put("decimals", binding.axis.decimals);
        datafiles.add_child("datafile", entry);
    }
    tree.add_child("options.datafiles", datafiles);
    return storeDataBlock(tree);
}

pt::ptree CTable::frontendTree(bool xmlShaped) const
{
    pt::ptree tree = buildInfoTree();
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        pt::ptree entry;
        if (xmlShaped)
            entry.put("<xmlattr>.array", "true");
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("bindchannelunit", binding.unit);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("color", binding.color);
        entry.put("range", binding.range);
        entry.put("yaxis.label", binding.axis.label);
        entry.put("yaxis.min", binding.axis.min);
        entry.put("yaxis.max", binding.axis.max);
        entry.put("yaxis.decimalplaces", binding.axis.decimals);
        channels.push_back(pt::ptree::value_type(xmlShaped ? "channel" : "", entry));
    }
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        pt::ptree entry;
        if (xmlShaped)
            entry.put("<xmlattr>.array", "true");
        entry.put("id", binding.fileId);
        entry.put("color", binding.color);
        entry.put("width", binding.width);
        entry.put("yaxis.label", binding.axis.label);
        entry.put("yaxis.einheit", binding.axis.unit);
        entry.put("yaxis.messgroesse", binding.axis.quantity);
        entry.put("yaxis.min", binding.axis.min);
        entry.put("yaxis.max", binding.axis.max);
        entry.put("yaxis.decimalplaces", binding.axis.decimals);
        datafiles.push_back(pt::ptree::value_type(xmlShaped ? "datafile" : "", entry));
    }
    tree.add_child("options.datafiles", datafiles);
    return tree;
}

pt::ptree CTable::getInfoTree()
{
    return frontendTree(false);
}

pt::ptree CTable::getXmlTree()
{
    return frontendTree(true);
}

std::string CTable::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    pt::ptree tree = buildOptionsTree();
    pt::ptree channels;
    for (const auto& binding : m_channels)
        if (std::find(serials.begin(), serials.end(), binding.serial) != serials.end())
            channels.add_child("channel", channelEntry(binding));
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets)
        if (std::find(fileIds.begin(), fileIds.end(), binding.fileId) != fileIds.end())
            datafiles.add_child("datafile", datasetEntry(binding));
    tree.add_child("options.datafiles", datafiles);
    return writeXml(tree);
}

}  // namespace database
