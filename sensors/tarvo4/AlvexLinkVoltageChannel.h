#pragma once

#include "core/AlvexLinkAdapter.h"
#include "core/T4Channel.h"

#include <initializer_list>
#include <memory>
#include <vector>

namespace core::vsu_alvex {

// The record with gain 1 and offset 0 for every range code.
AlvexCalibrationRecord defaultRecord();
// The record itself, or the default record when all ten floats are NaN (an
// erased calibration memory); a record with any number in it is kept whole.
AlvexCalibrationRecord usableRecord(const AlvexCalibrationRecord& record);

// One fixed range of a channel's table: its label, unit code and the bound
// on either side of zero.
struct FixedRange {
    const char* label;
    int unit;
    float bound;
};

// "Auto" (-10 to 10 in the first unit), then the fixed ranges, each listed
// from -bound to +bound.
std::vector<ChannelRange> rangeTable(int autoUnit, std::initializer_list<FixedRange> fixed);

// Base of the meter's current and voltage channels: the unit hands each its
// range calibrations after building it.
class AlvexLinkSonderWurstChannel : public CT4Channel, public IAlvexCalibratedChannel {
public:
    AlvexLinkSonderWurstChannel(std::shared_ptr<CAdapter> adapter, int channelNumber);

    virtual void setRangeCalibration(const AlvexCalibrationRecord& record) {}
    // The adapter's calibration read of one channel.
    void setCalibration(const AlvexCalibrationRecord& record) override { setRangeCalibration(record); }
};

// Volts from a reading that carries its own range code. Codes 1 to 5 scale
// the signed 12-bit count by the range's full scale / 2048 and by the range's
// gain, then add its offset (in V for codes 1 and 2, in mV for 3 to 5); in
// sample type 2 with a positive offset of code 1 no offset is added. Codes 0,
// 6 and 7 give the signed count unscaled. The base offset, gain and third
// factor take no part; the calibration pair applies last.
class CT4ValueCalculator_Voltage : public CT4ValueCalculator {
public:
    explicit CT4ValueCalculator_Voltage(const AlvexCalibrationRecord& record);

    // The range setter stores the sample type (the base's range field).
    void applyGainAndOffset(float& value) override {}

    // Converts the raw reading of the channel with that number in place.
    float calculateRanged(float& value, int channelNumber);

private:
    AlvexCalibrationRecord m_record;
};

// A voltage input: V (11) or mV (16), six ranges, "Auto" first. Taring zeroes
// the reading it is given: later readings have that value taken off.
class CT4ChannelAX_Voltage : public AlvexLinkSonderWurstChannel {
public:
    CT4ChannelAX_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber);

    float calculateValue(float raw) override;
    // The stored value in V, × 1000 while the unit is mV.
    float getValue() const override;
    void setRangeCalibration(const AlvexCalibrationRecord& record) override;
    // On: the current value becomes the zero (a second tare re-zeroes again);
    // off: readings are whole again. The saved tare offset is the value taken off.
    void setTare(bool on) override;

private:
    float m_tareShift = 0.0f;  // guarded by m_mutex
};

}  // namespace core::vsu_alvex
