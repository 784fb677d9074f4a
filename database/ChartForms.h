#pragma once

#include "database/VisualElementBindings.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace database {

// Reading and writing of the binding entries of the chart kinds (diagram,
// oscilloscope, table and scale).
namespace chartforms {

// The keys of one entry form of a binding, in the order they are written.
// Each key is written as it stands; "axis." in front stands for the side of
// the binding's axis ("xaxis" or "yaxis"). What a key holds is defined once,
// in ChartForms.cpp. Second spellings write a value another way:
//   "width:shown"  the line width, 2 for 0 and below (the front end's line)
//   "range:shown"  the range, 0 for a negative one
//   "einheit:text" the unit code when it names a unit (above 0), else the
//                  unit text
// Keys of device channels ("bind...", "range", ...) exist for VEChannel
// forms, "filename" and "decimalplaces" (own decimal places) for VEDataset
// forms; a key the binding kind has no value for is refused when the form
// is made (std::invalid_argument).
template <class Binding>
class EntryForm {
public:
    // Keys separated by blanks.
    explicit EntryForm(const std::string& keys);

    // The same form with one key written under another name.
    EntryForm renamed(const std::string& from, const std::string& to) const;

    boost::property_tree::ptree operator()(const Binding& binding) const;
    // Appends the keys to an entry.
    void put(boost::property_tree::ptree& entry, const Binding& binding) const;

private:
    struct Key {
        std::string path;  // below the side for an axis key
        bool onSide;
        int field;
    };

    std::vector<Key> m_keys;
};

extern template class EntryForm<VEChannel>;
extern template class EntryForm<VEDataset>;

using ChannelForm = EntryForm<VEChannel>;
using DatasetForm = EntryForm<VEDataset>;

// How the items of a binding list are written.
enum class ListForm {
    Array,        // unnamed items (a JSON array)
    Named,        // items named "channel", "datafile", ...
    MarkedNamed,  // named items whose first key is the attribute array="true"
};

// The front end's trees: marked named items in the XML-shaped one.
inline ListForm frontendList(bool xmlShaped)
{
    return xmlShaped ? ListForm::MarkedNamed : ListForm::Array;
}

void addEntry(boost::property_tree::ptree& list, ListForm form, const std::string& name,
              boost::property_tree::ptree entry);

// The entries `write` makes of the bindings `keep` lets through.
template <class Binding, class Write, class Keep>
boost::property_tree::ptree entryList(const std::vector<Binding>& bindings, ListForm form, const std::string& name,
                                      const Write& write, const Keep& keep)
{
    boost::property_tree::ptree list;
    for (const auto& binding : bindings)
        if (keep(binding))
            addEntry(list, form, name, write(binding));
    return list;
}

template <class Binding, class Write>
boost::property_tree::ptree entryList(const std::vector<Binding>& bindings, ListForm form, const std::string& name,
                                      const Write& write)
{
    return entryList(bindings, form, name, write, [](const Binding&) { return true; });
}

// Filter of the XML exports: the channel bindings of the listed serials and
// the data-file bindings of the listed ids; a null list lets all through.
struct Listed {
    const std::vector<std::string>* serials;
    const std::vector<int>* fileIds;

    bool operator()(const VEChannel& binding) const
    {
        return !serials || std::find(serials->begin(), serials->end(), binding.serial) != serials->end();
    }
    bool operator()(const VEDataset& binding) const
    {
        return !fileIds || std::find(fileIds->begin(), fileIds->end(), binding.fileId) != fileIds->end();
    }
};

// "options.channels" and "options.datafiles": the entries of the channel
// and data-file bindings `keep` lets through, items named "channel" and
// "datafile" where the list form names them.
template <class WriteChannel, class WriteDataset>
void putBindingLists(boost::property_tree::ptree& tree, ListForm form, const std::vector<VEChannel>& channels,
                     const WriteChannel& writeChannel, const std::vector<VEDataset>& datasets,
                     const WriteDataset& writeDataset, const Listed& keep = Listed{nullptr, nullptr})
{
    tree.add_child("options.channels", entryList(channels, form, "channel", writeChannel, keep));
    tree.add_child("options.datafiles", entryList(datasets, form, "datafile", writeDataset, keep));
}

// Plain float equality: NaN equals nothing, so an entry without a value
// always counts as a change.
inline bool sameValue(float a, float b)
{
    return a == b;
}

// An axis unit as "einheit" carries it: the unit code when it names a unit
// (above 0), else the unit text.
inline std::string unitValue(const ChannelAxis& axis)
{
    return axis.unit > 0 ? std::to_string(axis.unit) : axis.unitText;
}

// "position" as the entries carry it: 0 for the x axis, 1 for the y axis.
inline int axisPosition(const CChannelFileClass& binding)
{
    return binding.onXAxis ? 0 : 1;
}

// Parent of a binding's axis keys in the written entries.
inline std::string axisSide(const CChannelFileClass& binding)
{
    return binding.onXAxis ? "xaxis" : "yaxis";
}

// Appends an unnamed (JSON array) item.
inline void addListItem(boost::property_tree::ptree& list, const boost::property_tree::ptree& entry)
{
    list.push_back(boost::property_tree::ptree::value_type("", entry));
}

// True once the front end has placed the legend.
inline bool legendPlaced(float x, float y)
{
    return x != -1.0f && y != -1.0f;
}

// "options.legend.x/y", only for a placed legend.
void putPlacedLegend(boost::property_tree::ptree& tree, float x, float y);

// The curve values every entry of "options.channels", "options.datafiles"
// and "options.virtualdatafiles" carries.
struct CurveValues {
    std::string color;
    int width;
    std::string lineType;
    bool onXAxis;
    std::string label;
    std::string quantity;
    float min;
    float max;

    explicit CurveValues(const boost::property_tree::ptree& entry);
};

// An entry of "options.channels".
struct ChannelEntry : CurveValues {
    int sensorId;
    int channel;
    int duplicateIndex;
    std::string serial;
    int range;
    int mode;
    int channelMode;
    std::string unitText;
    int unit;

    explicit ChannelEntry(const boost::property_tree::ptree& entry);

    bool names(const VEChannel& binding) const
    {
        return binding.sensorId == sensorId && binding.channel == channel && binding.duplicateIndex == duplicateIndex;
    }
};

// An entry of "options.datafiles" or "options.virtualdatafiles".
struct CurveEntry : CurveValues {
    int id;
    std::string fileName;
    std::string yAxisIds;
    std::string xAxisIds;
    int mergeMode;
    int unit;
    std::string unitText;
    std::string key;

    explicit CurveEntry(const boost::property_tree::ptree& entry);

    bool names(const VEDataset& binding) const { return binding.fileId == id; }
    bool pairsAxes() const { return !yAxisIds.empty() && yAxisIds == xAxisIds; }
};

// Merges the items of the list at `path` into bindings: an item updates
// every binding it names (`update` returns true when that changed it), an
// item that names none appends the binding `make` builds from it, and the
// bindings no item names are removed at the end. Entry is read from an item
// and has names(binding). True when anything changed.
template <class Entry, class Binding, class Update, class Make>
bool mergeEntries(const boost::property_tree::ptree& tree, const std::string& path, std::vector<Binding>& bindings,
                  const Update& update, const Make& make)
{
    bool changed = false;
    std::vector<Entry> entries;
    if (auto list = tree.get_child_optional(path)) {
        for (const auto& item : *list) {
            const Entry& entry = entries.emplace_back(item.second);
            bool named = false;
            for (auto& binding : bindings) {
                if (!entry.names(binding))
                    continue;
                named = true;
                if (update(binding, entry))
                    changed = true;
            }
            if (!named) {
                bindings.push_back(make(entry));
                changed = true;
            }
        }
    }
    const auto removed = std::remove_if(bindings.begin(), bindings.end(), [&](const Binding& binding) {
        return std::none_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.names(binding); });
    });
    if (removed != bindings.end()) {
        bindings.erase(removed, bindings.end());
        changed = true;
    }
    return changed;
}

// Merges "options.channels" into the channel bindings: an entry naming a
// binding updates it and the virtual channels of the same channel, other
// entries add a binding, bindings no entry names are removed. True when
// anything changed.
bool mergeChannelEntries(const boost::property_tree::ptree& tree, std::vector<VEChannel>& channels,
                         std::vector<VEVirtualChannel>& virtualChannels);

// Merges "options.datafiles" into the data-file bindings the same way; the
// virtual channels of a named file follow the entry without counting as a
// change of their own. True when anything changed.
bool mergeDatasetEntries(const boost::property_tree::ptree& tree, std::vector<VEDataset>& datasets,
                         std::vector<VEVirtualChannel>& virtualChannels);

}  // namespace chartforms

}  // namespace database
