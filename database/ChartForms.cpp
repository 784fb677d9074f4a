/*
 * Turns chart bindings, meaning device channels and data files, into property-tree entries and
 * reads such entries back onto them. An EntryForm parses a list of entry keys once, maps each key
 * to a field and checks that the binding type has it, then writes those fields of each binding it
 * is given; addEntry places the finished entry in a list as an array item, a named child or a
 * named child marked as an array. Reading runs the other way: ChannelEntry and CurveEntry take an
 * entry's values, and mergeChannelEntries and mergeDatasetEntries apply them through mergeEntries,
 * updating matched bindings and their virtual channels or making new bindings. The order of the
 * Field enumerators is part of the rules, because hasField tells the groups apart by comparison.
 */
#include "database/ChartForms.h"

#include "common/ptreeExtension.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace pt = boost::property_tree;

namespace database {
namespace chartforms {

using ptreeExtension::getFloatOrNaN;
using ptreeExtension::getInt;
using ptreeExtension::getString;

namespace {

// What an entry key holds.
enum Field : int {
    // every binding
    kColor, kWidth, kShownWidth, kLineType, kPosition, kYAxisIds, kXAxisIds, kMergeMode, kKey, kId,
    kLabel, kQuantity, kMin, kMax, kUnitCode, kUnitCodeOrText, kUnitText, kDecimals,
    // device channels
    kSensorId, kChannel, kChannelUnit, kChannelUnitText, kDuplicateIndex, kChannelSourceMode, kChannelMode,
    // The device-channel group ends here and kFileName starts the data-file group; hasField
    // compares against kSensorId and kFileName, so a new field must go inside the group of the
    // bindings that have it.
    kRange, kShownRange, kSerial,
    // data files
    kFileName, kPrecision, kDatasetMode,
};

// Several spellings may share one field, such as "points" and "symbol" for the line type or "key"
// and "containerid" for the key, so one value can be written under either name.
struct KeyName {
    const char* name;
    Field field;
};

// Keys written as they stand.
constexpr KeyName kPlainKeys[] = {
    {"color", kColor}, {"width", kWidth}, {"width:shown", kShownWidth}, {"points", kLineType},
    {"symbol", kLineType}, {"position", kPosition}, {"yaxisid", kYAxisIds}, {"xaxisid", kXAxisIds},
    {"mergemode", kMergeMode}, {"key", kKey}, {"containerid", kKey}, {"id", kId}, {"name", kLabel},
    {"messgroesse", kQuantity}, {"visMin", kMin}, {"visMax", kMax}, {"einheit", kUnitCode},
    {"einheit:text", kUnitCodeOrText}, {"streinheit", kUnitText}, {"decimals", kDecimals},
    {"bindsensorid", kSensorId}, {"bindchannel", kChannel}, {"bindchannelunit", kChannelUnit},
    {"strbindchannelunit", kChannelUnitText}, {"bindchannelunitstring", kChannelUnitText},
    {"duplicatedeviceindex", kDuplicateIndex}, {"mode", kChannelSourceMode}, {"channelmode", kChannelMode},
    {"range", kRange}, {"range:shown", kShownRange}, {"bindserial", kSerial}, {"filename", kFileName},
    {"decimalplaces", kPrecision},
};

// Keys below an axis side.
constexpr KeyName kAxisKeys[] = {
    {"label", kLabel}, {"min", kMin}, {"max", kMax}, {"einheit", kUnitCode}, {"einheit:text", kUnitCodeOrText},
    {"streinheit", kUnitText}, {"messgroesse", kQuantity}, {"decimalplaces", kDecimals},
};

// The stored name of a key: its spelling up to a ":".
std::string storedName(const std::string& key)
{
    // When there is no ":", find gives npos and substr keeps the whole key. For example,
    // "width:shown" is stored as "width", while "color" stays "color".
    return key.substr(0, key.find(':'));
}

// Matches the whole key exactly, ":" suffix included, and returns false with field untouched when
// no spelling matches.
template <std::size_t N>
bool findField(const KeyName (&names)[N], const std::string& key, Field& field)
{
    for (const auto& name : names) {
        if (key == name.name) {
            field = name.field;
            return true;
        }
    }
    return false;
}

template <class Binding>
bool hasField(Field field)
{
    // Fields below kSensorId belong to every binding; the test on Binding is made at compile time.
    if (field < kSensorId)
        return true;
    if (field < kFileName)
        return std::is_base_of_v<VEChannel, Binding>;
    return std::is_base_of_v<VEDataset, Binding>;
}

// The value every binding has.
void putCommon(pt::ptree& entry, const std::string& path, Field field, const CChannelFileClass& binding)
{
    switch (field) {
    case kColor: entry.put(path, binding.color); break;
    case kWidth: entry.put(path, binding.width); break;
    // A width of zero or below is shown as 2, so width 0 writes 2 and width 3 writes 3.
    case kShownWidth: entry.put(path, binding.width > 0 ? binding.width : 2); break;
    case kLineType: entry.put(path, binding.lineType); break;
    case kPosition: entry.put(path, axisPosition(binding)); break;
    case kYAxisIds: entry.put(path, binding.yAxisIds); break;
    case kXAxisIds: entry.put(path, binding.xAxisIds); break;
    case kMergeMode: entry.put(path, binding.mergeMode); break;
    case kKey: entry.put(path, binding.getKey()); break;
    case kId: entry.put(path, binding.getId()); break;
    case kLabel: entry.put(path, binding.axis.label); break;
    case kQuantity: entry.put(path, binding.axis.quantity); break;
    case kMin: entry.put(path, binding.axis.min); break;
    case kMax: entry.put(path, binding.axis.max); break;
    case kUnitCode: entry.put(path, binding.axis.unit); break;
    case kUnitCodeOrText: entry.put(path, unitValue(binding.axis)); break;
    case kUnitText: entry.put(path, binding.axis.unitText); break;
    case kDecimals: entry.put(path, binding.axis.decimals); break;
    default: break;
    }
}

void putOwn(pt::ptree& entry, const std::string& path, Field field, const VEChannel& binding)
{
    switch (field) {
    case kSensorId: entry.put(path, binding.sensorId); break;
    case kChannel: entry.put(path, binding.channel); break;
    case kChannelUnit: entry.put(path, binding.unit); break;
    case kChannelUnitText: entry.put(path, binding.unitText); break;
    case kDuplicateIndex: entry.put(path, binding.duplicateIndex); break;
    case kChannelSourceMode: entry.put(path, binding.mode); break;
    case kChannelMode: entry.put(path, binding.channelMode); break;
    case kRange: entry.put(path, binding.range); break;
    // A negative range is written as 0, so -1 writes 0 and 4 writes 4.
    case kShownRange: entry.put(path, std::max(binding.range, 0)); break;
    case kSerial: entry.put(path, binding.serial); break;
    // Every field that is not the channel's own goes to the common values; the constructor has
    // already rejected fields this binding lacks.
    default: putCommon(entry, path, field, binding); break;
    }
}

void putOwn(pt::ptree& entry, const std::string& path, Field field, const VEDataset& binding)
{
    switch (field) {
    case kFileName: entry.put(path, binding.fileName); break;
    case kPrecision: entry.put(path, binding.precision); break;
    case kDatasetMode: entry.put(path, binding.mode); break;
    default: putCommon(entry, path, field, binding); break;
    }
}

}  // namespace

template <class Binding>
EntryForm<Binding>::EntryForm(const std::string& keys)
{
    std::istringstream words(keys);
    std::string key;
    while (words >> key) {
        // The path starts as the stored name of the whole key, so "xaxis.einheit:text" is written
        // under "xaxis.einheit" and "range:shown" under "range".
        Key parsed{storedName(key), false, -1};
        Field field = kColor;
        bool known = false;
        const auto dot = key.find('.');
        if (dot == std::string::npos) {
            // For a data-file binding, "mode" is switched below to the data-file mode field.
            known = findField(kPlainKeys, key, field);
            // "mode" is the source mode of either kind.
            if (known && field == kChannelSourceMode && std::is_base_of_v<VEDataset, Binding>)
                field = kDatasetMode;
        } else {
            const std::string side = key.substr(0, dot);
            // Only the part after the first dot is looked up, and only below the three side names;
            // any other prefix makes the key unknown.
            known = (side == "axis" || side == "xaxis" || side == "yaxis") &&
                    findField(kAxisKeys, key.substr(dot + 1), field);
            // Only "axis" keys depend on the binding. Their path keeps the part from the dot, so
            // "axis.min" becomes ".min", and put prefixes it with axisSide of the binding. "xaxis"
            // and "yaxis" keys keep their full path.
            parsed.onSide = side == "axis";
            if (parsed.onSide)
                parsed.path = storedName(key.substr(dot));
        }
        // An unknown key, or a field the binding type lacks such as "filename" for a channel,
        // stops the parse with invalid_argument, which names the key.
        if (!known || !hasField<Binding>(field))
            throw std::invalid_argument("no entry key " + key + " for this binding");
        parsed.field = field;
        m_keys.push_back(parsed);
    }
}

// A path is replaced only when it equals from exactly, so an "axis." key is matched by its dotted
// suffix such as ".label"; the side prefix is still added when the entry is written.
template <class Binding>
EntryForm<Binding> EntryForm<Binding>::renamed(const std::string& from, const std::string& to) const
{
    EntryForm form(*this);
    for (auto& key : form.m_keys)
        if (key.path == from)
            key.path = to;
    return form;
}

template <class Binding>
void EntryForm<Binding>::put(pt::ptree& entry, const Binding& binding) const
{
    // Keys are written in the order they were listed. Because ptree put overwrites the value at a
    // path, a later key with the same stored path wins.
    for (const auto& key : m_keys) {
        const std::string path = key.onSide ? axisSide(binding) + key.path : key.path;
        putOwn(entry, path, static_cast<Field>(key.field), binding);
    }
}

template <class Binding>
pt::ptree EntryForm<Binding>::operator()(const Binding& binding) const
{
    pt::ptree entry;
    put(entry, binding);
    return entry;
}

template class EntryForm<VEChannel>;
template class EntryForm<VEDataset>;

void addEntry(pt::ptree& list, ListForm form, const std::string& name, pt::ptree entry)
{
    // The "<xmlattr>" child put first becomes the attribute array="true" when boost writes the
    // tree as XML.
    if (form == ListForm::MarkedNamed) {
        pt::ptree attributes;
        attributes.put("array", "true");
        entry.push_front(pt::ptree::value_type("<xmlattr>", attributes));
    }
    // In the Array form the empty name makes boost's JSON writer emit the entry as an array
    // element; the other two forms use the given name.
    list.push_back(pt::ptree::value_type(form == ListForm::Array ? "" : name, entry));
}

void putPlacedLegend(pt::ptree& tree, float x, float y)
{
    // An unplaced legend leaves the tree unchanged, so no legend position is written.
    if (!legendPlaced(x, y))
        return;
    tree.put("options.legend.x", x);
    tree.put("options.legend.y", y);
}

CurveValues::CurveValues(const pt::ptree& entry)
    : color(getString(entry, "color")),
      width(getInt(entry, "width")),
      lineType(getString(entry, "points")),
      onXAxis(getInt(entry, "position") == 0),
      label(getString(entry, "name")),
      quantity(getString(entry, "messgroesse")),
      min(getFloatOrNaN(entry, "visMin")),
      max(getFloatOrNaN(entry, "visMax"))
{
}

ChannelEntry::ChannelEntry(const pt::ptree& entry)
    : CurveValues(entry),
      sensorId(getInt(entry, "bindsensorid")),
      channel(getInt(entry, "bindchannel")),
      duplicateIndex(getInt(entry, "duplicatedeviceindex")),
      serial(getString(entry, "bindserial")),
      range(getInt(entry, "range")),
      mode(getInt(entry, "mode")),
      channelMode(getInt(entry, "channelmode")),
      unitText(getString(entry, "bindchannelunitstring")),
      unit(getInt(entry, "bindchannelunit"))
{
}

CurveEntry::CurveEntry(const pt::ptree& entry)
    : CurveValues(entry),
      id(getInt(entry, "bindchannel")),
      yAxisIds(getString(entry, "yaxisid")),
      xAxisIds(getString(entry, "xaxisid")),
      mergeMode(getInt(entry, "mergemode")),
      unit(getInt(entry, "einheit")),
      unitText(getString(entry, "streinheit")),
      key(getString(entry, "key"))
{
    // A negative "bindchannel" makes the entry fall back to its "id" value.
    if (id < 0)
        id = getInt(entry, "id");
    // The stored form keeps the file name under "filename" and the axis
    // label under "name"; an entry without a file name names the file by
    // its label.
    fileName = getString(entry, "filename");
    if (fileName.empty())
        fileName = label;
}

namespace {

// The drawing values every kind of entry gives its bindings.
void assignDrawing(CChannelFileClass& binding, const CurveValues& entry)
{
    binding.color = entry.color;
    binding.width = entry.width;
    binding.axis.label = entry.label;
    binding.axis.min = entry.min;
    binding.axis.max = entry.max;
    binding.lineType = entry.lineType;
}

// What a channel entry gives both its channel and the channel's virtual
// channels.
void assignLine(VEChannel& binding, const ChannelEntry& entry)
{
    // Virtual channels take only the drawing values and the range from a channel entry; unit,
    // quantity and mode are set by assignChannel on the channel itself.
    assignDrawing(binding, entry);
    binding.range = entry.range;
}

void assignChannel(VEChannel& binding, const ChannelEntry& entry)
{
    assignLine(binding, entry);
    binding.axis.unit = entry.unit;
    binding.unit = entry.unit;
    binding.unitText = entry.unitText;
    binding.axis.quantity = entry.quantity;
    binding.mode = entry.mode;
    binding.channelMode = entry.channelMode;
    binding.onXAxis = entry.onXAxis;
}

// The values a data-file entry gives its file and the file's virtual channels.
void assignCurve(CChannelFileClass& binding, const CurveEntry& entry)
{
    assignDrawing(binding, entry);
    binding.axis.unit = entry.unit;
    binding.axis.unitText = entry.unitText;
    binding.axis.quantity = entry.quantity;
}

void assignDataset(VEDataset& binding, const CurveEntry& entry)
{
    assignCurve(binding, entry);
    binding.fileName = entry.fileName;
    binding.onXAxis = entry.onXAxis;
    // Empty axis ids in the entry leave the binding's own ids in place.
    if (!entry.yAxisIds.empty())
        binding.yAxisIds = entry.yAxisIds;
    if (!entry.xAxisIds.empty())
        binding.xAxisIds = entry.xAxisIds;
}

// The virtual channels of a device channel follow its entry.
bool updateVirtualChannels(std::vector<VEVirtualChannel>& virtualChannels, const ChannelEntry& entry)
{
    // Only the virtual channels the entry names are touched, and the result is true when at least
    // one of them was rewritten.
    bool changed = false;
    for (auto& virtualChannel : virtualChannels) {
        if (!entry.names(virtualChannel))
            continue;
        const bool equal = virtualChannel.range == entry.range && virtualChannel.color == entry.color &&
                           virtualChannel.width == entry.width && virtualChannel.axis.label == entry.label &&
                           virtualChannel.axis.unit == entry.unit && virtualChannel.axis.quantity == entry.quantity &&
                           sameValue(virtualChannel.axis.min, entry.min) &&
                           sameValue(virtualChannel.axis.max, entry.max) && virtualChannel.sourceMode == entry.mode &&
                           virtualChannel.lineType == entry.lineType;
        if (equal)
            continue;
        assignLine(virtualChannel, entry);
        // The entry's mode is kept as sourceMode on a virtual channel, so it is set here apart
        // from assignLine.
        virtualChannel.sourceMode = entry.mode;
        changed = true;
    }
    return changed;
}

}  // namespace

bool mergeChannelEntries(const pt::ptree& tree, std::vector<VEChannel>& channels,
                         std::vector<VEVirtualChannel>& virtualChannels)
{
    const auto update = [&](VEChannel& binding, const ChannelEntry& entry) {
        // assignChannel runs only when one of these compared values differs. The virtual channels
        // are checked either way, so a change in them alone still reports the merge as changed.
        const bool unchanged = binding.range == entry.range && binding.color == entry.color &&
                               binding.width == entry.width && binding.axis.label == entry.label &&
                               sameValue(binding.axis.min, entry.min) && sameValue(binding.axis.max, entry.max) &&
                               binding.mode == entry.mode && binding.channelMode == entry.channelMode &&
                               binding.lineType == entry.lineType && binding.onXAxis == entry.onXAxis;
        if (!unchanged)
            assignChannel(binding, entry);
        const bool virtualChanged = updateVirtualChannels(virtualChannels, entry);
        return !unchanged || virtualChanged;
    };
    // The identity fields are set only when a channel is made; update never changes sensorId,
    // channel, duplicateIndex or serial.
    const auto make = [](const ChannelEntry& entry) {
        VEChannel binding;
        binding.sensorId = entry.sensorId;
        binding.channel = entry.channel;
        binding.duplicateIndex = entry.duplicateIndex;
        binding.serial = entry.serial;
        assignChannel(binding, entry);
        return binding;
    };
    // The entries read are those under "options.channels"; update and make decide what happens to
    // each one.
    return mergeEntries<ChannelEntry>(tree, "options.channels", channels, update, make);
}

bool mergeDatasetEntries(const pt::ptree& tree, std::vector<VEDataset>& datasets,
                         std::vector<VEVirtualChannel>& virtualChannels)
{
    const auto update = [&](VEDataset& binding, const CurveEntry& entry) {
        // Every matched data file is reassigned and reported as changed, with no comparison first.
        assignDataset(binding, entry);
        for (auto& virtualChannel : virtualChannels) {
            // A virtual channel belongs to the file when its sensorId equals the entry's id, the
            // "bindchannel" or "id" value.
            if (virtualChannel.sensorId != entry.id)
                continue;
            assignCurve(virtualChannel, entry);
            virtualChannel.mergeMode = entry.mergeMode;
        }
        return true;
    };
    // fileId and mergeMode are set only here, on a new data file; update leaves the file's fileId
    // as it was.
    const auto make = [](const CurveEntry& entry) {
        VEDataset binding;
        binding.fileId = entry.id;
        binding.mergeMode = entry.mergeMode;
        assignDataset(binding, entry);
        return binding;
    };
    return mergeEntries<CurveEntry>(tree, "options.datafiles", datasets, update, make);
}

}  // namespace chartforms
}  // namespace database
