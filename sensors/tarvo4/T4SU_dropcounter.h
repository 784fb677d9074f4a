#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace drop {

// Counted drops; a negative reading counts as none.
class CT4ValCaldropcounter : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Drops ("#", unit code 43), calibration block = its number, taken whole.
class CT4Channel_dropcounter : public CT4Channel {
public:
    CT4Channel_dropcounter(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace drop

// Drop counter. Sensor id 19, up to 5 Hz; one channel, number 1.
class CT4SU_dropcounter : public CT4Unit<CT4SU_dropcounter, CT4Sensor> {
public:
    static constexpr int kSensorId = 19;
    static constexpr float kMaxRate = 5.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
