#pragma once

#include "core/T4Channel.h"
#include "core/T4ValueCalculator.h"
#include "sensors/tarvo4/T4Temperature.h"

#include <memory>

// The thermocouple inputs shared by the two-thermocouple, thermodynamics and
// chemistry units: a cold-junction (compensation) channel the unit keeps
// apart, and thermocouple channels that add its temperature to their own.
namespace core::su_2t {

// Type K characteristic: thermocouple voltage in V to °C in 20 straight
// segments. Beyond the last bound the last segment continues.
float thermocoupleTemperature(float volts);

class CT4Channel_TemperatureComp;

// Cold junction: a signed 16-bit reading over ±156 °C, then
// offset + gain × (u − third factor).
class CT4ValCalTemperatureComp : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyGainAndOffset(float& value) override;
};

// A calculator of a thermocouple unit that knows the unit's cold-junction
// channel.
class CT4ValCalWithCompensation : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    // Not owned; the unit keeps it alive as long as this calculator's channel.
    void setCompensationChannel(CT4Channel_TemperatureComp* channel) { m_compensation = channel; }

protected:
    CT4Channel_TemperatureComp* m_compensation = nullptr;
};

// Thermocouple: a signed 16-bit reading over ±78 mV, through the type K
// table, then gain and offset plus the cold-junction temperature. No
// calibration stage.
class CT4ValCalT2Temperature : public CT4ValCalWithCompensation {
public:
    using CT4ValCalWithCompensation::CT4ValCalWithCompensation;

    void convertRaw(float& value) override;
    void applyGainAndOffset(float& value) override;
    void applyCalibration(float& value) override {}
};

// Interface channel 0 of the thermocouple units: °C, calibration block = its number.
class CT4Channel_TemperatureComp : public CT4Channel {
public:
    CT4Channel_TemperatureComp(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Offset, gain and third factor of the block; the calibration pair stays 1 and 0.
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

// A thermocouple temperature, kept in °C and shown in °C, K or °F.
class CT4ChannelT2_Temperature : public t4temperature::CT4TemperatureChannel {
public:
    CT4ChannelT2_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber,
                             CT4Channel_TemperatureComp* compensation);

    void setValueCalculator(const CalibrationCoefficients& record) override;

private:
    CT4Channel_TemperatureComp* m_compensation;  // not owned
};

}  // namespace core::su_2t
