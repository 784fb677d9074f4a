/*
 * Tests the oxygen unit's concentration and temperature calculators, then the unit's handling of
 * mode, settings and one-point calibration over a two-channel scripted adapter. Concentration is
 * in tenths for units 48 and 23 and in hundredths for unit 30. Temperature is a sign-and-magnitude
 * word in tenths. Both then apply gain, offset and the calibration pair. Activation sends the mode
 * once with command 0x63, and later calls send it only when it changes. Settings requests are
 * checked whole before the mode or any channel field moves, and calibration requests write the new
 * offset and gain to the adapter.
 */
#include "sensors/tarvo4/T4SU_Oxygen.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using core::CalibrationCoefficients;
using namespace t4unittest;

namespace {

// Command code the unit uses to send its mode; in the expected lists it is followed by 1, 255 and
// the mode number.
constexpr int kCommand = 0x63;

// A fresh calculator per call, with the unit chosen by the caller because the unit decides the
// concentration's scale.
template <class Calculator>
float convert(int unit, float raw, CalibrationCoefficients record = kPlain)
{
    Calculator calculator(unit, 1, record);
    return calculator.calculate(raw);
}

}  // namespace

TEST(OxygenCalculators, RawToValue)
{
    using core::oxy::CT4ValCalConcentration;
    using core::oxy::CT4ValCalOxyTemperature;
    const struct {
        const char* what;
        float value;
        float expected;
    } cases[] = {
        {"209 in Vol %", convert<CT4ValCalConcentration>(48, 209), 20.9f},
        {"209 in unit 23", convert<CT4ValCalConcentration>(23, 209), 20.9f},
        {"209 in %", convert<CT4ValCalConcentration>(30, 209), 2.09f},
        {"gain and offset", convert<CT4ValCalConcentration>(48, 209, {0.5f, 2.0f, 0.0f, 1.0f, 0.0f}), 42.3f},
        {"calibration stage", convert<CT4ValCalConcentration>(48, 209, {0.0f, 1.0f, 0.0f, 0.5f, 1.0f}), 11.45f},
        {"temperature 250", convert<CT4ValCalOxyTemperature>(8, 250), 25.0f},
        {"temperature 32773 is -0.5", convert<CT4ValCalOxyTemperature>(8, 32773), -0.5f},
        {"temperature 32778 is -1.0", convert<CT4ValCalOxyTemperature>(8, 32778), -1.0f},
        {"temperature 32767", convert<CT4ValCalOxyTemperature>(8, 32767), 3276.7f},
        {"temperature 32768 is -0", convert<CT4ValCalOxyTemperature>(8, 32768), 0.0f},
        {"temperature offset", convert<CT4ValCalOxyTemperature>(8, 250, {-1.0f, 1.0f, 0.0f, 1.0f, 0.0f}), 24.0f},
    };
    // 209 in unit 48 is 20.9, which times gain 2 plus 0.5 is 42.3, or times calibration gain 0.5
    // plus 1 is 11.45. 32773 is 32768+5, so -0.5.
    for (const auto& c : cases)
        EXPECT_NEAR(c.value, c.expected, 1e-4f) << c.what;
}

namespace {

class OxygenUnitTest : public ::testing::Test {
protected:
    // Two channels with mask 0b11. The unit is activated while the fixture is built, so its first
    // mode command is already recorded in every test.
    std::shared_ptr<ScriptedT4Adapter> adapter = plainAdapter(2, 0b11);
    core::CT4SU_Oxygen* unit = activated<core::CT4SU_Oxygen>(adapter);
};

}  // namespace

TEST_F(OxygenUnitTest, ChannelsRowsAndTheFirstMode)
{
    ASSERT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 48);
    EXPECT_EQ(unit->getChannel(1)->getChannelNumber(), 2);
    EXPECT_EQ(unit->getChannel(1)->getUnit(), 8);
    EXPECT_EQ(commands(*adapter), (std::vector<std::vector<int>>{{kCommand, 1, 255, 0}}));
    EXPECT_EQ(unit->getSettings().get<int>("mode"), 0);

    // Two rows of concentration then temperature, where 210 reads 21.0 and 32773 reads -0.5.
    adapter->pending = {209, 250, 210, 32773};
    unit->readValues();
    const auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 4);
    const float expected[] = {20.9f, 25.0f, 21.0f, -0.5f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-4f) << i;

    // The mode survives: switching off and on again sends nothing.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    unit->activate(true);
    EXPECT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(adapter->sensorCommands.size(), 1u);
}

TEST_F(OxygenUnitTest, ModeIsSentOnlyWhenItChanges)
{
    EXPECT_TRUE(unit->setSensorMode(3));
    EXPECT_FALSE(unit->setSensorMode(3));
    // Negative modes and 65536 are refused, leaving mode 3 stored and no further command sent.
    for (int outside : {-1, -5, 65536})
        EXPECT_FALSE(unit->setSensorMode(outside)) << outside;
    EXPECT_EQ(unit->getSensorMode(), 3);
    EXPECT_FALSE(unit->setSensorModeByName("4"));  // only numbers through the settings
    EXPECT_EQ(commands(*adapter), (std::vector<std::vector<int>>{{kCommand, 1, 255, 0}, {kCommand, 1, 255, 3}}));
}

TEST_F(OxygenUnitTest, SettingsCarryModeAndChannelFields)
{
    adapter->sensorCommands.clear();
    // The mode goes out once, and both channel fields are set by the same request. Unit 30
    // switches channel 0 to hundredths.
    unit->applySettingsDiff(
        settings(R"("mode":"2")", {fieldChange(0, "unit", "30"), fieldChange(1, "decimalplaces", "1")}));
    EXPECT_EQ(commands(*adapter), (std::vector<std::vector<int>>{{kCommand, 1, 255, 2}}));
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 30);
    EXPECT_EQ(unit->getChannel(1)->getDecimalPlaces(), 1);
    EXPECT_NEAR(converted(*unit, 0, 209), 2.09f, 1e-5f);  // hundredths outside Vol %

    // Without a mode (or with -1) no mode goes out, and the stored one stays.
    unit->applySettingsDiff(settings("", {fieldChange(1, "decimalplaces", "3")}));
    unit->applySettingsDiff(settings(R"("mode":"-1")"));
    EXPECT_EQ(adapter->sensorCommands.size(), 1u);
    EXPECT_EQ(unit->getSensorMode(), 2);
    EXPECT_EQ(unit->getChannel(1)->getDecimalPlaces(), 3);
}

TEST_F(OxygenUnitTest, BadModeIsRefusedAndChangesNothing)
{
    adapter->sensorCommands.clear();
    // Non-numeric, fractional, too large, empty and non-string modes are refused with
    // invalid_argument, as is a negative mode other than -1.
    for (const char* mode : {R"("abc")", R"("1.5")", R"("-2")", R"("65536")", R"("")", "{}"}) {
        const auto diff = settings(std::string(R"("mode":)") + mode, {fieldChange(1, "decimalplaces", "4")});
        EXPECT_THROW(unit->applySettingsDiff(diff), std::invalid_argument) << mode;
    }
    // A good mode beside a bad channel field: the mode is not sent either.
    for (const auto& field : {fieldChange(1, "decimalplaces", R"("many")"), fieldChange(0, "bogus", "1")})
        EXPECT_THROW(unit->applySettingsDiff(settings(R"("mode":"2")", {field})), std::invalid_argument) << field;
    // Neither loop sent a command, the mode is still 0 and channel 1 keeps its 2 decimal places.
    EXPECT_TRUE(adapter->sensorCommands.empty());
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getChannel(1)->getDecimalPlaces(), 2);
}

TEST_F(OxygenUnitTest, OnePointCalibrationAndReset)
{
    // A separate adapter whose block 1 offset is 0.5, so the calibration's result can be traced.
    auto other = plainAdapter(2, 0b11);
    other->calibration[1].offset = 0.5f;
    auto* calibrated = activated<core::CT4SU_Oxygen>(other);
    calibrated->applySettingsDiff(
        settings(calibration(1, 0, 0, R"("sollValue1":"20.9","istValue1":"19.0")"), {fieldChange(0, "unit", "30")}));
    // 2.4 is the block's 0.5 plus the 1.9 gap between target 20.9 and measured 19.0, and the gain
    // stays 1.
    EXPECT_NEAR(calibrated->getChannel(0)->getOffset(), 2.4f, 1e-5f);
    EXPECT_FLOAT_EQ(calibrated->getChannel(0)->getGain(), 1.0f);
    EXPECT_EQ(calibrated->getChannel(0)->getUnit(), 48);  // diffs are not applied with a calibration

    // The reset goes back to the block's calibration pair.
    calibrated->applySettingsDiff(settings(calibration(3, 0, 0, "")));
    expectWrites(other->calibrationWrites, {{1, 0, 2.4f, 1.0f}, {1, 0, 0.0f, 1.0f}});
}

TEST_F(OxygenUnitTest, RequestsThatChangeNothing)
{
    // No second point, with or without diffs; no channel at position 5; not active.
    unit->applySettingsDiff(settings(calibration(2, 2, 0, R"("sollValue1":"1","sollValue2":"2","istValue2":"3")"),
                                     {fieldChange(0, "decimalplaces", "4")}));
    // Position 5 names no channel of this two-channel unit, so nothing is written.
    unit->applySettingsDiff(settings(calibration(1, 1, 5, R"("sollValue1":"20.9","istValue1":"19.0")")));
    EXPECT_TRUE(adapter->calibrationWrites.empty());
    EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 2);

    // Missing values give no valid offset: refused.
    EXPECT_THROW(unit->applySettingsDiff(settings(calibration(1, 1, 0, R"("sollValue1":"20.9")"))),
                 std::runtime_error);
    EXPECT_TRUE(adapter->calibrationWrites.empty());
    EXPECT_FLOAT_EQ(unit->getChannel(0)->getOffset(), 0.0f);

    // Once the unit is inactive, even a complete one-point request writes nothing.
    unit->activate(false);
    unit->applySettingsDiff(settings(calibration(1, 1, 0, R"("sollValue1":"20.9","istValue1":"19.0")")));
    EXPECT_TRUE(adapter->calibrationWrites.empty());
}

TEST(OxygenUnit, FactoryBuildsItById)
{
    // Type id 32 goes to the shared factory helper together with the expected 100.0f.
    expectFactoryBuilds(32, 100.0f);
}
