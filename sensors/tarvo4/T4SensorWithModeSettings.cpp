/*
 * Handles units whose sensor takes a mode number. Activation resets the mode to 0. A settings diff
 * is checked first, then its mode is sent, then its channel changes are applied under the channel
 * lock. The mode range check and checkSettingsDiffs both run before setSensorMode, so a diff they
 * refuse sends no mode. storeMode and sendRange are helpers for derived units: the first only
 * records a new mode, and the second reaches the interface through the weakly held adapter.
 */
#include "sensors/tarvo4/T4SensorWithModeSettings.h"

#include "common/ptreeExtension.h"
#include "core/T4Adapter.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace pt = boost::property_tree;

namespace core {

namespace {

// The integer at the path; std::invalid_argument naming `what` when the value is there but no integer.
std::optional<int> optionalInt(const pt::ptree& tree, const std::string& path, const std::string& what)
{
    // get_child_optional separates an absent path, which gives no value, from a present one whose
    // text must parse as an integer.
    const auto node = tree.get_child_optional(path);
    if (!node)
        return std::nullopt;
    if (const auto value = node->get_value_optional<int>())
        return *value;
    throw std::invalid_argument(what + " \"" + node->data() + "\" is not an integer");
}

}  // namespace

void CT4SensorWithModeSettings::activate(bool on)
{
    // The base activation runs first in both directions. Switching off leaves the stored mode as
    // it is.
    CT4Sensor::activate(on);
    if (on)
        setSensorMode(0);
}

void CT4SensorWithModeSettings::applySettingsDiff(const pt::ptree& diff)
{
    const std::optional<int> mode = optionalInt(diff, "additional.mode", "mode");
    // For example, with maxMode() 3 a mode of 4 throws "mode 4 is outside 0 to 3". A mode of -1
    // fails the same way.
    if (mode && !isMode(*mode))
        throw std::invalid_argument("mode " + std::to_string(*mode) + " is outside 0 to " +
                                    std::to_string(maxMode()));
    // A range or sample type may ride along with the mode: left alone.
    checkSettingsDiffs(diff);
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const auto changes = diff.get_child_optional("diffs");

    // The mode is sent only after every check above has passed. A diff with a mode but no "diffs"
    // still sends the mode before returning.
    if (mode)
        setSensorMode(*mode);
    if (!changes)
        return;
    // The lock is held over the whole loop, so code that takes m_channelLock sees all the entries
    // applied together.
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyUnitTareOrDisplay(change, channelField);
}

bool CT4SensorWithModeSettings::storeMode(int mode)
{
    // Returns false for an unknown mode and for the mode already stored. For example, with 2
    // stored, storeMode(2) returns false and the caller sends nothing.
    if (!isMode(mode) || mode == getSensorMode())
        return false;
    // The qualified call skips any override of setSensorMode. Telling the sensor is left to the
    // caller when this returns true.
    CSensor::setSensorMode(mode);
    return true;
}

int CT4SensorWithModeSettings::sendRange(int channel, int range)
{
    // Locking the weak pointer keeps the adapter alive for the call. An expired adapter gives
    // null, so the cast fails and the result is -1.
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get());
    return tarvo4 ? tarvo4->setSensorChannelRange(1, channel, range) : -1;
}

}  // namespace core
