#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4CalibratedChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4Temperature.h"

namespace core {

namespace su_conductivity {

// A 16-bit word whose bits 14 and 15 give the decade of bits 0 to 13 (×0.1,
// ×1, ×10, ×100), divided by the divisor that the unit's measuring range sets.
class CT4ValCalConductivity : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    // Only positive divisors are taken; the unit sends 1 or 1000.
    void setDivisor(int divisor);
    int getDivisor() const { return m_divisor; }

private:
    int m_divisor = 1;
};

// Tenths of a degree above -20 °C.
class CT4ValCalTemperature : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// What both conductance channels share: µS (unit 18) and a divisor for the calculator.
class CT4ConductanceChannel : public CT4Channel {
public:
    static constexpr int kMicrosiemens = 18;
    static constexpr int kMillisiemens = 35;

    using CT4Channel::CT4Channel;

    // Nothing without a calculator.
    void setDivisor(int divisor);
};

// Conductivity in µS, shown in mS (unit 35) as the value × 1000.
class CT4Channel_Conductivity : public CT4CalibratedChannel<CT4ValCalConductivity, CT4ConductanceChannel> {
public:
    CT4Channel_Conductivity(std::shared_ptr<CAdapter> adapter, int channelNumber);

    float getValue() const override;
};

// Probe temperature in °C, shown in °C, K or °F.
class CT4Channel_Temperature
    : public CT4CalibratedChannel<CT4ValCalTemperature, t4temperature::CT4TemperatureChannel> {
public:
    CT4Channel_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace su_conductivity

namespace conductivityplus {

// The conductivity unit's decade conversion and divisor.
class CT4ValCalConductivityPlusConductance : public su_conductivity::CT4ValCalConductivity {
public:
    using CT4ValCalConductivity::CT4ValCalConductivity;
};

// The conductivity unit's temperature conversion.
class CT4ValCalConductivityPlusTemperature : public su_conductivity::CT4ValCalTemperature {
public:
    using CT4ValCalTemperature::CT4ValCalTemperature;
};

// Conductance in µS (no mS view).
class CT4Channel_ConductivityPlusConductance
    : public CT4CalibratedChannel<CT4ValCalConductivityPlusConductance, su_conductivity::CT4ConductanceChannel> {
public:
    CT4Channel_ConductivityPlusConductance(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// Solution temperature in °C, shown in °C, K or °F.
class CT4Channel_ConductivityPlusTemperature
    : public CT4CalibratedChannel<CT4ValCalConductivityPlusTemperature, t4temperature::CT4TemperatureChannel> {
public:
    CT4Channel_ConductivityPlusTemperature(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace conductivityplus

// What both conductivity units share: a temperature channel at position 0, a
// conductance channel at position 1, a measuring range of six steps and a
// one-point calibration that corrects the conductance channel's gain.
class CT4ConductivityUnit : public CT4Sensor {
public:
    static constexpr int kTemperaturePosition = 0;
    static constexpr int kConductancePosition = 1;
    static constexpr int kRangeCount = 6;

    using CT4Sensor::CT4Sensor;

    // Calibration requests, and the channel fields with "range" taken as the
    // unit's measuring range. A range that is not a whole number from 0 to 5
    // is refused (std::invalid_argument) before any change is made.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Ranges 0 to 2: sensor ranges 1 to 3 in µS; 3 to 5: the same in a unit
    // a thousand times larger (divisor 1000).
    void setMeasuringRange(int range);

private:
    // Point 1 on the conductance channel sets its gain, offset 0.
    void calibrateConductanceGain(const CalibrationRequest& request);
    // Whether the change is one the unit takes as its measuring range.
    static bool isRangeChange(const ChannelChange& change);
    void applyChange(const boost::property_tree::ptree& change, int channelField) override;
};

// Conductivity of a solution and its temperature. Sensor id 10, up to 1 Hz.
//
// | position | number | channel                                | unit |
// |----------|--------|----------------------------------------|------|
// | 0        | 1      | su_conductivity::CT4Channel_Temperature  | 8    |
// | 1        | 2      | su_conductivity::CT4Channel_Conductivity | 18   |
class CT4SU_Conductivity : public CT4Unit<CT4SU_Conductivity, CT4ConductivityUnit> {
public:
    static constexpr int kSensorId = 10;
    static constexpr float kMaxRate = 1.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

// Conductance of a solution and its temperature. Sensor id 9, up to 1 Hz.
//
// | position | number | channel                                                 | unit |
// |----------|--------|---------------------------------------------------------|------|
// | 0        | 1      | conductivityplus::CT4Channel_ConductivityPlusTemperature  | 8    |
// | 1        | 2      | conductivityplus::CT4Channel_ConductivityPlusConductance  | 18   |
class CT4SU_ConductivityPlus : public CT4Unit<CT4SU_ConductivityPlus, CT4ConductivityUnit> {
public:
    static constexpr int kSensorId = 9;
    static constexpr float kMaxRate = 1.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
