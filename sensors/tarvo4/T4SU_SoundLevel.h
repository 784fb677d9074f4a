#pragma once

#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SensorWithModeSettings.h"

#include <string>

namespace core {

namespace sound {

// Tenths of a dB.
class CT4ValCalSound : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// dB, calibration block = its number.
class CT4Channel_Sound : public CT4Channel {
public:
    CT4Channel_Sound(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace sound

// Sound level sensor. Sensor id 29, up to 100 Hz; one channel, number 1. Its
// mode goes to the sensor as the odd range 2 × mode + 1 of all channels.
class CT4SU_SoundLevel : public CT4Unit<CT4SU_SoundLevel, CT4SensorWithModeSettings> {
public:
    static constexpr int kSensorId = 29;
    static constexpr float kMaxRate = 100.0f;

    using CT4Unit::CT4Unit;

    // Sends the mode when it changed; whether the interface took it (the
    // mode stays stored either way).
    bool setSensorMode(int mode) override;
    // The text's leading decimal number (0 when it starts with none) as the mode.
    bool setSensorModeByName(const std::string& text) override;

protected:
    void buildChannels() override;
    // 2 × mode + 1 fits the one-byte range.
    int maxMode() const override { return 127; }

private:
    int m_rangeFlag = 1;
};

}  // namespace core
