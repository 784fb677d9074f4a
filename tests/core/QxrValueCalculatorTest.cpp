#include "core/QxrValueCalculator.h"
#include "tests/core/QxrCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using core::CQxrValueCalculator;

namespace {

// Offset 100, points (100, 0) and (1100, 5000), two decimals: v = (raw - 100) * 5 / 100.
QxrCalibrationRecord fivePerThousand()
{
    QxrCalibrationRecord record = linearCalibration(0, 5000, 2);
    record.rawOffset = 100;
    record.rawPoint1 = 100;
    record.rawPoint2 = 1100;
    return record;
}

}  // namespace

TEST(QxrValueCalculatorTest, StagesFromRawWordToValue)
{
    struct Row {
        float raw;
        float afterRawStage;
        float value;
    };
    const Row rows[] = {
        {0.0f, 0.0f, -5.0f},
        {600.0f, 600.0f, 25.0f},
        {32766.0f, 32766.0f, 1633.3f},
        {32767.0f, 32767.0f, 1633.35f},  // the largest positive word stays positive
        {32768.0f, -32768.0f, -1643.4f},
        {65535.0f, -1.0f, -5.05f},
    };
    CQxrValueCalculator calculator(16, 1, fivePerThousand());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        float value = row.raw;
        calculator.convertRaw(value);
        EXPECT_EQ(value, row.afterRawStage);
        calculator.scaleLinear(value);
        EXPECT_FLOAT_EQ(value, row.value);

        float inPlace = row.raw;
        EXPECT_FLOAT_EQ(calculator.calculate(inPlace), row.value);
        EXPECT_FLOAT_EQ(inPlace, row.value);
    }
}

TEST(QxrValueCalculatorTest, DivisorAndGainFromTheRecord)
{
    struct Row {
        int decimals;
        int divisor;
    };
    for (const Row& row : {Row{0, 1}, Row{-3, 1}, Row{2, 100}, Row{9, 1000000000}, Row{12, 1000000000}}) {
        QxrCalibrationRecord record;
        record.decimals = row.decimals;
        EXPECT_EQ(CQxrValueCalculator(0, 1, record).getDivisor(), row.divisor) << row.decimals;
    }

    QxrCalibrationRecord record = fivePerThousand();
    EXPECT_FLOAT_EQ(CQxrValueCalculator(0, 1, record).getGain(), 5.0f);
    record.rawPoint2 = record.rawPoint1;
    EXPECT_FLOAT_EQ(CQxrValueCalculator(0, 1, record).getGain(), 1.0f);
    record = fivePerThousand();
    record.valuePoint2 = record.valuePoint1;
    EXPECT_FLOAT_EQ(CQxrValueCalculator(0, 1, record).getGain(), 1.0f);

    // Extreme words: the differences do not overflow.
    record.valuePoint1 = std::numeric_limits<std::int32_t>::min();
    record.valuePoint2 = std::numeric_limits<std::int32_t>::max();
    record.rawPoint1 = -1;
    record.rawPoint2 = 1;
    EXPECT_FLOAT_EQ(CQxrValueCalculator(0, 1, record).getGain(), 2147483647.5f);
}

TEST(QxrValueCalculatorTest, CalibrationReadBackReproducesTheConversionWithoutTare)
{
    QxrCalibrationRecord record = fivePerThousand();
    record.rangeMin = -10;
    record.rangeMax = 10;
    record.channelNumber = 2;
    record.sampleType = 0xBA;
    record.tareValue = 3.5f;
    record.spare[4] = 99;
    CQxrValueCalculator calculator(16, 1, record);
    EXPECT_EQ(calculator.getUnit(), 16);
    EXPECT_EQ(calculator.getDefaultUnit(), 16);
    EXPECT_EQ(calculator.getVariant(), 1);
    EXPECT_FLOAT_EQ(calculator.getTareValue(), 3.5f);

    QxrCalibrationRecord expected = record;
    expected.tareValue = 0.0f;
    expected.spare[4] = 0;
    EXPECT_EQ(calculator.getCalibration(), expected);

    CQxrValueCalculator copy(16, 1, calculator.getCalibration());
    float a = 777.0f;
    float b = 777.0f;
    EXPECT_FLOAT_EQ(copy.calculate(a), calculator.calculate(b));
}

TEST(QxrValueCalculatorTest, InterpolateOverATable)
{
    CQxrValueCalculator calculator(0, 1, {});
    CQxrValueCalculator::Table x{};
    CQxrValueCalculator::Table y{};
    for (int i = 0; i < CQxrValueCalculator::kTablePoints; ++i) {
        x[i] = 10.0f * i;
        y[i] = static_cast<float>(i * i);
    }
    EXPECT_FLOAT_EQ(calculator.interpolate(x, y, -5.0f), 0.0f);
    EXPECT_FLOAT_EQ(calculator.interpolate(x, y, 401.0f), 1600.0f);
    EXPECT_FLOAT_EQ(calculator.interpolate(x, y, 50.0f), 25.0f);
    EXPECT_FLOAT_EQ(calculator.interpolate(x, y, 55.0f), 30.5f);

    x.fill(std::numeric_limits<float>::quiet_NaN());
    x.front() = 0.0f;
    x.back() = 100.0f;
    EXPECT_FLOAT_EQ(calculator.interpolate(x, y, 50.0f), 0.0f);  // no segment holds the point
}
