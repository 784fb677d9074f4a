/*
 * Reads and writes the scale display's settings and bindings. setData takes a tree and updates the
 * decimal places, the intervals, the channel bindings (matched on sensor id, channel and duplicate
 * index) and the data-file binding. getData, buildFrontendTree and toXml write the same state back
 * as the stored data block, the front end's tree and filtered XML text. Channel entries of the
 * data block and the XML text are built by storedChannel from a fixed head, the decimal places and
 * a tail form. Any data-file binding that is added clears all other bindings.
 */
#include "database/DigitalAnalogScale.h"

#include "common/ptreeExtension.h"
#include "database/ChartForms.h"

#include <algorithm>

namespace pt = boost::property_tree;

namespace database {

namespace {

using chartforms::ChannelForm;
using chartforms::entryList;
using chartforms::ListForm;

// The side an entry's axis keys are read from.
std::string entrySide(const pt::ptree& entry)
{
    // Only the presence of "xaxis.min" decides the side. An entry that has "xaxis.label" but no
    // "xaxis.min" is read from "yaxis".
    return entry.get_child_optional("xaxis.min") ? "xaxis" : "yaxis";
}

// A channel entry of the data block and the XML text is the head, the
// display's decimal places and a tail; the data block's tail adds the keys
// setData reads.
const ChannelForm kStoredChannelHead("bindsensorid bindchannel bindchannelunit duplicatedeviceindex");
const std::string kStoredChannelTail = "range axis.label color axis.min axis.max";
const ChannelForm kXmlChannelTail(kStoredChannelTail);
// The data block also writes the serial and the mode. setData reads the serial back into added
// bindings and the mode into every binding.
const ChannelForm kDataChannelTail(kStoredChannelTail + " bindserial mode");
const ChannelForm kFrontendChannel(
    "bindsensorid bindchannel bindchannelunit duplicatedeviceindex color range mode axis.label axis.min axis.max");
const std::string kDatasetKeys = "id color axis.label axis.einheit axis.messgroesse axis.min axis.max";
const chartforms::DatasetForm kDataset(kDatasetKeys);
// Only the data block's data-file entries carry the mode that setData reads; the front-end and XML
// entries omit it.
const chartforms::DatasetForm kDataDataset(kDatasetKeys + " mode");

}  // namespace

CDigitalAnalogScale::CDigitalAnalogScale() = default;

CDigitalAnalogScale::CDigitalAnalogScale(const CVisualElement& element) : CVisualElement(element) {}

// Unlike the element constructor, this also copies the decimal places and intervals.
CDigitalAnalogScale::CDigitalAnalogScale(const CDigitalAnalogScale& other)
    : CVisualElement(other), m_decimalPlaces(other.m_decimalPlaces), m_intervals(other.m_intervals)
{
}

CDigitalAnalogScale::~CDigitalAnalogScale() = default;

// Heap copy made through the copy constructor; the pointer goes to the caller.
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
    using namespace ptreeExtension;
    // The base reads its part from a copy of the tree, and its result is not used here.
    CVisualElement::setData(pt::ptree(tree));
    // Missing keys keep the current values.
    m_decimalPlaces = getIntWithDefault(tree, "options.decimalplaces", m_decimalPlaces);
    m_intervals = getIntWithDefault(tree, "options.intervals", m_intervals);

    if (auto list = tree.get_child_optional("options.channels")) {
        // The guard lives until this block ends, so it is released before the data-file loop,
        // where addDataset takes the lock again.
        const auto bindings = lockBindings();
        for (const auto& item : *list) {
            const pt::ptree& entry = item.second;
            const int channel = getInt(entry, "bindchannel");
            // Stops the whole read with false. Bindings updated by earlier entries stay changed,
            // and no data-file entry is read.
            if (channel == -1)
                return false;
            const int sensorId = getInt(entry, "bindsensorid");
            const int duplicateIndex = getInt(entry, "duplicatedeviceindex");
            const std::string axis = entrySide(entry);

            // The axis side and the serial play no part in the match, so an entry read from the
            // other side still updates the existing binding.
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
                // The unchanged size is the only sign of a refusal; the entry is then skipped.
                if (m_channels.size() == before)
                    continue;  // a plain element refused a duplicate
                index = m_channels.size() - 1;
            }
            // Found or added, the binding takes every display field from the entry, overwriting
            // earlier values even with empty strings or getFloatOrNaN results.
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
        // Each entry goes through addDataset, which clears everything first. Only the last
        // data-file entry survives, and it also drops every channel read above.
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
    // Both lists are cleared under the lock, and m_modified is set even when the new binding
    // equals the old one.
    m_channels.clear();
    m_datasets.clear();
    m_datasets.push_back(added);
    m_modified = true;
}

pt::ptree CDigitalAnalogScale::storedChannel(const VEChannel& binding, const ChannelForm& tail) const
{
    // The keys appear in this order: the head, then "decimalplaces", then the tail.
    pt::ptree entry = kStoredChannelHead(binding);
    entry.put("decimalplaces", m_decimalPlaces);
    tail.put(entry, binding);
    return entry;
}

const char* CDigitalAnalogScale::getData()
{
    pt::ptree tree = buildOptionsTree();
    // Read back by setData; without it a restored display falls back to its
    // current decimal places.
    tree.put("options.decimalplaces", m_decimalPlaces);
    tree.put("options.intervals", m_intervals);
    tree.add_child("options.channels", entryList(m_channels, ListForm::Array, "", [this](const VEChannel& binding) {
                       return storedChannel(binding, kDataChannelTail);
                   }));
    // Data files are written as named "datafile" children, while channels are in array form.
    tree.add_child("options.datafiles", entryList(m_datasets, ListForm::Named, "datafile", kDataDataset));
    return storeDataBlock(tree);
}

pt::ptree CDigitalAnalogScale::buildFrontendTree(bool xmlShaped) const
{
    // xmlShaped chooses the list form for both binding lists.
    const ListForm list = chartforms::frontendList(xmlShaped);
    pt::ptree tree = buildInfoTree();
    tree.put("options.decimalplaces", m_decimalPlaces);
    tree.put("options.intervals", m_intervals);
    chartforms::putBindingLists(tree, list, m_channels, kFrontendChannel, m_datasets, kDataset);
    return tree;
}

std::string CDigitalAnalogScale::toXml(std::vector<int> fileIds, std::vector<std::string> serials)
{
    // Listed points at the by-value copies, which live until the function returns.
    const chartforms::Listed listed{&serials, &fileIds};
    pt::ptree tree = buildOptionsTree();
    // Unlike getData, the XML text has no "options.decimalplaces"; the decimal places appear only
    // inside each channel entry.
    tree.put("options.intervals", m_intervals);
    const auto channelEntry = [this](const VEChannel& binding) { return storedChannel(binding, kXmlChannelTail); };
    chartforms::putBindingLists(tree, ListForm::Named, m_channels, channelEntry, m_datasets, kDataset, listed);
    return writeXml(tree);
}

}  // namespace database
