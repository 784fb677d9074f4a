#pragma once

#include "core/T4Sensor.h"

#include <boost/property_tree/ptree.hpp>

namespace core {

// Base of the units whose sensor takes a mode number: activation sends mode
// 0, and a settings change carries the mode ("additional.mode") beside the
// channel fields unit, tare, colour, line thickness, line type and decimal
// places (no sample type, range or calibration).
class CT4SensorWithModeSettings : public CT4Sensor {
public:
    using CT4Sensor::CT4Sensor;

    // The base activation; switched on, then mode 0.
    void activate(bool on) override;
    // Refuses (std::invalid_argument, nothing changed) a mode that is not an
    // integer within the unit's modes and a channel field whose value is not
    // an integer; a change without a mode leaves the mode as it is.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    // The highest mode the sensor can be sent.
    virtual int maxMode() const = 0;
    bool isMode(int mode) const { return mode >= 0 && mode <= maxMode(); }
    // Stores the mode when it is one of the unit's and differs from the
    // stored one; whether it did (and the sensor is to be told).
    bool storeMode(int mode);
    // setSensorChannelRange (port 1, channel, range); the interface's answer,
    // -1 without an interface.
    int sendRange(int channel, int range);
};

}  // namespace core
