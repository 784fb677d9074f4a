/*
 * Converts VirtualChannelDescription to and from the property-tree form that is saved as JSON,
 * both singly and as a "vchannels" list. toTree() writes every field as text: aformula is packed
 * into one text holding a JSON array, and devices become an array of objects under empty keys.
 * fromTree() reverses this, and virtualChannelsFromTree() merges descriptions that share an id.
 */
#include "session/VirtualChannelDescription.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// Writes the names as JSON array text: {"a","b"} gives ["a","b"], and an empty list gives []. Each
// name is put between quotes as it is.
std::string namesText(const std::vector<std::string>& names)
{
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ",\"" : "\"") + names[i] + "\"";
    return text + "]";
}

// Reads back text written by namesText(); each array item's value becomes one name, in order.
std::vector<std::string> namesFromText(const std::string& text)
{
    std::vector<std::string> names;
    try {
        const pt::ptree list = inputLimits::readJson(text);
        for (const auto& item : list)
            names.push_back(item.second.data());
    } catch (const std::exception&) {
        // A stored list that does not read keeps no names.
    }
    return names;
}

}  // namespace

pt::ptree VirtualChannelDescription::toTree() const
{
    pt::ptree tree;
    tree.put("symbol", symbol);
    tree.put("id", id);
    tree.put("formula", formula);
    tree.put("color", color);
    tree.put("einheit", einheit);
    tree.put("decimalplaces", decimalplaces);
    tree.put("name", name);
    tree.put("visMin", visMin);
    tree.put("visMax", visMax);
    tree.put("aformula", namesText(aformula));
    pt::ptree list;
    for (const auto& device : devices) {
        pt::ptree entry;
        entry.put("formulaKey", device.text);
        entry.put("sensor", device.sensor);
        entry.put("duplicatedeviceid", device.duplicateIndex);
        entry.put("serial", device.serial);
        entry.put("channel", device.channel);
        entry.put("symbol", device.symbol);
        // The JSON writer writes children with empty keys as an array rather than an object.
        list.push_back({"", entry});
    }
    tree.add_child("devices", list);
    return tree;
}

VirtualChannelDescription VirtualChannelDescription::fromTree(const pt::ptree& tree)
{
    using namespace ptreeExtension;
    VirtualChannelDescription d;
    d.symbol = getString(tree, "symbol");
    d.id = getString(tree, "id");
    d.formula = getString(tree, "formula");
    // Unlike the other texts, a missing color keeps the default "black" through the fallback of
    // get().
    d.color = tree.get<std::string>("color", d.color);
    d.einheit = getString(tree, "einheit");
    d.decimalplaces = getIntWithDefault(tree, "decimalplaces", d.decimalplaces);
    d.name = getString(tree, "name");
    d.visMin = getFloat(tree, "visMin", d.visMin);
    d.visMax = getFloat(tree, "visMax", d.visMax);
    d.aformula = namesFromText(getString(tree, "aformula"));
    for (const auto& [key, entry] : getChild(tree, "devices")) {
        VirtualChannelDevice device;
        device.text = getString(entry, "formulaKey");
        // A missing sensor or channel reads as -1, and a missing duplicate index reads as 0.
        device.sensor = getIntWithDefault(entry, "sensor", -1);
        device.duplicateIndex = getIntWithDefault(entry, "duplicatedeviceid", 0);
        device.serial = getString(entry, "serial");
        device.channel = getIntWithDefault(entry, "channel", -1);
        device.symbol = getString(entry, "symbol");
        d.devices.push_back(std::move(device));
    }
    return d;
}

pt::ptree virtualChannelsTree(const VirtualChannelList& list)
{
    pt::ptree items;
    for (const auto& description : list)
        items.push_back({"", description.toTree()});
    pt::ptree tree;
    tree.add_child("vchannels", items);
    return tree;
}

VirtualChannelList virtualChannelsFromTree(const pt::ptree& tree)
{
    VirtualChannelList list;
    for (const auto& [key, item] : ptreeExtension::getChild(tree, "vchannels")) {
        auto description = VirtualChannelDescription::fromTree(item);
        // A replacement keeps the first occurrence's position: ids a, b, a give [a (the second
        // description), b].
        auto same = std::find_if(list.begin(), list.end(),
                                 [&description](const auto& known) { return known.id == description.id; });
        if (same != list.end())
            *same = std::move(description);
        else
            list.push_back(std::move(description));
    }
    return list;
}
