/*
 * Gives settings-driven units two helpers. One reads an optional integer and throws on text that
 * is no integer. The other applies each "diffs" entry's unit, tare or display change.
 */
#include "sensors/tarvo4/T4SettingsSensor.h"

#include "common/ptreeExtension.h"

#include <stdexcept>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

std::optional<int> CT4SettingsSensor::settingInt(const pt::ptree& diff, const std::string& path)
{
    // An absent path gives no value, so callers can leave a setting unchanged.
    const auto node = diff.get_child_optional(path);
    if (!node)
        return std::nullopt;
    const auto value = node->get_value_optional<int>();
    if (!value)
        throw std::invalid_argument("setting '" + path + "' must be an integer, not '" + node->data() + "'");
    return *value;
}

void CT4SettingsSensor::applyDisplayDiffs(const pt::ptree& diff, int channelField)
{
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    // Held for the whole loop, so code taking the same lock sees the diff applied as one step.
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, entry] : *changes)
        applyUnitTareOrDisplay(entry, channelField);
}

}  // namespace core
