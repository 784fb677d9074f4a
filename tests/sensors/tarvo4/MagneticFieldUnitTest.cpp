/*
 * Tests the flux-density value calculator on its own, then the Tesla sensor unit driven through a
 * scripted adapter. The calculator reads a raw word as signed 16-bit, inverts it and scales it by
 * the gain of the selected coefficient set. On activation the unit fills three sets from
 * calibration blocks 1 to 3. Mode and range changes, made directly or through a settings diff, are
 * checked by the range code and zero value the unit sends and by the channel's reading afterwards.
 * Invalid settings must throw before any command goes out or the mode changes.
 */
#include "sensors/tarvo4/T4SU_Tesla.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CalibrationCoefficients;
using core::magnet::CT4ValCalFluxDensity;

namespace {

float convert(CT4ValCalFluxDensity& calculator, float raw)
{
    return calculator.calculate(raw);
}

}  // namespace

TEST(FluxDensityCalculator, SignedWordsInvertedAndScaledByTheRangesGain)
{
    // Only set 0 is given here, with gain 1 and block number 1, so it is the one in use.
    CT4ValCalFluxDensity calculator(49, 1, {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1});
    const struct {
        float raw;
        float expected;
    } cases[] = {{0, 0.0f}, {1, -0.0000751f}, {32767, -2.45992f}, {32768, 2.46f}, {65535, 0.0f}};
    // 1 reads as about -0.0000751 and 32767 as -2.45992. 32768 is -32768 as a signed word and so
    // turns positive. 65535 is -1 and lands within the tolerance of zero.
    for (const auto& c : cases)
        EXPECT_NEAR(convert(calculator, c.raw), c.expected, 1e-4f) << c.raw;

    // Sets 1 and 2 carry their own gains; offsets and the calibration pair are not applied.
    calculator.addCoefficientSet({5.0f, 2.0f, 0.0f, 3.0f, 7.0f, 2});
    calculator.addCoefficientSet({5.0f, -4.0f, 0.0f, 3.0f, 7.0f, 3});
    // Only three sets are kept, so getCoefficientSet(3) afterwards reports block number -1.
    calculator.addCoefficientSet({0.0f, 100.0f, 0.0f, 1.0f, 0.0f, 4});  // a fourth is dropped
    calculator.setRangeIndex(1);
    EXPECT_NEAR(convert(calculator, 32767), -4.91984f, 2e-4f);
    // A negative gain flips the sign back: 32767 under set 2 gives -2.45992 times -4, that is
    // 9.83968.
    calculator.setRangeIndex(2);
    EXPECT_NEAR(convert(calculator, 32767), 9.83968f, 4e-4f);
    calculator.setRangeIndex(3);  // outside the sets: the previous one stays
    EXPECT_NEAR(convert(calculator, 32767), 9.83968f, 4e-4f);
    EXPECT_EQ(calculator.getCoefficientSet(3).blockNumber, -1);
    EXPECT_EQ(calculator.getCoefficientSet(2).blockNumber, 3);

    // A set not yet filled has gain 0.
    CT4ValCalFluxDensity fresh(49, 1, {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1});
    // Index 1 is accepted even though only set 0 was given, and raw 1000 then reads 0 rather than
    // the set-0 value.
    fresh.setRangeIndex(1);
    EXPECT_FLOAT_EQ(convert(fresh, 1000), 0.0f);
}

namespace {

using Sent = t4unit::SentCommand;
constexpr int kRange = t4unit::SentCommand::kRange;
constexpr int kCommand = t4unit::SentCommand::kCommand;

class MagneticFieldUnitTest : public ::testing::Test {
protected:
    // Blocks 1 to 3 feed coefficient sets 0 to 2 when the unit activates. Their gains 1, 2 and 4
    // are what the readings below are scaled by.
    void SetUp() override
    {
        // Offsets give each range's zero value: 10 + 8192, -20 + 8192, 30 + 8192.
        adapter->calibration[1] = {10.7f, 1.0f, 0.0f, 1.0f, 0.0f};
        adapter->calibration[2] = {-20.9f, 2.0f, 0.0f, 1.0f, 0.0f};
        adapter->calibration[3] = {30.2f, 4.0f, 0.0f, 1.0f, 0.0f};
        adapter->maxMask = 0b1;
        unit = core::attachSensor<core::CT4SU_Tesla>(adapter);
        unit->activate(true);
    }

    // Fails the test if any command went to a port other than 1, then returns the recorded
    // commands as entries for comparison.
    std::vector<Sent> sent() const
    {
        for (const auto& c : adapter->sensorCommands)
            EXPECT_EQ(c.port, 1);
        return t4unit::sentCommands(*adapter);
    }

    // Converts a raw word in place through channel 0, so the result reflects whichever coefficient
    // set the unit last selected.
    float reading(int raw)
    {
        float value = static_cast<float>(raw);
        unit->convertChannelValue(0, value, 0);
        return value;
    }

    void apply(const std::string& json) { unit->applySettingsDiff(testsupport::parseJson(json)); }

    std::shared_ptr<ScriptedT4Adapter> adapter = std::make_shared<ScriptedT4Adapter>();
    core::CT4SU_Tesla* unit = nullptr;
};

}  // namespace

TEST_F(MagneticFieldUnitTest, ActivationReadsThreeBlocksAndSendsNothing)
{
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 5.0f);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    auto* channel = dynamic_cast<core::magnet::CT4Channel_FluxDensity*>(unit->getChannel(0));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getChannelNumber(), 1);
    EXPECT_EQ(channel->getUnit(), 49);
    for (int set = 0; set < 3; ++set)
        EXPECT_EQ(channel->getCoefficientSet(set).blockNumber, set + 1);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_TRUE(adapter->sensorCommands.empty());
    EXPECT_NEAR(reading(32767), -2.45992f, 1e-4f);  // set 0, gain 1

    // Deactivation drops the flux-density channel, so the count falls to 0.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}

TEST_F(MagneticFieldUnitTest, ModesApplyRangeOneWithItsZeroValue)
{
    // Only lower-case names are taken: "dc" is refused since it is already the mode, and the
    // upper- or mixed-case spellings and the empty name are refused as well.
    EXPECT_FALSE(unit->setSensorModeByName("dc"));  // already dc
    for (const char* name : {"AC", "Ac", "DC", ""})
        EXPECT_FALSE(unit->setSensorModeByName(name)) << name;
    // Mode numbers other than 0 and 1 are refused, and none of the refused calls sends anything.
    EXPECT_FALSE(unit->setSensorMode(-1));
    EXPECT_FALSE(unit->setSensorMode(2));
    EXPECT_TRUE(adapter->sensorCommands.empty());

    EXPECT_TRUE(unit->setSensorModeByName("ac"));
    EXPECT_EQ(unit->getSensorMode(), 1);
    // Switching to ac sends range code 5 followed by zero value 8172, which is block 2's offset
    // -20.9 with its fraction dropped, plus 8192.
    EXPECT_EQ(sent(), (std::vector<Sent>{{kRange, 255, 5}, {kCommand, 255, 8172}}));
    EXPECT_NEAR(reading(32767), -4.91984f, 2e-4f);  // set 1, gain 2

    EXPECT_TRUE(unit->setSensorMode(0));
    // Back in dc the zero value is again range 1's 8172, but the range code sent before it is 2.
    EXPECT_EQ(sent().back(), (Sent{kCommand, 255, 8172}));
    EXPECT_EQ(sent()[2], (Sent{kRange, 255, 2}));
}

TEST_F(MagneticFieldUnitTest, RangeChangesAndModeChangesThroughSettings)
{
    // A range diff with channelField present selects range 2. It sends code 3 and zero 8222, that
    // is 30.2 truncated plus 8192, and leaves the mode at 0.
    apply(R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"2"}]})");
    EXPECT_EQ(sent(), (std::vector<Sent>{{kRange, 255, 3}, {kCommand, 255, 8222}}));
    EXPECT_NEAR(reading(32767), -9.83968f, 4e-4f);  // set 2, gain 4
    EXPECT_EQ(unit->getSettings().get<int>("mode"), 0);

    // A mode change re-applies range 1.
    adapter->sensorCommands.clear();
    apply(R"({"additional":{"channelField":"1","mode":"1"}})");
    EXPECT_EQ(sent(), (std::vector<Sent>{{kRange, 255, 5}, {kCommand, 255, 8172}}));
    EXPECT_EQ(unit->getSettings().get<int>("mode"), 1);

    // The current mode, a missing channel field or a short path change nothing.
    adapter->sensorCommands.clear();
    // Here mode 1 is already current and the range diff comes without channelField, while the next
    // diff's path stops at the channel index.
    apply(R"({"additional":{"mode":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"0"}]})");
    apply(R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0"],"lhs":"0"}]})");
    EXPECT_TRUE(adapter->sensorCommands.empty());

    // Unit and display fields reach the channel; taring leaves the values alone.
    apply(R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"4"},)"
          R"({"path":["channels","0","tare"],"lhs":"1"}]})");
    EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 4);
    EXPECT_NEAR(reading(32767), -4.91984f, 2e-4f);
}

TEST_F(MagneticFieldUnitTest, BadSettingsAreRefusedWholly)
{
    const char* bad[] = {
        R"({"additional":{"mode":"2"}})",
        R"({"additional":{"mode":"ac"}})",
        R"({"additional":{"mode":"0.5"}})",
        // A valid mode change beside a bad range changes nothing either.
        R"({"additional":{"channelField":"1","mode":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"3"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"-1"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"nan"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"]}]})",
    };
    // Each request throws invalid_argument. Afterwards the mode is still 0 and nothing was sent,
    // so validation finishes before any part is applied.
    for (const char* json : bad) {
        EXPECT_THROW(apply(json), std::invalid_argument) << json;
        EXPECT_EQ(unit->getSensorMode(), 0) << json;
        EXPECT_TRUE(adapter->sensorCommands.empty()) << json;
    }
}
