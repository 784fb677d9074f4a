#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace su_spirometer {

// Volume in litres from a 16-bit word, sign inverted. The first value after
// construction sets the zero: the offset is lowered by it, so later values
// count from there; the calibration pair is not applied.
class CT4ValCalSpiroVolume : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyCalibration(float& value) override;

private:
    bool m_zeroPending = true;
};

// Flow rate from a 7-bit magnitude with the direction in bit 7, 4 units a
// step; the calibration pair is not applied. In peak mode the largest value
// since construction or the last resetPeak, without direction.
class CT4ValCalSpiroFlowRate : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void setPeakMode() { m_peakMode = true; }
    void resetPeak() { m_peak = 0.0f; }
    void convertRaw(float& value) override;
    void applyCalibration(float& value) override;

private:
    int m_direction = 1;
    float m_peak = 0.0f;
    bool m_peakMode = false;
};

// Air speed from the 7-bit magnitude; the direction bit is dropped.
class CT4ValCalSpiroSpeed : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Litres (unit code 42), calibration block = its number.
class CT4Channel_SpiroVolume : public CT4Channel {
public:
    CT4Channel_SpiroVolume(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

// l/s (unit code 41) or l/min (55); any other unit shows 0. Number 3 holds the
// peak, which a tare (on or off) resets.
class CT4Channel_SpiroFlowRate : public CT4Channel {
public:
    CT4Channel_SpiroFlowRate(std::shared_ptr<CAdapter> adapter, int channelNumber);

    float getValue() const override;
    void setValueCalculator(const CalibrationCoefficients& record) override;
    void setTare(bool on) override;
};

// m/s (unit code 33), km/h (56), knots (57) or mph (58); any other unit shows 0.
class CT4Channel_SpiroSpeed : public CT4Channel {
public:
    CT4Channel_SpiroSpeed(std::shared_ptr<CAdapter> adapter, int channelNumber);

    float getValue() const override;
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_spirometer

// Spirometer. Sensor id 23, up to 5 Hz.
//
// | position | number | channel                  | shows          |
// |----------|--------|--------------------------|----------------|
// | 0        | 1      | CT4Channel_SpiroVolume   | volume         |
// | 1        | 2      | CT4Channel_SpiroFlowRate | flow rate      |
// | 2        | 3      | CT4Channel_SpiroFlowRate | peak flow rate |
// | 3        | 4      | CT4Channel_SpiroSpeed    | air speed      |
class CT4SU_Spirometer : public CT4Unit<CT4SU_Spirometer, CT4Sensor> {
public:
    static constexpr int kSensorId = 23;
    static constexpr float kMaxRate = 5.0f;

    using CT4Unit::CT4Unit;

    // The volume counts from here and the peak starts again.
    void onMeasuringStarted() override;

protected:
    void buildChannels() override;
};

}  // namespace core
