#pragma once

#include "core/T4Channel.h"
#include "core/T4Sensor.h"

#include <memory>

// A Tarvo4 unit of sensor id SensorId with plain channels 1 … Channels, which
// ask for their calibration when Calibrated.
template <int SensorId, int Channels, bool Calibrated = false>
class PlainT4Unit : public core::CT4Sensor {
public:
    explicit PlainT4Unit(std::shared_ptr<core::CAdapter> adapter) : CT4Sensor(std::move(adapter))
    {
        m_sensorType = SensorId;
    }

protected:
    void buildChannels() override
    {
        for (int channel = 1; channel <= Channels; ++channel) {
            auto* added = addChannel<core::CT4Channel>(m_adapter, channel);
            if (Calibrated)
                added->requestCalibration();
        }
    }
};
