#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4FixedUnitChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SettingsSensor.h"

namespace core {

namespace su_gsr {

// The reading in nS: v / 1000 gives µS.
class CT4ValCalGSRConductivity : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Skin conductance in µS (unit 18), channel kind 106, calibration block = its number.
class CT4Channel_GSR : public CT4FixedUnitChannel<CT4ValCalGSRConductivity, 18> {
public:
    CT4Channel_GSR(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace su_gsr

namespace su_ep {

// A 12-bit reading of ±2.047 V (2048 and up negative) in mV, sign inverted.
// Offset and gain follow in the common stage only.
class CT4ValCalElectroPhysiology : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Amplifier voltage in mV (unit 16), name text 101, channel kind 101,
// calibration block = its number.
class CT4Channel_ePhysiology : public CT4FixedUnitChannel<CT4ValCalElectroPhysiology, 16> {
public:
    CT4Channel_ePhysiology(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace su_ep

// Galvanic skin response. Sensor id 30, up to 100 Hz; one channel, number 1.
class CT4SU_GSR : public CT4Unit<CT4SU_GSR, CT4Sensor> {
public:
    static constexpr int kSensorId = 30;
    static constexpr float kMaxRate = 100.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

// Electro-physiology amplifier. Sensor id 17, up to 1000 Hz; one channel,
// number 1. Its mode (0 "ekg", 1 "eog", 2 "emg") is the interface range of
// channel 1; its gain (2, 5 or 10) a sensor command. Settings:
// "additional.mode", "additional.gain" and the display fields of "diffs".
class CT4SU_ePhysiology : public CT4Unit<CT4SU_ePhysiology, CT4SettingsSensor> {
public:
    static constexpr int kSensorId = 17;
    static constexpr float kMaxRate = 1000.0f;

    using CT4Unit::CT4Unit;

    // On: the channel, then mode 0 and gain 2 again.
    void activate(bool on) override;
    int getSensorMode() override;
    // False for a mode outside 0 to 2 or the current one; else sends its range.
    bool setSensorMode(int mode) override;
    // "ekg", "eog" or "emg" exactly; false for any other text.
    bool setSensorModeByName(const std::string& name) override;
    // Stores any gain; sends the command for 2, 5 and 10 only.
    void setGain(int gain);
    int getGain();
    boost::property_tree::ptree getSettings() override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    void buildChannels() override;

private:
    int m_mode = 0;  // guarded by m_settingsMutex
    int m_gain = 2;  // guarded by m_settingsMutex
};

}  // namespace core
