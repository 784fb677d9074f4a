/*
 * Checks the pulse unit's two channels, rate and then signal, and their calculators. The
 * calculators keep only the low byte of each raw word, dropping any fraction, then apply offset,
 * gain and the calibration pair in turn. Activation sends no command and writes no channel mask.
 */
#include "sensors/tarvo4/T4SU_Pulse.h"
#include "tests/sensors/tarvo4/ScriptedUnit.h"

#include <gtest/gtest.h>

using namespace scriptedunit;

TEST(PulseCalculators, KeepTheLowByte)
{
    // Rate keeps the low byte, so 328 and 72.9 give 72 and 256 gives 0; scaled, 72 becomes 1 + 2 ×
    // 72 + 0.5 = 145.5 and 0 becomes 1.5.
    const core::CalibrationCoefficients scaled{1.0f, 2.0f, 0.0f, 1.0f, 0.5f};
    const struct {
        float raw;
        float rate;
        float signal;
        float scaledRate;  // offset 1, gain 2, calibration offset 0.5
    } cases[] = {
        {72, 72, 72, 145.5f},  {328, 72, 72, 145.5f},  {72.9f, 72, 72, 145.5f}, {308, 52, 52, 105.5f},
        {255, 255, 255, 511.5f}, {256, 0, 0, 1.5f},      {0, 0, 0, 1.5f},
    };
    for (const auto& c : cases) {
        core::pulse::CT4ValCalPulseRate rate(45, 1, kPlain);
        core::pulse::CT4ValCalPulseSignal signal(44, 1, kPlain);
        core::pulse::CT4ValCalPulseRate scaledRate(45, 1, scaled);
        EXPECT_FLOAT_EQ(run(rate, c.raw), c.rate) << c.raw;
        EXPECT_FLOAT_EQ(run(signal, c.raw), c.signal) << c.raw;
        EXPECT_FLOAT_EQ(run(scaledRate, c.raw), c.scaledRate) << c.raw;
    }
}

// Mask 0x3 opens both channels, so the words of a row alternate rate and signal: 0x148 gives 0x48
// = 72, 0x134 gives 52 and 0x1FF gives 255.
TEST(PulseUnit, TwoChannelsRateThenSignal)
{
    auto adapter = adapterWith(0x3, 2);
    auto* unit = activated<core::CT4SU_Pulse>(adapter);
    EXPECT_EQ(unit->getSensorType(), 14);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 20.0f);
    EXPECT_EQ(numbers(*unit), (std::vector<int>{1, 2}));
    EXPECT_EQ(units(*unit), (std::vector<int>{45, 44}));
    EXPECT_TRUE(adapter->sensorCommands.empty());
    EXPECT_EQ(adapter->channelMask, 0);  // no mask is written

    // Rows of rate and signal words; the high bytes are dropped.
    EXPECT_EQ(readRows(*unit, *adapter, {0x148, 0x134, 75, 0x1FF}), (std::vector<float>{72, 52, 75, 255}));

    // Deactivation removes both channels.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}

TEST(PulseUnit, ChannelsWithoutCalibrationKeepTheirUnits)
{
    auto adapter = adapterWith(0x3, 0);
    auto* unit = activated<core::CT4SU_Pulse>(adapter);
    EXPECT_EQ(units(*unit), (std::vector<int>{45, 44}));
    // Without a block the first channel has no calculator, yet it still reports unit 45.
    EXPECT_FALSE(unit->getChannel(0)->hasCalculator());
}
