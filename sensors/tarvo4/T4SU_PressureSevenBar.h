#pragma once

#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SensorWithModeSettings.h"

namespace core {

namespace su_pressureseven {

// Two scales told apart by bit 15: with it set, the low 15 bits times the
// third factor, otherwise the reading itself; then offset + gain × that.
class CT4ValCalPressureSevenBar : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    // Gain and offset are applied in convertRaw.
    void applyGainAndOffset(float&) override {}
};

// hPa with one decimal, calibration block = its number.
class CT4Channel_PressureSevenBar : public CT4Channel {
public:
    CT4Channel_PressureSevenBar(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Offset, gain and third factor of the block; the calibration pair stays 1 and 0.
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_pressureseven

// Pressure sensor up to 7 bar. Sensor id 26, up to 200 Hz; one channel,
// number 1. Its mode goes to the sensor as the range of channel 0.
class CT4SU_PressureSevenBar : public CT4Unit<CT4SU_PressureSevenBar, CT4SensorWithModeSettings> {
public:
    static constexpr int kSensorId = 26;
    static constexpr float kMaxRate = 200.0f;

    using CT4Unit::CT4Unit;

    // Sends the mode when it changed; the interface's answer is not looked at.
    bool setSensorMode(int mode) override;

protected:
    void buildChannels() override;
    // The range is one byte.
    int maxMode() const override { return 255; }
};

}  // namespace core
