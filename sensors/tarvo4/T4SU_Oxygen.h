#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4CalibratedChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace oxy {

// Tenths of a volume percent (unit 48, or 23) or hundredths in any other
// unit, by the calculator's current unit code.
class CT4ValCalConcentration : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Tenths of a degree as a 16-bit sign-and-magnitude word.
class CT4ValCalOxyTemperature : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Oxygen in volume percent (unit 48).
class CT4Channel_Concentration : public CT4CalibratedChannel<CT4ValCalConcentration> {
public:
    static constexpr int kVolumePercent = 48;

    CT4Channel_Concentration(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// Probe temperature in °C.
class CT4Channel_OxyTemperature : public CT4CalibratedChannel<CT4ValCalOxyTemperature> {
public:
    CT4Channel_OxyTemperature(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace oxy

// Oxygen concentration of a gas and the probe's temperature. Sensor id 32,
// up to 100 Hz. The sensor mode goes to the sensor as command 255.
//
// | position | number | channel                        | unit |
// |----------|--------|--------------------------------|------|
// | 0        | 1      | oxy::CT4Channel_Concentration  | 48   |
// | 1        | 2      | oxy::CT4Channel_OxyTemperature | 8    |
class CT4SU_Oxygen : public CT4Unit<CT4SU_Oxygen, CT4Sensor> {
public:
    static constexpr int kSensorId = 32;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kModeCommand = 255;
    static constexpr int kLargestMode = 0xFFFF;  // the command carries 16 bits

    using CT4Unit::CT4Unit;

    // On: the channels, then sensor mode 0 (sent only when the stored mode differs).
    void activate(bool on) override;
    // Stores and sends a mode that differs from the stored one; false (nothing
    // sent) for the same mode or one the command cannot carry.
    bool setSensorMode(int mode) override;
    // The mode ("additional.mode", when given) and the channel fields; or a
    // one-point calibration or a reset. A mode that is not a whole number
    // from 0 to 65535 is refused (std::invalid_argument) before any change.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    void buildChannels() override;
};

}  // namespace core
