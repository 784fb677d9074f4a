#pragma once

#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SensorWithCompensation.h"

namespace core {

namespace su_chemistry {

// The pH electrode: a signed 16-bit reading scaled to ±625 mV (pH view,
// unit 22) or ±2500 mV (voltage view, unit 16); the pH view turns mV into pH.
// Then offset + gain × value; no calibration stage.
// It knows the cold-junction channel for the unit's arrangement; the
// conversion does not read it.
class CT4ValCalChemistrypH : public su_2t::CT4ValCalWithCompensation {
public:
    using CT4ValCalWithCompensation::CT4ValCalWithCompensation;

    void convertRaw(float& value) override;
    void applyGainAndOffset(float& value) override;
    void applyCalibration(float& value) override {}
};

// pH (unit 22, calibration block 4) or electrode voltage (unit 16, block 5).
// Each view has its own calculator; the unit code picks one and switches the
// interface's range of channel 3.
class CT4Channel_ChemistrypH : public CT4Channel {
public:
    CT4Channel_ChemistrypH(std::shared_ptr<CAdapter> adapter, int channelNumber,
                           su_2t::CT4Channel_TemperatureComp* compensation);

    void setUnit(int unit) override;
    // Tells the two blocks apart by the record's block number.
    void setValueCalculator(const CalibrationCoefficients& record) override;
    bool showsVoltage() const;

private:
    su_2t::CT4Channel_TemperatureComp* m_compensation;  // not owned
    // The calculator of the view not shown; the shown one is the base's.
    std::unique_ptr<CT4ValueCalculator> m_otherView;  // guarded by m_mutex
    bool m_showsVoltage = false;                       // guarded by m_mutex
};

}  // namespace su_chemistry

// Two thermocouples and a pH electrode. Sensor id 1, up to 4 Hz.
//
// | interface channel | list position | number | channel                              |
// |-------------------|---------------|--------|--------------------------------------|
// | 0                 | (kept apart)  | 1      | su_2t::CT4Channel_TemperatureComp      |
// | 1                 | 0             | 2      | su_2t::CT4ChannelT2_Temperature        |
// | 2                 | 1             | 3      | su_2t::CT4ChannelT2_Temperature        |
// | 3                 | 2             | 4      | su_chemistry::CT4Channel_ChemistrypH   |
//
// A pH calibration is stored in interface channel 3, a voltage calibration in 4.
class CT4SU_Chemistry : public CT4Unit<CT4SU_Chemistry, CT4SensorWithCompensation> {
public:
    static constexpr int kSensorId = 1;
    static constexpr float kMaxRate = 4.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
    int calibrationChannel(int position) override;
};

}  // namespace core
