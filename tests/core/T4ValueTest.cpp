/*
 * Tests for the T4 value calculator and channel. A calculator is expected to turn a raw float into
 * the final value in place, running a subclass's convertRaw first and then the coefficient stages.
 * A CT4Channel passes raw values through unchanged until setValueCalculator gives it a calculator
 * from five coefficients. After that, its unit, tare and default calibration are read through that
 * calculator. The channel cases check how the channel's own getUnit and its IChannel view can
 * disagree, how taring zeroes the current reading and keeps the earlier offset, and how the
 * default calibration pair comes back from the coefficients.
 */
#include "core/T4Channel.h"
#include "core/T4ValueCalculator.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using core::CalibrationCoefficients;
using core::CT4Channel;
using core::CT4ValueCalculator;

namespace {

// A calculator whose raw stage decodes two's complement, as the units' kinds do.
class TwosComplement : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
    // Values above 32767 are read as an unsigned 16-bit word and shifted down by 65536, so 32768
    // becomes -32768 and 65535 becomes -1, while 32767 and below pass unchanged.
    void convertRaw(float& value) override
    {
        if (value > 32767.0f)
            value -= 65536.0f;
    }
};

}  // namespace

// In gain mode 1 the cases fit value = c3 * (raw * c1 + c0) + c4, where c0 to c4 are the five
// coefficients in brace order; for {1, 2, 0, 3, 4} and raw 10 that is 3 * 21 + 4 = 67.
TEST(T4ValueCalculator, StagesRunInFixedOrder)
{
    struct Case {
        int gainMode;
        CalibrationCoefficients c;
        float raw;
        float expected;
    } cases[] = {
        {1, {0, 1, 0, 1, 0}, 123.5f, 123.5f},    // identity
        {1, {1, 2, 0, 3, 4}, 10.0f, 67.0f},      // 3 * (10 * 2 + 1) + 4
        {0, {1, 2, 0, 1, 0}, 10.0f, 11.0f},      // gain ignored outside gain mode 1
        {1, {0.5f, 0.25f, 9, 2, -1}, 8.0f, 4.0f},  // third factor unused: 2 * (2 + 0.5) - 1
    };
    for (const auto& c : cases) {
        // Unit 11 is only read back through getDefaultUnit below; each case builds a new
        // calculator so no state carries over.
        CT4ValueCalculator calculator(11, c.gainMode, c.c);
        float value = c.raw;
        EXPECT_FLOAT_EQ(calculator.calculate(value), c.expected);
        EXPECT_FLOAT_EQ(value, c.expected);  // converted in place
    }
    CT4ValueCalculator calculator(11, 1, CalibrationCoefficients{1, 2, 0, 3, 4});
    float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN raw value is expected to come out of the stages still NaN.
    EXPECT_TRUE(std::isnan(calculator.calculate(nan)));
    EXPECT_EQ(calculator.getDefaultUnit(), 11);
    EXPECT_FLOAT_EQ(calculator.getReserved(0), 1.0f);
    EXPECT_FLOAT_EQ(calculator.getReserved(1), 0.0f);
}

// With identity coefficients the result equals the decoded raw value, so the cases show that
// decoding happens before the linear stages rather than after them.
TEST(T4ValueCalculator, RawStageOfASubclassRunsFirst)
{
    struct Case {
        float raw;
        float expected;
    } cases[] = {{32767.0f, 32767.0f}, {32768.0f, -32768.0f}, {65535.0f, -1.0f}, {0.0f, 0.0f}};
    for (const auto& c : cases) {
        TwosComplement calculator(11, 1, CalibrationCoefficients{0, 1, 0, 1, 0});
        float value = c.raw;
        EXPECT_FLOAT_EQ(calculator.calculate(value), c.expected) << c.raw;
    }
}

// With no calculator set, calculateValue returns its argument, gain and offset read 0, and
// setTare(true) is expected to leave the channel untared.
TEST(T4Channel, WithoutCalculatorRawValuesPassUnchanged)
{
    CT4Channel channel(nullptr, 1);
    channel.setCurrentValue(7.0f);
    EXPECT_FLOAT_EQ(channel.calculateValue(42.0f), 42.0f);
    EXPECT_FLOAT_EQ(channel.getValue(), 7.0f);
    EXPECT_FLOAT_EQ(channel.getGain(), 0.0f);
    EXPECT_FLOAT_EQ(channel.getOffset(), 0.0f);
    // The pair is (offset, gain), as the default-calibration test below shows; with no calculator
    // both are 0.
    EXPECT_EQ(channel.restoreDefaultCalibration(), std::make_pair(0.0f, 0.0f));
    channel.setTare(true);
    EXPECT_FALSE(channel.isTared());

    // Defaults of a new channel.
    EXPECT_EQ(channel.getRange(), 0);
    EXPECT_EQ(channel.getDecimalPlaces(), 2);
    EXPECT_EQ(channel.getLineType(), 0);
    EXPECT_FLOAT_EQ(channel.getLineThickness(), 1.0f);
    EXPECT_EQ(channel.getAverage(), 1);
    EXPECT_EQ(channel.getUnitCount(), 0);
    EXPECT_EQ(channel.getRangeCount(), 0);
}

// A unit set before any calculator exists stays on the channel, while the calculator created
// afterwards reports unit 0, so the two getUnit views disagree until setUnit runs again.
TEST(T4Channel, CalculatorUnitAndChannelUnitDifferUntilSetUnit)
{
    CT4Channel channel(nullptr, 1);
    channel.setUnit(8);
    channel.setValueCalculator({0, 1, 0, 1, 0});
    EXPECT_EQ(channel.getUnit(), 0);
    // The cast selects the IChannel view of getUnit, which still reports the 8 stored earlier.
    EXPECT_EQ(static_cast<IChannel&>(channel).getUnit(), 8);
    channel.setUnit(9);
    EXPECT_EQ(channel.getUnit(), 9);
    EXPECT_EQ(static_cast<IChannel&>(channel).getUnit(), 9);
}

// Coefficients {0.5, 2, 0, 1, 0} give raw * 2 + 0.5, so raw 10 reads 20.5.
TEST(T4Channel, TareAndUntareRestoreTheOffset)
{
    CT4Channel channel(nullptr, 1);
    channel.setValueCalculator({0.5f, 2.0f, 0, 1, 0});
    EXPECT_FLOAT_EQ(channel.calculateValue(10.0f), 20.5f);
    // Taring at the reading 20.5 moves the offset to 0.5 - 20.5 = -20, so raw 10 now gives 0 and
    // raw 11 gives 22 - 20 = 2.
    channel.setTare(true);
    EXPECT_FLOAT_EQ(channel.calculateValue(10.0f), 0.0f);
    EXPECT_FLOAT_EQ(channel.calculateValue(11.0f), 2.0f);
    // A second tare re-zeroes but keeps the first saved offset.
    channel.setTare(true);
    EXPECT_FLOAT_EQ(channel.calculateValue(11.0f), 0.0f);
    // The tare offset still holds 0.5, the offset from before the first tare, and untaring
    // restores exactly that value.
    EXPECT_FLOAT_EQ(channel.getTareOffset(), 0.5f);
    channel.setTare(false);
    EXPECT_FLOAT_EQ(channel.getOffset(), 0.5f);
    EXPECT_FLOAT_EQ(channel.calculateValue(10.0f), 20.5f);
    EXPECT_FALSE(channel.isTared());
    // A second untare is expected to leave the restored offset alone.
    channel.setTare(false);  // untared: nothing changes
    EXPECT_FLOAT_EQ(channel.getOffset(), 0.5f);

    // isTared follows the stored tare offset: 0 reads as untared and any other value as tared.
    channel.setTareOffset(0.0f);
    EXPECT_FALSE(channel.isTared());
    channel.setTareOffset(1.5f);
    EXPECT_TRUE(channel.isTared());
}

// setOffsetAndGain overrides both values, yet restoreDefaultCalibration returns and reinstates
// (offset, gain) = (4, 3), the fifth and fourth coefficients.
TEST(T4Channel, DefaultCalibrationRestoresTheCalibrationPair)
{
    CT4Channel channel(nullptr, 1);
    channel.setValueCalculator({0.5f, 2.0f, 0, 3.0f, 4.0f});
    channel.setOffsetAndGain(9.0f, 9.0f);
    EXPECT_EQ(channel.restoreDefaultCalibration(), std::make_pair(4.0f, 3.0f));
    EXPECT_FLOAT_EQ(channel.getOffset(), 4.0f);
    EXPECT_FLOAT_EQ(channel.getGain(), 3.0f);
}
