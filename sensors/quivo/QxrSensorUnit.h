#pragma once

#include "core/QxrSensor.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>
#include <utility>

namespace core {

// What every Quivo unit's construction shares: the base on the adapter, then
// the unit's type id and highest rate, Unit::kTypeId and Unit::kMaxRate. A
// unit derives from CQxrUnit<itself, its base> and inherits this constructor.
template <class Unit, class Base>
class CQxrUnit : public Base {
public:
    explicit CQxrUnit(std::shared_ptr<CAdapter> adapter) : Base(std::move(adapter))
    {
        this->m_sensorType = Unit::kTypeId;
        this->m_maxRate = Unit::kMaxRate;
    }
};

// The shape of the simple Quivo units: a fixed channel table and mask, a
// sensor mode that the adapter and the first channel's calculator follow, and
// front-end changes of the channels' display fields without calibration.
class CQxrSimpleUnit : public CQxrSensor {
public:
    using CQxrSensor::CQxrSensor;

    // On: the sensor's clock, the channels (built once), the unit's mask, the
    // sensor's mode 1 and the unit's sensor mode 0. Off: the channels go.
    void activate(bool on) override;
    // False when the unit is in that mode already; else the adapter switches
    // the sensor to mode + 1 and the calculators of the first modeChannels()
    // channels take it.
    bool setSensorMode(int mode) override;
    // The text's leading decimal number as the mode (0 without one); 1 when
    // the mode changed, else 0.
    int setSensorModeText(const std::string& text);
    bool setSensorModeByName(const std::string& name) override { return setSensorModeText(name) != 0; }
    // The "diffs" of the channels' unit, tare, colour, line and decimal
    // places; no calibration and no mode.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;

protected:
    // Bit i switches on the channel at index i.
    virtual int channelMask() const = 0;
    // How many channels, from index 0, follow the sensor mode.
    virtual int modeChannels() const { return 1; }

private:
    void applySensorMode(int mode);
};

}  // namespace core
