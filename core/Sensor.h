#pragma once

#include "core/AdapterRef.h"

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class IChannel;

namespace core {

class CAdapter;

// Abstract base of every sensor unit: its channels, the active-channel list,
// the users and dependencies of channels, modes, rate limits and the sample
// area one read of new samples lands in. The adapter owns the unit.
//
// Lock order: the recursive channel lock, then a channel's own mutex; a
// channel's mutex is never held while the channel lock is taken. The channel
// lock guards the channel list, the active list, the channel users and the
// channel dependencies; the settings mutex guards the sensor mode.
class CSensor {
public:
    static constexpr int kSampleCapacity = 40000;
    static constexpr int kSingleValueCount = 128;
    static constexpr int kActiveListSize = 32;

    explicit CSensor(std::shared_ptr<CAdapter> adapter);
    CSensor(std::shared_ptr<CAdapter> adapter, int sensorType);
    virtual ~CSensor();
    CSensor(const CSensor&) = delete;
    CSensor& operator=(const CSensor&) = delete;

    virtual void onMeasuringStarted() = 0;
    virtual void onRecordingStarted() = 0;
    virtual void onMeasuringStopped() = 0;
    virtual void onRecordingStopped() = 0;
    virtual void onCreated() = 0;
    virtual void onDetached() = 0;
    virtual int getSensorType() = 0;
    virtual void activate(bool on) = 0;
    virtual int readCurrentValues() = 0;
    virtual IChannel* getChannelAt(int position) = 0;
    virtual void setMode(int mode) = 0;
    virtual int getMode() = 0;
    virtual int getChannelCount(int withInterfaceChannels) = 0;
    virtual int getSensorMode() = 0;
    virtual bool setSensorMode(int mode) = 0;
    virtual bool setSensorModeByName(const std::string& name) = 0;
    virtual boost::property_tree::ptree getSettings() = 0;
    // The settings as the front end asks for them with a parameter text
    // (command 44); a unit that answers per parameter overrides this.
    virtual boost::property_tree::ptree getSettingsFor(const std::string& /*parameter*/) { return getSettings(); }
    virtual void applySettingsDiff(const boost::property_tree::ptree& diff) = 0;
    virtual void setName(const std::string& name) = 0;
    virtual void setIconPath(const std::string& path) = 0;
    virtual std::string getName() = 0;
    virtual std::string getIconPath() = 0;
    virtual std::set<int> getActiveChannelsWithDependents();
    virtual int getActiveChannelCount(int withInterfaceChannels) = 0;
    virtual int getAllowedChannelsMask() { return 2147483647; }
    virtual void setChannelMask(int port, int mask) = 0;
    virtual int readChannelMask() = 0;
    virtual int getActiveChannelPosition(int channelIndex) = 0;
    virtual bool onContainerBound() { return true; }
    virtual IChannel* getChannelByNumber(int channelNumber) = 0;
    virtual std::pair<int, const float*> getSamples() = 0;
    virtual bool hasSampleTimes() { return false; }
    virtual bool streamsEverySample() { return false; }
    virtual void clearChannels() {}

    bool isActive() const { return m_active; }
    float getMaxMeasuringRate() const { return m_maxRate; }
    float getMinMeasuringRate() const { return m_minRate; }
    float getDefaultMeasuringRate() const { return m_defaultRate; }
    int getColor() const { return m_color; }
    std::string getAdapterSerial() const;
    std::shared_ptr<CAdapter> getAdapter() const { return m_adapter.lock(); }

    void addChannelUser(int channelIndex, int userId);
    void removeChannelUser(int channelIndex, int userId);
    void removeUserFromAllChannels(int userId);
    int countUsedChannels();
    std::unordered_map<int, std::unordered_set<int>> getChannelDependencies();
    void setChannelDependencies(int channelIndex, const std::set<int>& dependents);
    void addChannelDependency(int channelIndex, int dependent);

    // Every converted value NaN, every raw value -1, single values 0, active list empty.
    void resetSampleArea();

protected:
    // The two halves of the sample area, taken on first use.
    float* convertedSamples();
    std::int32_t* rawSamples();

    AdapterRef m_adapter;  // the adapter owns the unit
    int m_sensorType = 255;
    std::atomic<bool> m_active{false};  // read by pollers and recording threads while it changes
    int m_measuringMode = 0;
    std::recursive_mutex m_channelLock;
    std::mutex m_settingsMutex;
    int m_sensorMode = -1;  // guarded by m_settingsMutex
    int m_activeChannelCount = -1;
    float m_maxRate = 0.0f;
    float m_minRate = 0.0f;
    float m_defaultRate = 0.0f;
    int m_color = 0xEDC240;
    std::string m_name;
    std::string m_iconPath;
    int m_sampleCapacity = kSampleCapacity;
    int m_sampleCount = 0;
    std::vector<float> m_converted;
    std::vector<std::int32_t> m_raw;
    std::array<std::int32_t, kSingleValueCount> m_singleValues{};
    std::array<int, kActiveListSize> m_activeChannels;
    std::unordered_map<int, std::unordered_set<int>> m_channelUsers;
    std::unordered_map<int, std::unordered_set<int>> m_channelDependencies;
    // Two-point calibration state: point-one offset, saved gain, spare, saved
    // offset, point-one reading.
    float m_pointOneOffset = 0.0f;
    float m_savedGain = 0.0f;
    float m_calibrationSpare = 0.0f;
    float m_savedOffset = 0.0f;
    float m_pointOneReading = 0.0f;
};

// Creates a unit and hands it to its adapter, which owns it from then on.
// The unit is registered only once fully constructed, so a constructor that
// throws leaves the adapter's previous unit in place.
template <class Unit, class... Args>
Unit* attachSensor(const std::shared_ptr<CAdapter>& adapter, Args&&... args);

}  // namespace core

#include "core/Adapter.h"

template <class Unit, class... Args>
Unit* core::attachSensor(const std::shared_ptr<CAdapter>& adapter, Args&&... args)
{
    if (!adapter)
        throw std::invalid_argument("a sensor unit needs an adapter");
    auto unit = std::make_unique<Unit>(adapter, std::forward<Args>(args)...);
    Unit* raw = unit.get();
    adapter->setSensor(std::shared_ptr<CSensor>(std::move(unit)));
    return raw;
}
