#pragma once

#include "database/DBFile.h"
#include "database/DeviceSettings.h"

#include <string>
#include <vector>

namespace core {
class CSensor;
}

namespace database {

// The settings document of a project (file type 5, name "settings"): the
// measuring rate with its single flag, the front end's language, one entry
// per device with its channel entries, and the trigger settings and
// virtual-channel descriptions, both kept as JSON texts owned by the front
// end. The data block is the JSON text getData renders from the fields; the
// meta text is always empty.
//
// Tree forms: in the array form the device and channel lists are JSON
// arrays (items under the empty key); in the keyed form device items are
// keyed "device" and channel items "channel" (also the "channels" list of
// the special parameters). Readers take list items whatever their keys.
//
// Only setData(text) takes the document lock, and it holds it while it
// hands the parsed tree to setData(tree); nothing reached from there may
// take it again. The other operations take no lock: callers keep one
// settings document to one thread at a time.
class CProjectSettings : public DBFile {
public:
    CProjectSettings();
    // The base part as DBFile copies it, then every field (devices deeply).
    CProjectSettings(const CProjectSettings& other);
    ~CProjectSettings() override;

    using DBFile::setData;

    DBFile* clone() const override;
    // Renders the data document into the data block and returns the block;
    // leaves the modified flag as it was.
    const char* getData() override;
    // Parses the JSON text (up to its NUL, never past `length` when that is
    // given) and applies it with setData(tree). A null text changes nothing.
    void setData(const char* data, int length = -1) override;
    // Reads the fields from a data tree; a missing or unreadable rate or
    // language keeps the current one. Device items are appended to the list.
    // Returns whether the result is usable (rate above 0, language set).
    // Nothing changes when a subtree cannot be kept as JSON text.
    bool setData(const boost::property_tree::ptree& tree) override;
    std::string getMetaData() override;
    std::string getMetaDataXML() override;
    void setMetaData(const std::string& json) override;
    boost::property_tree::ptree getMetaTree() override;
    void setMetaTree(const boost::property_tree::ptree& tree) override;
    boost::property_tree::ptree getInfoTree() override;

    float getRateInHz() const { return m_rate; }
    bool isSingle() const { return m_single; }
    // Sets both together; marks the document modified.
    void setRate(bool single, float rate);
    std::string getLanguage() const { return m_language; }
    // Marks the document modified when the language changes.
    void setLanguage(const std::string& language);

    // The stored texts parsed anew on every call.
    boost::property_tree::ptree getTriggerSettings() const;
    boost::property_tree::ptree getVirtualChannels() const;
    // Keep the tree as indented JSON text; mark the document modified. A tree
    // JSON cannot represent raises the writer's error and keeps the old text.
    void setTriggerSettings(const boost::property_tree::ptree& tree);
    void setVirtualChannels(const boost::property_tree::ptree& tree);

    // {"devices": list of device nodes} in the keyed or the array form.
    boost::property_tree::ptree getDevicesTree(bool keyed) const;
    // A copy of the device's special parameters; in the keyed form their
    // "channels" list is re-keyed "channel".
    static boost::property_tree::ptree getSpecialParamsTree(const DeviceSettings& device, bool keyed);
    // The data tree with the device list in keyed form (the export's shape).
    boost::property_tree::ptree toFrontendTree() const;

    // ---- device and channel entries ----
    // Lookups scan from the front; the first entry whose sensor id and
    // duplicate index both match wins.

    std::vector<DeviceSettings> getDevices() const { return m_devices; }
    // Appends the entry, or merges it into the matching one (mode; range,
    // averaging, decimal places, tare, channel mode and colour of channels
    // with the same number; unknown channels appended; special parameters
    // kept). A duplicate index of -1 becomes 0, in the caller's entry too.
    void setDevice(DeviceSettings& device);
    // setDevice with an entry read from a command tree ("sensorid",
    // "duplicate" or "duplicatedeviceid", "mode", "channels").
    void applyDeviceSettings(const boost::property_tree::ptree& tree);
    // The sensor's settings tree becomes the special parameters of its entry
    // (created when missing); a negative duplicate index counts as 0.
    void saveSensorSettings(int sensorId, int duplicateIndex, core::CSensor& sensor);
    // Adds a channel entry (decimal places 1) unless the number is there;
    // marks the document modified only when it adds one.
    void addChannel(int sensorId, int duplicateIndex, int channel);
    // Only an existing entry takes the mode.
    void setDeviceMode(int sensorId, int duplicateIndex, int mode);

    // Set the field on every channel entry with the number; device and
    // channel entries are created when missing.
    void setChannelRange(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelDecimalPlaces(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelAveraging(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelSampleType(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelAcDc(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelMode(int sensorId, int duplicateIndex, int channel, int value);
    void setChannelTare(int sensorId, int duplicateIndex, int channel, float value);
    // 0 when the device or the channel is not there.
    float getChannelTare(int sensorId, int duplicateIndex, int channel) const;

    // Removes the first matching entry.
    void removeDevice(int sensorId, int duplicateIndex);
    // Pair from "device.sensorid" and "device.duplicatedeviceid".
    void removeDevice(const boost::property_tree::ptree& tree);
    // Replaces the list with copies of the given entries, as given.
    void setDevices(const std::vector<DeviceSettings>& devices);
    // Position of the first matching entry, or -1.
    int findDevice(int sensorId, int duplicateIndex) const;
    // One sensor id per entry, in list order.
    std::vector<int> getDeviceSensorIds() const;

private:
    boost::property_tree::ptree buildDataTree(bool keyed) const;
    DeviceSettings& findOrAddDevice(int sensorId, int duplicateIndex);
    template <class Assign>
    void setChannelField(int sensorId, int duplicateIndex, int channel, Assign assign);

    float m_rate = 1.0f;
    bool m_single = false;
    std::string m_language = "en";
    std::string m_triggerSettings = "{}";
    std::string m_virtualChannels = "{}";
    std::vector<DeviceSettings> m_devices;
};

}  // namespace database
