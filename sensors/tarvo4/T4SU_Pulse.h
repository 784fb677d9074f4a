#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4FixedUnitChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace pulse {

// Keeps the low byte of the raw word (0 to 255).
class CT4ValCalPulseRate : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The pulse signal's word carries its value in the low byte as well.
class CT4ValCalPulseSignal : public CT4ValCalPulseRate {
public:
    using CT4ValCalPulseRate::CT4ValCalPulseRate;
};

// Beats per minute, calibration block = its number.
class CT4Channel_PulseRate : public CT4FixedUnitChannel<CT4ValCalPulseRate, 45> {
public:
    using CT4FixedUnitChannel::CT4FixedUnitChannel;
};

// The pulse wave (unit code 44), calibration block = its number.
class CT4Channel_PulseSignal : public CT4FixedUnitChannel<CT4ValCalPulseSignal, 44> {
public:
    using CT4FixedUnitChannel::CT4FixedUnitChannel;
};

}  // namespace pulse

// Pulse sensor. Sensor id 14, up to 20 Hz; pulse rate (number 1) and pulse
// signal (number 2).
class CT4SU_Pulse : public CT4Unit<CT4SU_Pulse, CT4Sensor> {
public:
    static constexpr int kSensorId = 14;
    static constexpr float kMaxRate = 20.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
