#include "sensors/tarvo4/T4SettingsSensor.h"

#include "common/ptreeExtension.h"

#include <stdexcept>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace {

enum class FieldValue { none, text, count };

// What the field's value must be; throws for a field the unit does not take.
FieldValue valueOf(const std::string& field)
{
    const auto has = [&](const char* part) { return field.find(part) != std::string::npos; };
    if (field == "unit")
        return FieldValue::count;
    if (has("tare"))
        return FieldValue::none;
    if (has("color"))
        return FieldValue::text;
    if (has("lineThickness") || has("lineType") || has("decimalplaces"))
        return FieldValue::count;
    throw std::invalid_argument("setting '" + field + "' is not one this sensor takes");
}

}  // namespace

std::optional<int> CT4SettingsSensor::settingInt(const pt::ptree& diff, const std::string& path)
{
    const auto node = diff.get_child_optional(path);
    if (!node)
        return std::nullopt;
    const auto value = node->get_value_optional<int>();
    if (!value)
        throw std::invalid_argument("setting '" + path + "' must be an integer, not '" + node->data() + "'");
    return *value;
}

void CT4SettingsSensor::checkDisplayDiffs(const pt::ptree& diff, int channelField)
{
    const auto changes = diff.get_child_optional("diffs");
    if (!changes || channelField < 0)
        return;
    for (const auto& [key, change] : *changes) {
        const auto pathTree = change.get_child_optional("path");
        if (!pathTree)
            continue;
        const std::vector<std::string> path = ptreeExtension::getChildStrings(*pathTree, "");
        if (static_cast<std::size_t>(channelField) + 1 >= path.size())
            continue;
        const std::string& field = path[channelField + 1];
        if (valueOf(field) != FieldValue::count)
            continue;
        const auto value = settingInt(change, "lhs");
        if (!value || *value < 0)
            throw std::invalid_argument("setting '" + field + "' needs a whole number of 0 or more");
    }
}

void CT4SettingsSensor::applyDisplayDiffs(const pt::ptree& diff, int channelField)
{
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, entry] : *changes)
        applyUnitTareOrDisplay(entry, channelField);
}

}  // namespace core
