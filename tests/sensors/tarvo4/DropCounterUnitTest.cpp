/*
 * Checks the drop counter. Its calculator turns a raw word into a count, and a negative word is
 * clamped to zero before the offset, gain and calibration stages run. The factory-built unit with
 * sensor id 19 has one count channel of unit 43, and only while it is active. Under a plain record
 * it passes row words through unchanged.
 */
#include "sensors/tarvo4/T4SU_dropcounter.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

using core::drop::CT4ValCaldropcounter;
using t4unit::run;

TEST(DropCounterCalculator, RawToCount)
{
    // Each case pairs a calibration record with a raw word. The last case shows that clamping
    // comes first: −3 becomes 0, then (0 × 2 + 1) × 1 + 0 gives 1.
    const struct {
        const char* what;
        core::CalibrationCoefficients record;
        float raw;
        float expected;
    } cases[] = {
        {"a count passes", t4unit::kPlain, 17, 17.0f},
        {"zero", t4unit::kPlain, 0, 0.0f},
        {"negative is none", t4unit::kPlain, -3, 0.0f},
        {"largest word", t4unit::kPlain, 65535, 65535.0f},
        // Offset 1, gain 2, then calibration gain 0.5 and offset 4: (17 × 2 + 1) × 0.5 + 4.
        {"all stages", {1.0f, 2.0f, 0.0f, 0.5f, 4.0f}, 17, 21.5f},
        {"negative still takes offset", {1.0f, 2.0f, 0.0f, 1.0f, 0.0f}, -3, 1.0f},
    };
    for (const auto& c : cases) {
        CT4ValCaldropcounter calculator(43, 1, c.record);
        EXPECT_FLOAT_EQ(run(calculator, c.raw), c.expected) << c.what;
    }
}

TEST(DropCounterUnit, OneCountChannelReadRowByRow)
{
    core::registerT4SensorUnits();
    auto adapter = t4unit::adapterWithBlocks(1);
    adapter->maxMask = 0b1;
    auto* unit = static_cast<core::CT4SU_dropcounter*>(core::CT4SensorFactory::instance().create(19, adapter));
    EXPECT_EQ(unit->getSensorType(), 19);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 5.0f);
    // Before activation the unit reports no channels, even though the adapter offers one.
    EXPECT_EQ(unit->getChannelCount(1), 0);

    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 1);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 43);
    EXPECT_EQ(t4unit::readRows(*unit, *adapter, {0, 5, 12}), (std::vector<float>{0.0f, 5.0f, 12.0f}));

    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}
