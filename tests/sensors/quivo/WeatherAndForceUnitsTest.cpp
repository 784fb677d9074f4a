/*
 * Tests the weather and force/acceleration units and their value calculators on a
 * RecordingQxrAdapter. ConversionVectors drives each calculator directly with raw numbers. The
 * later tests attach whole units through Attached and check channel numbers, value units and the
 * channel mask sent on activation. They also check how a mode change reaches every channel's
 * calculator and reselects all channels, and that a mode the sensor lacks makes applySettingsDiff
 * throw before any part of the diff takes effect.
 */
#include "sensors/quivo/QXRSU_Weather.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace core;
using testsupport::parseJson;

namespace {

template <class Unit>
struct Attached {
    Attached() { unit = attachSensor<Unit>(adapter); }
    ~Attached() { adapter->setSensor(nullptr); }

    // Every channel's calculator mode, -1 for a channel without one.
    std::vector<int> calculatorModes()
    {
        std::vector<int> modes;
        for (int i = 0; i < unit->getChannelCount(0); ++i)
            modes.push_back(unit->getChannel(i)->getCalculatorMode());
        return modes;
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    Unit* unit = nullptr;
};

// calculate writes its result into the float it is given, so run returns the converted copy of
// raw.
float run(CQxrValueCalculator& calculator, float raw)
{
    calculator.calculate(raw);
    return raw;
}

}  // namespace

TEST(WeatherAndForceUnitsTest, ConversionVectors)
{
    using su_qxr_force_acceleration::CQXRValCalc_Force_Acceleration;
    using su_qxr_Weather::CQXRValCalc_Weather;
    const QxrCalibrationRecord none{};
    struct Row {
        int channel;
        bool weather;
        float raw;
        float expected;
    };
    // Weather channel 14 subtracts 16777216 from raw values above 8388608, then divides by 10000,
    // so 8388609 gives -838.8607 and 8388608 gives 838.8608. Channel 15 also divides by 10000,
    // channel 4 divides by 10, channel 3 by 100, and channel 5 passes the value through. On force
    // channels 2 and 4, signed 16-bit counts are divided by 2048, so 63488 (-2048) gives -1.
    // Channels 5 and 7 divide by 100, and 65436 (-100) gives -1.
    const Row rows[] = {
        {14, true, 8388609, -838.8607f}, {14, true, 8388608, 838.8608f}, {15, true, 470707, 47.0707f},
        {4, true, 550, 55.0f},           {3, true, 2250, 22.5f},         {5, true, 1234, 1234.0f},
        {2, false, 2048, 1.0f},          {4, false, 63488, -1.0f},       {5, false, 65436, -1.0f},
        {7, false, 300, 3.0f},           {0, false, 65535, 65535.0f},    {2, false, 32767, 15.99951171875f},
        {2, false, 32768, -16.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.channel) + (row.weather ? " weather" : " force"));
        if (row.weather) {
            CQXRValCalc_Weather calculator(56, 1, row.channel, none);
            EXPECT_FLOAT_EQ(run(calculator, row.raw), row.expected);
        } else {
            CQXRValCalc_Force_Acceleration calculator(20, 1, row.channel, none);
            EXPECT_FLOAT_EQ(run(calculator, row.raw), row.expected);
        }
    }
    // The force through the record: (3 + v * (2000 - 3) / 1000) / 10.
    QxrCalibrationRecord force = linearCalibration(1, 2000, 1);
    force.valuePoint1 = 3;
    CQXRValCalc_Force_Acceleration calculator(34, 1, 1, force);
    // With raw 100: (3 + 100 * 1997 / 1000) / 10 = (3 + 199.7) / 10 = 20.27.
    EXPECT_FLOAT_EQ(run(calculator, 100), 20.27f);
}

TEST(WeatherAndForceUnitsTest, ChannelsUnitsAndCalculatorsByNumber)
{
    Attached<CQXRSU_Weather> w;
    for (int number = 1; number <= 17; ++number)
        w.adapter->records[number] = linearCalibration(number, 1000, 0);
    w.unit->activate(true);
    ASSERT_EQ(w.unit->getChannelCount(0), 17);
    const int units[17] = {56, 72, 8, 30, 84, 8, 8, 29, 31, 85, 86, 87, 88, 89, 90, 56, 91};
    // 8388609 through the 1:1 record: the weather calculators of channels
    // 3, 4, 14 and 15 scale it; the plain one takes its low 16 bits as signed.
    const float plain = 8388609.0f - 65536.0f;
    const float expected[17] = {plain, plain, 83886.09f, 838860.9f, plain, plain, plain, plain, plain,
                                plain, plain, plain, plain, -838.8607f, -838.8607f, plain, plain};
    for (int i = 0; i < 17; ++i) {
        SCOPED_TRACE(i + 1);
        CQxrChannel* channel = w.unit->getChannel(i);
        EXPECT_EQ(channel->getChannelNumber(), i + 1);
        EXPECT_EQ(channel->getValueUnit(), units[i]);
        EXPECT_FLOAT_EQ(channel->calculateValue(8388609.0f), expected[i]);
    }
    // The configuration is asked for once, after the seventeenth.
    EXPECT_EQ(std::count(w.adapter->events.begin(), w.adapter->events.end(), "register 17"), 17);
    // Another number keeps no calculator.
    su_qxr_Weather::CQXRChannel_Weather stray(w.adapter, 18, 17);
    stray.setCalibration(linearCalibration(18, 1000, 0));
    EXPECT_FALSE(stray.hasCalculator());

    // No records are stored for this unit, yet activation still builds all seven channels.
    Attached<CQXRSU_Force_Acceleration> f;
    f.unit->activate(true);
    ASSERT_EQ(f.unit->getChannelCount(0), 7);
    const int forceUnits[7] = {34, 20, 20, 20, 83, 83, 83};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(f.unit->getChannel(i)->getValueUnit(), forceUnits[i]) << i;
}

TEST(WeatherAndForceUnitsTest, ActivationSelectsAllChannels)
{
    Attached<CQXRSU_Weather> w;
    // 131071 is 2^17 - 1, one bit per channel. The 127 below is 2^7 - 1 for seven channels.
    EXPECT_EQ(w.unit->getAllowedChannelsMask(), 131071);
    w.unit->activate(true);
    EXPECT_EQ(w.adapter->channelMask, 131071);
    const auto [active, count] = w.unit->getActiveChannels();
    ASSERT_EQ(count, 17);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(active[i], i);
    EXPECT_EQ(w.unit->getSensorMode(), 0);
    EXPECT_EQ(std::count(w.adapter->events.begin(), w.adapter->events.end(), "mode 1,0,1"), 2);

    Attached<CQXRSU_Force_Acceleration> f;
    EXPECT_EQ(f.unit->getAllowedChannelsMask(), 127);
    f.unit->activate(true);
    EXPECT_EQ(f.adapter->channelMask, 127);
    EXPECT_EQ(f.unit->getActiveChannels().second, 7);

    // A later activation with the mode still 0 sends no mask.
    f.unit->activate(false);
    f.adapter->channelMask = 0;
    f.unit->activate(true);
    EXPECT_EQ(f.adapter->channelMask, 0);
    EXPECT_EQ(f.unit->getChannelCount(0), 7);
}

TEST(WeatherAndForceUnitsTest, ModeChangesTellEveryChannelAndSelectAllAgain)
{
    Attached<CQXRSU_Weather> w;
    for (int number = 1; number <= 17; ++number)
        w.adapter->records[number] = linearCalibration(number, 1000, 0);
    // Before activation: no channels to tell, nothing changes.
    EXPECT_FALSE(w.unit->setSensorMode(2));
    w.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    EXPECT_EQ(w.unit->getSensorMode(), -1);
    EXPECT_TRUE(w.adapter->events.empty());

    w.unit->activate(true);
    // Narrows the selection to channel 0, so the later mode change can be seen reselecting all 17.
    w.unit->setChannelMask(0, 1);
    w.adapter->events.clear();
    // Mode 0 is already current, so nothing is sent and the narrowed mask survives.
    EXPECT_FALSE(w.unit->setSensorMode(0));
    EXPECT_TRUE(w.adapter->events.empty());
    EXPECT_EQ(w.adapter->channelMask, 1);

    // A new mode from the diff's "additional" object goes to every channel's calculator, reselects
    // all channels and is sent once as "mode 1,0,3".
    w.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    EXPECT_EQ(w.unit->getSensorMode(), 2);
    EXPECT_EQ(w.calculatorModes(), std::vector<int>(17, 2));
    EXPECT_EQ(w.adapter->channelMask, 131071);
    EXPECT_EQ(w.adapter->events, std::vector<std::string>{"mode 1,0,3"});
    // The same mode again, or -1: nothing.
    w.adapter->events.clear();
    w.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    w.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":-1}})"));
    EXPECT_TRUE(w.adapter->events.empty());
    // A mode the sensor has not: refused with the diff's other changes.
    EXPECT_THROW(w.unit->applySettingsDiff(parseJson(
                     R"({"additional":{"mode":-5,"channelField":1},"diffs":[{"path":["channels","0","color"],"lhs":"#111"}]})")),
                 std::invalid_argument);
    EXPECT_EQ(w.unit->getSensorMode(), 2);
    EXPECT_NE(w.unit->getChannel(0)->getColor(), "#111");
    // The display fields of the diffs apply.
    w.unit->applySettingsDiff(
        parseJson(R"({"additional":{"channelField":1},"diffs":[{"path":["channels","16","color"],"lhs":"#222"}]})"));
    EXPECT_EQ(w.unit->getChannel(16)->getColor(), "#222");

    // The force/acceleration unit takes its mode through the mode command only.
    Attached<CQXRSU_Force_Acceleration> f;
    f.unit->activate(true);
    f.adapter->events.clear();
    // This unit ignores a mode in a diff. Setting mode "1" by name sends "mode 1,0,2".
    f.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    EXPECT_EQ(f.unit->getSensorMode(), 0);
    EXPECT_TRUE(f.unit->setSensorModeByName("1"));
    EXPECT_EQ(f.adapter->events, std::vector<std::string>{"mode 1,0,2"});
    // After a deactivation the mode stays and a change finds no channels.
    f.unit->activate(false);
    // With no channels the change is refused, and the stored mode stays 1.
    EXPECT_FALSE(f.unit->setSensorMode(4));
    EXPECT_EQ(f.unit->getSensorMode(), 1);
}
