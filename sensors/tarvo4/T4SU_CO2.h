#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace su_co2 {

// A cubic in the raw reading gives ppm; no calibration stage.
class CT4ValCalCO2 : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyCalibration(float&) override {}
};

// ppm (unit code 39), or per cent by volume (unit code 53) shown as ppm / 10000.
class CT4Channel_CO2 : public CT4Channel {
public:
    CT4Channel_CO2(std::shared_ptr<CAdapter> adapter, int channelNumber);

    float getValue() const override;
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_co2

namespace su_co2_60K {

// A quadratic around the block's third factor gives ppm; no calibration stage.
class CT4ValCalCO2_60K : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void applyCalibration(float&) override {}
};

// ppm (unit code 39); calibration block 1, its calibration pair unused.
class CT4Channel_CO2_60K : public CT4Channel {
public:
    CT4Channel_CO2_60K(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_co2_60K

// Carbon dioxide up to 60000 ppm. Sensor id 39, up to 1 Hz; one channel, number 1.
class CT4SU_CO2_60K : public CT4Unit<CT4SU_CO2_60K, CT4Sensor> {
public:
    static constexpr int kSensorId = 39;
    static constexpr float kMaxRate = 1.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

// Carbon dioxide. Sensor id 15, up to 1 Hz; one channel, number 1.
//
// Every sample is two raw words: interface channel 0, the CO2 reading, and
// interface channel 1, which feeds no channel. The unit keeps both on from
// activation, sends the front end's mask m as 2 × m + 1, and reads as many
// words per sample as the mask it sent switches on; each sample yields one value.
class CT4SU_CO2 : public CT4Unit<CT4SU_CO2, CT4Sensor> {
public:
    static constexpr int kSensorId = 15;
    static constexpr float kMaxRate = 1.0f;

    using CT4Unit::CT4Unit;

    void activate(bool on) override;
    // The channel-list size, plus one with the flag (the unused word).
    int getChannelCount(int withInterfaceChannels) override;
    // With the flag, the raw words per sample; without, the unit's own channels.
    int getActiveChannelCount(int withInterfaceChannels) override;
    // Only bit 0 names a channel of this unit.
    void setChannelMask(int port, int mask) override;
    int readValues() override;
    // Index 0 is the CO2 channel; other indexes convert nothing.
    void convertChannelValue(int channelIndex, float& value, int status) override;

protected:
    void buildChannels() override;
};

}  // namespace core
