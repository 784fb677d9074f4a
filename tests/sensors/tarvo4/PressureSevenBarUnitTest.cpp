/*
 * Checks the seven-bar pressure unit, covering its calculator, its activation, its mode commands
 * and its settings diffs, against a scripted adapter that records the commands it is sent. Raw
 * words with bit 15 set are scaled by the third factor, after which offset and gain apply; the
 * calibration pair from the block does not. Modes go out as range commands on port 1, channel 0,
 * and only when the mode changes, also across deactivation. Bad settings must throw and leave
 * mode, decimal places and unit untouched.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_PressureSevenBar.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CalibrationCoefficients;
using core::su_pressureseven::CT4ValCalPressureSevenBar;

namespace {

// Passes 1 and 0 in place of the record's calibration pair, so only offset, gain and third factor
// shape the result.
float convert(CalibrationCoefficients c, float raw)
{
    CT4ValCalPressureSevenBar calculator(29, 1, c.offset, c.gain, c.thirdFactor, 1.0f, 0.0f);
    return calculator.calculate(raw);
}

using Range = std::vector<int>;  // port, channel, range

// Keeps only range commands (0x4C) as port, channel and range, dropping everything else the
// adapter recorded.
std::vector<Range> ranges(const ScriptedT4Adapter& adapter)
{
    std::vector<Range> sent;
    for (const auto& command : adapter.sensorCommands)
        if (command.code == 0x4C)
            sent.push_back({command.port, command.what, command.value});
    return sent;
}

class PressureSevenBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter->maxMask = 0b1;
        adapter->calibration[1] = {0.0f, 1.0f, 10.0f, 3.0f, 7.0f};  // the calibration pair is not used
        core::registerT4SensorUnits();
        // Built through the factory by sensor id; if the dynamic_cast yields null, the ASSERT
        // stops the test before the body runs.
        unit = dynamic_cast<core::CT4SU_PressureSevenBar*>(core::CT4SensorFactory::instance().create(core::CT4SU_PressureSevenBar::kSensorId, adapter));
        ASSERT_NE(unit, nullptr);
        unit->activate(true);
    }

    std::shared_ptr<ScriptedT4Adapter> adapter = std::make_shared<ScriptedT4Adapter>();
    core::CT4SU_PressureSevenBar* unit = nullptr;
};

}  // namespace

TEST(PressureSevenBarCalculator, RawToValue)
{
    // With bit 15 set, the low 15 bits are multiplied by the third factor 10: 0x8064 gives 100 ×
    // 10 = 1000 and 0xFFFF gives 32767 × 10 = 327670. Without bit 15 the raw value stands. Offset
    // 5 and gain 2 then apply once, giving 5 + 2 × 1000 = 2005.
    const CalibrationCoefficients plain{0.0f, 1.0f, 10.0f, 1.0f, 0.0f};
    const CalibrationCoefficients scaled{5.0f, 2.0f, 10.0f, 1.0f, 0.0f};
    const struct {
        const char* what;
        CalibrationCoefficients record;
        float raw;
        float expected;
    } cases[] = {
        {"plain scale", plain, 1013, 1013.0f},
        {"bit 15: third factor × low bits", plain, 0x8064, 1000.0f},
        {"bit 15 alone", plain, 0x8000, 0.0f},
        {"largest plain", plain, 0x7FFF, 32767.0f},
        {"largest scaled", plain, 0xFFFF, 327670.0f},
        {"offset + gain × scaled", scaled, 0x8064, 2005.0f},
        {"offset + gain × plain", scaled, 1013, 2031.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(convert(c.record, c.raw), c.expected) << c.what;
}

// Activation sends mode 0 a single time, as range {port 1, channel 0, value 0}.
TEST_F(PressureSevenBarTest, ActivationBuildsTheChannelAndSendsModeZeroOnce)
{
    EXPECT_EQ(unit->getSensorType(), 26);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 200.0f);
    ASSERT_EQ(unit->getChannelCount(1), 1);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 29);
    EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 1);
    EXPECT_EQ(ranges(*adapter), (std::vector<Range>{{1, 0, 0}}));

    // Mode 0 is already set, so this returns false and sends nothing.
    EXPECT_FALSE(unit->setSensorMode(0));
    unit->activate(false);
    unit->activate(true);  // the mode survives: nothing sent again
    EXPECT_EQ(ranges(*adapter).size(), 1u);
    // A new mode goes out as its own number in the range field and is stored under "mode" in the
    // settings.
    EXPECT_TRUE(unit->setSensorMode(3));
    EXPECT_EQ(ranges(*adapter).back(), (Range{1, 0, 3}));
    EXPECT_EQ(unit->getSettings().get<int>("mode"), 3);

    // 1013 passes through unchanged and 0x8064 gives 1000, so the block's pair of 3 and 7 was not
    // applied.
    adapter->pending = {1013, 0x8064};
    unit->readValues();
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 2);
    EXPECT_FLOAT_EQ(values[0], 1013.0f);
    EXPECT_FLOAT_EQ(values[1], 1000.0f);
}

TEST_F(PressureSevenBarTest, SettingsCarryTheModeBesideTheChannelFields)
{
    // All numbers arrive as strings and are parsed. Mode 2 goes out as a range, decimal places and
    // color apply, range and sample type are skipped, and the diff for channel index 9 is dropped
    // without an error.
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"channelField":"1","mode":"2"},"diffs":[)"
        R"({"path":["channels","0","range"],"lhs":"3"},)"
        R"({"path":["channels","0","sampletype"],"lhs":"1"},)"
        R"({"path":["channels","0","decimalplaces"],"lhs":"3"},)"
        R"({"path":["channels","0","color"],"lhs":"#ff0000"},)"
        R"({"path":["channels","9","decimalplaces"],"lhs":"4"}]})"));
    EXPECT_EQ(ranges(*adapter).back(), (Range{1, 0, 2}));
    const auto* channel = unit->getChannel(0);
    EXPECT_EQ(channel->getRange(), 0);  // range and sample type are not this unit's fields
    EXPECT_EQ(channel->getDecimalPlaces(), 3);
    EXPECT_EQ(channel->getColor(), "#ff0000");

    // Without a mode the stored one stays and nothing is sent.
    const auto sent = ranges(*adapter).size();
    unit->applySettingsDiff(testsupport::parseJson(
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","untare"],"lhs":"0"}]})"));
    EXPECT_EQ(ranges(*adapter).size(), sent);
    EXPECT_EQ(unit->getSensorMode(), 2);
}

TEST_F(PressureSevenBarTest, BadSettingsAreRefusedAndChangeNothing)
{
    // Each text carries one bad value: a mode that is not a whole number or lies outside 0 to 255,
    // unparsable decimal places, or a non-numeric unit. The first four pair the bad mode with
    // valid decimal places that must not apply.
    const std::string refused[] = {
        R"({"additional":{"channelField":"1","mode":"fast"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"3"}]})",
        R"({"additional":{"channelField":"1","mode":"2.5"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"3"}]})",
        R"({"additional":{"channelField":"1","mode":"-1"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"3"}]})",
        R"({"additional":{"channelField":"1","mode":"256"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"3"}]})",
        R"({"additional":{"channelField":"1","mode":"2"},"diffs":[{"path":["channels","0","decimalplaces"],"lhs":"many"}]})",
        R"({"additional":{"channelField":"1","mode":"2"},"diffs":[{"path":["channels","0","unit"],"lhs":"hPa"}]})",
    };
    for (const auto& text : refused) {
        EXPECT_THROW(unit->applySettingsDiff(testsupport::parseJson(text)), std::invalid_argument) << text;
        EXPECT_EQ(unit->getSensorMode(), 0) << text;
        EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 1) << text;
        EXPECT_EQ(unit->getChannel(0)->getUnit(), 29) << text;
    }
    // Only the range from activation was ever sent.
    EXPECT_EQ(ranges(*adapter).size(), 1u);
    EXPECT_FALSE(unit->setSensorMode(-1));  // no mode the sensor takes
    // A digit string given as a name is refused, so the mode stays 0.
    EXPECT_FALSE(unit->setSensorModeByName("2"));
    EXPECT_EQ(unit->getSensorMode(), 0);
}
