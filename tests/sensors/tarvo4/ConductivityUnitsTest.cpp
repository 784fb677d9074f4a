/*
 * Tests the two conductivity units, which share one layout: a temperature channel followed by a
 * conductance channel, a range setting that sends two range commands and picks a divisor, and
 * per-channel calibration from one or two target and actual points. The calculators are first
 * checked alone on raw values. The typed fixture then runs each unit test for both unit classes on
 * a scripted two-channel adapter, where settings diffs drive range and calibration and the adapter
 * records the commands and calibration writes. A refused diff leaves every field as it was, and an
 * inactive unit writes no calibration.
 */
#include "sensors/tarvo4/T4SU_Conductivity.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

using core::CalibrationCoefficients;
using core::CT4ValueCalculator;
using namespace t4unittest;

namespace {

constexpr int kRange = 0x4C;

template <class Calculator>
float convert(float raw, int divisor = 1, CalibrationCoefficients record = kPlain)
{
    Calculator calculator(18, 1, record);
    if constexpr (std::is_base_of_v<core::su_conductivity::CT4ValCalConductivity, Calculator>)
        calculator.setDivisor(divisor);
    return calculator.calculate(raw);
}

}  // namespace

TEST(ConductivityCalculators, RawToValue)
{
    using core::conductivityplus::CT4ValCalConductivityPlusConductance;
    using core::conductivityplus::CT4ValCalConductivityPlusTemperature;
    using core::su_conductivity::CT4ValCalConductivity;
    using core::su_conductivity::CT4ValCalTemperature;
    // Temperature is raw / 10 - 20, so 450 gives 25 and 0 gives -20. Block gain and offset follow,
    // then calibration gain and offset: with record {1, 2, 0, 0.5, 3}, 25 * 2 + 1 = 51 and 51 *
    // 0.5 + 3 = 28.5.
    const struct {
        const char* what;
        std::function<float()> run;
        // Conductance takes the top two bits of the 16-bit raw value as a decade and the low 14
        // bits as tenths. 0x4123 is decade 1 and 291 tenths, 29.1 * 10 = 291; 0xC123 is decade 3,
        // 29.1 * 1000 = 29100; 0xFFFF gives 1638.3 * 1000. The divisor then scales the result, 291
        // / 1000 = 0.291, and a divisor of 0 acts as 1.
        float expected;
    } cases[] = {
        {"temperature 450", [] { return convert<CT4ValCalTemperature>(450); }, 25.0f},
        {"temperature 0", [] { return convert<CT4ValCalTemperature>(0); }, -20.0f},
        {"temperature gain and offset, calibration",
         [] { return convert<CT4ValCalTemperature>(450, 1, {1.0f, 2.0f, 0.0f, 0.5f, 3.0f}); }, 28.5f},
        {"plus temperature 450", [] { return convert<CT4ValCalConductivityPlusTemperature>(450); }, 25.0f},
        {"decade 0", [] { return convert<CT4ValCalConductivity>(100); }, 10.0f},
        {"decade 1", [] { return convert<CT4ValCalConductivity>(16484); }, 100.0f},
        {"decade 2", [] { return convert<CT4ValCalConductivity>(32868); }, 1000.0f},
        {"decade 3", [] { return convert<CT4ValCalConductivity>(49252); }, 10000.0f},
        {"decade 1 in the larger unit", [] { return convert<CT4ValCalConductivity>(16484, 1000); }, 0.1f},
        {"0x4123", [] { return convert<CT4ValCalConductivity>(0x4123); }, 291.0f},
        {"0x4123 in the larger unit", [] { return convert<CT4ValCalConductivity>(0x4123, 1000); }, 0.291f},
        {"0xC123", [] { return convert<CT4ValCalConductivity>(0xC123); }, 29100.0f},
        {"largest magnitude", [] { return convert<CT4ValCalConductivity>(0xFFFF); }, 1638300.0f},
        {"a divisor of 0 is not taken", [] { return convert<CT4ValCalConductivity>(0x4123, 0); }, 291.0f},
        {"plus decade 3", [] { return convert<CT4ValCalConductivityPlusConductance>(49252); }, 10000.0f},
        {"plus in the larger unit", [] { return convert<CT4ValCalConductivityPlusConductance>(0x4123, 1000); },
         0.291f},
        {"a reading no interface sends", [] { return convert<CT4ValCalConductivity>(NAN); }, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.run(), c.expected, std::fabs(c.expected) * 1e-6f + 1e-6f) << c.what;
}

namespace {

// Both conductivity units share their layout, range and calibration.
template <class Unit>
class ConductivityUnitTest : public ::testing::Test {
protected:
    // Two channels with mask 0b11. adapter is declared first, so it exists when unit is
    // initialised from it.
    std::shared_ptr<ScriptedT4Adapter> adapter = plainAdapter(2, 0b11);
    Unit* unit = activated<Unit>(adapter);
};

using ConductivityUnits = ::testing::Types<core::CT4SU_Conductivity, core::CT4SU_ConductivityPlus>;
// Every TYPED_TEST below runs once for CT4SU_Conductivity and once for CT4SU_ConductivityPlus.
TYPED_TEST_SUITE(ConductivityUnitTest, ConductivityUnits);

}  // namespace

TYPED_TEST(ConductivityUnitTest, TemperatureThenConductanceInEachRow)
{
    auto& unit = *this->unit;
    ASSERT_EQ(unit.getChannelCount(0), 2);
    EXPECT_EQ(unit.getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit.getChannel(0)->getUnit(), 8);
    EXPECT_EQ(unit.getChannel(1)->getChannelNumber(), 2);
    EXPECT_EQ(unit.getChannel(1)->getUnit(), 18);

    // Two rows of temperature and conductance raw values: 500 gives 500 / 10 - 20 = 30, and 32868
    // is decade 2, giving 1000.
    this->adapter->pending = {450, 16484, 500, 32868};
    unit.readValues();
    const auto [count, values] = unit.getSamples();
    ASSERT_EQ(count, 4);
    const float expected[] = {25.0f, 100.0f, 30.0f, 1000.0f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-4f) << i;

    // The temperature shows in °F and K as well.
    unit.getChannel(0)->setUnit(10);
    // 25 °C shown in unit 10 is 25 * 9 / 5 + 32 = 77; in unit 9 it is 25 + 273.15 = 298.15.
    EXPECT_NEAR(converted(unit, 0, 450), 77.0f, 1e-4f);
    unit.getChannel(0)->setUnit(9);
    EXPECT_NEAR(converted(unit, 0, 450), 298.15f, 1e-3f);

    unit.activate(false);
    EXPECT_EQ(unit.getChannelCount(0), 0);
}

TYPED_TEST(ConductivityUnitTest, RangeSwitchesTheSensorAndTheDivisor)
{
    // Range r sends r + 1 and then r mod 3 + 1. Ranges 3 to 5 also divide conductance by 1000, so
    // raw 16484, which is 100 in the small unit, reads 0.1.
    const struct {
        int range;
        std::vector<int> sensorRanges;
        float value;  // of raw 16484
    } cases[] = {
        {0, {1, 1}, 100.0f}, {1, {2, 2}, 100.0f}, {2, {3, 3}, 100.0f},
        {3, {4, 1}, 0.1f},   {4, {5, 2}, 0.1f},   {5, {6, 3}, 0.1f},
    };
    for (const auto& c : cases) {
        this->adapter->sensorCommands.clear();
        this->unit->applySettingsDiff(settings("", {fieldChange(1, "range", std::to_string(c.range))}));
        EXPECT_EQ(commands(*this->adapter), (std::vector<std::vector<int>>{{kRange, 1, 255, c.sensorRanges[0]},
                                                                           {kRange, 1, 255, c.sensorRanges[1]}}))
            << c.range;
        EXPECT_NEAR(converted(*this->unit, 1, 16484), c.value, 1e-6f) << c.range;
        EXPECT_EQ(this->unit->getChannel(1)->getRange(), 0);  // the channel's own index stays
    }
    // A range change through the temperature channel's path switches the unit's range as well.
    this->adapter->sensorCommands.clear();
    this->unit->applySettingsDiff(settings("", {fieldChange(0, "range", "1")}));
    // Two commands, just as for the conductance channel's own range field.
    EXPECT_EQ(this->adapter->sensorCommands.size(), 2u);

    // Inactive: only the first command, nothing to divide.
    this->unit->activate(false);
    this->adapter->sensorCommands.clear();
    this->unit->setMeasuringRange(4);
    // Inactive, only the first range command goes out.
    EXPECT_EQ(commands(*this->adapter), (std::vector<std::vector<int>>{{kRange, 1, 255, 5}}));
}

TYPED_TEST(ConductivityUnitTest, BadRangeIsRefusedAndChangesNothing)
{
    // Out-of-range, non-integer, overflowing and null values are each refused. The decimal places
    // change in the same diff must not be applied, so it stays at 2.
    for (const char* lhs : {"6", "-1", "\"abc\"", "\"2.5\"", "\"99999999999\"", "null"}) {
        const auto diff = settings("", {fieldChange(0, "decimalplaces", "4"), fieldChange(1, "range", lhs)});
        EXPECT_THROW(this->unit->applySettingsDiff(diff), std::invalid_argument) << lhs;
        EXPECT_EQ(this->unit->getChannel(0)->getDecimalPlaces(), 2) << lhs;
    }
    // Without "lhs" too.
    EXPECT_THROW(
        this->unit->applySettingsDiff(testsupport::parseJson(
            R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","1","range"]}]})")),
        std::invalid_argument);
    EXPECT_THROW(this->unit->setMeasuringRange(-1), std::invalid_argument);
    EXPECT_TRUE(this->adapter->sensorCommands.empty());
    // Refusals send nothing and keep range 0, where raw 16484 still reads 100.
    EXPECT_NEAR(converted(*this->unit, 1, 16484), 100.0f, 1e-4f);

    // Other fields keep their meaning; "unit" is not a range.
    this->unit->applySettingsDiff(settings("", {fieldChange(0, "decimalplaces", "3"), fieldChange(0, "unit", "10")}));
    EXPECT_EQ(this->unit->getChannel(0)->getDecimalPlaces(), 3);
    EXPECT_EQ(this->unit->getChannel(0)->getUnit(), 10);
    EXPECT_TRUE(this->adapter->sensorCommands.empty());
}

TYPED_TEST(ConductivityUnitTest, OnePointOnTheConductanceCorrectsItsGain)
{
    this->unit->applySettingsDiff(settings(calibration(1, 1, 1, R"("sollValue1":"1413","istValue1":"1300")")));
    // One point sets the gain to target over actual, 1413 / 1300 ≈ 1.087, with offset 0.
    expectWrites(this->adapter->calibrationWrites, {{1, 1, 0.0f, 1413.0f / 1300.0f}});
    EXPECT_FLOAT_EQ(this->unit->getChannel(1)->getGain(), 1413.0f / 1300.0f);
    EXPECT_FLOAT_EQ(this->unit->getChannel(1)->getOffset(), 0.0f);
}

TYPED_TEST(ConductivityUnitTest, ConductanceCalibrationReadsItsOwnChannel)
{
    // The temperature channel's gain of 2 must not enter the conductance gain.
    auto adapter = plainAdapter(2, 0b11);
    adapter->calibration[1].gain = 2.0f;
    auto* unit = activated<TypeParam>(adapter);
    unit->applySettingsDiff(settings(calibration(1, 1, 1, R"("sollValue1":"1413","istValue1":"1400")")));
    expectWrites(adapter->calibrationWrites, {{1, 1, 0.0f, 1413.0f / 1400.0f}});
}

TYPED_TEST(ConductivityUnitTest, TwoPointsOnTheTemperature)
{
    auto& unit = *this->unit;
    auto& writes = this->adapter->calibrationWrites;
    // A second point that reads like the first: B - A + 0.1 in place of a zero divisor.
    unit.applySettingsDiff(settings(calibration(1, 1, 0, R"("sollValue1":"0","istValue1":"0.5")")));
    unit.applySettingsDiff(settings(calibration(2, 2, 0, R"("sollValue1":"0","sollValue2":"1","istValue2":"0")")));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NEAR(writes[1].gain, -10.0f, 1e-4f);

    // Reset: back to the block's pair.
    writes.clear();
    // Type 3 resets the calibration of position 0 to offset 0 and gain 1.
    unit.applySettingsDiff(settings(calibration(3, 0, 0, "")));
    expectWrites(writes, {{1, 0, 0.0f, 1.0f}});

    writes.clear();
    unit.applySettingsDiff(settings(calibration(1, 1, 0, R"("sollValue1":"0","istValue1":"0.5")")));
    unit.applySettingsDiff(
        settings(calibration(2, 2, 0, R"("sollValue1":"0","sollValue2":"100","istValue2":"99")")));
    // A single point gives only an offset, 0 - 0.5 = -0.5, at gain 1. The second point then gives
    // gain 100 / 99 ≈ 1.0101 and offset 100 - 99.5 * 100 / 99 ≈ -0.505.
    expectWrites(writes, {{1, 0, -0.5f, 1.0f}, {1, 0, 100.0f - 99.5f * 100.0f / 99.0f, 100.0f / 99.0f}});
}

TYPED_TEST(ConductivityUnitTest, CalibrationRequestsThatChangeNothing)
{
    auto& unit = *this->unit;
    // An unknown type, even with diffs.
    unit.applySettingsDiff(settings(calibration(4, 0, 1, R"("sollValue1":"1","istValue1":"1")"),
                                    {fieldChange(1, "range", "4")}));
    // A position that names no channel.
    unit.applySettingsDiff(settings(calibration(1, 1, 5, R"("sollValue1":"1","istValue1":"1")")));
    EXPECT_TRUE(this->adapter->calibrationWrites.empty());
    EXPECT_TRUE(this->adapter->sensorCommands.empty());

    // Missing values or a zero target give no valid gain: refused, the channel keeps its own.
    for (const char* values : {R"("sollValue1":"1413")", R"("sollValue1":"0","istValue1":"1400")"})
        EXPECT_THROW(unit.applySettingsDiff(settings(calibration(1, 1, 1, values))), std::runtime_error) << values;
    EXPECT_THROW(unit.applySettingsDiff(settings(calibration(1, 1, 0, R"("istValue1":"1")"))), std::runtime_error);
    EXPECT_TRUE(this->adapter->calibrationWrites.empty());
    EXPECT_FLOAT_EQ(unit.getChannel(1)->getGain(), 1.0f);

    // Inactive: nothing to calibrate.
    unit.activate(false);
    // Inactive, the same valid request that wrote a gain above writes nothing.
    unit.applySettingsDiff(settings(calibration(1, 1, 1, R"("sollValue1":"1413","istValue1":"1300")")));
    EXPECT_TRUE(this->adapter->calibrationWrites.empty());
}

TEST(ConductivityUnits, MillisiemensViewOfTheConductivityChannel)
{
    auto adapter = plainAdapter(2, 0b11);
    auto* unit = activated<core::CT4SU_Conductivity>(adapter);
    unit->getChannel(1)->setUnit(35);
    // Unit 35 shows the same conductance 1000 times larger: 100 becomes 100000.
    EXPECT_NEAR(converted(*unit, 1, 16484), 100000.0f, 1e-2f);
}

TEST(ConductivityUnits, FactoryBuildsBothById)
{
    expectFactoryBuilds(9, 1.0f);
    expectFactoryBuilds(10, 1.0f);
}
