#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <array>

namespace core {

namespace magnet {

// A signed 16-bit reading (±4.92 per 1000) times the gain of the selected
// range's calibration set, then inverted. Holds one set per range, filled in
// the order the blocks arrive; the base offset and gain are not read.
class CT4ValCalFluxDensity : public CT4ValueCalculator {
public:
    static constexpr int kSetCount = 3;

    CT4ValCalFluxDensity(int unit, int gainMode, const CalibrationCoefficients& record);

    void convertRaw(float& value) override;
    void applyGainAndOffset(float& value) override;
    void applyCalibration(float& value) override;

    // Stores the record as the next set; a fourth one is dropped.
    void addCoefficientSet(const CalibrationCoefficients& record);
    // A copy of the set; the unfilled set outside 0..2.
    CalibrationCoefficients getCoefficientSet(int index) const;
    // Selects the set conversions use; an index outside 0..2 keeps the previous one.
    void setRangeIndex(int index);
    int getRangeIndex() const { return m_rangeIndex; }

    // What a set holds before its block arrived.
    static CalibrationCoefficients unfilledSet();

private:
    int m_setCount = 1;
    int m_rangeIndex = 0;
    std::array<CalibrationCoefficients, kSetCount> m_sets;
};

// Flux density in T (unit 49); reads calibration blocks 1, 2 and 3, one per range.
class CT4Channel_FluxDensity : public CT4Channel {
public:
    CT4Channel_FluxDensity(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // The first record builds the calculator, later ones add a set to it.
    void setValueCalculator(const CalibrationCoefficients& record) override;
    CalibrationCoefficients getCoefficientSet(int index) const;
    void setRangeIndex(int index);
};

}  // namespace magnet

// Magnetic field. Sensor id 16, up to 5 Hz; one channel, number 1, in mode
// "dc" (0) or "ac" (1) and one of three ranges.
//
// | range | code in dc | code in ac | calibration set |
// |-------|------------|------------|-----------------|
// | 0     | 1          | 4          | 0 (block 1)     |
// | 1     | 2          | 5          | 1 (block 2)     |
// | 2     | 3          | 6          | 2 (block 3)     |
class CT4SU_Tesla : public CT4Unit<CT4SU_Tesla, CT4Sensor> {
public:
    static constexpr int kSensorId = 16;
    static constexpr float kMaxRate = 5.0f;
    static constexpr int kRangeCount = 3;

    using CT4Unit::CT4Unit;

    // On: the flux-density channel in mode dc, nothing sent to the interface.
    void activate(bool on) override;
    // Mode 0 or 1 other than the current one: stores it and re-applies range 1.
    bool setSensorMode(int mode) override;
    // Exactly "dc" or "ac".
    bool setSensorModeByName(const std::string& name) override;
    // "additional.mode" and the channel's unit, range, tare and display
    // fields; calibration is not taken. Throws std::invalid_argument on a
    // mode or range outside the unit's, before anything changes.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // Sends the range code and the range's zero value, then converts with its set.
    void applyRange(int range);

protected:
    void buildChannels() override;

private:
    int m_rangeIndex = 1;  // the range every mode change applies
};

}  // namespace core
