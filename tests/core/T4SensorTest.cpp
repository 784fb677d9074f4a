#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

using core::CT4Channel;
using core::CT4Sensor;
using testsupport::parseJson;

namespace {

std::atomic<int> g_liveChannels{0};

class CountedChannel : public CT4Channel {
public:
    CountedChannel(std::shared_ptr<core::CAdapter> adapter, int number, int unit) : CT4Channel(adapter, number)
    {
        ++g_liveChannels;
        setUnit(unit);
        requestCalibration();
    }
    ~CountedChannel() override { --g_liveChannels; }
};

// A unit with three channels: numbers 1, 2, 3, units 8, 11, 12.
class TestUnit : public CT4Sensor {
public:
    explicit TestUnit(std::shared_ptr<core::CAdapter> adapter) : CT4Sensor(std::move(adapter)) { m_sensorType = 77; }

protected:
    void buildChannels() override
    {
        addChannel<CountedChannel>(m_adapter, 1, 8);
        addChannel<CountedChannel>(m_adapter, 2, 11);
        addChannel<CountedChannel>(m_adapter, 3, 12);
    }
};

class T4SensorTest : public ::testing::Test {
protected:
    T4SensorTest()
    {
        adapter->calibration[1] = {0, 1, 0, 1, 0};
        adapter->calibration[2] = {1, 2, 0, 1, 0};
        adapter->calibration[3] = {0, 0.5f, 0, 1, 0};
        unit = core::attachSensor<TestUnit>(adapter);
    }

    boost::property_tree::ptree calibration(int type, int channel, float soll1, float ist1, float soll2 = 0,
                                            float ist2 = 0)
    {
        return parseJson(R"({"diffs":[{"path":["channels","0","unit"],"lhs":"16"}],"additional":{"calibrationStatus":"1",)"
                         R"("calibrationType":")" + std::to_string(type) + R"(","channelNumber":")" +
                         std::to_string(channel) + R"(","sollValue1":")" + std::to_string(soll1) +
                         R"(","istValue1":")" + std::to_string(ist1) + R"(","sollValue2":")" + std::to_string(soll2) +
                         R"(","istValue2":")" + std::to_string(ist2) + R"("}})");
    }

    std::shared_ptr<ScriptedT4Adapter> adapter = std::make_shared<ScriptedT4Adapter>();
    TestUnit* unit = nullptr;
};

}  // namespace

TEST_F(T4SensorTest, UnitIsOwnedByItsAdapter)
{
    EXPECT_EQ(adapter->getSensor().get(), unit);
    unit->activate(true);
    EXPECT_EQ(g_liveChannels, 3);
    adapter->setSensor(nullptr);  // the adapter drops the unit: it and its channels are freed
    EXPECT_EQ(g_liveChannels, 0);
}

TEST_F(T4SensorTest, ActivationBuildsChannelsOnceAndFreesThem)
{
    adapter->maxMask = 0x1FF;
    unit->activate(true);
    EXPECT_EQ(unit->getActiveChannelCount(1), 8);  // bits 8 and up are ignored
    EXPECT_EQ(unit->getChannelCount(0), 3);
    unit->activate(true);  // locked again
    EXPECT_EQ(unit->getChannelCount(0), 3);
    EXPECT_EQ(g_liveChannels, 3);

    unit->activate(false);
    EXPECT_EQ(unit->getActiveChannelCount(1), -1);
    EXPECT_EQ(unit->getActiveChannelPosition(0), -1);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(g_liveChannels, 0);
}

TEST_F(T4SensorTest, ChannelMasks)
{
    unit->activate(true);
    EXPECT_EQ(unit->getActiveChannelCount(1), 2);  // the interface's maximum mask 0x3
    unit->setChannelMask(1, 0x5);
    EXPECT_EQ(adapter->channelMask, 0x5);
    EXPECT_EQ(unit->getActiveChannelPosition(2), 1);
    EXPECT_EQ(unit->getActiveChannelPosition(1), -1);
    EXPECT_EQ(unit->setActiveChannels(0), 0);
    EXPECT_EQ(unit->getActiveChannels().first[0], -1);

    adapter->channelMask = 0x6;
    EXPECT_EQ(unit->readChannelMask(), 0x6);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 0);

    adapter->maskAnswer = -100;
    EXPECT_THROW(unit->setChannelMask(1, 0x1), std::runtime_error);
    EXPECT_EQ(unit->getActiveChannelPosition(1), 0);  // unchanged
}

TEST_F(T4SensorTest, ReadValuesConvertsRowsThroughTheActiveChannels)
{
    unit->activate(true);
    unit->setChannelMask(1, 0x6);  // channels 1 and 2
    adapter->nextSetIndex = 41;
    adapter->pending = {10, 100, 20, 200, 30};  // two whole rows and a partial one
    EXPECT_EQ(unit->readValues(), 41);
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 4);
    const float expected[] = {21.0f, 50.0f, 41.0f, 100.0f};  // 2x+1 and 0.5x
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(values[i], expected[i]);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), 41.0f);

    adapter->readAnswer = -3;
    EXPECT_EQ(unit->readValues(), -3);
}

TEST_F(T4SensorTest, APartRowIsDroppedAndLoggedOnce)
{
    unit->activate(true);
    unit->setChannelMask(1, 0x6);
    adapter->handsPartRows = true;
    testing::internal::CaptureStdout();
    for (int read = 0; read < 2; ++read) {
        adapter->pending = {10, 100, 20, 200, 30};
        unit->readValues();
        auto [count, values] = unit->getSamples();
        ASSERT_EQ(count, 4) << read;
        EXPECT_FLOAT_EQ(values[3], 100.0f) << read;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("a row of 1 values, shorter than its 2, dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped"), log.rfind("dropped")) << log;
}

TEST_F(T4SensorTest, CurrentValuesWhileIdle)
{
    EXPECT_EQ(unit->readCurrentValues(), -1);  // inactive
    unit->activate(true);
    adapter->singleValues = {5, 6, 8};
    EXPECT_EQ(unit->readCurrentValues(), 3);
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), 5.0f);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), 13.0f);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getValue(), 4.0f);
}

TEST_F(T4SensorTest, SettingsTreeAndDiffs)
{
    CT4Sensor plain(adapter, 2);
    EXPECT_EQ(testsupport::jsonText(plain.getSettings(), false), "{\"channels\":\"\",\"mode\":\"-1\"}\n");

    unit->activate(true);
    auto settings = unit->getSettings();
    auto first = settings.get_child("channels").begin()->second;
    EXPECT_EQ(testsupport::jsonText(first, false),
              "{\"unit\":\"0\",\"range\":\"0\",\"decimalplaces\":\"2\",\"color\":\"\",\"name\":\"\",\"lineType\":\"0\","
              "\"calibrationGain\":\"1\",\"dataSymbol\":\"\",\"symbol\":\"\",\"lineThickness\":\"1\",\"tare\":\"0\","
              "\"average\":\"1\",\"channel\":\"0\"}\n");

    unit->getChannel(1)->calculateValue(3.0f);  // current value 7
    unit->applySettingsDiff(parseJson(R"({"diffs":[
        {"path":["channels","0","unit"],"lhs":"16"},
        {"path":["channels","0","name"],"lhs":"reported only"},
        {"path":["channels","0","color"],"lhs":"#ff0000"},
        {"path":["channels","0","lineThickness"],"lhs":"2"},
        {"path":["channels","0","decimalplaces"],"lhs":"4"},
        {"path":["channels","0","range"],"lhs":"3"},
        {"path":["channels","1","tare"],"lhs":"x"},
        {"path":["channels","9","unit"],"lhs":"5"},
        {"path":["short"],"lhs":"1"}
    ],"additional":{"channelField":"1"}})"));
    CT4Channel* channel = unit->getChannel(0);
    EXPECT_EQ(channel->getUnit(), 16);
    EXPECT_EQ(channel->getColor(), "#ff0000");
    EXPECT_FLOAT_EQ(channel->getLineThickness(), 2.0f);
    EXPECT_EQ(channel->getDecimalPlaces(), 4);
    EXPECT_EQ(channel->getRange(), 3);
    EXPECT_TRUE(unit->getChannel(1)->isTared());
    EXPECT_FLOAT_EQ(unit->getChannel(1)->calculateValue(3.0f), 0.0f);

    unit->applySettingsDiff(parseJson(
        R"({"diffs":[{"path":["channels","1","untare"],"lhs":"0"}],"additional":{"channelField":"1"}})"));
    EXPECT_FALSE(unit->getChannel(1)->isTared());
    EXPECT_FLOAT_EQ(unit->getChannel(1)->calculateValue(3.0f), 7.0f);
}

TEST_F(T4SensorTest, DiffsOutsideThePathChangeNothingAndBadOnesAreRefusedWhole)
{
    unit->activate(true);
    const int unitBefore = unit->getChannel(0)->getUnit();
    const int placesBefore = unit->getChannel(0)->getDecimalPlaces();
    const auto unchanged = [&](const std::string& diff) {
        EXPECT_EQ(unit->getChannel(0)->getUnit(), unitBefore) << diff;
        EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), placesBefore) << diff;
    };
    for (const char* diff : {
             // The channel field at the end of the int range, where adding to it overflows.
             R"({"diffs":[{"path":["channels","0","unit"],"lhs":"16"}],"additional":{"channelField":"2147483647"}})",
             R"({"diffs":[{"path":["channels","0","unit"],"lhs":"16"}],"additional":{"channelField":"2147483646"}})",
             R"({"diffs":[{"path":["channels","0","unit"],"lhs":"16"}],"additional":{"channelField":"2"}})",
             R"({"diffs":[{"lhs":"16"}],"additional":{"channelField":"1"}})",
         }) {
        EXPECT_NO_THROW(unit->applySettingsDiff(parseJson(diff))) << diff;
        unchanged(diff);
    }
    // A good change in front of a bad one: the whole diff is refused.
    const std::string good = R"({"path":["channels","0","decimalplaces"],"lhs":"5"},)";
    for (const std::string bad : {
             R"({"path":["channels","0","unit"],"lhs":"16"}],"additional":{"channelField":"-1"}})",
             R"({"path":["channels","0","unit"],"lhs":"16"}],"additional":{"channelField":"one"}})",
             R"({"path":["channels","4294967296","unit"],"lhs":"16"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","-1","unit"],"lhs":"16"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","0x","unit"],"lhs":"16"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","0","units"],"lhs":"17"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","0","unit"],"lhs":"-3"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","0","lineType"],"lhs":"dashed"}],"additional":{"channelField":"1"}})",
             R"({"path":["channels","0","range"]}],"additional":{"channelField":"1"}})",
         }) {
        const std::string diff = R"({"diffs":[)" + good + bad;
        EXPECT_THROW(unit->applySettingsDiff(parseJson(diff)), std::invalid_argument) << diff;
        unchanged(diff);
    }
}

TEST_F(T4SensorTest, OneAndTwoPointCalibration)
{
    unit->activate(true);
    // Channel 1: v = 2x + 1. Point one: the channel shows 21 where 20 is true.
    unit->applySettingsDiff(calibration(1, 1, 20.0f, 21.0f));
    ASSERT_EQ(adapter->calibrationWrites.size(), 1u);
    EXPECT_EQ(adapter->calibrationWrites[0].channel, 1);
    EXPECT_FLOAT_EQ(adapter->calibrationWrites[0].offset, 10.0f);  // 20 - (21 - 1) / 2
    EXPECT_FLOAT_EQ(adapter->calibrationWrites[0].gain, 1.0f);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 0);  // the diffs of a calibration request are ignored

    // Point two at the same reading as point one: the 0.1 shift keeps the result finite.
    unit->applySettingsDiff(calibration(2, 1, 20.0f, 0.0f, 40.0f, 20.0f));
    ASSERT_EQ(adapter->calibrationWrites.size(), 2u);
    EXPECT_TRUE(std::isfinite(adapter->calibrationWrites[1].gain));
    EXPECT_TRUE(std::isfinite(adapter->calibrationWrites[1].offset));

    unit->applySettingsDiff(calibration(3, 1, 0, 0));
    ASSERT_EQ(adapter->calibrationWrites.size(), 3u);
    EXPECT_FLOAT_EQ(adapter->calibrationWrites[2].offset, 0.0f);
    EXPECT_FLOAT_EQ(adapter->calibrationWrites[2].gain, 1.0f);
}

TEST_F(T4SensorTest, CalibrationWithoutAValidGainIsRefused)
{
    adapter->calibration[1] = {0, 0, 0, 1, 0};
    unit->activate(true);
    EXPECT_THROW(unit->applySettingsDiff(calibration(1, 0, 20.0f, 21.0f)), std::runtime_error);
    EXPECT_TRUE(adapter->calibrationWrites.empty());

    unit->activate(false);
    EXPECT_EQ(unit->calibrateOffsetAndGain(0, 1.0f, 1.0f), 0);  // inactive: nothing written
    EXPECT_TRUE(adapter->calibrationWrites.empty());
}

TEST_F(T4SensorTest, SensorProperties)
{
    unit->activate(true);
    unit->setName("Temperature");
    auto all = unit->getSensorProperties({});
    EXPECT_EQ(all.get<std::string>("sensor.name"), "Temperature");
    EXPECT_EQ(all.get<std::string>("sensor.maxmeasurerate"), "1000");
    EXPECT_EQ(all.get_child("sensor").count("channel2"), 1u);
    EXPECT_EQ(all.get_child("sensor.channel0").count("name"), 0u);
    EXPECT_EQ(all.get<std::string>("sensor.channel0.ranges"), "");

    CT4Channel* channel = unit->getChannel(1);
    auto description = channel->getDescription();
    description.units = {11, 16};
    description.ranges = {{"0..10 V", 1, 0.0f, 10.0f, 0.01f, 0}};
    channel->setDescription(description);
    auto some = unit->getSensorProperties(
        parseJson(R"({"name":"","channels":{"channel1":{"units":"","ranges":"","bogus":""},"channel7":{"name":""}}})"));
    EXPECT_EQ(some.get<std::string>("sensor.name"), "Temperature");
    EXPECT_EQ(some.get<std::string>("sensor.channel1.units"), "11,16");
    EXPECT_EQ(some.get<std::string>("sensor.channel1.ranges.range0.minmax"), "0..10 V");
    EXPECT_EQ(some.get<std::string>("sensor.channel1.ranges.range0.max"), "10");
    EXPECT_EQ(some.get_child("sensor").count("channel7"), 0u);
    EXPECT_EQ(some.get_child("sensor.channel1").count("bogus"), 0u);
}
