#include "database/DigitalAnalogScale.h"

#include "common/ptreeExtension.h"

#include <algorithm>

namespace pt = boost::property_tree;

namespace database {

namespace {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getIntWithDefault;
using ptreeExtension::getString;

std::string side(const CChannelFileClass& binding)
{
    return binding.onXAxis ? "xaxis" : "yaxis";
}

// The side an entry's axis keys are read from.
std::string entrySide(const pt::ptree& entry)
{
    return entry.get_child_optional("xaxis.min") ? "xaxis" : "yaxis";
}

pt::ptree datasetEntry(const VEDataset& binding, bool xmlShaped)
{
    const std::string axis = side(binding);
    pt::ptree entry;
    if (xmlShaped)
        entry.put("<xmlattr>.array", "true");
    entry.put("id", binding.fileId);
    entry.put("color", binding.color);
    entry.put(axis + ".label", binding.axis.label);
    entry.put(axis + ".einheit", binding.axis.unit);
    entry.put(axis + ".messgroesse", binding.axis.quantity);
    entry.put(axis + ".min", binding.axis.min);
    entry.put(axis + ".max", binding.axis.max);
    return entry;
}

}  // namespace

CDigitalAnalogScale::CDigitalAnalogScale() = default;

CDigitalAnalogScale::CDigitalAnalogScale(const CVisualElement& element) : CVisualElement(element) {}

CDigitalAnalogScale::CDigitalAnalogScale(const CDigitalAnalogScale& other)
    : CVisualElement(other), m_decimalPlaces(other.m_decimalPlaces), m_intervals(other.m_intervals)
{
}

CDigitalAnalogScale::~CDigitalAnalogScale() = default;

DBFile* CDigitalAnalogScale::clone() const
{
    return new CDigitalAnalogScale(*this);
}

void CDigitalAnalogScale::setDecimalPlaces(int places)
{
    assignField(m_decimalPlaces, places);
}

void CDigitalAnalogScale::setIntervals(int intervals)
{
    assignField(m_intervals, intervals);
}

bool CDigitalAnalogScale::setData(const pt::ptree& tree)
{
    CVisualElement::setData(pt::ptree(tree));
    m_decimalPlaces = getIntWithDefault(tree, "options.decimalplaces", m_decimalPlaces);
    m_intervals = getIntWithDefault(tree, "options.intervals", m_intervals);

    if (auto list = tree.get_child_optional("options.channels")) {
        const auto bindings = lockBindings();
        for (const auto& item : *list) {
            const pt::ptree& entry = item.second;
            const int channel = getInt(entry, "bindchannel");
            if (channel == -1)
                return false;
            const int sensorId = getInt(entry, "bindsensorid");
            const int duplicateIndex = getInt(entry, "duplicatedeviceindex");
            const std::string axis = entrySide(entry);

            auto match = std::find_if(m_channels.begin(), m_channels.end(), [&](const VEChannel& binding) {
                return binding.sensorId == sensorId && binding.channel == channel &&
                       binding.duplicateIndex == duplicateIndex;
            });
            std::size_t index = static_cast<std::size_t>(match - m_channels.begin());
            if (match == m_channels.end()) {
                VEChannel added;
                added.sensorId = sensorId;
                added.channel = channel;
                added.duplicateIndex = duplicateIndex;
                added.serial = getString(entry, "bindserial");
                // Written back on the side it was read from.
                added.onXAxis = axis == "xaxis";
                const std::size_t before = m_channels.size();
                addChannel(added);
                if (m_channels.size() == before)
                    continue;  // a plain element refused a duplicate
                index = m_channels.size() - 1;
            }
            VEChannel& binding = m_channels[index];
            binding.unit = getInt(entry, "bindchannelunit");
            binding.color = getString(entry, "color");
            binding.range = getInt(entry, "range");
            binding.mode = getInt(entry, "mode");
            binding.axis.label = getString(entry, axis + ".label");
            binding.axis.min = getFloatOrNaN(entry, axis + ".min");
            binding.axis.max = getFloatOrNaN(entry, axis + ".max");
        }
    }

    if (auto list = tree.get_child_optional("options.datafiles")) {
        for (const auto& item : *list) {
            const pt::ptree& entry = item.second;
            const std::string axis = entrySide(entry);
            VEDataset binding;
            binding.fileId = getInt(entry, "id");
            binding.color = getString(entry, "color");
            binding.onXAxis = axis == "xaxis";
            binding.axis.label = getString(entry, axis + ".label");
            binding.axis.unit = getInt(entry, axis + ".einheit");
            binding.axis.quantity = getString(entry, axis + ".messgroesse");
            binding.axis.min = getFloatOrNaN(entry, axis + ".min");
            binding.axis.max = getFloatOrNaN(entry, axis + ".max");
            binding.mode = getInt(entry, "mode");
            addDataset(binding);
        }
    }
    return true;
}

void CDigitalAnalogScale::addDataset(const VEDataset& dataset)
{
    // Copied first: the binding may be one of the list's own.
    const VEDataset added(dataset);
    const auto bindings = lockBindings();
    m_channels.clear();
    m_datasets.clear();
    m_datasets.push_back(added);
    m_modified = true;
}

const char* CDigitalAnalogScale::getData()
{
    pt::ptree tree = buildOptionsTree();
    // Read back by setData; without it a restored display falls back to its
    // current decimal places.
    tree.put("options.decimalplaces", m_decimalPlaces);
    tree.put("options.intervals", m_intervals);
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("bindchannelunit", binding.unit);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("decimalplaces", m_decimalPlaces);
        entry.put("range", binding.range);
        entry.put(axis + ".label", binding.axis.label);
        entry.put("color", binding.color);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        entry.put("bindserial", binding.serial);
        entry.put("mode", binding.mode);
        channels.push_back(pt::ptree::value_type("", entry));
    }
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets) {
        pt::ptree entry = datasetEntry(binding, false);
        entry.put("mode", binding.mode);
        datafiles.add_child("datafile", entry);
    }
    tree.add_child("options.datafiles", datafiles);
    return storeDataBlock(tree);
}

pt::ptree CDigitalAnalogScale::frontendTree(bool xmlShaped) const
{
    pt::ptree tree = buildInfoTree();
    tree.put("options.decimalplaces", m_decimalPlaces);
    tree.put("options.intervals", m_intervals);
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        const std::string axis = side(binding);
        pt::ptree entry;
        if (xmlShaped)
            entry.put("<xmlattr>.array", "true");
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("bindchannelunit", binding.unit);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("color", binding.color);
        entry.put("range", binding.range);
        entry.put("mode", binding.mode);
        entry.put(axis + ".label", binding.axis.label);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        channels.push_back(pt::ptree::value_type(xmlShaped ? "channel" : "", entry));
    }
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets)
        datafiles.push_back(pt::ptree::value_type(xmlShaped ? "datafile" : "", datasetEntry(binding, xmlShaped)));
    tree.add_child("options.datafiles", datafiles);
    return tree;
}

pt::ptree CDigitalAnalogScale::getInfoTree()
{
    return frontendTree(false);
}

pt::ptree CDigitalAnalogScale::getXmlTree()
{
    return frontendTree(true);
}

std::string CDigitalAnalogScale::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    pt::ptree tree = buildOptionsTree();
    tree.put("options.intervals", m_intervals);
    pt::ptree channels;
    for (const auto& binding : m_channels) {
        if (std::find(serials.begin(), serials.end(), binding.serial) == serials.end())
            continue;
        const std::string axis = side(binding);
        pt::ptree entry;
        entry.put("bindsensorid", binding.sensorId);
        entry.put("bindchannel", binding.channel);
        entry.put("bindchannelunit", binding.unit);
        entry.put("duplicatedeviceindex", binding.duplicateIndex);
        entry.put("decimalplaces", m_decimalPlaces);
        entry.put("range", binding.range);
        entry.put(axis + ".label", binding.axis.label);
        entry.put("color", binding.color);
        entry.put(axis + ".min", binding.axis.min);
        entry.put(axis + ".max", binding.axis.max);
        channels.add_child("channel", entry);
    }
    tree.add_child("options.channels", channels);
    pt::ptree datafiles;
    for (const auto& binding : m_datasets)
        if (std::find(fileIds.begin(), fileIds.end(), binding.fileId) != fileIds.end())
            datafiles.add_child("datafile", datasetEntry(binding, false));
    tree.add_child("options.datafiles", datafiles);
    return writeXml(tree);
}

}  // namespace database
