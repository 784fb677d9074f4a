#pragma once

#include "sensors/tarvo4/T4RangeModeSensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <memory>
#include <string>
#include <utility>

namespace core {

namespace t4axis {

constexpr int kG = 20;

// A calculator of one axis; its direction is the channel number (1, 2, 3).
class CT4AxisCalculator : public CT4ValueCalculator {
public:
    CT4AxisCalculator(int unit, int gainMode, int direction, const CalibrationCoefficients& record)
        : CT4ValueCalculator(unit, gainMode, record), m_direction(direction)
    {
    }

protected:
    int m_direction;
};

// An axis in g whose calculator is a Calculator with the channel's number
// as direction.
template <class Calculator>
class CT4AxisChannel : public CT4Channel {
public:
    CT4AxisChannel(std::shared_ptr<CAdapter> adapter, int channelNumber) : CT4Channel(std::move(adapter), channelNumber)
    {
        setUnit(kG);
        requestCalibration();
    }

    void setValueCalculator(const CalibrationCoefficients& record) override
    {
        installCalculator(std::make_unique<Calculator>(kG, 1, getChannelNumber(), record));
    }
};

}  // namespace t4axis

namespace su_acceleration {

// A 12-bit reading: 0..4095 as it is, 4096..8191 as (r & 0xFFF) - 4095;
// 1024 counts per g in variant 0, else 341; axis 2 is reported with
// inverted sign.
class CT4ValCalDirection : public t4axis::CT4AxisCalculator {
public:
    using CT4AxisCalculator::CT4AxisCalculator;

    void convertRaw(float& value) override;
};

// Axis 1, 2 or 3 (x, y, z).
class CT4Channel_AccelerationDirection : public t4axis::CT4AxisChannel<CT4ValCalDirection> {
public:
    using CT4AxisChannel::CT4AxisChannel;
};

}  // namespace su_acceleration

namespace su_acceleration_8G {

// A 16-bit reading scaled by the full scale of the variant (2, 4 or 8 g);
// axis 2 is reported with inverted sign. The value is final: no gain,
// offset or calibration stage follows.
class CT4ValCalDirection_8G : public t4axis::CT4AxisCalculator {
public:
    using CT4AxisCalculator::CT4AxisCalculator;

    void convertRaw(float& value) override;
    void applyGainAndOffset(float&) override {}
    void applyCalibration(float&) override {}
};

class CT4Channel_AccelerationDirection_8G : public t4axis::CT4AxisChannel<CT4ValCalDirection_8G> {
public:
    using CT4AxisChannel::CT4AxisChannel;
};

}  // namespace su_acceleration_8G

namespace trekko_accel {

// The 8 g unit's conversion, followed by the common gain, offset and
// calibration stages.
class CT4ValCaltrekkoAcceleration : public t4axis::CT4AxisCalculator {
public:
    using CT4AxisCalculator::CT4AxisCalculator;

    void convertRaw(float& value) override;
};

class CT4Channel_trekkoAcceleration : public t4axis::CT4AxisChannel<CT4ValCaltrekkoAcceleration> {
public:
    using CT4AxisChannel::CT4AxisChannel;
};

}  // namespace trekko_accel

// Three axis channels (numbers 1, 2, 3) in g. Activation switches on all
// three at the interface and selects range code 1; a sensor mode m is sent
// as range code m + 1 and becomes every axis calculator's variant.
template <class Unit, class Channel>
class CT4AccelerationUnit : public CT4Unit<Unit, CT4RangeModeSensor> {
public:
    using CT4Unit<Unit, CT4RangeModeSensor>::CT4Unit;

    void activate(bool on) override;

protected:
    void buildChannels() override;
    int rangeCode(int mode) const override { return mode + 1; }
    void onSensorModeChanged(int mode) override;
};

// Sensor id 4, up to 160 Hz. Mode 0 converts 1024 counts per g, every other
// mode 341.
class CT4SU_Acceleration
    : public CT4AccelerationUnit<CT4SU_Acceleration, su_acceleration::CT4Channel_AccelerationDirection> {
public:
    static constexpr int kSensorId = 4;
    static constexpr float kMaxRate = 160.0f;

    using CT4AccelerationUnit::CT4AccelerationUnit;

    bool setSensorModeByName(const std::string& name) override { return setSensorModeFromText(name); }

protected:
    // The range code goes out as one byte.
    int highestMode() const override { return 254; }
};

// Sensor id 38, up to 500 Hz. Modes 0, 1, 2: full scale 2, 4, 8 g. Takes no
// mode as text.
class CT4SU_Acceleration_8G
    : public CT4AccelerationUnit<CT4SU_Acceleration_8G, su_acceleration_8G::CT4Channel_AccelerationDirection_8G> {
public:
    static constexpr int kSensorId = 38;
    static constexpr float kMaxRate = 500.0f;

    using CT4AccelerationUnit::CT4AccelerationUnit;

protected:
    int highestMode() const override { return 2; }
};

// The Trekko-Link's own sensor: sensor id 33, up to 100 Hz. Modes 0, 1, 2:
// full scale 2, 4, 8 g.
class CT4SU_TrekkoAcceleration
    : public CT4AccelerationUnit<CT4SU_TrekkoAcceleration, trekko_accel::CT4Channel_trekkoAcceleration> {
public:
    static constexpr int kSensorId = 33;
    static constexpr float kMaxRate = 100.0f;

    using CT4AccelerationUnit::CT4AccelerationUnit;

    bool setSensorModeByName(const std::string& name) override { return setSensorModeFromText(name); }

protected:
    int highestMode() const override { return 2; }
};

extern template class CT4AccelerationUnit<CT4SU_Acceleration, su_acceleration::CT4Channel_AccelerationDirection>;
extern template class CT4AccelerationUnit<CT4SU_Acceleration_8G,
                                          su_acceleration_8G::CT4Channel_AccelerationDirection_8G>;
extern template class CT4AccelerationUnit<CT4SU_TrekkoAcceleration, trekko_accel::CT4Channel_trekkoAcceleration>;

}  // namespace core
