/*
 * Templates that fill one channel's entries in a property-tree answer, for any channel type with
 * these getters. put picks the getter by key; joinUnits and rangesTree build the two composite
 * values.
 */
#pragma once

#include "core/Channel.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace core {

// The channel properties of the unit properties answer, shared by the
// Tarvo4 and Quivo channel kinds (both have these getters).
namespace channelproperties {

template <class ChannelT>
std::string joinUnits(const ChannelT& channel)
{
    std::string text;
    const int count = channel.getUnitCount();
    // The unit codes are joined with commas, for example 3 and 7 give "3,7". A channel with no
    // units gives an empty string.
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::to_string(channel.getUnitAt(i));
    return text;
}

template <class ChannelT>
boost::property_tree::ptree rangesTree(const ChannelT& channel)
{
    namespace pt = boost::property_tree;
    pt::ptree ranges;
    const int count = channel.getRangeCount();
    for (int i = 0; i < count; ++i) {
        const ChannelRange range = channel.getRangeAt(i);
        pt::ptree entry;
        entry.put("minmax", range.label);
        entry.put("id", range.id);
        entry.put("min", range.min);
        entry.put("max", range.max);
        entry.put("resolution", range.resolution);
        // With '\0' as the separator, "range0", "range1" and so on are each taken as a single key.
        // The reserved field of a range is not written.
        ranges.add_child(pt::ptree::path_type("range" + std::to_string(i), '\0'), entry);
    }
    return ranges;
}

// Puts one channel property of the properties answer; false for an unknown key.
template <class ChannelT>
bool put(boost::property_tree::ptree& answer, const std::string& channelKey, const std::string& key,
         const ChannelT& channel)
{
    // With '\x01' as the separator, a channelKey or key containing dots still gives exactly two
    // levels. For example "ch.1" and "name" put a node "name" under a node "ch.1".
    const boost::property_tree::ptree::path_type path(channelKey + '\x01' + key, '\x01');
    if (key == "name")
        answer.put(path, channel.getName());
    else if (key == "symbol")
        answer.put(path, channel.getSymbol());
    else if (key == "datasymbol")
        answer.put(path, channel.getDataSymbol());
    else if (key == "color")
        answer.put(path, channel.getColor());
    else if (key == "decimal")
        answer.put(path, channel.getDecimalPlaces());
    else if (key == "line")
        answer.put(path, channel.getLineType());
    else if (key == "thickness")
        answer.put(path, channel.getLineThickness());
    else if (key == "average")
        answer.put(path, channel.getAverage());
    else if (key == "units")
        answer.put(path, joinUnits(channel));
    else if (key == "ranges")
        answer.put_child(path, rangesTree(channel));
    else
        return false;
    return true;
}

}  // namespace channelproperties
}  // namespace core
