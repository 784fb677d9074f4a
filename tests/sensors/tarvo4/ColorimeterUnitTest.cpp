/*
 * Tests the colorimeter in two layers: its value calculator alone, fed raw readings with chosen
 * calibration records, and the whole unit on a recording adapter. The calculator turns a raw
 * reading into percent transmittance for unit 23 or absorbance for unit 24, a choice fixed when it
 * is built. The fixture activates a unit with four plain calibration blocks, which reads blocks 1
 * to 4, sends one range command and builds absorbance channels. Settings diffs carrying a mode
 * rebuild the channels, diffs without one edit them in place, and a bad diff is refused as a
 * whole.
 */
#include "sensors/tarvo4/T4SU_Colorimeter.h"
#include "tests/sensors/tarvo4/ScriptedUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace scriptedunit;
using core::su_color::CT4ValCalColorimeter;

TEST(ColorimeterCalculator, RawToValue)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The third coefficient acts as a dark offset added to the raw reading: 9050 - 50 = 9000 reads
    // as 90 % transmittance, and 1050 - 50 = 1000 as absorbance 1.
    const core::CalibrationCoefficients dark50{0.0f, 1.0f, -50.0f, 1.0f, 0.0f};
    // Block offset 5 and gain 2 are not applied; calibration gain 1, offset 0.1 are.
    const core::CalibrationCoefficients offsetAndGain{5.0f, 2.0f, 0.0f, 1.0f, 0.0f};
    const core::CalibrationCoefficients calibrated{0.0f, 1.0f, 0.0f, 1.0f, 0.1f};
    // Transmittance is raw / 100, so 9000 gives 90; absorbance is 4 - log10(raw), so 10000 gives
    // 0, 100 gives 2 and 5000 gives 0.30103. The calibration stage then adds its offset of 0.1,
    // giving 90.1 and 1.1.
    const struct {
        const char* what;
        int unit;
        core::CalibrationCoefficients record;
        float raw;
        float expected;
    } cases[] = {
        {"transmittance 9000", 23, kPlain, 9000, 90.0f},
        {"transmittance full", 23, kPlain, 10000, 100.0f},
        {"transmittance 1000", 23, kPlain, 1000, 10.0f},
        {"transmittance dark offset", 23, dark50, 9050, 90.0f},
        {"transmittance ignores offset and gain", 23, offsetAndGain, 9000, 90.0f},
        {"transmittance calibration stage", 23, calibrated, 9000, 90.1f},
        {"absorbance full transmission", 24, kPlain, 10000, 0.0f},
        {"absorbance 1000", 24, kPlain, 1000, 1.0f},
        {"absorbance 100", 24, kPlain, 100, 2.0f},
        {"absorbance half", 24, kPlain, 5000, 0.30103f},
        {"absorbance dark offset", 24, dark50, 1050, 1.0f},
        {"absorbance ignores offset and gain", 24, offsetAndGain, 1000, 1.0f},
        {"absorbance calibration stage", 24, calibrated, 1000, 1.1f},
        {"absorbance of nothing", 24, kPlain, 0, inf},
        {"absorbance dark offset to nothing", 24, dark50, 50, inf},
    };
    for (const auto& c : cases) {
        CT4ValCalColorimeter calculator(c.unit, 1, c.record);
        const float value = run(calculator, c.raw);
        // Infinite expectations need an exact comparison, since EXPECT_NEAR on two infinities
        // computes inf - inf, which is NaN, and fails.
        if (std::isinf(c.expected))
            EXPECT_EQ(value, c.expected) << c.what;
        else
            EXPECT_NEAR(value, c.expected, 1e-5f) << c.what;
    }
    CT4ValCalColorimeter absorbance(24, 1, dark50);
    // 10 - 50 leaves a negative reading, whose logarithm is NaN rather than the infinity that a
    // reading of exactly 0 gives.
    EXPECT_TRUE(std::isnan(run(absorbance, 10))) << "a reading below the dark offset";

    // The formula follows the unit the calculator was built with.
    CT4ValCalColorimeter transmittance(23, 1, kPlain);
    // setUnit changes the unit only; 9000 still goes through the transmittance formula chosen at
    // construction.
    transmittance.setUnit(24);
    EXPECT_FLOAT_EQ(run(transmittance, 9000), 90.0f);
}

namespace {

class ColorimeterUnitTest : public ::testing::Test {
protected:
    ColorimeterUnitTest()
    {
        // Mask 0x0F has four low bits, matching the four channels and the four calibration blocks
        // filled below. The constructor runs before each test, so every fixture test starts with
        // an activated unit.
        adapter->maxMask = 0x0F;
        for (int block = 1; block <= 4; ++block)
            adapter->calibration[block] = kPlain;
        unit = activated<core::CT4SU_Colorimeter>(adapter);
    }

    bool transmittance(int index)
    {
        // The channel class, not its unit number, tells which formula is in use, as the diff test
        // relies on.
        return dynamic_cast<core::su_color::CT4Channel_ColorimeterTransmittance*>(unit->getChannel(index)) != nullptr;
    }

    std::shared_ptr<BlockRecordingAdapter> adapter = std::make_shared<BlockRecordingAdapter>();
    core::CT4SU_Colorimeter* unit = nullptr;
};

}  // namespace

TEST(ColorimeterUnit, ReportsModeZeroBeforeAnyIsSet)
{
    auto adapter = adapterWith(0xF, 4);
    // Attached but never activated: no channels exist yet and the mode reads as the default 0.
    core::CT4SU_Colorimeter* unit = core::attachSensor<core::CT4SU_Colorimeter>(adapter);
    EXPECT_EQ(unit->getSensorType(), 35);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 1.0f);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}

TEST_F(ColorimeterUnitTest, ActivationSendsTheRangeAndBuildsAbsorbance)
{
    ASSERT_EQ(adapter->sensorCommands.size(), 1u);
    const auto& range = adapter->sensorCommands[0];
    // The single command at activation is the range command 0x4C for port 1; the later mode
    // changes add none.
    EXPECT_EQ((std::vector<int>{range.code, range.port, range.what, range.value}),
              (std::vector<int>{0x4C, 1, 1, 0}));
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(numbers(*unit), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(units(*unit), (std::vector<int>{24, 24, 24, 24}));
    EXPECT_EQ(adapter->blocksRead, (std::vector<int>{1, 2, 3, 4}));
    // Absorbance of 5000 is 4 - log10(5000) = log10(2).
    EXPECT_EQ(readRows(*unit, *adapter, {10000, 1000, 100, 5000}),
              (std::vector<float>{0.0f, 1.0f, 2.0f, static_cast<float>(std::log10(2.0))}));

    // Deactivation drops all channels but leaves the mode at 0.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(unit->getSensorMode(), 0);
}

TEST_F(ColorimeterUnitTest, ModeChangesRebuildTheChannels)
{
    adapter->blocksRead.clear();
    unit->applySettingsDiff(json(R"({"additional": {"mode": 1}})"));
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(units(*unit), (std::vector<int>{23, 23, 23, 23}));
    EXPECT_TRUE(transmittance(0) && transmittance(3));
    EXPECT_EQ(readRows(*unit, *adapter, {9000, 10000, 0, 5000}), (std::vector<float>{90, 100, 0, 50}));

    // The same mode again rebuilds them once more.
    const core::CT4Channel* before = unit->getChannel(0);
    unit->applySettingsDiff(json(R"({"additional": {"mode": 1}})"));
    EXPECT_NE(unit->getChannel(0), before);
    // The block list was cleared before the first mode change, so two full reads of blocks 1 to 4
    // show that both applications rebuilt the channels.
    EXPECT_EQ(adapter->blocksRead, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4}));

    EXPECT_TRUE(unit->setSensorModeByName("0"));
    EXPECT_FALSE(transmittance(0));
    // An unrecognised name is accepted and, as the next line checks, leaves transmittance
    // channels.
    EXPECT_TRUE(unit->setSensorModeByName("x"));
    EXPECT_TRUE(transmittance(0));
    EXPECT_TRUE(unit->setSensorModeByName("1"));
    EXPECT_TRUE(transmittance(0));
    // Only modes 0 and 1 are accepted; a refused number keeps mode 1 and its four channels.
    EXPECT_FALSE(unit->setSensorMode(2));
    EXPECT_FALSE(unit->setSensorMode(-1));
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getChannelCount(0), 4);
    // Nothing of this reaches the interface.
    EXPECT_EQ(adapter->sensorCommands.size(), 1u);
}

TEST_F(ColorimeterUnitTest, DiffsWithoutModeKeepTheChannels)
{
    unit->setSensorMode(1);
    const core::CT4Channel* before = unit->getChannel(1);
    unit->applySettingsDiff(json(R"({"additional": {"channelField": 1},
        "diffs": [{"path": ["channels", "1", "unit"], "lhs": 24},
                  {"path": ["channels", "1", "lineThickness"], "lhs": 3}]})"));
    // No mode in additional, so the diffs edit the existing channel object instead of replacing
    // it.
    EXPECT_EQ(unit->getChannel(1), before);
    EXPECT_EQ(unit->getChannel(1)->getUnit(), 24);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getLineThickness(), 3.0f);
    // Shown as absorbance now, still computed as transmittance.
    EXPECT_FLOAT_EQ(readRows(*unit, *adapter, {0, 9000, 0, 0})[1], 90.0f);
}

TEST_F(ColorimeterUnitTest, BadSettingsAreRefusedWholeAndChangeNothing)
{
    const core::CT4Channel* before = unit->getChannel(0);
    const char* bad[] = {
        R"({"additional": {"mode": 2}})",
        R"({"additional": {"mode": -1}})",
        R"({"additional": {"mode": "transmittance"}})",
        R"({"additional": {"mode": 1, "channelField": 1},
            "diffs": [{"path": ["channels", "0", "sampletype"], "lhs": 1}]})",
        R"({"additional": {"mode": 1, "channelField": 1},
            "diffs": [{"path": ["channels", "0", "lineType"], "lhs": "dashed"}]})",
    };
    // The last two entries pair a valid mode with an invalid channel diff; the mode must not be
    // applied either, which the checks after the loop confirm.
    for (const char* text : bad)
        EXPECT_THROW(unit->applySettingsDiff(json(text)), std::invalid_argument) << text;
    EXPECT_EQ(unit->getChannel(0), before);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getChannel(0)->getLineType(), 0);
}
