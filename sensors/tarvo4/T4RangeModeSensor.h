#pragma once

#include "core/T4Sensor.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace core {

// A unit whose sensor mode is a number sent to the sensor as its channel
// range, and whose channels take only the display fields of a settings
// change: "unit", "tare" ("untare"), "color", "lineThickness", "lineType",
// "decimalplaces". Range, sample type and calibration entries change nothing.
class CT4RangeModeSensor : public CT4Sensor {
public:
    using CT4Sensor::CT4Sensor;

    // Stores a new mode and sends its range code (port 1, channel 0); false,
    // with nothing sent, for the stored mode or one outside 0..highestMode().
    bool setSensorMode(int mode) override;
    // "additional.mode" (when 0 or more) first, then the channel fields of
    // "diffs". The whole change is checked before anything is applied: a
    // value of the wrong type or out of range throws std::invalid_argument.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    virtual int highestMode() const = 0;
    virtual int rangeCode(int mode) const = 0;
    // After a mode change was sent; under the channel lock.
    virtual void onSensorModeChanged(int mode) {}

    // The text's leading whole number (leading blanks and a sign allowed, 0
    // without digits) as the new mode.
    bool setSensorModeFromText(const std::string& text);
};

}  // namespace core
