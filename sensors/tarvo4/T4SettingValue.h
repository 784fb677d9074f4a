#pragma once

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::t4setting {

// The whole number at the path, `missing` when the path is absent. A value
// that is no number, not finite, not whole or outside [low, high] throws
// std::invalid_argument naming `what`, so a settings change can be refused
// before anything of it is applied.
int wholeNumber(const boost::property_tree::ptree& tree, const std::string& path, int missing, int low, int high,
                const char* what);

// Every element of the diff's "diffs" read through `read` (a unit's
// readChange), with the channel position its path names. A range change's
// "lhs" must be a whole number from 0 to rangeCount(position) - 1; it becomes
// the change's number. Anything else throws std::invalid_argument naming
// `what`, before the caller has applied anything.
template <class Change, class Read, class RangeCount>
std::vector<std::pair<Change, int>> readCheckedChanges(const boost::property_tree::ptree& diff, int channelField,
                                                      Read read, RangeCount rangeCount, const char* what)
{
    std::vector<std::pair<Change, int>> result;
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return result;
    for (const auto& [key, element] : *changes) {
        Change change = read(element, channelField);
        int position = -1;
        // A change with a field has a path that reaches past channelField.
        if (change.field != "unit" && change.fieldHas("range")) {
            const auto path = ptreeExtension::getChildStrings(element.get_child("path"), "");
            position = inputLimits::parseIndex(path[static_cast<std::size_t>(channelField)]);
            const int count = rangeCount(position);
            change.number = wholeNumber(element, "lhs", count, 0, count - 1, what);
            if (change.number == count)
                throw std::invalid_argument(std::string("a change of ") + what + " needs a value");
        }
        result.emplace_back(std::move(change), position);
    }
    return result;
}

// Applies checked changes in order, the first match acting: exactly "unit",
// a field containing "range" (switchRange with the position and the range,
// whether or not the channel exists), "tare" / "untare", then the display
// fields through `display`. Other changes of a missing channel are skipped.
template <class Change, class SwitchRange, class Display>
void applyCheckedChanges(const std::vector<std::pair<Change, int>>& changes, SwitchRange switchRange, Display display)
{
    for (const auto& [change, position] : changes) {
        if (change.field == "unit") {
            if (change.channel)
                change.channel->setUnit(change.number);
        } else if (change.fieldHas("range")) {
            switchRange(position, change.number);
        } else if (!change.channel) {
            continue;
        } else if (change.fieldHas("tare")) {
            change.channel->setTare(!change.fieldHas("untare"));
        } else {
            display(change);
        }
    }
}

}  // namespace core::t4setting
