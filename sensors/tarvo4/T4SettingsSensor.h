#pragma once

#include "core/T4Adapter.h"
#include "core/T4Sensor.h"

#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>

namespace core {

// Base of the units that take a mode (and the like) from "additional" and
// only the unit, tare and display fields from "diffs". A settings diff is
// checked whole before anything changes: a wrong type, a value out of range
// or an unknown field throws std::invalid_argument and leaves the unit as it
// was.
class CT4SettingsSensor : public CT4Sensor {
public:
    using CT4Sensor::CT4Sensor;

protected:
    // The integer at the path; none when absent; throws when present but not
    // an integer.
    static std::optional<int> settingInt(const boost::property_tree::ptree& diff, const std::string& path);
    // Applies the checked "diffs", under the channel lock.
    void applyDisplayDiffs(const boost::property_tree::ptree& diff, int channelField);
    // Calls the Tarvo4 adapter (held for the call); -1 without one.
    template <class Call>
    int onTarvo4(Call call)
    {
        const std::shared_ptr<CAdapter> held = m_adapter.lock();
        auto* adapter = dynamic_cast<IT4Adapter*>(held.get());
        return adapter ? call(*adapter) : -1;
    }
};

}  // namespace core
