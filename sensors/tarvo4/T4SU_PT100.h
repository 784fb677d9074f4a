#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4Temperature.h"

namespace core {

namespace su_t {

// A 14-bit two's-complement reading in 1/32 °C steps.
class CT4ValCalPT100Temperature : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// °C (shown in °C, K or °F), channel kind 105, calibration block = its number.
class CT4ChannelPT100_Temperature : public t4temperature::CT4TemperatureChannel {
public:
    CT4ChannelPT100_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Offset, gain and third factor of the block; the calibration pair stays 1 and 0.
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_t

// Resistance thermometer. Sensor id 3, up to 100 Hz; one channel, number 1.
class CT4SU_PT100 : public CT4Unit<CT4SU_PT100, CT4Sensor> {
public:
    static constexpr int kSensorId = 3;
    static constexpr float kMaxRate = 100.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
