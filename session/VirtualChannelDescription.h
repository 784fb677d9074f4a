#pragma once

#include "core/containers/CalculatedChannel.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

// One feeding device channel of a virtual channel.
using VirtualChannelDevice = core::ChannelSourceReference;

// A virtual (calculated) channel as the front end describes it.
struct VirtualChannelDescription {
    std::string id;
    std::string name;
    std::string formula;
    std::string einheit;  // unit text
    std::string color = "black";
    std::string symbol;
    int decimalplaces = 2;
    float visMin = 0.0f;
    float visMax = 10.0f;
    std::vector<std::string> aformula;  // the formula's variable names
    std::vector<VirtualChannelDevice> devices;

    // The stored JSON form: every value a text, "aformula" one text holding a
    // JSON array of the names, "devices" an array of objects.
    boost::property_tree::ptree toTree() const;
    // Reads the stored form back; missing keys keep their defaults.
    static VirtualChannelDescription fromTree(const boost::property_tree::ptree& tree);
};

using VirtualChannelList = std::vector<VirtualChannelDescription>;

// {"vchannels": [ the JSON form of every description, in order ]}.
boost::property_tree::ptree virtualChannelsTree(const VirtualChannelList& list);
// The descriptions of such a tree, in order; an id that occurs twice keeps its last description.
VirtualChannelList virtualChannelsFromTree(const boost::property_tree::ptree& tree);
