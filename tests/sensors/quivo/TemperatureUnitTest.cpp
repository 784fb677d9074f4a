/*
 * Tests the temperature unit by attaching it to a RecordingQxrAdapter, which logs each command as
 * a text event and feeds back scripted raw values and chunks. The fixture stores a calibration
 * record for channel 1 before attaching the unit, and detaches the unit again at teardown. Each
 * test activates the unit first, because before activation it has no channel and readCurrentValues
 * returns -1. Tests clear the event list before a step, so the expected list covers only that
 * step.
 */
#include "core/QxrBleDevice.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using core::CQXRSU_Temperature;
using core::CQxrChannel;
using testsupport::parseJson;

namespace {

class TemperatureUnitTest : public ::testing::Test {
protected:
    TemperatureUnitTest()
    {
        adapter->records[1] = linearCalibration(1, 0, 2);  // the temperature calculator ignores the points
        unit = core::attachSensor<CQXRSU_Temperature>(adapter);
    }
    // The destructor body runs before the members are destroyed, so the adapter is still alive
    // when the unit is detached from it.
    ~TemperatureUnitTest() override { adapter->setSensor(nullptr); }

    // Valid only after activate(true); before that, and after activate(false), the unit has no
    // channels.
    CQxrChannel* channel() { return unit->getChannel(0); }

    // A diff of one element at path channels, 0, field with "lhs".
    static pt::ptree diff(const std::string& field, const std::string& lhs, const char* channelField = "1")
    {
        // With a null channelField the "additional" object stays empty. Otherwise the text is
        // inserted unquoted, so diff("unit", "10") gives
        // {"additional":{"channelField":1},"diffs":[{"path":["channels","0","unit"],"lhs":"10"}]}.
        const std::string field1 = channelField ? std::string(R"("channelField":)") + channelField : "";
        return parseJson(R"({"additional":{)" + field1 + R"(},"diffs":[{"path":["channels","0",")" + field +
                         R"("],"lhs":")" + lhs + R"("}]})");
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    CQXRSU_Temperature* unit = nullptr;
};

}  // namespace

TEST_F(TemperatureUnitTest, ConstructionAndActivation)
{
    EXPECT_EQ(unit->getSensorType(), 10001);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 10.0f);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(unit->getSensorMode(), -1);
    EXPECT_EQ(unit->readCurrentValues(), -1);  // nothing before activation

    unit->activate(true);
    // The third number of a mode command is the mode plus one: mode 0 is sent as "mode 1,0,1",
    // mode 2 as "mode 1,0,3" and mode 4 as "mode 1,0,5".
    EXPECT_EQ(adapter->events,
              (std::vector<std::string>{"clock", "register 1", "mode 1,0,1", "mode 1,0,1"}));
    ASSERT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(channel()->getChannelNumber(), 1);
    EXPECT_EQ(channel()->getValueUnit(), 8);
    // One bit per active channel, here bit 0 for the single channel.
    EXPECT_EQ(adapter->channelMask, 1);
    const auto [active, count] = unit->getActiveChannels();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(active[0], 0);
    EXPECT_EQ(unit->getSensorMode(), 0);

    // Locked again: the channel stays, the mode is sent once more.
    adapter->events.clear();
    unit->activate(true);
    // Reactivation logs no "register" event, because the channel already exists.
    EXPECT_EQ(adapter->events, (std::vector<std::string>{"clock", "mode 1,0,1"}));
    EXPECT_EQ(unit->getChannelCount(0), 1);

    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_TRUE(adapter->registered.empty());
    EXPECT_EQ(unit->readCurrentValues(), -1);
}

TEST_F(TemperatureUnitTest, ConvertsIdleAndRecordedValues)
{
    unit->activate(true);
    adapter->singleValues = {2500};
    EXPECT_EQ(unit->readCurrentValues(), 1);
    // The raw value is in hundredths of a degree, so 2500 reads as 25.0.
    EXPECT_FLOAT_EQ(channel()->getValue(), 25.0f);

    // Two blocks: three samples, then one.
    adapter->chunks.push_back({7, 1, {3, 2500, 32768, 65534, 1, 65535}, 0});
    // readValues returns the chunk's first field, 7, and the samples of both blocks come back in
    // one array. 2500 gives 25.0, 32768 gives 327.68, 65534 gives -0.01 and 65535 gives 0.
    EXPECT_EQ(unit->readValues(), 7);
    const auto [n, values] = unit->getSamples();
    ASSERT_EQ(n, 4);
    EXPECT_FLOAT_EQ(values[0], 25.0f);
    EXPECT_FLOAT_EQ(values[1], 327.68f);
    EXPECT_NEAR(values[2], -0.01f, 1e-6f);
    EXPECT_FLOAT_EQ(values[3], 0.0f);
}

TEST_F(TemperatureUnitTest, SensorMode)
{
    unit->activate(true);
    adapter->events.clear();
    // Setting the mode the unit already has returns false and sends nothing.
    EXPECT_FALSE(unit->setSensorMode(0));
    EXPECT_TRUE(adapter->events.empty());

    EXPECT_TRUE(unit->setSensorMode(2));
    EXPECT_EQ(adapter->events, std::vector<std::string>{"mode 1,0,3"});
    EXPECT_EQ(unit->getSensorMode(), 2);

    adapter->events.clear();
    // The result is 1 when the parsed mode differs and is sent, and 0 when that mode is already
    // current. Leading digits are parsed and trailing text is ignored, so "4 fast" sends mode 4
    // and the "4" after it sends nothing.
    EXPECT_EQ(unit->setSensorModeText("x"), 1);  // no digits: mode 0
    EXPECT_EQ(unit->setSensorModeText("4 fast"), 1);
    EXPECT_EQ(unit->setSensorModeText("4"), 0);
    EXPECT_EQ(adapter->events, (std::vector<std::string>{"mode 1,0,1", "mode 1,0,5"}));
    EXPECT_EQ(unit->getSensorMode(), 4);
}

TEST_F(TemperatureUnitTest, SettingsTreeAndDiffs)
{
    unit->activate(true);
    // The rates are read when getSettings builds the tree, so setting them after activation is
    // enough.
    adapter->supportedRates = {1.0f, 10.0f};
    const pt::ptree settings = unit->getSettings();
    EXPECT_EQ(settings.get<std::string>("sonder.measurerates"), "[1,10]");
    EXPECT_EQ(settings.get<int>("mode"), 0);
    ASSERT_EQ(settings.get_child("channels").size(), 1u);
    const pt::ptree& entry = settings.get_child("channels").front().second;
    EXPECT_EQ(entry.get<int>("unit"), 8);
    EXPECT_EQ(entry.get<int>("channel"), 0);
    EXPECT_EQ(entry.get<int>("decimalplaces"), 2);

    unit->applySettingsDiff(diff("unit", "10"));
    EXPECT_EQ(channel()->getValueUnit(), 10);
    unit->applySettingsDiff(diff("unit", "11", nullptr));  // no channel field: skipped
    unit->applySettingsDiff(diff("units", "11"));          // not the field "unit"
    EXPECT_EQ(channel()->getValueUnit(), 10);

    // Gives the channel a current value of 25.0. Taring then takes that value as the zero point,
    // so the channel reads 0 even though the tare entry's lhs is "0".
    channel()->calculateValue(2500);
    unit->applySettingsDiff(diff("tare", "0"));
    EXPECT_TRUE(channel()->isTared());
    EXPECT_FLOAT_EQ(channel()->getValue(), 0.0f);
    unit->applySettingsDiff(diff("untare", "1"));
    EXPECT_FALSE(channel()->isTared());

    // Decimal places above 2 are ignored, and the previous value stays.
    unit->applySettingsDiff(diff("decimalplaces", "3"));  // above the maximum 2
    EXPECT_EQ(channel()->getDecimalPlaces(), 2);
    unit->applySettingsDiff(diff("decimalplaces", "1"));
    unit->applySettingsDiff(diff("color", "#ff0000"));
    unit->applySettingsDiff(diff("lineThickness", "3"));
    unit->applySettingsDiff(diff("lineType", "2"));
    EXPECT_EQ(channel()->getDecimalPlaces(), 1);
    EXPECT_EQ(channel()->getColor(), "#ff0000");
    EXPECT_FLOAT_EQ(channel()->getLineThickness(), 3.0f);
    EXPECT_EQ(channel()->getLineType(), 2);

    // No calibration and no mode in this form; a channel it lacks changes nothing.
    adapter->events.clear();
    // The unit acts on neither the mode nor the calibration fields of "additional", and it has no
    // channel 5, so no mode command, reset or other event follows.
    unit->applySettingsDiff(parseJson(
        R"({"additional":{"channelField":1,"mode":3,"calibrationStatus":1,"calibrationType":3,"channelNumber":0},
            "diffs":[{"path":["channels","5","unit"],"lhs":"12"}]})"));
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(adapter->resetCalls, 0);
    EXPECT_TRUE(adapter->events.empty());
    // A tree with no "diffs" array must be accepted without an exception.
    unit->applySettingsDiff(parseJson(R"({"additional":{"channelField":1}})"));
}
