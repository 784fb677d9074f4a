/*
 * Tests the Alvex link unit's current and voltage value calculators on their own, then the whole
 * unit attached to a fake adapter. The fake joins the scripted T4 adapter (mask, pending words,
 * sensor commands) with the meter interface. Its getters answer distinct constants so settings
 * trees can be checked key by key, and each setter is logged as a "name a b" string. UnitOnFake
 * attaches and activates a unit over seven distinct calibration records, so each expected value
 * shows which record's gain and offset were used. expectClose allows a relative error of 2e-6 plus
 * an absolute 1e-6.
 */
#include "core/AlvexLinkAdapter.h"
#include "sensors/tarvo4/AlvexLinkVoltageChannel.h"
#include "sensors/tarvo4/T4VirtualSU_AlvexLink.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using core::AlvexCalibrationRecord;
using core::CT4VirtualSU_AlvexLink;
using core::IAlvexLinkAdapter;
using core::vsu_alvex::CT4ChannelAX_Voltage;
using core::vsu_alvex::CT4ValueCalculator_Current;
using core::vsu_alvex::CT4ValueCalculator_Voltage;
using t4unittest::fieldChange;
using t4unittest::settings;

namespace {

// Fills an erased calibration record: a record made only of NaN falls back to gain one and offset
// zero, while a record with only some NaN entries yields NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Even indices hold gains of 1 and odd indices offsets of 0, so any conversion through this record
// reduces to the scaled count.
constexpr AlvexCalibrationRecord kPlainRecord{1, 0, 1, 0, 1, 0, 1, 0, 1, 0};

// The meter's adapter at the unit's seam: a scripted cache and calibration
// block, getters with distinct answers, and a log of every setter call.
class FakeAlvexLinkAdapter : public ScriptedT4Adapter, public IAlvexLinkAdapter {
public:
    // Every cache slot starts at -1 so a slot nobody set stands out. Each of the four inputs then
    // gets sample type 0 and range code 1, which the settings show as list index 0. maxMask 15
    // lets all four inputs be enabled, and 253 is the sensor type the unit must report.
    FakeAlvexLinkAdapter()
    {
        cache.fill(-1);
        for (int input = 0; input < 4; ++input) {
            cache[kSampleType + input] = 0;
            cache[kRange + input] = 1;
        }
        maxMask = 15;
        deviceType = 12;
        sensorId = 253;
    }

    // Returns a copy, so a test changes cache directly before the unit's next read.
    ParameterCache getParameterCache() const override { return cache; }
    // Each getter answers a fixed base plus its argument (trigger 1's function is 21, position 2's
    // average is 72), so a settings key shows which call and which argument fed it.
    int getTriggerMode() override { return 11; }
    int getTriggerFunction(int trigger) override { return 20 + trigger; }
    int getTriggerSource(int trigger) override { return 30 + trigger; }
    int getTriggerFlank(int trigger) override { return 40 + trigger; }
    int getTriggerDelay(int trigger) override { return 50 + trigger; }
    int getTriggerThresold() override { return 60; }
    int getTimeUnit() override { return 61; }
    int getFilter() override { return 62; }
    int getPretriggerbasis() override { return 63; }
    int getTriggerAverage() override { return 64; }
    int getPacketSize() override { return 65; }
    int getChannelAverage(int position) override { return 70 + position; }
    // Operating mode and range read the same cache that getParameterCache returns, so both paths
    // agree; getRange ignores its port argument.
    int getOperatingMode(int position) override { return cache[kSampleType + position]; }
    int getRange(int, int position) override { return cache[kRange + position]; }
    // Positions 0 and 1 answer -1 and positions 2 and 3 answer 82 and 83; the settings test
    // expects exactly this split.
    int getACDC(int position) override { return position < 2 ? -1 : 80 + position; }
    int getRelayState() override { return 1; }

    // Every logging setter reports success with 1.
    bool setTriggerMode(int mode) override { return log("setTriggerMode", mode); }
    int setTriggerFunction(int trigger, int value) override { return log("setTriggerFunction", trigger, value); }
    bool setTriggerFlank(int trigger, int value) override { return log("setTriggerFlank", trigger, value); }
    bool setPretriggerbasis(int value) override { return log("setPretriggerbasis", value); }
    bool setChannelAverage(int position, int value) override { return log("setChannelAverage", position, value); }
    bool setOperatingMode(int position, int type) override { return log("setOperatingMode", position, type); }
    int setACDC(int position, int value) override { return log("setACDC", position, value); }
    bool setRelayState(int state) override { return log("setRelayState", state); }
    // A range change is also written into the cache so later settings reads show the new code,
    // then the base records the sensor command that commands() returns. Channels outside 0 to 3
    // reach only the base.
    int setSensorChannelRange(int port, int channel, int range) override
    {
        if (channel >= 0 && channel < 4)
            cache[kRange + channel] = range;
        return ScriptedT4Adapter::setSensorChannelRange(port, channel, range);
    }

    // Logs the last record index asked for (the unit is expected to ask for 6) and appends the
    // scripted records to out rather than replacing its contents.
    void readCalibrationBlock(int lastRecord, std::vector<AlvexCalibrationRecord>& out) override
    {
        blockReads.push_back(lastRecord);
        out.insert(out.end(), records.begin(), records.end());
    }
    // isValid is expected to mirror this flag on every call.
    bool getIsEEPROMvalid() override { return eepromValid; }

    ParameterCache cache{};
    // Handed back by readCalibrationBlock; entry n is calibration record n.
    std::vector<AlvexCalibrationRecord> records;
    bool eepromValid = true;
    // One entry per readCalibrationBlock call, holding the lastRecord argument.
    std::vector<int> blockReads;
    std::vector<std::string> calls;

private:
    // -1000 marks an absent second argument, so "setRelayState 0" carries one number and
    // "setTriggerFlank 1 1" carries two; a second argument equal to -1000 is left out of the
    // string.
    int log(const char* name, int a, int b = -1000)
    {
        calls.push_back(std::string(name) + " " + std::to_string(a) + (b == -1000 ? "" : " " + std::to_string(b)));
        return 1;
    }
};

// Records 0 to 6 with distinct gains and offsets: record n has gains 1 + n/10
// and offsets n/100 (record 0 unused).
std::vector<AlvexCalibrationRecord> distinctRecords()
{
    std::vector<AlvexCalibrationRecord> records;
    // Indices 2c and 2c + 1 for c from 0 to 4 fill all ten slots; record 3, for example, gets
    // gains 1.3 and offsets 0.03.
    for (int n = 0; n <= 6; ++n) {
        AlvexCalibrationRecord record{};
        for (int c = 0; c < 5; ++c) {
            record[2 * c] = 1.0f + n / 10.0f;
            record[2 * c + 1] = n / 100.0f;
        }
        records.push_back(record);
    }
    return records;
}

struct UnitOnFake {
    std::shared_ptr<FakeAlvexLinkAdapter> adapter = std::make_shared<FakeAlvexLinkAdapter>();
    CT4VirtualSU_AlvexLink* unit = nullptr;

    // The records are stored before the unit is attached and activated, so the calibration block
    // read sees them.
    explicit UnitOnFake(std::vector<AlvexCalibrationRecord> records = distinctRecords())
    {
        adapter->records = std::move(records);
        unit = core::attachSensor<CT4VirtualSU_AlvexLink>(adapter);
        unit->activate(true);
    }
};

// Runs one raw word through a current calculator set to the given range mode.
float current(const AlvexCalibrationRecord& record, int mode, int raw)
{
    CT4ValueCalculator_Current calculator(record);
    calculator.setRange(mode);
    return t4unit::run(calculator, static_cast<float>(raw));
}

// Calls calculateRanged directly with the channel number because channels 3 and 4 read the range
// code from different bits of the word.
float voltage(const AlvexCalibrationRecord& record, int sampleType, int channel, int raw)
{
    CT4ValueCalculator_Voltage calculator(record);
    calculator.setRange(sampleType);
    float value = static_cast<float>(raw);
    return calculator.calculateRanged(value, channel);
}

// The settings entry of the input at the position.
boost::property_tree::ptree channelEntry(const boost::property_tree::ptree& settings, int position)
{
    // Walks the "channels" children in order; position must be below their count.
    auto entry = settings.get_child("channels").begin();
    std::advance(entry, position);
    return entry->second;
}

void expectClose(float actual, double expected, const std::string& what)
{
    // For an expected 17.5 the allowed error is 17.5 * 2e-6 + 1e-6, about 3.6e-5.
    EXPECT_NEAR(actual, expected, std::fabs(expected) * 2e-6 + 1e-6) << what;
}

}  // namespace

// Bits from 14 up select the range code and the low 14 bits are the count; counts from 0x2000 are
// taken as count - 16383, so 0x2000 is -8191 and 0x3FFF is 0. Codes 1 and 2 scale count * k by 1
// and 1/10 and then apply their gain and offset. Codes 3 to 5 divide by 100, 1000 and 10000, add
// offset/1000, multiply the sum by 1000 and report default unit 17. Codes 0 and 6 give the scaled
// count only.
TEST(AlvexLinkCurrentCalculator, ConvertsEachRangeCodeWithItsGainAndOffset)
{
    // Range code c uses the gain at index 2(c - 1) and the offset at index 2c - 1; code 3, for
    // example, uses gain 0.5 and offset 4.0.
    const AlvexCalibrationRecord record{1.5f, 0.25f, 2.0f, -0.5f, 0.5f, 4.0f, 1.25f, -2.0f, 0.75f, 1.0f};
    // Per-count scale for mode 0; mode 2 uses 16.375316 / 8192 in its place.
    const double k = 12.288 / 8192;
    struct Row {
        int raw;
        int mode;
        double expected;
        int unit;
    } rows[] = {
        {(1 << 14) | 0x1FFF, 0, 8191 * k * 1.5 + 0.25, 12},                 // largest positive count
        {(1 << 14) | 0x2000, 0, -8191 * k * 1.5 + 0.25, 12},                // 0x2000 - 16383
        {(1 << 14) | 0x1FFF, 2, 8191 * 16.375316 / 8192 * 1.5 + 0.25, 12},  // mode 2's constant
        {(2 << 14) | 1000, 0, 1000 * k / 10 * 2.0 - 0.5, 12},
        {(3 << 14) | 0x3FFF, 0, 4.0, 17},  // count 0: the offset in mA
        {(3 << 14) | 500, 0, (4.0 / 1000 + 0.5 * (500 * k / 100)) * 1000, 17},
        {(4 << 14) | 0x2100, 0, (-2.0 / 1000 + 1.25 * ((0x2100 - 16383) * k / 1000)) * 1000, 17},
        {(5 << 14) | 8000, 0, (1.0 / 1000 + 0.75 * (8000 * k / 10000)) * 1000, 17},
        {0x1000, 0, 4096 * k, 12},             // code 0: scaled count only
        {(6 << 14) | 0x1000, 0, 4096 * k, 12},  // code 6 likewise
    };
    for (const Row& row : rows) {
        CT4ValueCalculator_Current calculator(record);
        calculator.setRange(row.mode);
        const std::string what = "raw " + std::to_string(row.raw) + " mode " + std::to_string(row.mode);
        expectClose(t4unit::run(calculator, static_cast<float>(row.raw)), row.expected, what);
        EXPECT_EQ(calculator.getDefaultUnit(), row.unit) << what;
        // getUnit stays 12 even where the default unit for the range is 17.
        EXPECT_EQ(calculator.getUnit(), 12) << what;
    }
}

TEST(AlvexLinkCurrentCalculator, ErasedRecordConvertsWithGainOneOffsetZero)
{
    AlvexCalibrationRecord erased;
    erased.fill(kNaN);
    expectClose(current(erased, 0, (1 << 14) | 0x1FFF), 8191 * 12.288 / 8192, "erased");
    AlvexCalibrationRecord partly = erased;
    partly[0] = 2.0f;  // one number keeps the rest NaN
    EXPECT_TRUE(std::isnan(current(partly, 0, (1 << 14) | 100)));
}

// The low 12 bits are the count; counts from 2048 are taken as count - 4095, so 0x800 is -2047 and
// 0xFFF is 0. The scaled count is the count / 2048 times the constant of its code. On channel 4
// the code is bits 12 to 14, so 0x1400 is code 1 with count 1024. On channel 3 bit 14 is ignored
// and bit 15 adds 4 to the code, so 0x8400 there is code 4. Codes 0 and 7 leave the count
// unscaled, and the offsets of codes 4 and 5 are added divided by 1000.
TEST(AlvexLinkVoltageCalculator, ConvertsEachRangeCodeAndChannelLayout)
{
    // Converts a count to a fraction of the code's full-scale constant.
    const double perCount = 1.0 / 2048;
    AlvexCalibrationRecord offsets = kPlainRecord;
    offsets[3] = 0.3f;  // offset 2 in V
    offsets[7] = 2.0f;  // offset 4 in mV
    AlvexCalibrationRecord code5 = kPlainRecord;
    code5[8] = 2.0f;
    code5[9] = 3.0f;
    struct Row {
        int channel;
        int raw;
        AlvexCalibrationRecord record;
        double expected;
    } rows[] = {
        {4, 0x1400, kPlainRecord, 1024 * 35.0242729 * perCount},  // 17.512136 V
        {4, 0x2FFF, offsets, 0.3},                                 // count 4095 is 0: offset 2
        {3, 0x8400, offsets, 1024 * 0.121832244 * perCount + 0.002},  // bit 15 makes code 4 on channel 3
        {4, 0x8400, offsets, 1024},                                // code 0 on channel 4
        {3, 0x4400, kPlainRecord, 1024},                           // bit 14 is not read on channel 3
        {4, 0x1800, kPlainRecord, -2047 * 35.0242729 * perCount},  // 2048 - 4095
        {4, 0x17FF, kPlainRecord, 2047 * 35.0242729 * perCount},
        {4, 0x3400, kPlainRecord, 1024 * 1.23373497 * perCount},
        {4, 0x5400, code5, 1024 * 0.0122502688 * perCount * 2.0 + 0.003},
        {4, 0x7400, offsets, 1024},  // code 7 unscaled
    };
    // Every row uses sample type 0, so no offset is dropped.
    for (const Row& row : rows)
        expectClose(voltage(row.record, 0, row.channel, row.raw), row.expected,
                    "channel " + std::to_string(row.channel) + " raw " + std::to_string(row.raw));
}

// Raw 0x2400 on channel 4 is code 2 with count 1024, scaled to about 6.1747. Sample type 2 drops
// the code-2 offset of 0.25 only while record[1] is above zero; sample type 0 keeps it. The
// erased-record half repeats the rule for a fully NaN record versus a record that has only one
// entry restored.
TEST(AlvexLinkVoltageCalculator, SampleTypeTwoDropsOffsetsOnlyWhileOffsetOneIsPositive)
{
    const double scaled = 1024 * 12.3493176 / 2048;
    AlvexCalibrationRecord record = kPlainRecord;
    record[3] = 0.25f;
    record[1] = 0.5f;
    expectClose(voltage(record, 2, 4, 0x2400), scaled, "offset 1 positive");
    expectClose(voltage(record, 0, 4, 0x2400), scaled + 0.25, "sample type 0");
    record[1] = -0.5f;
    expectClose(voltage(record, 2, 4, 0x2400), scaled + 0.25, "offset 1 negative");

    AlvexCalibrationRecord erased;
    erased.fill(kNaN);
    expectClose(voltage(erased, 0, 4, 0x1400), 1024 * 35.0242729 / 2048, "erased record");
    erased[0] = 1.0f;
    EXPECT_TRUE(std::isnan(voltage(erased, 0, 4, 0x1400)));
}

// Checks the unit's layout: six channels on front end 1 and four on front end 0, mask 15, and one
// block read up to record 6. Shown position p converts with record p + 1. Hidden positions 4 and 5
// use the gains of records 1 and 2, the offsets of records 5 and 6, and the mode-2 constant.
TEST(AlvexLinkUnit, BuildsFourShownAndTwoHiddenChannelsFromTheCalibrationBlock)
{
    UnitOnFake f;
    CT4VirtualSU_AlvexLink& unit = *f.unit;
    EXPECT_EQ(unit.getSensorType(), 253);
    EXPECT_EQ(unit.getName(), "alvexlink");
    EXPECT_EQ(unit.getChannelCount(1), 6);
    EXPECT_EQ(unit.getChannelCount(0), 4);
    EXPECT_EQ(f.adapter->blockReads, std::vector<int>{6});
    EXPECT_EQ(f.adapter->channelMask, 15);
    EXPECT_EQ(unit.getActiveChannelCount(0), 4);

    // Both hidden positions carry input 1's name and symbol, yet their channel numbers continue as
    // 5 and 6.
    const std::vector<std::pair<std::string, std::string>> names{
        {"current CH 1", "I1"}, {"current CH 2", "I2"}, {"voltage CH 1", "U1"},
        {"voltage CH 2", "U2"}, {"current CH 1", "I1"}, {"current CH 1", "I1"}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(unit.getChannel(i)->getName(), names[i].first) << i;
        EXPECT_EQ(unit.getChannel(i)->getSymbol(), names[i].second) << i;
        EXPECT_EQ(unit.getChannel(i)->getChannelNumber(), i + 1) << i;
    }

    // Record n: gains 1 + n/10, offsets n/100. Position 1 converts with record 2;
    // hidden position 5 with the gains of record 2, its own offsets, mode 2.
    const int raw = (1 << 14) | 1000;
    expectClose(t4unittest::converted(unit, 1, raw), 1000 * 12.288 / 8192 * 1.2 + 0.02, "input 2");
    expectClose(t4unittest::converted(unit, 5, raw), 1000 * 16.375316 / 8192 * 1.2 + 0.06, "hidden input 2");
    // Hidden position 4 pairs record 1's gain of 1.1 with record 5's offset of 0.05.
    expectClose(t4unittest::converted(unit, 4, raw), 1000 * 16.375316 / 8192 * 1.1 + 0.05, "hidden input 1");
    // Voltage position 3 is channel 4 and uses record 4; 0x1400 there is code 1 with count 1024.
    expectClose(t4unittest::converted(unit, 3, 0x1400), 1024 * 35.0242729 / 2048 * 1.4 + 0.04, "voltage input 2");

    // Once registered, the factory must build this unit type from id 253.
    core::registerT4SensorUnits();
    auto other = std::make_shared<FakeAlvexLinkAdapter>();
    core::CSensor* built = core::CT4SensorFactory::instance().create(253, other);
    ASSERT_NE(dynamic_cast<CT4VirtualSU_AlvexLink*>(built), nullptr);
}

// Each current and voltage channel lists six ranges: "Auto" at index 0 with resolution 1e-7, then
// fixed ranges with resolution 1e-6. Each range's min is the negative of its bound and its max is
// the bound itself.
TEST(AlvexLinkUnit, RangeTablesListEveryRangeFromLowToHigh)
{
    UnitOnFake f;
    const auto answer = f.unit->getSensorProperties(boost::property_tree::ptree());
    struct Range {
        const char* label;
        int unit;
        float bound;
    };
    const std::vector<Range> currentRanges{{"Auto", 12, 10}, {"10", 12, 10},  {"1", 12, 1},
                                           {"100", 17, 100}, {"10", 17, 10}, {"1", 17, 1}};
    const std::vector<Range> voltageRanges{{"Auto", 11, 10}, {"30", 11, 30}, {"10", 11, 10},
                                           {"1", 11, 1},     {"10", 16, 10}, {"1", 16, 1}};
    // Channel 0 stands for the current inputs and channel 2 for the voltage inputs.
    for (int channel : {0, 2}) {
        const auto& expected = channel == 0 ? currentRanges : voltageRanges;
        const std::string key = "sensor.channel" + std::to_string(channel);
        EXPECT_EQ(answer.get<std::string>(key + ".units"), channel == 0 ? "12,17" : "11,16");
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The '\0' separator makes the key be taken whole rather than split at dots.
            const auto range = answer.get_child(key + ".ranges").get_child(
                boost::property_tree::ptree::path_type("range" + std::to_string(i), '\0'));
            EXPECT_EQ(range.get<std::string>("minmax"), expected[i].label) << key << i;
            EXPECT_EQ(range.get<int>("id"), expected[i].unit) << key << i;
            EXPECT_FLOAT_EQ(range.get<float>("min"), -expected[i].bound) << key << i;
            EXPECT_FLOAT_EQ(range.get<float>("max"), expected[i].bound) << key << i;
            EXPECT_FLOAT_EQ(range.get<float>("resolution"), i == 0 ? 1e-7f : 1e-6f) << key << i;
        }
    }
}

// Sample type 2 on input 1 routes its recorded values through hidden position 4, so they carry the
// mode-2 constant with gain 1.1 and offset 0.05; input 2 stays on position 1. The eight words form
// two samples of four inputs each.
TEST(AlvexLinkUnit, RecordedInputInSampleTypeTwoGoesThroughItsHiddenChannel)
{
    UnitOnFake f;
    f.adapter->cache[IAlvexLinkAdapter::kSampleType + 0] = 2;
    f.adapter->nextSetIndex = 7;
    const int raw = (1 << 14) | 1000;
    const std::vector<float> values = t4unit::readRows(*f.unit, *f.adapter, {raw, raw, 0x1400, 0x1400, raw, raw, 0, 0});
    ASSERT_EQ(values.size(), 8u);
    for (int row = 0; row < 2; ++row) {
        const auto at = [&](int k) { return values[static_cast<std::size_t>(row * 4 + k)]; };
        expectClose(at(0), 1000 * 16.375316 / 8192 * 1.1 + 0.05, "input 1 through position 4");
        expectClose(at(1), 1000 * 12.288 / 8192 * 1.2 + 0.02, "input 2 through position 1");
    }
    // Position 2 is voltage input 1 and uses record 3.
    expectClose(values[2], 1024 * 35.0242729 / 2048 * 1.3 + 0.03, "voltage input 1");
    // Recording leaves the shown channel of input 1 alone.
    EXPECT_FLOAT_EQ(f.unit->getChannel(0)->getValue(), 0.0f);

    // With only the two current inputs masked on, readCurrentValues updates those two channels and
    // leaves voltage channel 2 at 0.
    f.adapter->singleValues = {raw, raw, 0x1400, 0x1400};
    f.adapter->channelMask = 0b0011;  // the voltage inputs are off
    EXPECT_EQ(f.unit->readCurrentValues(), 0);
    expectClose(f.unit->getChannel(0)->getValue(), 1000 * 16.375316 / 8192 * 1.1 + 0.05, "current value of input 1");
    expectClose(f.unit->getChannel(1)->getValue(), 1000 * 12.288 / 8192 * 1.2 + 0.02, "current value of input 2");
    EXPECT_FLOAT_EQ(f.unit->getChannel(2)->getValue(), 0.0f);

    // readValues answers the fake's set index. A negative adapter answer is passed through, and
    // with no active channels the unit answers -1.
    EXPECT_EQ(f.unit->readValues(), 9) << "the first set's index";
    f.adapter->readAnswer = -3;
    EXPECT_EQ(f.unit->readValues(), -3);
    f.adapter->readAnswer = 0;
    f.unit->setActiveChannels(0);
    EXPECT_EQ(f.unit->readValues(), -1);
}

// getSettings gives four channel entries, each with the same 14 keys in a fixed order, filled from
// the fake's getters. The range shows as cache code minus 1, so code 3 becomes 2. The sonder keys,
// cbm (the channel mask) and the relay state come from the trigger getters. Asking for one key
// such as "tt1" or "cbm" keeps the channels but trims the other groups to that key.
TEST(AlvexLinkUnit, SettingsCarryInputsAndTheTriggerKeysAsked)
{
    UnitOnFake f;
    f.adapter->cache[IAlvexLinkAdapter::kRange + 2] = 3;
    f.adapter->cache[IAlvexLinkAdapter::kSampleType + 1] = 2;
    const auto whole = f.unit->getSettings();
    const auto& channels = whole.get_child("channels");
    ASSERT_EQ(channels.size(), 4u);
    const std::vector<std::string> keys{"range",     "sampletype",      "average",    "acdc",   "decimalplaces",
                                        "color",     "name",            "lineType",   "calibrationGain",
                                        "dataSymbol", "symbol",         "lineThickness", "tare", "channel"};
    int position = 0;
    for (const auto& [unused, entry] : channels) {
        std::vector<std::string> seen;
        for (const auto& [key, value] : entry)
            seen.push_back(key);
        EXPECT_EQ(seen, keys) << position;
        EXPECT_EQ(entry.get<int>("channel"), position);
        EXPECT_EQ(entry.get<int>("average"), 70 + position);
        EXPECT_EQ(entry.get<int>("acdc"), position < 2 ? -1 : 80 + position);
        EXPECT_EQ(entry.get<float>("calibrationGain"), 2.0f);
        ++position;
    }
    EXPECT_EQ(channelEntry(whole, 0).get<int>("range"), 0) << "range code 1 is list index 0";
    EXPECT_EQ(channelEntry(whole, 1).get<int>("sampletype"), 2);
    EXPECT_EQ(channelEntry(whole, 2).get<int>("range"), 2);
    // The unit writes no top-level "mode" key.
    EXPECT_FALSE(whole.get_child_optional("mode"));

    const std::vector<std::pair<std::string, int>> triggers{
        {"sonder.tm", 11},  {"sonder.tt1", 21}, {"sonder.tt2", 22}, {"sonder.st1", 31}, {"sonder.st2", 32},
        {"sonder.ft1", 41}, {"sonder.ft2", 42}, {"sonder.thr", 60}, {"sonder.dt1", 51}, {"sonder.dt2", 52},
        {"sonder.ttu", 61}, {"sonder.flt", 62}, {"sonder.ptb", 63}, {"sonder.tmw", 64}, {"sonder.mps", 65},
        {"cbm", 15},        {"sonder.relais", 1}};
    for (const auto& [key, value] : triggers)
        EXPECT_EQ(whole.get<int>(key, -99), value) << key;

    const auto tt1 = f.unit->getSettings("tt1");
    EXPECT_EQ(tt1.get_child("channels").size(), 4u);
    EXPECT_EQ(tt1.get<int>("sonder.tt1"), 21);
    EXPECT_EQ(tt1.get_child("sonder").size(), 1u);
    EXPECT_FALSE(tt1.get_child_optional("cbm"));
    const auto cbm = f.unit->getSettings("cbm");
    EXPECT_EQ(cbm.get<int>("cbm"), 15);
    EXPECT_FALSE(cbm.get_child_optional("sonder"));
}

// A range change to list index 0 sends a sensor command ending in position 2 and code 1, which is
// the index plus 1. In the mixed diff the relay goes first, from the top-level key, and the field
// changes follow in diff order. Trigger changes at positions 5 and 6 address triggers 1 and 2, and
// position 0 carries pretrigger and mode. The average change at position 3, listed after the
// trigger-function change at position 2, is not sent.
TEST(AlvexLinkUnit, SettingsChangesReachTheAdapterInOrder)
{
    UnitOnFake f;
    f.unit->applySettingsDiff(settings("", {fieldChange(2, "range", "0")}));
    EXPECT_EQ(t4unittest::commands(*f.adapter), (std::vector<std::vector<int>>{{0x4C, 0, 2, 1}}));
    EXPECT_EQ(channelEntry(f.unit->getSettings(), 2).get<int>("range"), 0);
    EXPECT_EQ(f.unit->getChannel(2)->getRange(), 0);

    f.unit->applySettingsDiff(settings(R"("relais":"0")", {fieldChange(4, "average", "3"),
                                                          fieldChange(1, "sampletype", "2"),
                                                          fieldChange(3, "acdc", "1"),
                                                          fieldChange(5, "flank", "1"),
                                                          fieldChange(6, "function", "3"),
                                                          fieldChange(0, "pretrigger", "4"),
                                                          fieldChange(0, "mode", "2"),
                                                          fieldChange(2, "function", "3"),
                                                          fieldChange(3, "average", "8")}));
    EXPECT_EQ(f.adapter->calls,
              (std::vector<std::string>{"setRelayState 0", "setChannelAverage 4 3", "setOperatingMode 1 2",
                                        "setACDC 3 1", "setTriggerFlank 1 1", "setTriggerFunction 2 3",
                                        "setPretriggerbasis 4", "setTriggerMode 2"}))
        << "a trigger change for position 2 ends the list";
    // The sample type also reaches the channel's calculator.
    expectClose(t4unittest::converted(*f.unit, 1, (1 << 14) | 1000), 1000 * 16.375316 / 8192 * 1.2 + 0.02,
                "mode 2 on input 2");

    // Clears the log so the next check sees only this diff's calls.
    f.adapter->calls.clear();
    f.unit->applySettingsDiff(settings("", {fieldChange(5, "flank", "2")}));
    EXPECT_EQ(f.adapter->calls, std::vector<std::string>{"setTriggerFlank 1 2"}) << "no relay without the key";
}

// Only the non-numeric range, read as -1, produces a command: code 0 for position 1. The
// out-of-range number, the non-numeric position, the path without a field and the change without a
// new value send nothing.
TEST(AlvexLinkUnit, MalformedChangesSendNothingBeyondTheRangeFallback)
{
    UnitOnFake f;
    // A value that is no number is -1: a range change then sends code 0.
    f.unit->applySettingsDiff(settings("", {fieldChange(1, "range", R"("x")"),
                                            fieldChange(1, "range", "2147483647"),
                                            R"({"path":["channels","x","average"],"lhs":2})",
                                            R"({"path":["channels","1"],"lhs":2})"}));
    f.unit->applySettingsDiff(testsupport::parseJson(R"({"diffs":[{"path":["channels","1","average"],"lhs":2}]})"));
    EXPECT_EQ(t4unittest::commands(*f.adapter), (std::vector<std::vector<int>>{{0x4C, 0, 1, 0}}));
    EXPECT_TRUE(f.adapter->calls.empty());
}

TEST(AlvexLinkUnit, VoltageChannelShowsMillivoltsAndTares)
{
    // Plain records in all seven slots make the reading the bare scaled count, about 17.512 V.
    UnitOnFake f(std::vector<AlvexCalibrationRecord>(7, kPlainRecord));
    CT4VirtualSU_AlvexLink& unit = *f.unit;
    const double reading = 1024 * 35.0242729 / 2048;  // raw 0x1400 on channel 4
    expectClose(t4unittest::converted(unit, 3, 0x1400), reading, "V");
    // Unit 16 multiplies the value by 1000; unit 11 restores volts before the tare steps.
    unit.applySettingsDiff(settings("", {fieldChange(3, "unit", "16")}));
    expectClose(t4unittest::converted(unit, 3, 0x1400), reading * 1000, "mV");
    unit.applySettingsDiff(settings("", {fieldChange(3, "unit", "11")}));

    // Tare stores the current reading and subtracts it from every later value until untare; the
    // settings report the stored amount under "tare".
    unit.applySettingsDiff(settings("", {fieldChange(3, "tare", "true")}));
    EXPECT_NEAR(t4unittest::converted(unit, 3, 0x1400), 0.0f, 1e-5f);
    expectClose(t4unittest::converted(unit, 3, 0x1800), -2047 * 35.0242729 / 2048 - reading, "after tare");
    expectClose(channelEntry(unit.getSettings(), 3).get<float>("tare"), reading, "the value taken off");
    unit.applySettingsDiff(settings("", {fieldChange(3, "untare", "true")}));
    expectClose(t4unittest::converted(unit, 3, 0x1400), reading, "untared");
}

// A plain scripted adapter lacks the meter interface. The unit then converts with default gain-1,
// offset-0 records and reports itself invalid. Reads answer -1 even with words pending, every
// settings value is -1, and changes send no sensor commands.
TEST(AlvexLinkUnit, WithoutTheMeterAdapterUsesDefaultsAndAnswersMinusOne)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->maxMask = 15;
    auto* unit = core::attachSensor<CT4VirtualSU_AlvexLink>(adapter);
    unit->activate(true);
    expectClose(t4unittest::converted(*unit, 2, 0x1400), 1024 * 35.0242729 / 2048, "default record");
    expectClose(t4unittest::converted(*unit, 4, (1 << 14) | 1000), 1000 * 16.375316 / 8192, "hidden default");
    EXPECT_FALSE(unit->isValid());
    adapter->pending = {1, 2, 3, 4};
    EXPECT_EQ(unit->readValues(), -1);
    adapter->singleValues = {1, 2, 3, 4};
    EXPECT_EQ(unit->readCurrentValues(), -1);
    const auto tree = unit->getSettings();
    EXPECT_EQ(tree.get<int>("channels..range"), -1);
    EXPECT_EQ(tree.get<int>("sonder.tm"), -1);
    EXPECT_EQ(tree.get<int>("cbm"), -1);
    unit->applySettingsDiff(settings(R"("relais":"1")", {fieldChange(0, "range", "2")}));
    EXPECT_TRUE(adapter->sensorCommands.empty());
}

// Validity is asked of the adapter on each call, so a later change of the flag shows at once.
TEST(AlvexLinkUnit, ValidityIsTheCalibrationMemoryStatus)
{
    UnitOnFake f;
    EXPECT_TRUE(f.unit->isValid());
    f.adapter->eepromValid = false;
    EXPECT_FALSE(f.unit->isValid());
}
