/*
 * Checks the standard sensor units and their conversion classes against a recording adapter that
 * logs each command it receives as text. A table-driven case walks each listed type id through
 * factory construction, switch-on, calibration, switch-off and a second switch-on. A fixture
 * around the pressure unit then covers mode changes, parsing of mode text, settings diffs, and
 * conversion of idle and recorded values. Further cases feed raw numbers straight into each
 * conversion class, and build each channel class alone to check its registration and its unit.
 * Units attached to an adapter are detached with setSensor(nullptr) before that adapter is
 * released.
 */
#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_Standard.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using namespace core;
using testsupport::parseJson;

namespace {

// The unit the device's factory builds for the type id, on the adapter.
CQxrStandardUnit* standardUnit(int typeId, const std::shared_ptr<RecordingQxrAdapter>& adapter)
{
    // Registration runs before every lookup, so the type ids are known to the factory whichever
    // case calls this first.
    registerQxrSensorUnits();
    // dynamic_cast yields null when the factory builds something other than a CQxrStandardUnit,
    // and the caller's ASSERT_TRUE reports it.
    return dynamic_cast<CQxrStandardUnit*>(CQxrSensorFactory::instance().create(typeId, adapter));
}

int modeCalls(const RecordingQxrAdapter& adapter)
{
    // Counts only this exact logged text, which the recording adapter writes for
    // selectSensorMode(1, 0, 1). Mode calls with other arguments are not counted.
    return static_cast<int>(std::count(adapter.events.begin(), adapter.events.end(), "mode 1,0,1"));
}

std::vector<int> activeList(CQxrSensor& unit)
{
    // A zero or negative count gives an empty vector without reading the pointer. An empty list
    // therefore compares equal to the table's `none`.
    const auto [active, count] = unit.getActiveChannels();
    return count > 0 ? std::vector<int>(active, active + count) : std::vector<int>{};
}

}  // namespace

TEST(StandardUnitsTest, EveryClassFromItsTable)
{
    struct Row {
        int typeId;
        float maxRate;
        int mask;                 // given to the adapter
        std::vector<int> active;  // right after switching on
        int unit;                 // of the channel before and after its configuration
        int unitAfter;
        int firstModeCalls;       // selectSensorMode(1, 0, 1) on the first and a later switch-on
        int laterModeCalls;
    };
    const std::vector<int> none;
    const std::vector<int> first{0};
    const std::vector<int> three{0, 1, 2};
    // Each row is checked through the same steps. For example, 10005 moves its channel from unit
    // 49 to 50 once calibrated. 10026 selects the mode once on its first switch-on and not again
    // later. 10002 and 10053 begin with no active channel even though the adapter holds masks 7
    // and 1.
    const Row rows[] = {
        {10002, 1000, 7, none, 34, 34, 2, 1},    {10004, 10000, 1, first, 17, 17, 2, 1},
        {10005, 500, 1, first, 49, 50, 2, 1},    {10006, 10, 1, first, 30, 30, 2, 1},
        {10010, 500, 1, first, 65, 65, 2, 1},    {10011, 20, 1, first, 70, 70, 2, 1},
        {10018, 1000, 1, first, 16, 16, 2, 1},   {10019, 10, 1, first, 68, 68, 2, 1},
        {10026, 10, 1, first, 8, 8, 1, 0},       {10029, 1000, 1, first, 18, 18, 2, 1},
        {10040, 1000, 1, first, 39, 39, 2, 1},   {10042, 1000, 7, three, 39, 39, 2, 1},
        {10053, 500, 1, none, 92, 92, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typeId);
        // Each row gets a fresh adapter, so events, mask and registrations from the previous row
        // cannot leak into its counts.
        auto adapter = std::make_shared<RecordingQxrAdapter>();
        CQxrStandardUnit* unit = standardUnit(row.typeId, adapter);
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->getSensorType(), row.typeId);
        EXPECT_FLOAT_EQ(unit->getMaxRate(), row.maxRate);
        // -1 stands for no mode chosen. Only the first switch-on sets it to 0.
        EXPECT_EQ(unit->getSensorMode(), -1);
        EXPECT_EQ(unit->getChannelCount(0), 0);

        unit->activate(true);
        // Every row builds exactly one channel, numbered 1, which the adapter logs as registered
        // exactly once.
        ASSERT_EQ(unit->getChannelCount(0), 1);
        CQxrChannel* channel = unit->getChannel(0);
        EXPECT_EQ(channel->getChannelNumber(), 1);
        EXPECT_EQ(channel->getValueUnit(), row.unit);
        EXPECT_EQ(std::count(adapter->events.begin(), adapter->events.end(), "register 1"), 1);
        EXPECT_EQ(adapter->channelMask, row.mask);
        EXPECT_EQ(activeList(*unit), row.active);
        EXPECT_EQ(modeCalls(*adapter), row.firstModeCalls);
        EXPECT_EQ(unit->getSensorMode(), 0);
        // linearCalibration(1, 1000, 0) goes through the channel's calibration path. That path may
        // replace the unit; the table's unitAfter records which rows do.
        channel->setCalibration(linearCalibration(1, 1000, 0));
        EXPECT_EQ(channel->getValueUnit(), row.unitAfter);
        // A recording's start takes the adapter's mask as the active list.
        EXPECT_EQ(unit->readChannelMask(), row.mask);
        // After the mask is read, mask 7 yields channels 0 to 2 and mask 1 yields channel 0. Rows
        // 10002 and 10053, which had no active channel at switch-on, gain them here.
        EXPECT_EQ(activeList(*unit), row.mask == 7 ? three : first);

        unit->activate(false);
        EXPECT_EQ(unit->getChannelCount(0), 0);
        EXPECT_TRUE(adapter->registered.empty());
        // Switching off removes the channel and unregisters it from the adapter, but it does not
        // reset the mode to -1.
        EXPECT_EQ(unit->getSensorMode(), 0);

        // Switched on again: a fresh channel, the mode already 0.
        adapter->events.clear();
        // The events were cleared just above, so only this switch-on's mode calls are counted. In
        // every row this is one fewer than on the first switch-on.
        unit->activate(true);
        ASSERT_EQ(unit->getChannelCount(0), 1);
        EXPECT_NE(unit->getChannel(0)->getValueUnit(), 0);
        EXPECT_EQ(modeCalls(*adapter), row.laterModeCalls);
        // Detaches the unit before this iteration's adapter loses its last reference.
        adapter->setSensor(nullptr);
    }
}

class StandardUnitTest : public ::testing::Test {
protected:
    StandardUnitTest()
    {
        // Stored before the unit is attached, so the channel built on switch-on picks the record
        // up. Raw 1013 then reads 101.3 and raw 500 reads 50.
        adapter->records[1] = linearCalibration(1, 1000, 1);  // tenths of a kPa
        // Used only after the record above is in place. The destructor below undoes the
        // attachment.
        unit = attachSensor<CQXRSU_Pressure>(adapter);
    }
    ~StandardUnitTest() override { adapter->setSensor(nullptr); }

    // Valid only after activate(true), which builds the single channel at index 0.
    CQxrChannel* channel() { return unit->getChannel(0); }

    // A diff of one element at path channels, <index>, field with "lhs", and
    // "additional" members.
    static pt::ptree diff(const std::string& field, const std::string& lhs, const std::string& additional = R"("channelField":1)",
                          const std::string& index = "0")
    {
        // For example, diff("color", "#FF00FF00") parses
        // {"additional":{"channelField":1},"diffs":[{"path":["channels","0","color"],"lhs":"#FF00FF00"}]}.
        // "lhs" is always quoted as a string, even for numbers.
        return parseJson(R"({"additional":{)" + additional + R"(},"diffs":[{"path":["channels",")" + index +
                         R"(",")" + field + R"("],"lhs":")" + lhs + R"("}]})");
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    CQXRSU_Pressure* unit = nullptr;
};

TEST_F(StandardUnitTest, ModeChangesOnlyWithAChannelAndOnlyToItsMode)
{
    // Before the first switch-on nothing changes.
    EXPECT_FALSE(unit->setSensorMode(0));
    // "0" names mode 0, but without a channel even a valid mode is refused, and no command reaches
    // the adapter.
    EXPECT_FALSE(unit->setSensorModeByName("0"));
    EXPECT_EQ(unit->getSensorMode(), -1);
    EXPECT_TRUE(adapter->events.empty());

    unit->activate(true);
    adapter->events.clear();
    // Each of these four calls returns false without throwing. Mode 0 is already set, "zero"
    // parses to 0, and 2 and -1 are refused.
    EXPECT_FALSE(unit->setSensorMode(0));  // already in it
    EXPECT_FALSE(unit->setSensorModeByName("zero"));  // no number: mode 0
    EXPECT_FALSE(unit->setSensorMode(2));
    EXPECT_FALSE(unit->setSensorMode(-1));
    // These parse to 2, -1, 1 and INT_MAX in turn. None is the unit's mode 0, so the name form
    // throws where setSensorMode above only returned false.
    for (const char* text : {"2", "-1", " 1 fast", "99999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(unit->setSensorModeByName(text), std::invalid_argument);
    }
    EXPECT_EQ(unit->getSensorMode(), 0);
    // Neither refused nor rejected changes sent anything to the adapter.
    EXPECT_TRUE(adapter->events.empty());

    // Switched off, the unit keeps its mode and takes no other.
    unit->activate(false);
    // Off, even the mode the unit is already in is refused.
    EXPECT_FALSE(unit->setSensorMode(0));
    EXPECT_EQ(unit->getSensorMode(), 0);
}

TEST_F(StandardUnitTest, LeadingNumberOfAModeText)
{
    // Leading spaces are skipped and one sign is read. Digits end at the first other character, no
    // digits give 0, and values beyond int saturate at INT_MAX or INT_MIN.
    const std::pair<const char*, int> rows[] = {
        {"2", 2},   {" -12x", -12}, {"+3", 3},           {"", 0},
        {"x1", 0},  {"-", 0},       {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& [text, number] : rows)
        EXPECT_EQ(CQxrStandardUnit::leadingNumber(text), number) << '"' << text << '"';
}

TEST_F(StandardUnitTest, SettingsDiffsChangeTheChannelsDisplay)
{
    unit->activate(true);
    unit->applySettingsDiff(diff("color", "#FF00FF00"));
    EXPECT_EQ(channel()->getColor(), "#FF00FF00");
    unit->applySettingsDiff(diff("lineThickness", "3"));
    EXPECT_FLOAT_EQ(channel()->getDescription().lineThickness, 3.0f);
    unit->applySettingsDiff(diff("lineType", "2"));
    EXPECT_EQ(channel()->getDescription().lineType, 2);
    unit->applySettingsDiff(diff("decimalplaces", "1"));
    EXPECT_EQ(channel()->getDecimalPlaces(), 1);
    // An out-of-range value leaves the earlier setting of 1 in place instead of clamping it.
    unit->applySettingsDiff(diff("decimalplaces", "5"));  // above the maximum
    EXPECT_EQ(channel()->getDecimalPlaces(), 1);
    unit->applySettingsDiff(diff("unit", "29"));
    EXPECT_EQ(channel()->getValueUnit(), 29);

    // Nothing for: a longer field holding "unit", channel index 1 (the one
    // channel is at 0), no channel field, the base's own fields.
    unit->applySettingsDiff(diff("units", "30"));
    // Index 1 names no channel, since the pressure unit has only index 0, so the unit stays 29.
    unit->applySettingsDiff(diff("unit", "30", R"("channelField":1)", "1"));
    unit->applySettingsDiff(diff("unit", "30", R"("mode":-1)"));
    unit->applySettingsDiff(diff("average", "4"));
    unit->applySettingsDiff(diff("range", "1"));
    unit->applySettingsDiff(diff("color", "#FF000000", R"("channelField":1,"calibrationStatus":1,"calibrationType":3)"));
    // The unit is still 29, the average still 1 and no reset was asked of the adapter, so none of
    // the diffs above took effect.
    EXPECT_EQ(channel()->getValueUnit(), 29);
    EXPECT_EQ(channel()->getAverage(), 1);
    EXPECT_EQ(adapter->resetCalls, 0);

    // Tare whatever "lhs" holds, then untare.
    channel()->calculateValue(500);
    // Raw 500 reads 50 through the tenths record. Tare ignores "lhs" and zeroes the reading, and
    // untare brings back the untared 50.
    unit->applySettingsDiff(diff("tare", "nothing"));
    EXPECT_FLOAT_EQ(channel()->getValue(), 0.0f);
    unit->applySettingsDiff(diff("untare", "1"));
    EXPECT_FLOAT_EQ(channel()->getValue(), 50.0f);
}

TEST_F(StandardUnitTest, ASettingsModeTheUnitDoesNotHaveChangesNothing)
{
    unit->activate(true);
    adapter->events.clear();
    // A mode the unit lacks throws before anything is applied. The color is unchanged and no event
    // is logged.
    EXPECT_THROW(unit->applySettingsDiff(diff("color", "#FF00FF00", R"("channelField":1,"mode":3)")),
                 std::invalid_argument);
    EXPECT_NE(channel()->getColor(), "#FF00FF00");
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_TRUE(adapter->events.empty());

    // The same diff naming mode 0, the current mode, applies the color without sending a mode
    // change.
    unit->applySettingsDiff(diff("color", "#FF00FF00", R"("channelField":1,"mode":0)"));
    EXPECT_EQ(channel()->getColor(), "#FF00FF00");
    EXPECT_TRUE(adapter->events.empty());
}

TEST_F(StandardUnitTest, ConvertsIdleAndRecordedValues)
{
    unit->activate(true);
    // One queued idle value, converted through the tenths record: 1013 / 10 = 101.3.
    adapter->singleValues = {1013};
    EXPECT_EQ(unit->readCurrentValues(), 1);
    EXPECT_FLOAT_EQ(channel()->getValue(), 101.3f);

    // The three samples come from raw 500, 65535 and 0. 65535 counts as one negative raw step, so
    // it reads -0.1 and not 6553.5.
    adapter->chunks.push_back({4, 1, {3, 500, 65535, 0}, 0});
    // The return value is 4 while getSamples holds 3 values, so the two counts are checked
    // separately.
    EXPECT_EQ(unit->readValues(), 4);
    const auto [n, values] = unit->getSamples();
    ASSERT_EQ(n, 3);
    EXPECT_FLOAT_EQ(values[0], 50.0f);
    EXPECT_FLOAT_EQ(values[1], -0.1f);
    EXPECT_FLOAT_EQ(values[2], 0.0f);
}

TEST(StandardConversionsTest, ConversionsFromTheirVectors)
{
    // The four raw points sit in spare[0..3] and their concentrations in spare[10..13].
    QxrCalibrationRecord methane;
    methane.decimals = 1;  // divisor 10
    const int xs[] = {100, 200, 300, 400};
    const int ys[] = {0, 500, 1000, 1500};
    for (int k = 0; k < 4; ++k) {
        methane.spare[k] = xs[k];
        methane.spare[10 + k] = ys[k];
    }
    QxrCalibrationRecord skin;
    // The skin conversion subtracts this offset first, so raw 1100 is evaluated at 1000 and raw
    // 100 at 0.
    skin.rawOffset = 100;
    QxrCalibrationRecord hundredths;
    hundredths.decimals = 2;
    QxrCalibrationRecord counts;

    using Make = std::function<std::unique_ptr<CQxrValueCalculator>()>;
    const Make methaneCalc = [&] { return std::make_unique<su_qxr_Methane::CQXRValCalMethane>(39, 1, methane); };
    const Make skinCalc = [&] {
        return std::make_unique<su_qxr_SkinResistance::CQXRValCalc_SkinResistance>(18, 1, skin);
    };
    const Make plainCalc = [&] { return std::make_unique<CQxrValueCalculator>(34, 1, hundredths); };
    const Make sound = [&] { return std::make_unique<su_qxr_Sound::CQXRValCalSound_Level>(40, 1, 1, counts); };
    const Make direction = [&] {
        return std::make_unique<su_qxr_acceleration::CQXRValCalDirection>(20, 1, 1, counts);
    };
    const Make turbidity = [&] { return std::make_unique<su_qxr_Turbidity::CQXRValCalTurbidity>(67, 1, counts); };
    const Make wideRange = [&] {
        return std::make_unique<su_qxr_WideRangeTemp::CQXRValCalWideRangeTemp>(8, 1, counts);
    };
    struct Case {
        const char* name;
        const Make& make;
        float raw;
        float expected;
        float tolerance;
    };
    // Mirrors the skin conductance formula for an offset-free raw x. At x = 0 it gives 12288 *
    // 1000 / -1228800 = -10.
    const auto skinAt = [](double x) { return static_cast<float>((-3.6 * x + 12288) * 1000 / (1548 * x - 1228800)); };
    // Methane traces: 150.9 is truncated to 150, halfway from 100 to 200, giving 250 / 10 = 25.
    // 399 gives (1000 + 0.99 * 500) / 10 = 149.5. Inputs below 100 or above 400 clamp to 0 and
    // 150. Plain 1250 with two decimals gives 12.5, and 65535 gives -0.01.
    const Case cases[] = {
        {"methane below the first point", methaneCalc, 50, 0.0f, 0.0f},
        {"methane at the first point", methaneCalc, 100, 0.0f, 0.0f},
        {"methane inside, truncated", methaneCalc, 150.9f, 25.0f, 1e-4f},
        {"methane last segment", methaneCalc, 399, 149.5f, 1e-4f},
        {"methane at the last point", methaneCalc, 400, 150.0f, 0.0f},
        {"methane above", methaneCalc, 60000, 150.0f, 0.0f},
        {"skin conductance", skinCalc, 1100, skinAt(1000), 1e-5f},
        {"skin conductance at 3100", skinCalc, 3100, skinAt(3000), 1e-5f},
        {"skin conductance at the offset", skinCalc, 100, -10.0f, 1e-5f},
        {"plain 65535 with two decimals", plainCalc, 65535, -0.01f, 1e-6f},
        {"plain 1250", plainCalc, 1250, 12.5f, 1e-5f},
        {"Pt1000 0 °C", wideRange, 10000, 0.0f, 0.0f},
        {"Pt1000 100 °C", wideRange, 13851, 100.0f, 0.0f},
        {"Pt1000 first point", wideRange, 8031, -50.0f, 0.0f},
        {"Pt1000 last point and above", wideRange, 30000, 400.0f, 0.0f},
        {"sound 548", sound, 548, 55.0f, 0.0f},
        {"sound 560", sound, 560, 65.45f, 1e-2f},
        {"acceleration 61440", direction, 61440, -1.0f, 0.0f},
        {"turbidity -3", turbidity, -3, 0.0f, 0.0f},
        {"turbidity 412", turbidity, 412, 400.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto calculator = c.make();
        float value = c.raw;
        // calculate converts the value in place, so the expectation is checked on the variable
        // itself.
        calculator->calculate(value);
        EXPECT_NEAR(value, c.expected, c.tolerance);
    }
}

TEST(StandardConversionsTest, MethaneEqualRawPointsMakeAnEmptySegment)
{
    QxrCalibrationRecord record;
    const int xs[] = {100, 200, 200, 400};
    const int ys[] = {0, 10, 50, 90};
    for (int k = 0; k < 4; ++k) {
        record.spare[k] = xs[k];
        record.spare[10 + k] = ys[k];
    }
    su_qxr_Methane::CQXRValCalMethane calculator(39, 1, record);
    float value = 150;
    // With zero decimals the divisor is 1. 150 lies halfway from (100, 0) to (200, 10), giving 5.
    EXPECT_FLOAT_EQ(calculator.calculate(value), 5.0f);
    value = 200;
    // The segment from 200 to 200 is empty and is skipped, so raw 200 takes the third point's 50,
    // not the second point's 10.
    EXPECT_FLOAT_EQ(calculator.calculate(value), 50.0f);
    value = 300;
    // 300 lies halfway from (200, 50) to (400, 90): 50 + 0.5 * 40 = 70.
    EXPECT_FLOAT_EQ(calculator.calculate(value), 70.0f);
}

TEST(StandardChannelsTest, ChannelClassesRegisterAndInstallTheirCalculators)
{
    struct Row {
        const char* name;
        std::function<std::unique_ptr<CQxrChannel>(std::shared_ptr<CAdapter>)> make;
        int unit;
        float raw;  // through the record (0, 0) to (1000, 1000)
        float value;
    };
    // Turns a null pointer of a channel class into a factory for that class, so each row can name
    // its class without building one.
    const auto of = [](auto* tag) {
        using Channel = std::remove_pointer_t<decltype(tag)>;
        return [](std::shared_ptr<CAdapter> adapter) -> std::unique_ptr<CQxrChannel> {
            return std::make_unique<Channel>(std::move(adapter), 1);
        };
    };
    // The record maps raw to value 1:1, so most rows read their raw unchanged. Force reads 65535
    // as -1, skin resistance applies its formula at 1000, and methane and ethanol vapour, without
    // points, give the first concentration, 0.
    const Row rows[] = {
        {"force", of((su_qxr_Force::CQXRChannel_Force*)nullptr), 34, 65535, -1.0f},
        {"current", of((su_qxr_Current::CQXRChannel_Current*)nullptr), 17, 10, 10.0f},
        {"pressure", of((su_qxr_Pressure::CQXRChannel_Pressure*)nullptr), 65, 10, 10.0f},
        {"motion", of((su_qxr_Motion::CQXRChannel_Motion*)nullptr), 70, 10, 10.0f},
        {"heart rate", of((su_qxr_Heartrate::CQXRChannel_Heartrate*)nullptr), 68, 72, 72.0f},
        {"skin resistance", of((su_qxr_SkinResistance::CQXRChannel_SkinResistance*)nullptr), 18, 1000,
         static_cast<float>((-3.6 * 1000 + 12288) * 1000 / (1548.0 * 1000 - 1228800))},
        {"methane (no points: the first concentration)", of((su_qxr_Methane::CQXRChannel_Methane*)nullptr), 39, 10,
         0.0f},
        {"ethanol vapour (no points)", of((su_qxr_EthanolVapor::CQXRChannel_EthanolVapor*)nullptr), 39, 10, 0.0f},
        {"blood pressure", of((su_qxr_Blood_Pressure::CQXRChannel_Blood_Pressure*)nullptr), 92, 120, 120.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto adapter = std::make_shared<RecordingQxrAdapter>();
        // Preloaded so the channel's registration finds a record for channel 1.
        adapter->records[1] = linearCalibration(1, 1000, 0);
        auto made = row.make(adapter);
        // Construction alone registers channel 1 exactly once and sends nothing else.
        EXPECT_EQ(adapter->events, std::vector<std::string>{"register 1"});
        made->setUnit(16);
        // setUnit(16) is overwritten here: after calibrating, the channel reports its class's own
        // unit instead.
        made->setCalibration(linearCalibration(1, 1000, 0));  // the class's unit again
        EXPECT_EQ(made->getValueUnit(), row.unit);
        made->calculateValue(row.raw);
        EXPECT_NEAR(made->getValue(), row.value, 1e-4f);
    }
}
