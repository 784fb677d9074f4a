#pragma once

#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SensorWithCompensation.h"

namespace core {

namespace su_thermodynamics {

// Pressure in hPa: raw × 78 / 65535 / 35 × 1000, then gain and offset; no
// calibration stage.
class CT4ValCalPressure : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyCalibration(float& value) override {}
};

// hPa, calibration block = its number, the whole record.
class CT4Channel_Pressure : public CT4Channel {
public:
    CT4Channel_Pressure(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_thermodynamics

// Two thermocouples and a pressure. Sensor id 13, up to 5 Hz.
//
// | interface channel | list position | number | channel                              |
// |-------------------|---------------|--------|--------------------------------------|
// | 0                 | (kept apart)  | 1      | su_2t::CT4Channel_TemperatureComp      |
// | 1                 | 0             | 2      | su_2t::CT4ChannelT2_Temperature        |
// | 2                 | 1             | 3      | su_2t::CT4ChannelT2_Temperature        |
// | 3                 | 2             | 4      | su_thermodynamics::CT4Channel_Pressure |
class CT4SU_Thermodynamics : public CT4Unit<CT4SU_Thermodynamics, CT4SensorWithCompensation> {
public:
    static constexpr int kSensorId = 13;
    static constexpr float kMaxRate = 5.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
