#include "sensors/tarvo4/T4VirtualSU_HallEffectUnit.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using core::CT4VirtualSU_HallEffectUnit;
using t4unit::readRows;

// The interface of a Hall-effect unit as the model sees it: five channels,
// block k (1 to 5) with offset 0 and gain 1 unless a test says otherwise.
std::shared_ptr<ScriptedT4Adapter> hallInterface()
{
    auto adapter = t4unit::adapterWithChannels(5);
    adapter->channelMask = 0x1F;  // left over from before; the unit clears it
    return adapter;
}

TEST(HallEffectUnit, FiveBuiltInChannelsInTheirOrder)
{
    auto adapter = hallInterface();
    CT4VirtualSU_HallEffectUnit* unit = core::attachSensor<CT4VirtualSU_HallEffectUnit>(adapter);
    EXPECT_EQ(unit->getSensorType(), 252);
    EXPECT_EQ(unit->getName(), "halleffectunit");
    EXPECT_EQ(unit->getIconPath(), "img/layout/icons/sensors/Hall_effect_sensor_circuit_symbol.svg");
    EXPECT_EQ(unit->getColor(), 0x5AB4D4);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 1000.0f);
    EXPECT_EQ(adapter->channelMask, 0);  // port 0, mask 0

    // The channels exist before any activation, each numbered 1.
    const int units[] = {16, 8, 11, 17, 50};  // mV, °C, V, mA, mT
    ASSERT_EQ(unit->getChannelCount(1), 5);
    for (int position = 0; position < 5; ++position) {
        core::CT4Channel* channel = unit->getChannel(position);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->getChannelNumber(), 1) << position;
        EXPECT_EQ(channel->getUnit(), units[position]) << position;
    }

    // Switching off and on again keeps the very same channels.
    unit->activate(true);
    core::CT4Channel* first = unit->getChannel(0);
    unit->activate(false);
    EXPECT_FALSE(unit->isActive());
    EXPECT_EQ(unit->getChannelCount(1), 5);
    unit->activate(true);
    EXPECT_EQ(unit->getChannel(0), first);
    EXPECT_EQ(unit->getActiveChannelCount(1), 5);
}

TEST(HallEffectUnit, RecordedWordsAreSigned16BitReadings)
{
    struct Case {
        const char* what;
        int raw;                  // the same word on all five channels
        float expected[5];        // mV, °C, V, mA, mT
    };
    const Case cases[] = {
        {"0xFF38 is -200", 0xFF38, {-2.0f, -2.0f, -0.2f, -2.0f, -20.0f}},
        {"positive", 1000, {10.0f, 10.0f, 1.0f, 10.0f, 100.0f}},
        {"0xFFFF is -1", 0xFFFF, {-0.01f, -0.01f, -0.001f, -0.01f, -0.1f}},
        {"0x8000 is -32768", 0x8000, {-327.68f, -327.68f, -32.768f, -327.68f, -3276.8f}},
        {"0x7FFF", 0x7FFF, {327.67f, 327.67f, 32.767f, 327.67f, 3276.7f}},
        {"only the low 16 bits count", 0x10000 + 500, {5.0f, 5.0f, 0.5f, 5.0f, 50.0f}},
        {"zero", 0, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    auto adapter = hallInterface();
    auto* unit = t4unit::activated<CT4VirtualSU_HallEffectUnit>(adapter);
    for (const Case& c : cases) {
        const std::vector<float> values = readRows(*unit, *adapter, {c.raw, c.raw, c.raw, c.raw, c.raw});
        ASSERT_EQ(values.size(), 5u) << c.what;
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(values[i], c.expected[i], 1e-4f * (1.0f + std::abs(c.expected[i]))) << c.what << ", channel " << i;
    }

    // Current values outside a recording read alike.
    adapter->singleValues = {0xFF38, 0xFF38, 0xFF38, 0xFF38, 0xFF38};
    ASSERT_NE(unit->readCurrentValues(), -1);
    EXPECT_FLOAT_EQ(unit->getChannel(2)->getValue(), -0.2f);
    EXPECT_FLOAT_EQ(unit->getChannel(4)->getValue(), -20.0f);
}

TEST(HallEffectUnit, CalibrationBlocksSetOffsetAndGainOfTheirOwnChannel)
{
    auto adapter = hallInterface();
    // Block k carries offset k; the Hall voltage's block also gain 2.
    for (int block = 1; block <= 5; ++block)
        adapter->calibration[block] = {static_cast<float>(block), 1.0f, 7.0f, 3.0f, 9.0f};
    adapter->calibration[1].offset = 0.5f;
    adapter->calibration[1].gain = 2.0f;
    auto* unit = t4unit::activated<CT4VirtualSU_HallEffectUnit>(adapter);

    // Raw 1000 on the Hall voltage: 10 mV x 2 + 0.5; the calculator's own
    // conversion stays (a replaced one would not divide), and the block's
    // other numbers are not taken.
    const std::vector<float> values = readRows(*unit, *adapter, {1000, 0, 0, 0, 0});
    ASSERT_EQ(values.size(), 5u);
    EXPECT_FLOAT_EQ(values[0], 20.5f);
    // A raw 0 reads as the channel's offset.
    for (int position = 1; position < 5; ++position)
        EXPECT_FLOAT_EQ(values[position], static_cast<float>(position + 1)) << position;
}

TEST(HallEffectUnit, MissingCalibrationLeavesThePlainCalculator)
{
    auto adapter = hallInterface();
    adapter->calibration.clear();
    auto* unit = t4unit::activated<CT4VirtualSU_HallEffectUnit>(adapter);
    const std::vector<float> values = readRows(*unit, *adapter, {250, 2250, 2000, 3000, 250});
    const std::vector<float> expected = {2.5f, 22.5f, 2.0f, 30.0f, 25.0f};
    EXPECT_EQ(values, expected);
    // Without the Hall-effect adapter nothing says the unit's memory is valid.
    EXPECT_FALSE(unit->isReady());
}

}  // namespace
