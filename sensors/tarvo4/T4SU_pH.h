#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

namespace core {

namespace su_ph {

// pH (unit 22), channel kind 107, calibration block = its number.
class CT4Channel_pH : public CT4Channel {
public:
    static constexpr int kPH = 22;
    static constexpr int kChannelKind = 107;

    CT4Channel_pH(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // A CT4ValCalpH from offset, gain and third factor; the calibration pair stays 1 and 0.
    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_ph

// A pH electrode. Sensor id 11, up to 5 Hz; one channel, number 1.
class CT4SU_pH : public CT4Unit<CT4SU_pH, CT4Sensor> {
public:
    static constexpr int kSensorId = 11;
    static constexpr float kMaxRate = 5.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

}  // namespace core
