/*
 * Implements the per-sensor stages of the Quivo value calculators. Each one overrides one or more
 * of the base's raw conversion, linear scaling, final step or whole calculation. Several of them
 * look readings up in the shared tables through the base's interpolate. The high-precision
 * conductivity calculator also reads the compensation input, a raw temperature reading that must
 * be set on it before its conversion.
 */
#include "sensors/quivo/QxrValueCalculators.h"

#include "sensors/quivo/QxrTables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace core {

namespace {

// Words above 32768 count down from 65535 (32768 itself stays positive).
float signedFrom65535(float value)
{
    // For example, 65000 becomes -535, while 32768 and anything below it pass unchanged.
    return value > 32768.0f ? value - 65535.0f : value;
}

float lookUp(const qxr_tables::Table& table, float x)
{
    return CQxrValueCalculator::interpolate(table.x.data(), table.y.data(), table.size(), x);
}

}  // namespace

namespace su_qxr_HighPrecisionTemp {

void CQXRValCalHighPrecisionTemp::convertRaw(float& value)
{
    value = signedFrom65535(value);
    value = ((value - static_cast<float>(m_rawOffset)) / m_gain) / static_cast<float>(m_divisor);
}

}  // namespace su_qxr_HighPrecisionTemp

namespace su_qxr_Conductivity_High_Precise {

void CQXRValCalConductivity_High_Precise::convertRaw(float& value)
{
    const float t = lookUp(qxr_tables::temperatureTableB(), m_compensationInput);
    const std::int64_t values = std::int64_t(m_valuePoint2) - m_valuePoint1;
    const std::int64_t raws = std::int64_t(m_rawPoint2) - m_rawPoint1;
    // The slope stays with the calculator for a record whose points collapse.
    if (values != 0 && raws != 0)
        m_gain = static_cast<float>(values) / (static_cast<float>(raws) * 512.0f);
    const float linear = static_cast<float>(m_valuePoint1) + (value - static_cast<float>(m_rawOffset)) * m_gain;
    const float c = static_cast<float>(double(linear) / double(m_divisor));
    // This compensates to 25 °C. At 35 °C the divisor is 1.188, so a value of 1188 after the
    // record's divisor reports as 1000.
    value = static_cast<float>(double(c) / ((double(t) - 25.0) * 0.0188 + 1.0));
}

void CQXRValCalTemperatur_High_Precise::convertRaw(float& value)
{
    // The reading passes through int64 before masking, so only its low 16 bits are looked up in
    // table A.
    const auto word = static_cast<std::uint16_t>(static_cast<std::int64_t>(value) & 0xFFFF);
    value = lookUp(qxr_tables::temperatureTableA(), static_cast<float>(word));
}

}  // namespace su_qxr_Conductivity_High_Precise

namespace su_qxr_WideRangeTemp {

void CQXRValCalWideRangeTemp::convertRaw(float& value)
{
    value = lookUp(qxr_tables::platinumTable(), value - static_cast<float>(m_rawOffset));
}

}  // namespace su_qxr_WideRangeTemp

namespace su_qxr_Humidity {

float CQXRValCalHumidity::calculate(float& value)
{
    value /= 10.0f;
    return value;
}

}  // namespace su_qxr_Humidity

namespace su_qxr_ethanol_vapor {

CQXRValCalEthanol::CQXRValCalEthanol(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
    // Words 12 to 16 and 22 to 26 of the record, counted from 1, are the
    // spare words 0 to 4 and 10 to 14.
    for (int k = 0; k < 5; ++k) {
        m_x[k] = static_cast<float>(record.spare[k]);
        m_y[k] = static_cast<float>(record.spare[10 + k]);
    }
    for (int k = 0; k < 4; ++k) {
        const float dx = m_x[k + 1] - m_x[k];
        // Equal raw points make an empty segment that no reading falls in.
        m_slope[k] = dx != 0.0f ? (m_y[k + 1] - m_y[k]) / dx : 0.0f;
        m_intercept[k] = m_y[k + 1] - m_x[k + 1] * m_slope[k];
    }
}

void CQXRValCalEthanol::convertRaw(float& value)
{
    // The reading is truncated toward zero before a segment is chosen, and the segment's line is
    // evaluated at that whole number.
    const float c = std::trunc(value);
    float result = value;
    if (c < m_x[0]) {
        result = m_y[0];
    } else if (c >= m_x[4]) {
        result = m_y[4];
    } else {
        // If no segment holds c, as when the raw points are not ascending, the result stays the
        // reading itself.
        for (int k = 0; k < 4; ++k)
            if (m_x[k] <= c && c < m_x[k + 1])
                result = m_slope[k] * c + m_intercept[k];
    }
    value = result / static_cast<float>(m_divisor);
}

}  // namespace su_qxr_ethanol_vapor

namespace su_qxr_StirlingEngine {

float CQXRValCalStirlingEngineVolume::calculate(float& value)
{
    // This converts degrees to radians: 0.017453292 is pi/180.
    const float a = value * 0.017453292f;
    const float s = std::sin(a);
    const float c = std::cos(a);
    const float r = std::sqrt(2209.0f - 121.0f * s * s);
    // At 0 degrees s is 0 and r is 47, so the volume comes out at about 32.739 cm³.
    value = static_cast<float>((61209.684215426445 - 5399.61252361536 * c - 490.87386578321457 * r) / 1000.0);
    return value;
}

}  // namespace su_qxr_StirlingEngine

namespace su_qxr_Spirometer {

CQXRValCalSpirometerVolume::CQXRValCalSpirometerVolume(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
    // With a zero factor each reading adds nothing, so the total stays 0 until setVolumeFactor
    // supplies a factor.
    m_factor = 0.0f;
}

void CQXRValCalSpirometerVolume::convertRaw(float& value)
{
    m_total += m_factor * value;
    value = m_total;
}

void CQXRValCalSpirometerVolume::setVolumeFactor(float factor)
{
    m_factor = factor;
    // Changing the factor restarts the running total, so volumes summed with different factors
    // never mix.
    m_total = 0.0f;
}

}  // namespace su_qxr_Spirometer

namespace su_qxr_CO2 {

float CQXRValCalCO2::calculate(float& value)
{
    value *= 2.0f;
    return value;
}

}  // namespace su_qxr_CO2

namespace su_qxr_Energy {

void CQXRValCalEnVoltage::convertRaw(float& value)
{
    value = signedWord(value);
}

}  // namespace su_qxr_Energy

namespace su_qxr_Sound {

CQXRValCalSound_Level::CQXRValCalSound_Level(int unit, int variant, int channelNumber, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_channel(channelNumber)
{
}

void CQXRValCalSound_Level::convertRaw(float& value)
{
    const float a = (value - 550.0f) * 162.0f + 252.0f;
    // An amplitude of 550 gives a = 252 and about 48 dB, which is raised to 55 dB. An amplitude of
    // 600 gives a = 8352 and about 78.4 dB. A negative a yields 55 rather than the log of a
    // negative number.
    const float level = a >= 0.0f ? 20.0f * std::log10(a) : 55.0f;
    value = std::max(level, 55.0f);
}

}  // namespace su_qxr_Sound

namespace su_qxr_Turbidity {

void CQXRValCalTurbidity::scaleLinear(float& value)
{
    CQxrValueCalculator::scaleLinear(value);
    value = std::clamp(value, 0.0f, 400.0f);
}

}  // namespace su_qxr_Turbidity

namespace su_qxr_Absorbance {

void CQXRValCalAbsorbance::convertRaw(float& value)
{
    // With offset 0 and gain 1, a reading of 100 gives -log10(0.1) = 1.
    value = -std::log10((value - static_cast<float>(m_rawOffset)) * m_gain / 1000.0f);
}

}  // namespace su_qxr_Absorbance

namespace su_qxr_acceleration {

CQXRValCalDirection::CQXRValCalDirection(int unit, int variant, int channelNumber, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_channel(channelNumber)
{
}

void CQXRValCalDirection::convertRaw(float& value)
{
    // 0.000244140625 is 1/4096, so a word of 4096 reads as 1 g.
    value = signedWord(value) * 0.000244140625f;
}

}  // namespace su_qxr_acceleration

}  // namespace core
