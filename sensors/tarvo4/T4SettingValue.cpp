/*
 * Reads a bounded whole number from a property tree, refusing anything else before a settings
 * change is applied.
 */
#include "sensors/tarvo4/T4SettingValue.h"

#include <cmath>
#include <stdexcept>

namespace core::t4setting {

int wholeNumber(const boost::property_tree::ptree& tree, const std::string& path, int missing, int low, int high,
                const char* what)
{
    const auto node = tree.get_child_optional(path);
    if (!node)
        return missing;
    const auto number = node->get_value_optional<double>();
    // Parsing as double lets "2.0" pass as 2, while "2.5", "abc", inf or out-of-range values
    // throw. The bounds check also makes the int cast exact.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < low || *number > high)
        throw std::invalid_argument(std::string(what) + " must be a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not \"" + node->data() + "\"");
    return static_cast<int>(*number);
}

}  // namespace core::t4setting
