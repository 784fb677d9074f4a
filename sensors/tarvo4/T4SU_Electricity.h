#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace su_electricity {

// A 12-bit reading: 0 to 2047 map onto 0 to +30 V, 2048 to 4095 onto -30 to 0 V
// (single precision).
class CT4CalValUIVoltage : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The same mapping onto ±6 A, worked in double precision.
class CT4CalValUICurrent : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// A voltage or current channel: calibration block = its number; the value is
// shown × 1000 while the channel's unit is the milli unit.
class CT4ChannelUI : public CT4Channel {
public:
    // Without a calculator the raw word becomes the current value.
    float calculateValue(float raw) override;
    float getValue() const override;

protected:
    CT4ChannelUI(std::shared_ptr<CAdapter> adapter, int channelNumber, int milliUnit);

private:
    int m_milliUnit;
};

// Volts (11), shown in mV (16) on request.
class CT4ChannelUI_Voltage : public CT4ChannelUI {
public:
    CT4ChannelUI_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Offset, gain and third factor of the block; the calibration pair stays 1 and 0.
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

// Amperes (12), shown in mA (17) on request.
class CT4ChannelUI_Current : public CT4ChannelUI {
public:
    CT4ChannelUI_Current(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_electricity

// Voltage and current. Sensor id 5, up to 140 kHz; channels 1 (V) and 2 (A).
class CT4SU_Electricity : public CT4Unit<CT4SU_Electricity, CT4Sensor> {
public:
    static constexpr int kSensorId = 5;
    static constexpr float kMaxRate = 140000.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
