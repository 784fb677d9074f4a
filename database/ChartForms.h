#pragma once

#include "database/VisualElementBindings.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace database {

// Reading and writing of the binding entries the chart kinds (diagram and
// oscilloscope) share.
namespace chartforms {

// Plain float equality: NaN equals nothing, so an entry without a value
// always counts as a change.
inline bool sameValue(float a, float b)
{
    return a == b;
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

// An entry of "options.channels".
struct ChannelEntry {
    int sensorId;
    int channel;
    int duplicateIndex;
    std::string serial;
    int range;
    std::string color;
    int width;
    int mode;
    std::string lineType;
    int channelMode;
    std::string unitText;
    int unit;
    bool onXAxis;
    std::string label;
    std::string quantity;
    float min;
    float max;

    explicit ChannelEntry(const boost::property_tree::ptree& entry);

    bool names(const VEChannel& binding) const
    {
        return binding.sensorId == sensorId && binding.channel == channel && binding.duplicateIndex == duplicateIndex;
    }
};

// The axis values an entry of "options.datafiles" or
// "options.virtualdatafiles" carries.
struct CurveEntry {
    int id;
    std::string color;
    int width;
    std::string lineType;
    std::string label;
    std::string fileName;
    std::string yAxisIds;
    std::string xAxisIds;
    int mergeMode;
    bool onXAxis;
    int unit;
    std::string unitText;
    std::string quantity;
    float min;
    float max;
    std::string key;

    explicit CurveEntry(const boost::property_tree::ptree& entry);

    bool pairsAxes() const { return !yAxisIds.empty() && yAxisIds == xAxisIds; }
};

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
