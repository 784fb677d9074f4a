/*
 * Keeps the project settings' device entries, each keyed by sensor id and duplicate index, with a
 * list of channel entries per device. findDevice scans the list linearly and returns the first
 * match. The channel setters and findOrAddDevice create a missing device or channel, so a setting
 * on an unknown device adds both. setDeviceMode and removeDevice instead do nothing for an unknown
 * device. Every change sets m_modified for the project to be saved. The equality operators compare
 * every field, including the channel lists in order.
 */
#include "database/DeviceSettings.h"

#include "common/ptreeExtension.h"
#include "core/Sensor.h"
#include "database/ProjectSettings.h"

#include <algorithm>

namespace pt = boost::property_tree;

namespace database {

bool ChannelSettings::operator==(const ChannelSettings& other) const
{
    return number == other.number && range == other.range && decimalPlaces == other.decimalPlaces &&
           averaging == other.averaging && sampleType == other.sampleType && acDc == other.acDc &&
           channelMode == other.channelMode && color == other.color && tare == other.tare;
}

bool DeviceSettings::operator==(const DeviceSettings& other) const
{
    return sensorId == other.sensorId && duplicateIndex == other.duplicateIndex && mode == other.mode &&
           channels == other.channels && specialParams == other.specialParams;
}

// ---- device and channel entries of the project settings ----

int CProjectSettings::findDevice(int sensorId, int duplicateIndex) const
{
    for (std::size_t index = 0; index < m_devices.size(); ++index)
        if (m_devices[index].sensorId == sensorId && m_devices[index].duplicateIndex == duplicateIndex)
            return static_cast<int>(index);
    return -1;
}

// The returned reference points into m_devices, so it is valid only until the next insertion or
// erase there.
DeviceSettings& CProjectSettings::findOrAddDevice(int sensorId, int duplicateIndex)
{
    const int index = findDevice(sensorId, duplicateIndex);
    if (index >= 0)
        return m_devices[static_cast<std::size_t>(index)];
    DeviceSettings device;
    device.sensorId = sensorId;
    device.duplicateIndex = duplicateIndex;
    m_devices.push_back(std::move(device));
    return m_devices.back();
}

void CProjectSettings::setDevice(DeviceSettings& device)
{
    // A duplicate index of -1 is rewritten to 0 in the caller's object too, so the entry is stored
    // and found under 0.
    if (device.duplicateIndex == -1)
        device.duplicateIndex = 0;
    const int index = findDevice(device.sensorId, device.duplicateIndex);
    if (index < 0) {
        // A new device is stored whole, with every channel field as given.
        m_devices.push_back(device);
    } else {
        DeviceSettings& existing = m_devices[static_cast<std::size_t>(index)];
        existing.mode = device.mode;
        // Channels are matched by number. Every existing entry with that number is updated. A
        // channel not found is appended whole, sample type and AC/DC included. Existing channels
        // absent from the command are kept.
        for (const ChannelSettings& given : device.channels) {
            bool matched = false;
            for (ChannelSettings& channel : existing.channels) {
                if (channel.number != given.number)
                    continue;
                // Sample type and AC/DC are not the command's to change.
                channel.range = given.range;
                channel.averaging = given.averaging;
                channel.decimalPlaces = given.decimalPlaces;
                channel.tare = given.tare;
                channel.channelMode = given.channelMode;
                channel.color = given.color;
                matched = true;
            }
            if (!matched)
                existing.channels.push_back(given);
        }
    }
    m_modified = true;
}

void CProjectSettings::applyDeviceSettings(const pt::ptree& tree)
{
    using namespace ptreeExtension;
    DeviceSettings device;
    device.sensorId = getInt(tree, "sensorid");
    device.duplicateIndex = getInt(tree, "duplicate");
    // A negative "duplicate" value falls back to the "duplicatedeviceid" key.
    if (device.duplicateIndex < 0)
        device.duplicateIndex = getInt(tree, "duplicatedeviceid");
    device.mode = getIntWithDefault(tree, "mode", 0);
    if (const auto channels = tree.get_child_optional("channels")) {
        for (const auto& item : *channels) {
            const pt::ptree& node = item.second;
            // Sample type, AC/DC and channel mode are not read from the tree, so they keep the
            // ChannelSettings defaults. setDevice copies that default channel mode onto matched
            // channels.
            ChannelSettings channel;
            channel.number = getInt(node, "channel");
            channel.range = getInt(node, "range");
            channel.decimalPlaces = getInt(node, "decimalplaces");
            channel.averaging = getInt(node, "averaging");
            channel.color = getString(node, "color");
            channel.tare = getFloat(node, "tare", 0.0f);
            device.channels.push_back(std::move(channel));
        }
    }
    setDevice(device);
}

void CProjectSettings::saveSensorSettings(int sensorId, int duplicateIndex, core::CSensor& sensor)
{
    // Asked first: a sensor that fails leaves the list as it was.
    pt::ptree settings = sensor.getSettings();
    // A negative index is stored as 0, as setDevice does with -1.
    if (duplicateIndex < 0)
        duplicateIndex = 0;
    // The sensor's settings replace any special parameters kept before, on a new or an existing
    // entry.
    findOrAddDevice(sensorId, duplicateIndex).specialParams = std::move(settings);
    m_modified = true;
}

void CProjectSettings::addChannel(int sensorId, int duplicateIndex, int channel)
{
    DeviceSettings& device = findOrAddDevice(sensorId, duplicateIndex);
    const bool known = std::any_of(device.channels.begin(), device.channels.end(),
                                   [channel](const ChannelSettings& entry) { return entry.number == channel; });
    // Nothing to add; a change made before still has to be saved, so the
    // flag stays as it is.
    if (known)
        return;
    ChannelSettings entry;
    entry.number = channel;
    // A new channel gets one decimal place. Its other fields keep the ChannelSettings defaults.
    entry.decimalPlaces = 1;
    device.channels.push_back(std::move(entry));
    m_modified = true;
}

void CProjectSettings::setDeviceMode(int sensorId, int duplicateIndex, int mode)
{
    const int index = findDevice(sensorId, duplicateIndex);
    // Unlike the channel setters, an unknown device is not created here.
    if (index < 0)
        return;
    m_devices[static_cast<std::size_t>(index)].mode = mode;
    m_modified = true;
}

// Applies assign to every channel of that number. Without one, a new entry gets only the assigned
// field and is appended. The modified flag is set even when the value was already the same.
template <class Assign>
void CProjectSettings::setChannelField(int sensorId, int duplicateIndex, int channel, Assign assign)
{
    DeviceSettings& device = findOrAddDevice(sensorId, duplicateIndex);
    bool matched = false;
    for (ChannelSettings& entry : device.channels) {
        if (entry.number == channel) {
            assign(entry);
            matched = true;
        }
    }
    if (!matched) {
        ChannelSettings entry;
        entry.number = channel;
        assign(entry);
        device.channels.push_back(std::move(entry));
    }
    m_modified = true;
}

void CProjectSettings::setChannelRange(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel, [value](ChannelSettings& entry) { entry.range = value; });
}

void CProjectSettings::setChannelDecimalPlaces(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel,
                    [value](ChannelSettings& entry) { entry.decimalPlaces = value; });
}

void CProjectSettings::setChannelAveraging(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel, [value](ChannelSettings& entry) { entry.averaging = value; });
}

void CProjectSettings::setChannelSampleType(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel, [value](ChannelSettings& entry) { entry.sampleType = value; });
}

void CProjectSettings::setChannelAcDc(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel, [value](ChannelSettings& entry) { entry.acDc = value; });
}

void CProjectSettings::setChannelMode(int sensorId, int duplicateIndex, int channel, int value)
{
    setChannelField(sensorId, duplicateIndex, channel,
                    [value](ChannelSettings& entry) { entry.channelMode = value; });
}

void CProjectSettings::setChannelTare(int sensorId, int duplicateIndex, int channel, float value)
{
    setChannelField(sensorId, duplicateIndex, channel, [value](ChannelSettings& entry) { entry.tare = value; });
}

float CProjectSettings::getChannelTare(int sensorId, int duplicateIndex, int channel) const
{
    // An unknown device or channel reads as tare 0. With repeated channel numbers, the first entry
    // wins.
    const int index = findDevice(sensorId, duplicateIndex);
    if (index < 0)
        return 0.0f;
    for (const ChannelSettings& entry : m_devices[static_cast<std::size_t>(index)].channels)
        if (entry.number == channel)
            return entry.tare;
    return 0.0f;
}

void CProjectSettings::removeDevice(int sensorId, int duplicateIndex)
{
    // Only the first matching entry is removed. Entries repeated through setDevices stay.
    const int index = findDevice(sensorId, duplicateIndex);
    if (index < 0)
        return;
    m_devices.erase(m_devices.begin() + index);
    m_modified = true;
}

void CProjectSettings::removeDevice(const pt::ptree& tree)
{
    // The tree holds the keys under "device", and the index comes from "duplicatedeviceid".
    removeDevice(ptreeExtension::getInt(tree, "device.sensorid"),
                 ptreeExtension::getInt(tree, "device.duplicatedeviceid"));
}

void CProjectSettings::setDevices(const std::vector<DeviceSettings>& devices)
{
    // Emptying a list that held entries is a change as well.
    const bool changes = !devices.empty() || !m_devices.empty();
    m_devices = devices;
    if (changes)
        m_modified = true;
}

std::vector<int> CProjectSettings::getDeviceSensorIds() const
{
    std::vector<int> ids;
    ids.reserve(m_devices.size());
    // The ids follow list order, so a sensor appears once for each of its duplicate indexes.
    for (const DeviceSettings& device : m_devices)
        ids.push_back(device.sensorId);
    return ids;
}

}  // namespace database
