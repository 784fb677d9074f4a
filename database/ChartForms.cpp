#include "database/ChartForms.h"

#include "common/ptreeExtension.h"

#include <algorithm>
#include <tuple>

namespace pt = boost::property_tree;

namespace database {
namespace chartforms {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getString;

void putPlacedLegend(pt::ptree& tree, float x, float y)
{
    if (!legendPlaced(x, y))
        return;
    tree.put("options.legend.x", x);
    tree.put("options.legend.y", y);
}

ChannelEntry::ChannelEntry(const pt::ptree& entry)
    : sensorId(getInt(entry, "bindsensorid")),
      channel(getInt(entry, "bindchannel")),
      duplicateIndex(getInt(entry, "duplicatedeviceindex")),
      serial(getString(entry, "bindserial")),
      range(getInt(entry, "range")),
      color(getString(entry, "color")),
      width(getInt(entry, "width")),
      mode(getInt(entry, "mode")),
      lineType(getString(entry, "points")),
      channelMode(getInt(entry, "channelmode")),
      unitText(getString(entry, "bindchannelunitstring")),
      unit(getInt(entry, "bindchannelunit")),
      onXAxis(getInt(entry, "position") == 0),
      label(getString(entry, "name")),
      quantity(getString(entry, "messgroesse")),
      min(getFloatOrNaN(entry, "visMin")),
      max(getFloatOrNaN(entry, "visMax"))
{
}

CurveEntry::CurveEntry(const pt::ptree& entry)
    : id(getInt(entry, "bindchannel")),
      color(getString(entry, "color")),
      width(getInt(entry, "width")),
      lineType(getString(entry, "points")),
      label(getString(entry, "name")),
      yAxisIds(getString(entry, "yaxisid")),
      xAxisIds(getString(entry, "xaxisid")),
      mergeMode(getInt(entry, "mergemode")),
      onXAxis(getInt(entry, "position") == 0),
      unit(getInt(entry, "einheit")),
      unitText(getString(entry, "streinheit")),
      quantity(getString(entry, "messgroesse")),
      min(getFloatOrNaN(entry, "visMin")),
      max(getFloatOrNaN(entry, "visMax")),
      key(getString(entry, "key"))
{
    if (id < 0)
        id = getInt(entry, "id");
    // The stored form keeps the file name under "filename" and the axis
    // label under "name"; an entry without a file name names the file by
    // its label.
    fileName = getString(entry, "filename");
    if (fileName.empty())
        fileName = label;
}

bool mergeChannelEntries(const pt::ptree& tree, std::vector<VEChannel>& channels,
                         std::vector<VEVirtualChannel>& virtualChannels)
{
    using Triple = std::tuple<int, int, int>;
    bool modified = false;
    std::vector<Triple> keep;
    if (auto list = tree.get_child_optional("options.channels")) {
        for (const auto& item : *list) {
            const ChannelEntry entry(item.second);
            bool matched = false;
            for (auto& binding : channels) {
                if (!entry.names(binding))
                    continue;
                matched = true;
                keep.emplace_back(binding.sensorId, binding.channel, binding.duplicateIndex);
                const bool unchanged = binding.range == entry.range && binding.color == entry.color &&
                                       binding.width == entry.width && binding.axis.label == entry.label &&
                                       sameValue(binding.axis.min, entry.min) &&
                                       sameValue(binding.axis.max, entry.max) && binding.mode == entry.mode &&
                                       binding.channelMode == entry.channelMode &&
                                       binding.lineType == entry.lineType && binding.onXAxis == entry.onXAxis;
                if (!unchanged) {
                    binding.range = entry.range;
                    binding.color = entry.color;
                    binding.width = entry.width;
                    binding.axis.label = entry.label;
                    binding.axis.unit = entry.unit;
                    binding.unit = entry.unit;
                    binding.unitText = entry.unitText;
                    binding.axis.quantity = entry.quantity;
                    binding.axis.min = entry.min;
                    binding.axis.max = entry.max;
                    binding.mode = entry.mode;
                    binding.channelMode = entry.channelMode;
                    binding.lineType = entry.lineType;
                    binding.onXAxis = entry.onXAxis;
                    modified = true;
                }
                for (auto& virtualChannel : virtualChannels) {
                    if (!entry.names(virtualChannel))
                        continue;
                    const bool equal = virtualChannel.range == entry.range && virtualChannel.color == entry.color &&
                                       virtualChannel.width == entry.width &&
                                       virtualChannel.axis.label == entry.label &&
                                       virtualChannel.axis.unit == entry.unit &&
                                       virtualChannel.axis.quantity == entry.quantity &&
                                       sameValue(virtualChannel.axis.min, entry.min) &&
                                       sameValue(virtualChannel.axis.max, entry.max) &&
                                       virtualChannel.sourceMode == entry.mode &&
                                       virtualChannel.lineType == entry.lineType;
                    if (equal)
                        continue;
                    virtualChannel.range = entry.range;
                    virtualChannel.color = entry.color;
                    virtualChannel.width = entry.width;
                    virtualChannel.axis.label = entry.label;
                    virtualChannel.axis.min = entry.min;
                    virtualChannel.axis.max = entry.max;
                    virtualChannel.sourceMode = entry.mode;
                    virtualChannel.lineType = entry.lineType;
                    modified = true;
                }
            }
            if (matched)
                continue;
            VEChannel binding;
            binding.sensorId = entry.sensorId;
            binding.channel = entry.channel;
            binding.duplicateIndex = entry.duplicateIndex;
            binding.range = entry.range;
            binding.color = entry.color;
            binding.width = entry.width;
            binding.mode = entry.mode;
            binding.channelMode = entry.channelMode;
            binding.lineType = entry.lineType;
            binding.axis.label = entry.label;
            binding.axis.unit = entry.unit;
            binding.unit = entry.unit;
            binding.unitText = entry.unitText;
            binding.axis.quantity = entry.quantity;
            binding.axis.min = entry.min;
            binding.axis.max = entry.max;
            binding.serial = entry.serial;
            binding.onXAxis = entry.onXAxis;
            modified = true;
            keep.emplace_back(entry.sensorId, entry.channel, entry.duplicateIndex);
            channels.push_back(binding);
        }
    }
    const auto removed = std::remove_if(channels.begin(), channels.end(), [&](const VEChannel& binding) {
        return std::find(keep.begin(), keep.end(), Triple(binding.sensorId, binding.channel, binding.duplicateIndex)) ==
               keep.end();
    });
    if (removed != channels.end()) {
        channels.erase(removed, channels.end());
        modified = true;
    }
    return modified;
}

bool mergeDatasetEntries(const pt::ptree& tree, std::vector<VEDataset>& datasets,
                         std::vector<VEVirtualChannel>& virtualChannels)
{
    bool modified = false;
    std::vector<int> kept;
    if (auto list = tree.get_child_optional("options.datafiles")) {
        for (const auto& item : *list) {
            const CurveEntry entry(item.second);
            bool matched = false;
            for (auto& binding : datasets) {
                if (binding.fileId != entry.id)
                    continue;
                matched = true;
                kept.push_back(entry.id);
                binding.color = entry.color;
                binding.width = entry.width;
                binding.axis.label = entry.label;
                binding.axis.unit = entry.unit;
                binding.axis.unitText = entry.unitText;
                binding.axis.quantity = entry.quantity;
                binding.axis.min = entry.min;
                binding.axis.max = entry.max;
                binding.lineType = entry.lineType;
                binding.fileName = entry.fileName;
                binding.onXAxis = entry.onXAxis;
                if (!entry.yAxisIds.empty())
                    binding.yAxisIds = entry.yAxisIds;
                if (!entry.xAxisIds.empty())
                    binding.xAxisIds = entry.xAxisIds;
                modified = true;
                for (auto& virtualChannel : virtualChannels) {
                    if (virtualChannel.sensorId != entry.id)
                        continue;
                    virtualChannel.color = entry.color;
                    virtualChannel.width = entry.width;
                    virtualChannel.axis.label = entry.label;
                    virtualChannel.axis.unit = entry.unit;
                    virtualChannel.axis.unitText = entry.unitText;
                    virtualChannel.axis.quantity = entry.quantity;
                    virtualChannel.axis.min = entry.min;
                    virtualChannel.axis.max = entry.max;
                    virtualChannel.lineType = entry.lineType;
                    virtualChannel.mergeMode = entry.mergeMode;
                }
            }
            if (matched)
                continue;
            VEDataset binding;
            binding.fileId = entry.id;
            binding.color = entry.color;
            binding.width = entry.width;
            binding.lineType = entry.lineType;
            binding.onXAxis = entry.onXAxis;
            binding.axis.label = entry.label;
            binding.axis.unit = entry.unit;
            binding.axis.unitText = entry.unitText;
            binding.axis.quantity = entry.quantity;
            binding.axis.min = entry.min;
            binding.axis.max = entry.max;
            binding.fileName = entry.fileName;
            binding.yAxisIds = entry.yAxisIds;
            binding.xAxisIds = entry.xAxisIds;
            binding.mergeMode = entry.mergeMode;
            modified = true;
            kept.push_back(entry.id);
            datasets.push_back(binding);
        }
    }
    const auto removed = std::remove_if(datasets.begin(), datasets.end(), [&](const VEDataset& binding) {
        return std::find(kept.begin(), kept.end(), binding.fileId) == kept.end();
    });
    if (removed != datasets.end()) {
        datasets.erase(removed, datasets.end());
        modified = true;
    }
    return modified;
}

}  // namespace chartforms
}  // namespace database
