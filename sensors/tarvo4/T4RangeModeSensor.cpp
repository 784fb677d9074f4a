/*
 * Changes the mode of units whose sensor mode is a range number, directly, from text, or from a
 * settings-change tree. A mode change is stored first. It is then sent as the channel range when
 * the adapter is an IT4Adapter, and announced to subclasses under the channel lock. A settings
 * change is checked in full before the mode, and then the channel entries, are applied.
 */
#include "sensors/tarvo4/T4RangeModeSensor.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace {

// Absent: none; present: a whole number, else the change is refused.
std::optional<int> wholeNumber(const pt::ptree& tree, const std::string& path, const char* what)
{
    // The path is split on '.', so "additional.mode" finds child "mode" under "additional".
    const auto child = tree.get_child_optional(pt::ptree::path_type(path, '.'));
    if (!child)
        return std::nullopt;
    // A present but non-numeric entry such as "abc" throws rather than being skipped.
    const auto value = child->get_value_optional<int>();
    if (!value)
        throw std::invalid_argument(std::string("settings refused: ") + what + " \"" + child->data() +
                                    "\" is not a whole number");
    return *value;
}

}  // namespace

bool CT4RangeModeSensor::setSensorMode(int mode)
{
    // Asking for the current mode returns false and sends nothing.
    if (mode < 0 || mode > highestMode() || mode == getSensorMode())
        return false;
    CT4Sensor::setSensorMode(mode);
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    // Without a live IT4Adapter the mode is still stored and announced.
    if (auto* adapter = dynamic_cast<IT4Adapter*>(held.get()))
        adapter->setSensorChannelRange(1, 0, rangeCode(mode));
    std::lock_guard lock(m_channelLock);
    onSensorModeChanged(mode);
    return true;
}

bool CT4RangeModeSensor::setSensorModeFromText(const std::string& text)
{
    errno = 0;
    // Text without leading digits yields 0, so it asks for mode 0. Trailing text after the number
    // is ignored.
    const long mode = std::strtol(text.c_str(), nullptr, 10);
    // long may be wider than int, so a value outside int is refused before the cast.
    if (errno == ERANGE || mode < INT_MIN || mode > INT_MAX)
        return false;
    return setSensorMode(static_cast<int>(mode));
}

void CT4RangeModeSensor::applySettingsDiff(const pt::ptree& diff)
{
    // A missing channel field is passed on to every entry as -1.
    const int channelField = wholeNumber(diff, "additional.channelField", "the channel field").value_or(-1);
    const std::optional<int> mode = wholeNumber(diff, "additional.mode", "the mode");
    // A negative mode passes this check and is later skipped instead of refused.
    if (mode && *mode > highestMode())
        throw std::invalid_argument("settings refused: mode " + std::to_string(*mode) + " is outside 0 to " +
                                    std::to_string(highestMode()));
    // A range or sample type may ride along with the mode: left alone.
    checkSettingsDiffs(diff);
    const auto changes = diff.get_child_optional("diffs");

    // The sensor is written outside the channel lock, which the recording
    // thread takes.
    if (mode && *mode >= 0)
        setSensorMode(*mode);
    // The channel lock is held across the whole loop, not taken per entry.
    if (changes) {
        std::lock_guard lock(m_channelLock);
        for (const auto& entry : *changes)
            applyUnitTareOrDisplay(entry.second, channelField);
    }
}


}  // namespace core
