/*
 * Checks how CQxrChannel turns raw readings into values. With no calculator only the raw value is
 * kept; a calibration installs a calculator, and the moving average, the decimal limit and tare
 * act on its output. The fixture builds channel 1 on a ScriptedQxrAdapter with no calibration.
 * ModeChannel overrides createCalculator so that each calculator it builds is a ModeCalculator,
 * which scales by mode + 1. That multiplier shows whether tare and recalibration rebuild a
 * calculator of the channel's own kind, and in which mode.
 */
#include "core/QxrChannel.h"
#include "tests/core/QxrCalibration.h"
#include "tests/core/ScriptedQxrAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using core::CQxrChannel;
using core::CQxrValueCalculator;

namespace {

// Points (0, 0) and (1000, 500), one decimal: v = raw / 20.
QxrCalibrationRecord twentieth()
{
    return linearCalibration(1, 500, 1);
}

// Multiplies by (mode + 1) after the linear stage.
class ModeCalculator : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;
    // With mode 2, a value of 1 becomes 3, as the mode test checks.
    void postProcess(float& value) override { value *= static_cast<float>(m_mode + 1); }
};

class ModeChannel : public CQxrChannel {
public:
    using CQxrChannel::CQxrChannel;

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override
    {
        return std::make_unique<ModeCalculator>(unit, 1, record);
    }
};

class QxrChannelTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedQxrAdapter> adapter = std::make_shared<ScriptedQxrAdapter>();
    CQxrChannel channel{adapter, 1};
};

}  // namespace

TEST_F(QxrChannelTest, WithoutCalculatorOnlyTheRawValueIsKept)
{
    channel.setUnit(16);
    channel.calculateValue(400.0f);
    EXPECT_FLOAT_EQ(channel.getRawValue(), 400.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 0.0f);
    EXPECT_EQ(channel.getValueUnit(), 16);
    // With no calibration there is no calculator, so the sample type reads -1, and setTare
    // followed by markTared still leaves the channel untared.
    EXPECT_EQ(channel.getSampleType(), -1);
    EXPECT_EQ(channel.getCalibration(), QxrCalibrationRecord{});
    channel.setTare(true);
    channel.markTared();
    EXPECT_FALSE(channel.isTared());

    // The first calibration keeps the unit the channel already had.
    channel.setCalibration(twentieth());
    EXPECT_EQ(channel.getValueUnit(), 16);
    channel.calculateValue(400.0f);
    // The calculator from this calibration now gives 400 / 20 = 20.
    EXPECT_FLOAT_EQ(channel.getValue(), 20.0f);

    // Once a calibration exists, a later one keeps the unit set in between rather than going back
    // to 16.
    channel.setUnit(7);
    channel.setCalibration(twentieth());
    EXPECT_EQ(channel.getValueUnit(), 7);
}

TEST_F(QxrChannelTest, MovingAverage)
{
    channel.setCalibration(twentieth());
    // Windows of 0 and 1 both leave each reading unaveraged, so 20 and 40 give 1 and 2.
    for (int window : {0, 1}) {
        channel.setAverage(window);
        channel.calculateValue(20.0f);
        EXPECT_FLOAT_EQ(channel.getValue(), 1.0f);
        channel.calculateValue(40.0f);
        EXPECT_FLOAT_EQ(channel.getValue(), 2.0f);
    }

    // Traced: the readings scale to 1, 2, 3, 4 and 8. The first two pass through, then (1 + 2 + 3)
    // / 3 = 2, (2 + 3 + 4) / 3 = 3 and (3 + 4 + 8) / 3 = 5.
    channel.setAverage(3);
    const float readings[] = {20.0f, 40.0f, 60.0f, 80.0f, 160.0f};
    const float expected[] = {1.0f, 2.0f, 2.0f, 3.0f, 5.0f};  // plain until the window has filled
    for (int i = 0; i < 5; ++i) {
        channel.calculateValue(readings[i]);
        EXPECT_FLOAT_EQ(channel.getValue(), expected[i]) << i;
    }

    channel.setAverage(3);  // discards the buffered values
    channel.calculateValue(20.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 1.0f);
    channel.setAverage(-2);  // ignored
    EXPECT_EQ(channel.getAverage(), 3);

    // A description with a wider window resizes the buffer before it is used.
    auto description = channel.getDescription();
    description.average = 5;
    channel.setDescription(description);
    for (int i = 0; i < 4; ++i)
        channel.calculateValue(20.0f);
    channel.calculateValue(120.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 2.0f);  // (1 + 1 + 1 + 1 + 6) / 5
}

TEST_F(QxrChannelTest, DecimalPlacesStayWithinTheMaximum)
{
    channel.setDecimalPlaces(1);
    // Both 3 and -1 are refused, so the 1 set first remains.
    channel.setDecimalPlaces(3);
    channel.setDecimalPlaces(-1);
    EXPECT_EQ(channel.getDecimalPlaces(), 1);
}

TEST_F(QxrChannelTest, TareAndUntare)
{
    channel.setCalibration(twentieth());
    channel.calculateValue(250.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 12.5f);

    channel.setTare(true);
    EXPECT_TRUE(channel.isTared());
    // The tare takes the current value, 250 / 20 = 12.5, and later readings are shown less it: 300
    // gives 15 - 12.5 = 2.5.
    EXPECT_FLOAT_EQ(channel.getTareValue(), 12.5f);
    EXPECT_FLOAT_EQ(channel.getValue(), 0.0f);
    channel.calculateValue(300.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 2.5f);

    // A second tare re-zeroes; untaring still returns to the calibration.
    channel.setTare(true);
    EXPECT_FLOAT_EQ(channel.getValue(), 0.0f);
    // Untaring clears the tare value and shows the last reading, 300 / 20 = 15, again, with the
    // calibration left as first set.
    channel.setTare(false);
    EXPECT_FALSE(channel.isTared());
    EXPECT_FLOAT_EQ(channel.getTareValue(), 0.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 15.0f);
    EXPECT_EQ(channel.getCalibration(), twentieth());

    channel.setTare(false);  // not tared: nothing changes
    EXPECT_FLOAT_EQ(channel.getValue(), 15.0f);
}

TEST_F(QxrChannelTest, RecalibratingWhileTaredSurvivesUntare)
{
    channel.setCalibration(twentieth());
    channel.calculateValue(250.0f);
    channel.setTare(true);

    QxrCalibrationRecord moved = twentieth();
    moved.rawOffset = 50;
    channel.setCalibration(moved);
    EXPECT_FLOAT_EQ(channel.getTareValue(), 12.5f);  // calibration leaves the tare value alone
    channel.setTare(false);
    EXPECT_EQ(channel.getCalibration(), moved);
    // Once untared, 250 raw gives (250 - 50) / 20 = 10 under the moved calibration.
    channel.calculateValue(250.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 10.0f);
}

TEST_F(QxrChannelTest, TheCalculatorKindSurvivesTareAndCalibrationWhileItsModeStartsAnew)
{
    ModeChannel moded(adapter, 1);
    moded.setCalibration(twentieth());
    moded.setCalculatorValue(2);
    moded.calculateValue(20.0f);
    EXPECT_FLOAT_EQ(moded.getValue(), 3.0f);  // 20 / 20 × (mode 2 + 1)

    // The tare's new calculator is of the channel's kind, in mode 0.
    moded.setTare(true);
    moded.calculateValue(40.0f);
    EXPECT_FLOAT_EQ(moded.getValue(), -1.0f);  // 40 / 20 - 3
    moded.setTare(false);
    // After untare and a fresh calibration the calculator is in mode 0 again, so 40 gives 2 until
    // the mode is set to 2, giving 2 × 3 = 6.
    moded.setCalibration(twentieth());
    moded.calculateValue(40.0f);
    EXPECT_FLOAT_EQ(moded.getValue(), 2.0f);
    moded.setCalculatorValue(2);
    moded.calculateValue(40.0f);
    EXPECT_FLOAT_EQ(moded.getValue(), 6.0f);
}

TEST_F(QxrChannelTest, RawStageValueFollowsTheCalculator)
{
    channel.calculateValue(65036.0f);
    EXPECT_FLOAT_EQ(channel.getRawStageValue(), 65036.0f);
    channel.setCalibration(twentieth());
    // Before any calibration the raw value passes through unchanged; once a calculator exists, its
    // raw stage shows 65036 as -500, which is 65536 less.
    EXPECT_FLOAT_EQ(channel.getRawStageValue(), -500.0f);
}
