#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Channel.h"
#include "core/T4Sensor.h"

#include <memory>

namespace core {

namespace vsu_halleffectunit {

// A channel built into the Hall-effect unit. The interface's calibration
// block sets its calculator's offset and gain; the calculator stays.
class CT4ChannelHEU : public CT4Channel {
public:
    void setValueCalculator(const CalibrationCoefficients& coefficients) override;

protected:
    // Installs the calculator, reads the calibration block (port 0) and sets the unit.
    CT4ChannelHEU(std::shared_ptr<CAdapter> adapter, int channelNumber, std::unique_ptr<CT4ValueCalculator> calculator,
                  int calibrationIndex, int unit);
};

// The Hall voltage in mV.
class CT4ChannelHEU_HU : public CT4ChannelHEU {
public:
    CT4ChannelHEU_HU(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// The sample temperature in °C.
class CT4ChannelHEU_TEMP : public CT4ChannelHEU {
public:
    CT4ChannelHEU_TEMP(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// The voltage across the sample in V.
class CT4ChannelHEU_UP : public CT4ChannelHEU {
public:
    CT4ChannelHEU_UP(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// The current through the sample in mA.
class CT4ChannelHEU_IP : public CT4ChannelHEU {
public:
    CT4ChannelHEU_IP(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// The magnetic flux density in mT.
class CT4ChannelHEU_Tesla : public CT4ChannelHEU {
public:
    CT4ChannelHEU_Tesla(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace vsu_halleffectunit

// The unit built into the Hall-effect unit: five channels, all numbered 1 and
// told apart by position (Hall voltage, temperature, sample voltage, sample
// current, flux density), made with the unit and kept as long as it lives.
// The interface sends every reading as a signed 16-bit word.
class CT4VirtualSU_HallEffectUnit : public CT4Sensor {
public:
    static constexpr int kSensorId = 252;

    explicit CT4VirtualSU_HallEffectUnit(std::shared_ptr<CAdapter> adapter);
    ~CT4VirtualSU_HallEffectUnit() override;

    // As every unit, except that switching off keeps the channels.
    void activate(bool on) override;
    // Whether the interface's memory holds a valid calibration.
    bool isReady() override;
    // Takes the raw value as the signed 16-bit number in its low 16 bits.
    void convertChannelValue(int channelIndex, float& value, int status) override;
};

// Registers the Hall-effect unit's built-in unit with the factory.
void registerHallEffectUnit(CT4SensorFactory& factory);

}  // namespace core
