/*
 * Builds and runs the four-input meter's built-in unit: two current channels, two voltage channels
 * and two hidden current channels. Each channel converts raw counts through a calibration record
 * read from the interface at construction. CT4ValueCalculator_Current decodes a reading's range
 * code and signed count into A or mA using the record's gain and offset pairs. Reading maps each
 * active-list column or enabled input to a channel and converts under the channel lock; a current
 * input in sample type 2 is routed to its hidden channel. Settings are gathered from the interface
 * before the lock is taken, and diffs go to the channels first, then to the relay and the
 * interface.
 */
#include "sensors/tarvo4/T4VirtualSU_AlvexLink.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4RawValue.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace vsu_alvex {

namespace {

constexpr int kAmpere = 12;
constexpr int kMilliampere = 17;

}  // namespace

// The record is passed through usableRecord once here. convertRaw then reads its gain and offset
// pairs.
CT4ValueCalculator_Current::CT4ValueCalculator_Current(const AlvexCalibrationRecord& record)
    : CT4ValueCalculator(kAmpere, 1, 1.0f, 2.0f, 3.0f, 1.0f, 0.0f), m_record(usableRecord(record))
{
}

void CT4ValueCalculator_Current::convertRaw(float& value)
{
    // Example: r = (1 << 14) | 100 gives code 1 and count 100. Outside range 2 that gives u = 100
    // × 12.288 / 8192 = 0.15, so the value is 0.15 × g1 + o1.
    const auto r = static_cast<std::uint32_t>(truncatedRaw(value));
    const unsigned code = (r >> 14) & 7u;
    int count = static_cast<int>(r & 0x3FFFu);
    // A count from 0x2000 has 16383 taken off: 0x2000 becomes -8191, and 0x3FFF becomes 0.
    if (count >= 0x2000)
        count -= 16383;
    const float k = m_range == 2 ? 16.375316f : 12.288f;
    const float u = static_cast<float>(count) * k * (1.0f / 8192.0f);
    // Pairs are laid out as gain then offset for each code, so code 1 reads indices 0 and 1, and
    // code 5 reads 8 and 9.
    const auto g = [this](unsigned c) { return m_record[2 * (c - 1)]; };
    const auto o = [this](unsigned c) { return m_record[2 * (c - 1) + 1]; };
    switch (code) {
    case 1:
        value = u * g(1) + o(1);
        setDefaultUnit(kAmpere);
        break;
    case 2:
        value = (u / 10.0f) * g(2) + o(2);
        setDefaultUnit(kAmpere);
        break;
    case 3:
        // This equals o3 + g3 × u × 10 in mA. Codes 4 and 5 divide u by ten more at each step.
        value = (o(3) / 1000.0f + g(3) * (u / 100.0f)) * 1000.0f;
        setDefaultUnit(kMilliampere);
        break;
    case 4:
        value = (o(4) / 1000.0f + g(4) * (u / 1000.0f)) * 1000.0f;
        setDefaultUnit(kMilliampere);
        break;
    case 5:
        value = (o(5) / 1000.0f + g(5) * (u / 10000.0f)) * 1000.0f;
        setDefaultUnit(kMilliampere);
        break;
    // Codes 0, 6 and 7 keep u unscaled and never call g or o, which would index with c - 1 wrapped
    // to a huge unsigned value.
    default: value = u; break;
    }
}

CT4ChannelAX_Current::CT4ChannelAX_Current(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : AlvexLinkSonderWurstChannel(std::move(adapter), channelNumber)
{
    // A default record gives the channel a working calculator until setRangeCalibration replaces
    // it.
    installCalculator(std::make_unique<CT4ValueCalculator_Current>(defaultRecord()));
    ChannelDescription description = getDescription();
    description.name = "current";
    description.symbol = "I";
    description.dataSymbol = "/t{101}";
    description.units = {kAmpere, kMilliampere};
    // Five fixed ranges, from 10 A down to 1 mA, each with the unit its value is given in.
    description.ranges = rangeTable(kAmpere, {{"10", kAmpere, 10.0f},
                                              {"1", kAmpere, 1.0f},
                                              {"100", kMilliampere, 100.0f},
                                              {"10", kMilliampere, 10.0f},
                                              {"1", kMilliampere, 1.0f}});
    description.rangeIndex = 0;
    setDescription(description);
    // Set after setDescription, so the unit is among the description's units.
    setUnit(kAmpere);
}

void CT4ChannelAX_Current::setRangeCalibration(const AlvexCalibrationRecord& record)
{
    std::lock_guard lock(m_mutex);
    // The new calculator keeps the channel's unit.
    const int unit = m_calculator ? m_calculator->getUnit() : m_unit;
    // The replacement happens under m_mutex, so other holders of that mutex never see the old
    // calculator paired with the new unit.
    m_calculator = std::make_unique<CT4ValueCalculator_Current>(record);
    m_calculator->setUnit(unit);
}

}  // namespace vsu_alvex

namespace {

using vsu_alvex::AlvexLinkSonderWurstChannel;

IAlvexLinkAdapter* alvexLink(const std::shared_ptr<CAdapter>& adapter)
{
    // Gives null when the pointer is empty or the adapter is no IAlvexLinkAdapter. Every caller
    // checks for that before use.
    return dynamic_cast<IAlvexLinkAdapter*>(adapter.get());
}

// Names the channel after its input: "<name> CH <input>", symbol "<letter><input>".
void nameAfterInput(CT4Channel& channel, const char* symbol, int input)
{
    ChannelDescription description = channel.getDescription();
    // Example: a current channel named "current" on input 2 becomes "current CH 2", with the
    // symbol "I2".
    description.name += " CH " + std::to_string(input);
    description.symbol = symbol + std::to_string(input);
    channel.setDescription(description);
}

// The trigger settings the tree carries: short key, tree key, adapter getter.
struct TriggerKey {
    const char* shortKey;
    const char* treeKey;
    // Receives the IT4Adapter too, possibly null, because "cbm" is read through that interface
    // instead.
    int (*read)(IAlvexLinkAdapter&, IT4Adapter*);
};

// This order is the order the keys are put into the settings tree, and getSettings filters it by
// shortKey.
const TriggerKey kTriggerKeys[] = {
    {"tm", "sonder.tm", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerMode(); }},
    {"tt1", "sonder.tt1", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerFunction(1); }},
    {"tt2", "sonder.tt2", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerFunction(2); }},
    {"st1", "sonder.st1", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerSource(1); }},
    {"st2", "sonder.st2", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerSource(2); }},
    {"ft1", "sonder.ft1", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerFlank(1); }},
    {"ft2", "sonder.ft2", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerFlank(2); }},
    {"thr", "sonder.thr", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerThresold(); }},
    {"dt1", "sonder.dt1", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerDelay(1); }},
    {"dt2", "sonder.dt2", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerDelay(2); }},
    {"ttu", "sonder.ttu", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTimeUnit(); }},
    {"flt", "sonder.flt", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getFilter(); }},
    {"ptb", "sonder.ptb", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getPretriggerbasis(); }},
    {"tmw", "sonder.tmw", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getTriggerAverage(); }},
    {"mps", "sonder.mps", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getPacketSize(); }},
    {"cbm", "cbm", [](IAlvexLinkAdapter&, IT4Adapter* t) { return t ? t->getSensorChannelMask() : -1; }},
    {"relais", "sonder.relais", [](IAlvexLinkAdapter& a, IT4Adapter*) { return a.getRelayState(); }},
};

}  // namespace

CT4VirtualSU_AlvexLink::CT4VirtualSU_AlvexLink(std::shared_ptr<CAdapter> adapter) : CT4Unit(adapter)
{
    m_name = "alvexlink";
    m_iconPath = "img/layout/icons/sensors/SU_Alvex2.svg";
    m_color = 0x5AB4D4;

    // Records 0 to 6; record 0 is not used. Missing records are the default.
    std::vector<AlvexCalibrationRecord> records;
    if (IAlvexLinkAdapter* alvex = alvexLink(adapter)) {
        alvex->getIsEEPROMvalid();
        // Fills records from the interface's block. Record indices match channel numbers 1 to 6.
        alvex->readCalibrationBlock(6, records);
    }
    // Pads to seven records with the default, so records[1] to records[6] always exist. A longer
    // block is trimmed to seven.
    records.resize(7, vsu_alvex::defaultRecord());

    for (int number = 1; number <= kInputCount; ++number) {
        // Numbers 1 and 2 are current inputs, 3 and 4 voltage inputs. They are added in this
        // order, so they occupy positions 0 to 3.
        const bool current = number <= 2;
        std::unique_ptr<AlvexLinkSonderWurstChannel> channel;
        if (current)
            channel = std::make_unique<vsu_alvex::CT4ChannelAX_Current>(adapter, number);
        else
            channel = std::make_unique<vsu_alvex::CT4ChannelAX_Voltage>(adapter, number);
        channel->setRangeCalibration(records[number]);
        // Voltage inputs are numbered from 1 again: number 3 becomes "U1" and number 4 becomes
        // "U2".
        nameAfterInput(*channel, current ? "I" : "U", current ? number : number - 2);
        addChannel(std::move(channel));
    }
    // The hidden channels use the offsets of their own records with the gains
    // of their input's record.
    for (int number = 5; number <= 6; ++number) {
        auto channel = std::make_unique<vsu_alvex::CT4ChannelAX_Current>(adapter, number);
        // Channel 5 takes record 5's offsets with record 1's gains, and channel 6 takes record 6's
        // offsets with record 2's gains.
        AlvexCalibrationRecord record = records[number];
        const AlvexCalibrationRecord input = vsu_alvex::usableRecord(records[number - 4]);
        // Even indices are gains, as in convertRaw's g(c) = record[2 × (c - 1)]. The odd offsets
        // stay from the channel's own record.
        for (std::size_t gain = 0; gain < record.size(); gain += 2)
            record[gain] = input[gain];
        channel->setRangeCalibration(record);
        // Fixed at range 2, the larger 16.375316 scaling, matching the sample type in which
        // readValues and readCurrentValues route inputs here.
        channel->setCalculatorRange(2);
        nameAfterInput(*channel, "I", 1);
        addChannel(std::move(channel));
    }

    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->setSensorChannelMask(0, 15);
    setActiveChannels(15);
}

void CT4VirtualSU_AlvexLink::activate(bool on)
{
    std::lock_guard lock(m_channelLock);
    m_active = on;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    // Switching off, or an expired adapter, only updates m_active. The active channels stay as
    // they were.
    if (on && held) {
        const int mask = held->getMaxChannelsMask(this, 1);
        // A mask of 0 or a negative mask is ignored, so a failed query never empties the active
        // set.
        if (mask > 0)
            setActiveChannels(mask);
    }
}

int CT4VirtualSU_AlvexLink::getChannelCount(int withHidden)
{
    const int count = CT4Sensor::getChannelCount(withHidden);
    // Example: with a base count of 6, withHidden 0 gives 4. std::max keeps the result from going
    // below zero.
    return withHidden ? count : std::max(0, count - kHiddenChannelCount);
}

bool CT4VirtualSU_AlvexLink::isValid()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IAlvexLinkAdapter* alvex = alvexLink(held);
    // Without an Alvex link interface the answer is false, without asking anything.
    return alvex && alvex->getIsEEPROMvalid();
}

int CT4VirtualSU_AlvexLink::mappedPosition(int channelIndex, const IAlvexLinkAdapter::ParameterCache& cache)
{
    int position = channelIndex;
    int input = -1;
    // List indices 0 and 4 belong to input 0, indices 1 and 5 to input 1, and 2 and 3 to
    // themselves. Any other index is returned unchanged, and no channel is touched.
    if (channelIndex == 0 || channelIndex == 4)
        input = 0;
    else if (channelIndex == 1 || channelIndex == 5)
        input = 1;
    else if (channelIndex == 2 || channelIndex == 3)
        input = channelIndex;
    if (input < 0)
        return position;
    const int sampleType = cache[static_cast<std::size_t>(IAlvexLinkAdapter::kSampleType + input)];
    // Example: index 0 with sample type 2 maps to hidden position 4. With any other sample type it
    // maps to position 0. Voltage inputs never move.
    position = input <= 1 && sampleType == 2 ? input + 4 : input;
    if (CT4Channel* channel = getChannel(position))
        channel->setCalculatorRange(sampleType);
    return position;
}

int CT4VirtualSU_AlvexLink::readValues()
{
    // Reset first, so an early return leaves no stale samples.
    m_sampleCount = 0;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IAlvexLinkAdapter* alvex = alvexLink(held);
    if (!alvex)
        return -1;
    const IAlvexLinkAdapter::ParameterCache cache = alvex->getParameterCache();
    // Clamped so that positions, sized kActiveListSize, is never indexed past its end.
    const int n = std::min(getActiveChannelCount(1), static_cast<int>(kActiveListSize));
    int firstSampleIndex = -1;
    const int rows = readRawRows(n, firstSampleIndex);
    // A negative result from readRawRows is passed on unchanged.
    if (rows < 0)
        return rows;

    std::lock_guard lock(m_channelLock);
    std::array<int, kActiveListSize> positions{};
    // Positions are computed once per call, so each sample only looks up its column.
    for (int k = 0; k < n; ++k)
        positions[static_cast<std::size_t>(k)] = mappedPosition(m_activeChannels[static_cast<std::size_t>(k)], cache);
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();
    // Samples are interleaved by column: with n = 3, sample 7 belongs to column 1. With n = 0 the
    // count is 0 and i % n is never evaluated.
    m_sampleCount = rows * n;
    for (int i = 0; i < m_sampleCount; ++i) {
        converted[i] = static_cast<float>(raw[i]);
        convertChannelValue(positions[static_cast<std::size_t>(i % n)], converted[i], firstSampleIndex);
    }
    return firstSampleIndex;
}

float CT4VirtualSU_AlvexLink::convertInput(int position, int range, int raw)
{
    // The range is set before converting, so this one value uses it. The sample index passed is 0.
    if (CT4Channel* channel = getChannel(position))
        channel->setCalculatorRange(range);
    float value = static_cast<float>(raw);
    convertChannelValue(position, value, 0);
    return value;
}

int CT4VirtualSU_AlvexLink::readCurrentValues()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IAlvexLinkAdapter* alvex = alvexLink(held);
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(held.get());
    // Requires the unit to be active and both interfaces to be present. Otherwise the call answers
    // -1 without reading.
    if (!m_active || !alvex || !tarvo4)
        return -1;
    const int mask = tarvo4->getSensorChannelMask();
    const IAlvexLinkAdapter::ParameterCache cache = alvex->getParameterCache();
    std::array<int, kInputCount> raw{};
    // raw is zero-initialised. A negative reply means no input is converted.
    if (held->getSingleValues(1, kInputCount, raw.data()) < 0)
        return -1;

    std::lock_guard lock(m_channelLock);
    for (int input = 0; input < kInputCount; ++input) {
        // Each bit enables its input: mask 5 converts inputs 0 and 2 only.
        if (!((mask >> input) & 1))
            continue;
        const int sampleType = cache[static_cast<std::size_t>(IAlvexLinkAdapter::kSampleType + input)];
        const int value = raw[static_cast<std::size_t>(input)];
        if (input <= 1 && sampleType == 2) {
            // The hidden channel converts; the shown one keeps its reading.
            const float converted = convertInput(input + 4, 2, value);
            if (CT4Channel* shown = getChannel(input))
                shown->setCurrentValue(converted);
        } else {
            // The input's own channel converts, with its sample type as the range.
            convertInput(input, sampleType, value);
        }
    }
    return 0;
}

pt::ptree CT4VirtualSU_AlvexLink::getSettings(const std::string& key)
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IAlvexLinkAdapter* alvex = alvexLink(held);
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(held.get());

    // The interface is asked before the channel lock is taken.
    struct InputSettings {
        int range = -1;
        int sampleType = -1;
        int average = -1;
        int acdc = -1;
    };
    std::array<InputSettings, kInputCount> inputs{};
    if (alvex) {
        for (int position = 0; position < kInputCount; ++position) {
            InputSettings& input = inputs[static_cast<std::size_t>(position)];
            // Without the interface every field stays -1. The interface's range code 1 becomes
            // list index 0.
            input.range = alvex->getRange(0, position) - 1;  // the index in the channel's range list
            input.sampleType = alvex->getOperatingMode(position);
            input.average = alvex->getChannelAverage(position);
            input.acdc = alvex->getACDC(position);
        }
    }

    pt::ptree channels;
    {
        std::lock_guard lock(m_channelLock);
        for (int position = 0; position < kInputCount; ++position) {
            // Only positions 0 to 3 are walked, so the hidden channels never appear. A missing
            // channel has no entry.
            const CT4Channel* channel = getChannel(position);
            if (!channel)
                continue;
            const InputSettings& input = inputs[static_cast<std::size_t>(position)];
            pt::ptree entry;
            entry.put("range", input.range);
            entry.put("sampletype", input.sampleType);
            entry.put("average", input.average);
            entry.put("acdc", input.acdc);
            entry.put("decimalplaces", channel->getDecimalPlaces());
            entry.put("color", channel->getColor());
            entry.put("name", channel->getName());
            entry.put("lineType", channel->getLineType());
            entry.put("calibrationGain", channel->getGain());
            entry.put("dataSymbol", channel->getDataSymbol());
            entry.put("symbol", channel->getSymbol());
            entry.put("lineThickness", channel->getLineThickness());
            entry.put("tare", channel->getTareOffset());
            entry.put("channel", position);
            // Empty keys make "channels" a list of entries instead of named children.
            channels.push_back({"", entry});
        }
    }
    pt::ptree settings;
    settings.add_child("channels", channels);
    for (const TriggerKey& trigger : kTriggerKeys)
        if (key.empty() || key == trigger.shortKey)
            settings.put(trigger.treeKey, alvex ? trigger.read(*alvex, tarvo4) : -1);
    return settings;
}

void CT4VirtualSU_AlvexLink::applySettingsDiff(const pt::ptree& diff)
{
    // Any calibrationStatus other than -1 starts the calibration before the channel changes.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1)
        calibrateFromRequest(diff);
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    if (const auto changes = diff.get_child_optional("diffs")) {
        std::lock_guard lock(m_channelLock);
        // Channel changes are applied under the lock. The relay and interface calls follow after
        // the lock is released.
        for (const auto& [key, change] : *changes)
            applyChange(change, channelField);
    }
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (IAlvexLinkAdapter* alvex = alvexLink(held)) {
        const int relay = ptreeExtension::getInt(diff, "additional.relais");
        // Only a relay value of 0 or more is sent.
        if (relay >= 0)
            alvex->setRelayState(relay);
        applyAdapterChanges(diff, *alvex);
    }
}

void CT4VirtualSU_AlvexLink::applyAdapterChanges(const pt::ptree& diff, IAlvexLinkAdapter& alvex)
{
    const auto changes = diff.get_child_optional("diffs");
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    // Without "diffs" or with a negative channelField there is nothing to locate, so no interface
    // call is made.
    if (!changes || channelField < 0)
        return;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(held.get());
    const auto at = static_cast<std::size_t>(channelField);
    for (const auto& [unused, change] : *changes) {
        const auto pathTree = change.get_child_optional("path");
        if (!pathTree)
            continue;
        const std::vector<std::string> path = ptreeExtension::getChildStrings(*pathTree, "");
        // The path must hold a field name after the position. For example, with channelField 1,
        // ["channels", "2", "range"] gives p = 2 and the field "range".
        if (at + 1 >= path.size())
            continue;
        const int p = inputLimits::parseIndex(path[at]);
        const std::string& field = path[at + 1];
        const int v = ptreeExtension::getInt(change, "lhs");
        const auto has = [&field](const char* part) { return field.find(part) != std::string::npos; };
        // Positions 5 and 6 are the hardware triggers T1 and T2.
        const int trigger = p == 5 ? 1 : p == 6 ? 2 : -1;
        // A position that is no index names no input.
        const bool input = p >= 0;
        // The first matching test wins, so a field containing both "range" and "average" is
        // treated as a range.
        if (has("range")) {
            // The list index is one below the range code; no code above the int range.
            if (tarvo4 && input && v < std::numeric_limits<int>::max())
                tarvo4->setSensorChannelRange(0, p, v + 1);
        } else if (has("sampletype")) {
            if (input)
                alvex.setOperatingMode(p, v);
        } else if (has("acdc")) {
            if (input)
                alvex.setACDC(p, v);
        } else if (has("flank")) {
            if (trigger < 0)
                return;
            alvex.setTriggerFlank(trigger, v);
        } else if (has("function")) {
            if (trigger < 0)
                return;
            alvex.setTriggerFunction(trigger, v);
        } else if (has("pretrigger")) {
            // Pretrigger and trigger mode are global, so they apply whatever position the path
            // names.
            alvex.setPretriggerbasis(v);
        } else if (has("mode")) {
            alvex.setTriggerMode(v);
        } else if (has("average") && input) {
            // Averaging needs a position that parses as an index.
            alvex.setChannelAverage(p, v);
        }
    }
}

void registerAlvexLinkUnit(CT4SensorFactory& factory)
{
    // Maps sensor id 253 to a factory that builds the unit and attaches it to the adapter through
    // attachSensor.
    factory.registerUnit(CT4VirtualSU_AlvexLink::kSensorId, [](const std::shared_ptr<CAdapter>& adapter) {
        return attachSensor<CT4VirtualSU_AlvexLink>(adapter);
    });
}

}  // namespace core
