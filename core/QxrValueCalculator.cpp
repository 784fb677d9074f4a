/*
 * Converts one raw channel reading into a physical value. The constructor copies a calibration
 * record into fields and derives the linear stage's gain and divisor from it once. calculate then
 * runs raw decoding, linear scaling and the final step, in that order, on the same float; each
 * stage is virtual so a subclass can replace one. Two table look-ups give piecewise-linear
 * interpolation to subclasses that need it.
 */
#include "core/QxrValueCalculator.h"

namespace core {

namespace {

// 10^9 is the largest power of ten an int32 divisor holds.
constexpr std::int32_t kMaxDecimals = 9;

}  // namespace

// Gain and divisor are derived from the record here and then stay fixed; m_defaultUnit starts
// equal to the unit.
CQxrValueCalculator::CQxrValueCalculator(int unit, int variant, QxrCalibrationRecord record)
    : m_unit(unit),
      m_defaultUnit(unit),
      m_variant(variant),
      m_rawOffset(record.rawOffset),
      m_rawPoint1(record.rawPoint1),
      m_rawPoint2(record.rawPoint2),
      m_valuePoint1(record.valuePoint1),
      m_valuePoint2(record.valuePoint2),
      m_rangeMin(record.rangeMin),
      m_rangeMax(record.rangeMax),
      m_channelNumber(record.channelNumber),
      m_decimals(record.decimals),
      m_sampleType(record.sampleType),
      m_tareValue(record.tareValue),
      m_divisor(divisorOf(record)),
      m_gain(gainOf(record))
{
}

float CQxrValueCalculator::gainOf(const QxrCalibrationRecord& record)
{
    // The differences are taken in 64 bits so that extreme words cannot overflow.
    const std::int64_t values = std::int64_t(record.valuePoint2) - record.valuePoint1;
    const std::int64_t raws = std::int64_t(record.rawPoint2) - record.rawPoint1;
    // Equal points on either axis give gain 1 instead of a division by zero. Example: values 0 and
    // 1000 over raws 0 and 4000 give a gain of 0.25.
    if (values == 0 || raws == 0)
        return 1.0f;
    return static_cast<float>(values) / static_cast<float>(raws);
}

std::int32_t CQxrValueCalculator::divisorOf(const QxrCalibrationRecord& record)
{
    if (record.decimals <= 0)
        return 1;
    std::int32_t divisor = 1;
    // Example: decimals 2 gives 100, and decimals 12 stops at 10^9.
    for (std::int32_t i = 0; i < record.decimals && i < kMaxDecimals; ++i)
        divisor *= 10;
    return divisor;
}

float CQxrValueCalculator::calculate(float& value)
{
    convertRaw(value);
    scaleLinear(value);
    postProcess(value);
    return value;
}

void CQxrValueCalculator::convertRaw(float& value)
{
    value = signedWord(value);
}

void CQxrValueCalculator::scaleLinear(float& value)
{
    // rawOffset, not rawPoint1, is subtracted. Example: raw word 65535 decodes to -1, and with
    // offset 0, gain 0.25, valuePoint1 0 and divisor 100 the result is -0.0025.
    value = ((value - static_cast<float>(m_rawOffset)) * m_gain + static_cast<float>(m_valuePoint1)) /
            static_cast<float>(m_divisor);
}

QxrCalibrationRecord CQxrValueCalculator::getCalibration() const
{
    // Gain and divisor are not stored in the record; a calculator built from it derives them
    // again.
    QxrCalibrationRecord record;
    record.rawOffset = m_rawOffset;
    record.rawPoint1 = m_rawPoint1;
    record.rawPoint2 = m_rawPoint2;
    record.valuePoint1 = m_valuePoint1;
    record.valuePoint2 = m_valuePoint2;
    record.rangeMin = m_rangeMin;
    record.rangeMax = m_rangeMax;
    record.channelNumber = m_channelNumber;
    record.decimals = m_decimals;
    record.sampleType = m_sampleType;
    return record;
}

float CQxrValueCalculator::interpolate(const Table& x, const Table& y, float xq) const
{
    // m_tableLast is clamped to 0..40, so the look-up uses 1 to 41 points.
    const int last = m_tableLast < 0 ? 0 : (m_tableLast < kTablePoints ? m_tableLast : kTablePoints - 1);
    return interpolate(x.data(), y.data(), last + 1, xq);
}

float CQxrValueCalculator::interpolate(const float* x, const float* y, int count, float xq)
{
    if (count < 1)
        return 0.0f;
    const int last = count - 1;
    if (xq <= x[0])
        return y[0];
    if (xq >= x[last])
        return y[last];
    for (int i = 1; i <= last; ++i) {
        if (x[i - 1] <= xq && xq <= x[i]) {
            // A table point gives its own y (also at a vertical step, the first).
            if (xq == x[i - 1])
                return y[i - 1];
            if (xq == x[i])
                return y[i];
            // Example: the segment (0,0)-(10,100) with xq 2.5 gives slope 10 and a result of 25.
            const float slope = (y[i - 1] - y[i]) / (x[i - 1] - x[i]);
            return static_cast<float>(double(y[i - 1]) + double(xq - x[i - 1]) * double(slope));
        }
    }
    // Reached when no segment brackets xq, as with a NaN xq, whose comparisons all fail.
    return 0.0f;
}

}  // namespace core
