#pragma once

#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace core {

class CQxrBleDropCounterAdapter;

namespace su_qxr_dropcounter {

// Milliseconds to seconds.
class CQXRValCaldropcountertime : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override { value /= 1000.0f; }
    void scaleLinear(float&) override {}
};

// pH through the record's points; the raw word is taken as it is.
class CQXRValCalDrop_PH : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float&) override {}
};

// °C from the temperature element's table (0 to 40 °C); the low 16 bits of
// the truncated raw value.
class CQXRValCalDropTemp : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// pH (22), °C (8) and the drop time in seconds (4); the unit configures them.
using CQXRChannel_drop_sensor = CQxrChannelOf<CQXRValCalDrop_PH, 22, 0>;
using CQXRChannel_droptemp = CQxrChannelOf<CQXRValCalDropTemp, 8, 0>;
using CQXRChannel_dropcountertime = CQxrChannelOf<CQXRValCaldropcountertime, 4, 0>;

}  // namespace su_qxr_dropcounter

// Drop counter. Type id 11036, up to 50 Hz. Channels, by list position: 0
// the drop count (or volume), 1 pH, 2 temperature; a drop-time channel
// outside the list. Sensor modes: 0 counts drops; 1 and 2 turn each drop
// into a volume point (count × drop volume) with the pH of the next
// measurement; mode 2 shows 0 while idle and keeps no final value.
//
// Every recorded row is whole: one value for each active channel. The
// channel replies reach the unit through channelForId on the adapter's
// receive path.
class CQXRSU_dropcounter : public CQxrSensor {
public:
    static constexpr int kTypeId = 11036;
    static constexpr float kMaxRate = 50.0f;
    static constexpr int kChannelMask = 0x7;
    static constexpr int kDropCode = 0x60;
    static constexpr int kPhCode = 0x14;
    static constexpr int kTemperatureCode = 0x40;

    explicit CQXRSU_dropcounter(std::shared_ptr<CAdapter> adapter);
    ~CQXRSU_dropcounter() override;

    void onRecordingStarted() override;
    void onRecordingStopped() override;
    // On: the channels, the sensor's mode and detector commands, mask 7 and
    // the channel information; off: the channels go.
    void activate(bool on) override;
    int readCurrentValues() override;
    // Stores a new mode and asks the sensor for its channels again; false
    // when the mode is the current one.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    int readValues() override;
    void clearChannels() override;

    // The channel a channel reply configures: the drop time for the drop
    // code (the count channel gets a record of its own), pH, temperature;
    // null for other codes and while the unit has no channels.
    CQxrChannel* channelForId(int id, int index);

    float dropVolume() const { return m_dropVolume; }
    float endVolume() const { return m_endVolume; }
    bool askForDropVolume() const { return m_askForDropVolume; }
    bool askForEndVolume() const { return m_askForEndVolume; }
    float lastDropValue() const { return m_lastDropValue; }
    bool volumePending() const { return m_volumePending; }
    CQxrChannel* dropTimeChannel();

private:
    CQxrBleDropCounterAdapter* dropAdapter() const;
    void buildDropChannels();
    // Appends a converted value; false when the sample area is full.
    bool emit(int& count, int channelIndex, float value, int status);
    void offsetCalibration(int index, CQxrChannel& channel, float target);
    float countValue(int mode) const;

    // Guarded by m_channelLock; null while the unit has no channels.
    CQxrChannel* m_countChannel = nullptr;
    CQxrChannel* m_phChannel = nullptr;
    CQxrChannel* m_temperatureChannel = nullptr;
    std::unique_ptr<CQxrChannel> m_dropTime;

    std::atomic<float> m_dropCount{0.0f};
    std::atomic<float> m_lastDropValue{0.0f};
    std::atomic<bool> m_volumePending{false};
    std::atomic<float> m_dropVolume{0.05f};
    std::atomic<float> m_endVolume{10.0f};
    std::atomic<bool> m_askForDropVolume{true};
    std::atomic<bool> m_askForEndVolume{true};
};

}  // namespace core
