#pragma once

#include "sensors/tarvo4/T4FixedUnitChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SettingsSensor.h"

namespace core {

namespace su_color {

// The detector reading plus the block's third factor (its dark offset), on a
// scale where 10000 is full transmission: transmittance in % when built with
// unit 23, else absorbance log10(10000 / s). The formula follows the unit it
// was built with, not a later unit. No gain-and-offset stage; the
// calibration stage is the common one.
class CT4ValCalColorimeter : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyGainAndOffset(float&) override {}
};

// Absorbance (unit 24), calibration block = its number.
class CT4Channel_ColorimeterAbsorbance : public CT4FixedUnitChannel<CT4ValCalColorimeter, 24> {
public:
    using CT4FixedUnitChannel::CT4FixedUnitChannel;
};

// Transmittance, calibration block = its number. It has no unit of its own:
// it reports its calculator's, 23.
class CT4Channel_ColorimeterTransmittance : public CT4Channel {
public:
    CT4Channel_ColorimeterTransmittance(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_color

// Colorimeter. Sensor id 35, up to 1 Hz; four channels, numbers 1 to 4,
// showing absorbance (mode 0) or transmittance (mode 1). A mode change
// rebuilds the four channels and sends nothing. Settings: "additional.mode"
// and the display fields of "diffs".
class CT4SU_Colorimeter : public CT4Unit<CT4SU_Colorimeter, CT4SettingsSensor> {
public:
    static constexpr int kSensorId = 35;
    static constexpr float kMaxRate = 1.0f;

    using CT4Unit::CT4Unit;

    // On: range 0 of channel 1 at the interface, then absorbance.
    void activate(bool on) override;
    // 0 while no mode was ever set.
    int getSensorMode() override;
    // False for a mode other than 0 and 1; else the four channels of the mode,
    // rebuilt even when the mode stays.
    bool setSensorMode(int mode) override;
    // "0" absorbance, any other text transmittance.
    bool setSensorModeByName(const std::string& name) override;
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
};

}  // namespace core
