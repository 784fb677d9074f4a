/*
 * Holds a project's settings as fields and renders them as the JSON data document. buildDataTree
 * gathers the rate, single flag, language, device list, trigger settings and virtual channels.
 * getData renders that tree in array form and toFrontendTree returns it in keyed form.
 * setData(tree) reads every part into locals first and commits them all at once at the end.
 * Trigger and virtual-channel settings live only as JSON text and are parsed on every read, so
 * invalid text surfaces as the JSON reader's error. The meta methods return and accept nothing.
 */
#include "database/ProjectSettings.h"

#include "common/ptreeExtension.h"

#include <boost/algorithm/string/trim.hpp>

#include <limits>

namespace pt = boost::property_tree;

namespace database {

namespace {

// One path constant is used for the presence check, the text read and the number read, so all
// three read the same entry.
const char* const kRatePath = "settings.rateinhz";

// A missing or unreadable rate keeps the current one; "nan" is how the
// writer renders a NaN rate, so it reads back as NaN.
float readRate(const pt::ptree& tree, float current)
{
    // An absent rate key returns the current rate before any text is read.
    if (!tree.get_child_optional(kRatePath))
        return current;
    const std::string text = boost::algorithm::trim_copy(ptreeExtension::getString(tree, kRatePath));
    // The text is trimmed first, so " nan " also yields NaN instead of going through the number
    // read.
    if (text == "nan" || text == "-nan")
        return std::numeric_limits<float>::quiet_NaN();
    // The current rate is passed as the fallback for the number read.
    return ptreeExtension::getFloat(tree, kRatePath, current);
}

ChannelSettings readChannel(const pt::ptree& node)
{
    using namespace ptreeExtension;
    ChannelSettings channel;
    // Both spellings of the channel number are accepted: when "channel" reads negative, "number"
    // is used instead.
    channel.number = getInt(node, "channel");
    if (channel.number < 0)
        channel.number = getInt(node, "number");
    // Entries missing from the node get fixed defaults: range 0, averaging 1, decimal places 2,
    // sample type 1, AC/DC 0 and channel mode 0.
    channel.range = getIntWithDefault(node, "range", 0);
    channel.averaging = getIntWithDefault(node, "averaging", 1);
    channel.decimalPlaces = getIntWithDefault(node, "decimalplaces", 2);
    channel.sampleType = getIntWithDefault(node, "sampletype", 1);
    channel.acDc = getIntWithDefault(node, "acdc", 0);
    channel.tare = getFloat(node, "tare", 0.0f);
    channel.channelMode = getIntWithDefault(node, "channelmode", 0);
    channel.color = getString(node, "color");
    return channel;
}

// The same children, in order, all under `key` (the empty key: a JSON array).
pt::ptree rekeyed(const pt::ptree& list, const std::string& key)
{
    pt::ptree result;
    // push_back keeps the order and any repeated items; put would merge items that share a key.
    // Re-keying [a, b] as "channel" gives {"channel": a, "channel": b}.
    for (const auto& item : list)
        result.push_back({key, item.second});
    return result;
}

// The keyed form of the virtual channels ({"vchannels": {"vchannel": {...,
// "devices": {"device": ...}}}}, as the export writes them) to the array form
// the front end keeps. Every "vchannel" of a child is taken, so an export of
// several virtual channels reads back completely.
pt::ptree virtualChannelsToArrayForm(const pt::ptree& keyed)
{
    const auto convert = [](pt::ptree vchannel) {
        // The device list of each virtual channel is re-keyed under the empty key, which makes it
        // a JSON array.
        vchannel.put_child("devices", rekeyed(ptreeExtension::getChild(vchannel, "devices"), ""));
        return vchannel;
    };
    pt::ptree list;
    // For {"v": {"vchannel": A, "vchannel": B}} both A and B become array items.
    for (const auto& child : keyed) {
        bool found = false;
        for (const auto& item : child.second) {
            if (item.first == "vchannel") {
                list.push_back({"", convert(item.second)});
                found = true;
            }
        }
        // A child holding no "vchannel" still yields one item, holding only its "devices" entry.
        if (!found)
            list.push_back({"", convert(pt::ptree())});
    }
    pt::ptree result;
    result.add_child("vchannels", list);
    return result;
}

}  // namespace

CProjectSettings::CProjectSettings()
{
    // A new settings document starts unmodified; the flag is cleared last, after setName.
    m_fileType = kFileSettings;
    setName("settings");
    m_modified = false;
}

CProjectSettings::CProjectSettings(const CProjectSettings& other)
    : DBFile(other),
      m_rate(other.m_rate),
      m_single(other.m_single),
      m_language(other.m_language),
      m_triggerSettings(other.m_triggerSettings),
      m_virtualChannels(other.m_virtualChannels),
      m_devices(other.m_devices)
{
}

CProjectSettings::~CProjectSettings() = default;

DBFile* CProjectSettings::clone() const
{
    return new CProjectSettings(*this);
}

// ---- data document ----

pt::ptree CProjectSettings::buildDataTree(bool keyed) const
{
    pt::ptree tree;
    tree.put("settings.rateinhz", m_rate);
    tree.put("settings.single", m_single);
    tree.put("settings.language", m_language);
    // Only the device list follows `keyed`; the trigger and virtual-channel texts are parsed and
    // inserted as they are stored.
    tree.add_child("settings.dev", getDevicesTree(keyed));
    tree.add_child("settings.triggersettings", getTriggerSettings());
    tree.add_child("settings.virtualchannels", getVirtualChannels());
    return tree;
}

const char* CProjectSettings::getData()
{
    // The block is only a rendering of the fields: storing it is no change.
    return renderData(writeJson(buildDataTree(false)));
}

void CProjectSettings::setData(const char* data, int length)
{
    std::lock_guard lock(m_fileMutex);
    // A null text returns while the lock is still held, leaving every field as it was.
    if (!data)
        return;
    // The qualified call makes this class's tree overload run, even for a derived document.
    CProjectSettings::setData(readJson(blockText(data, length)));
}

bool CProjectSettings::setData(const pt::ptree& tree)
{
    using namespace ptreeExtension;
    // Everything is read and rendered first, so that a subtree JSON cannot
    // represent leaves the document as it was.
    const float rate = readRate(tree, m_rate);
    const bool single = getBool(tree, "settings.single");
    const std::string language = readValue<std::string>(tree, "settings.language", m_language);

    std::vector<DeviceSettings> devices;
    if (const auto list = tree.get_child_optional("settings.dev.devices")) {
        for (const auto& item : *list) {
            const pt::ptree& node = item.second;
            DeviceSettings device;
            device.mode = getInt(node, "mode");
            // "duplicate" wins; when it reads negative, "duplicatedeviceid" (the key
            // getDevicesTree writes) is used, and 0 when neither is present.
            device.duplicateIndex = getInt(node, "duplicate");
            if (device.duplicateIndex < 0)
                device.duplicateIndex = getIntWithDefault(node, "duplicatedeviceid", 0);
            device.sensorId = getInt(node, "sensorid");
            if (node.get_child_optional("specialparams")) {
                device.specialParams = getChild(node, "specialparams");
                writeJson(device.specialParams);  // refuses what the data document could not hold
            }
            // Channel items are taken whatever their keys, so both the keyed and the array form
            // read back.
            if (const auto channels = node.get_child_optional("channels"))
                for (const auto& channel : *channels)
                    device.channels.push_back(readChannel(channel.second));
            devices.push_back(std::move(device));
        }
    }

    std::string triggerSettings = m_triggerSettings;
    if (tree.get_child_optional("settings.triggersettings"))
        triggerSettings = writeJson(getChild(tree, "settings.triggersettings"));

    std::string virtualChannels = m_virtualChannels;
    if (tree.get_child_optional("settings.virtualchannels")) {
        const pt::ptree source = getChild(tree, "settings.virtualchannels");
        // A "vchannels.vchannel" path marks the export's keyed shape, which is converted to the
        // array form; any other shape is stored as given.
        virtualChannels = writeJson(source.get_child_optional("vchannels.vchannel")
                                        ? virtualChannelsToArrayForm(source)
                                        : source);
    }

    // Reached only after every writeJson above has succeeded, so a failure leaves all fields as
    // they were.
    m_rate = rate;
    m_single = single;
    m_language = language;
    // Devices are appended without matching existing entries: 2 stored plus 3 read gives 5.
    for (auto& device : devices)
        m_devices.push_back(std::move(device));
    m_triggerSettings = std::move(triggerSettings);
    m_virtualChannels = std::move(virtualChannels);
    m_modified = true;
    // The check runs after the commit, so a rate of 0 returns false even though the fields and the
    // modified flag have already changed.
    return m_rate > 0.0f && !m_language.empty();
}

// ---- meta and info ----

std::string CProjectSettings::getMetaData()
{
    return std::string();
}

std::string CProjectSettings::getMetaDataXML()
{
    return std::string();
}

void CProjectSettings::setMetaData(const std::string&) {}

pt::ptree CProjectSettings::getMetaTree()
{
    return pt::ptree();
}

void CProjectSettings::setMetaTree(const pt::ptree&) {}

pt::ptree CProjectSettings::getInfoTree()
{
    // Devices are left out, and the trigger and virtual-channel settings appear as JSON text
    // leaves, not subtrees.
    pt::ptree tree;
    tree.put("settings.rateinhz", m_rate);
    tree.put("settings.single", m_single);
    tree.put("settings.language", m_language);
    tree.put("settings.trigger", m_triggerSettings);
    tree.put("settings.virtualchannel", m_virtualChannels);
    return tree;
}

// ---- fields ----

void CProjectSettings::setRate(bool single, float rate)
{
    // Marks the document modified even when both values are unchanged.
    m_single = single;
    m_rate = rate;
    m_modified = true;
}

void CProjectSettings::setLanguage(const std::string& language)
{
    assignField(m_language, language);
}

pt::ptree CProjectSettings::getTriggerSettings() const
{
    // The default "{}" parses to an empty tree.
    return readJson(m_triggerSettings);
}

pt::ptree CProjectSettings::getVirtualChannels() const
{
    return readJson(m_virtualChannels);
}

void CProjectSettings::setTriggerSettings(const pt::ptree& tree)
{
    m_triggerSettings = writeJson(tree);
    m_modified = true;
}

void CProjectSettings::setVirtualChannels(const pt::ptree& tree)
{
    m_virtualChannels = writeJson(tree);
    m_modified = true;
}

// ---- tree forms ----

pt::ptree CProjectSettings::getDevicesTree(bool keyed) const
{
    pt::ptree devices;
    for (const DeviceSettings& device : m_devices) {
        pt::ptree node;
        node.put("sensorid", device.sensorId);
        // Written as "duplicatedeviceid", which setData reads only after "duplicate" reads
        // negative.
        node.put("duplicatedeviceid", device.duplicateIndex);
        node.put("mode", device.mode);
        node.add_child("specialparams", getSpecialParamsTree(device, keyed));
        if (!device.channels.empty()) {
            pt::ptree channels;
            for (const ChannelSettings& channel : device.channels) {
                pt::ptree item;
                item.put("channel", channel.number);
                item.put("range", channel.range);
                item.put("decimalplaces", channel.decimalPlaces);
                item.put("averaging", channel.averaging);
                item.put("sampletype", channel.sampleType);
                item.put("acdc", channel.acDc);
                item.put("tare", channel.tare);
                item.put("channelmode", channel.channelMode);
                item.put("color", channel.color);
                // The keyed form names each item "channel"; the array form uses the empty key.
                channels.push_back({keyed ? "channel" : "", item});
            }
            node.add_child("channels", channels);
        }
        // Listed with or without channel entries: the data document is the
        // only place a device's special parameters are kept.
        devices.push_back({keyed ? "device" : "", node});
    }
    pt::ptree tree;
    tree.add_child("devices", devices);
    return tree;
}

pt::ptree CProjectSettings::getSpecialParamsTree(const DeviceSettings& device, bool keyed)
{
    pt::ptree params = device.specialParams;
    if (keyed) {
        // find locates the first "channels" child; to_iterator turns it into a sequence iterator
        // so it can be replaced in place.
        const auto channels = params.find("channels");
        if (channels != params.not_found())
            params.to_iterator(channels)->second = rekeyed(channels->second, "channel");
    }
    return params;
}

pt::ptree CProjectSettings::toFrontendTree() const
{
    // The keyed device list is the export's shape.
    return buildDataTree(true);
}

}  // namespace database
