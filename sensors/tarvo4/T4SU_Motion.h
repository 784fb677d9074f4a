#pragma once

#include "sensors/tarvo4/T4RangeModeSensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace su_motion {

// Position in m: 1 mm per count, no sign.
class CT4ValCalPosition : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Speed in m/s: bit 15 the sign, bits 0 to 14 the magnitude in mm/s.
class CT4ValCalSpeed : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Acceleration in m/s²: bit 15 the sign, bits 0 to 14 the magnitude in 0.01 m/s².
class CT4ValCalAcceleration : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// A channel of a fixed unit code whose calculator is a Calculator; the unit
// is set before the calibration block is asked for.
template <class Calculator, int UnitCode>
class CT4MotionChannel : public CT4Channel {
public:
    CT4MotionChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
        : CT4Channel(std::move(adapter), channelNumber)
    {
        setUnit(UnitCode);
        requestCalibration();
    }

    void setValueCalculator(const CalibrationCoefficients& record) override
    {
        installCalculator(std::make_unique<Calculator>(UnitCode, 1, record));
    }
};

class CT4Channel_Position : public CT4MotionChannel<CT4ValCalPosition, 32> {
public:
    using CT4MotionChannel::CT4MotionChannel;
};

class CT4Channel_Speed : public CT4MotionChannel<CT4ValCalSpeed, 33> {
public:
    using CT4MotionChannel::CT4MotionChannel;
};

class CT4Channel_Acceleration : public CT4MotionChannel<CT4ValCalAcceleration, 19> {
public:
    using CT4MotionChannel::CT4MotionChannel;
};

}  // namespace su_motion

// Motion sensor. Sensor id 25, up to 50 Hz; channels position (1), speed (2)
// and acceleration (3). The sensor mode goes to the sensor as the range code
// itself and leaves the conversion alone.
class CT4SU_Motion : public CT4Unit<CT4SU_Motion, CT4RangeModeSensor> {
public:
    static constexpr int kSensorId = 25;
    static constexpr float kMaxRate = 50.0f;

    using CT4Unit::CT4Unit;

    // Also sends mode 0 whenever the stored mode is another.
    void activate(bool on) override;

protected:
    void buildChannels() override;
    // The range code goes out as one byte.
    int highestMode() const override { return 255; }
    int rangeCode(int mode) const override { return mode; }
};

}  // namespace core
