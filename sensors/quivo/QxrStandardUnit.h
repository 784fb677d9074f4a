#pragma once

#include "sensors/quivo/QxrSensorUnit.h"

#include <string>

namespace core {

// The shape of the standard Quivo units: one channel (number 1, index 0),
// built on each switch-on and freed on each switch-off, a fixed channel mask,
// and the one sensor mode 0, which the adapter and the channel's calculator
// are told of when the unit first switches on. Front-end changes are the
// channel's unit, tare and display fields.
class CQxrStandardUnit : public CQxrSimpleUnit {
public:
    // The sensor modes a standard unit has: 0 only.
    static constexpr int kModeCount = 1;

    using CQxrSimpleUnit::CQxrSimpleUnit;

    // On: the sensor's clock, the channel, the unit's mask, the sensor's mode 1
    // (for units that select it) and the unit's sensor mode 0. Off: the
    // channel goes. Either way idle values are enabled.
    void activate(bool on) override;
    // False and nothing changes while the unit has no channel, for a mode the
    // unit does not have, and for the mode it is in; else the adapter switches
    // the sensor to mode + 1 and the channel's calculator takes the mode.
    bool setSensorMode(int mode) override;
    // The text's leading decimal number as the mode (0 without one); a mode
    // the unit does not have throws std::invalid_argument naming it.
    bool setSensorModeByName(const std::string& name) override;
    // As the simple units; an "additional.mode" outside a calibration is
    // applied first, and one the unit does not have throws
    // std::invalid_argument before anything changes.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

    static bool hasMode(int mode) { return mode >= 0 && mode < kModeCount; }
    // The decimal integer the text starts with (leading blanks and one sign
    // allowed), 0 without one; saturated to the int range.
    static int leadingNumber(const std::string& text);

protected:
    // True: the mask goes to the adapter only, and the active-channel list
    // waits for the recording's refresh from the adapter's mask.
    virtual bool maskToAdapterOnly() const { return false; }
    // False: switching on does not itself tell the sensor its mode.
    virtual bool selectsModeOnSwitchOn() const { return true; }

private:
    void requireMode(int mode) const;
    void tellAdapterMode(int sensorMode);
};

}  // namespace core
