/*
 * Checks the electricity unit. Its voltage and current calculators map a 12-bit word onto a range
 * of both signs. The unit, built on calibration blocks 1 and 2, has a voltage and a current
 * channel, and its row words alternate between them. Further tests cover unit codes that show the
 * value times a thousand, a channel whose block is missing, and creating the unit through the
 * device with sensor id 5.
 */
#include "core/DeviceWithT4Sensor.h"
#include "sensors/tarvo4/T4SU_Electricity.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using core::CalibrationCoefficients;

namespace {

// Identity record of zero offsets and unit gains, so each calculator's own mapping shows through.
constexpr CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

template <class Calculator>
float convert(float raw, CalibrationCoefficients record = kPlain)
{
    Calculator calculator(0, 1, record);
    return calculator.calculate(raw);
}

std::shared_ptr<ScriptedT4Adapter> interfaceWithBlocks(std::vector<int> blocks)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    for (int block : blocks)
        adapter->calibration[block] = kPlain;
    adapter->maxMask = 0b11;
    return adapter;
}

}  // namespace

TEST(ElectricityCalculators, TwelveBitWordsMapOntoBothSigns)
{
    using core::su_electricity::CT4CalValUICurrent;
    using core::su_electricity::CT4CalValUIVoltage;
    // Words up to 2047 scale by 30/2047 V or 6/2047 A, so 1000 gives 14.6556 V. Words from 2048
    // become raw − 4095, so 3071 gives −1024 × 30/2047 = −15.0073 V, and 4095 gives 0.
    const struct {
        float raw;
        float volts;
        float amperes;
    } cases[] = {
        {0, 0.0f, 0.0f},          {1000, 14.6556f, 2.93112f}, {2047, 30.0f, 6.0f},
        {2048, -30.0f, -6.0f},    {3071, -15.0073f, -3.0015f}, {4095, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(convert<CT4CalValUIVoltage>(c.raw), c.volts, 1e-3f) << c.raw;
        EXPECT_NEAR(convert<CT4CalValUICurrent>(c.raw), c.amperes, 1e-4f) << c.raw;
    }
    // The block's gain and offset follow the mapping.
    EXPECT_NEAR(convert<CT4CalValUIVoltage>(1000, {0.5f, 2.0f, 0, 1, 0}), 29.8112f, 1e-3f);
    // Gain applies after the mapping and the offset after that: 14.6556 × 2 + 0.5 = 29.8112 above,
    // and −6 × 2 + 0.5 = −11.5 here.
    EXPECT_NEAR(convert<CT4CalValUICurrent>(2048, {0.5f, 2.0f, 0, 1, 0}), -11.5f, 1e-4f);
}

namespace {

class ElectricityUnitTest : public ::testing::Test {
protected:
    core::CT4SU_Electricity* activated()
    {
        auto* unit = core::attachSensor<core::CT4SU_Electricity>(adapter);
        unit->activate(true);
        return unit;
    }

    // Each test gets a fresh adapter with plain blocks 1 and 2, so a test may edit a block before
    // activating.
    std::shared_ptr<ScriptedT4Adapter> adapter = interfaceWithBlocks({1, 2});
};

}  // namespace

TEST_F(ElectricityUnitTest, VoltageAndCurrentChannels)
{
    auto* unit = activated();
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 140000.0f);
    ASSERT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 11);
    EXPECT_EQ(unit->getChannel(1)->getChannelNumber(), 2);
    EXPECT_EQ(unit->getChannel(1)->getUnit(), 12);

    core::registerT4SensorUnits();
    core::CDeviceWithT4Sensor device(interfaceWithBlocks({1, 2}));
    device.createSensor(5);
    EXPECT_NE(dynamic_cast<core::CT4SU_Electricity*>(device.getSensor()), nullptr);
}

TEST_F(ElectricityUnitTest, RowsShowMilliUnitsTimesAThousand)
{
    // The calibration pair of a block does not reach the calculator.
    adapter->calibration[1] = {0.0f, 1.0f, 0.0f, 2.0f, 5.0f};
    auto* unit = activated();
    adapter->pending = {2047, 2048, 1000, 3071};
    unit->readValues();
    // Samples alternate voltage then current, so four words make two rows.
    auto [count, values] = unit->getSamples();
    ASSERT_EQ(count, 4);
    const float volts[] = {30.0f, -6.0f, 14.6556f, -3.0015f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(values[i], volts[i], 1e-3f) << i;

    // Unit codes 16 and 17 show the stored value times a thousand, both in new samples and in the
    // channel's value.
    unit->getChannel(0)->setUnit(16);
    unit->getChannel(1)->setUnit(17);
    adapter->pending = {2047, 2048};
    unit->readValues();
    EXPECT_NEAR(unit->getSamples().second[0], 30000.0f, 1e-2f);
    EXPECT_NEAR(unit->getSamples().second[1], -6000.0f, 1e-2f);
    EXPECT_NEAR(unit->getChannel(1)->getValue(), -6000.0f, 1e-2f);

    // Another unit code shows the base value again.
    unit->getChannel(1)->setUnit(13);
    EXPECT_NEAR(unit->getChannel(1)->getValue(), -6.0f, 1e-4f);
}

TEST_F(ElectricityUnitTest, WithoutItsBlockAChannelReportsRawWords)
{
    // With block 1 gone, the first channel's word passes through unconverted, while the second
    // still maps 1000 to 2.93112 A.
    adapter->calibration.erase(1);
    auto* unit = activated();
    adapter->pending = {1000, 1000};
    unit->readValues();
    EXPECT_FLOAT_EQ(unit->getSamples().second[0], 1000.0f);
    EXPECT_NEAR(unit->getSamples().second[1], 2.93112f, 1e-4f);
}
