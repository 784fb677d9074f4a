#pragma once

#include "core/QxrCalibrationRecord.h"

#include <array>
#include <cstdint>

namespace core {

// Turns one raw reading of a Quivo channel into a physical value in three
// stages on one float: raw decoding, linear scaling through the two
// calibration points, and a final step. Per-sensor calculators replace single
// stages. The calculator has no lock: its channel's mutex guards it.
class CQxrValueCalculator {
public:
    static constexpr int kTablePoints = 41;
    using Table = std::array<float, kTablePoints>;

    CQxrValueCalculator(int unit, int variant, QxrCalibrationRecord record);
    virtual ~CQxrValueCalculator() = default;

    // Runs the three stages on the value in place and returns it.
    virtual float calculate(float& value);
    virtual void setMode(int mode) { m_mode = mode; }
    virtual void setFactor(float factor) { m_factor = factor; }
    // 16-bit two's complement: words from 32768 up are negative.
    virtual void convertRaw(float& value);
    // ((v - rawOffset) * gain + valuePoint1) / divisor.
    virtual void scaleLinear(float& value);
    virtual void postProcess(float& value) {}
    virtual void setDefaultUnit(int unit) { m_defaultUnit = unit; }

    // A raw 16-bit word as two's complement: from 32768 up it is negative.
    static float signedWord(float value) { return value >= 32768.0f ? value - 65536.0f : value; }
    // The gain and divisor a record gives the linear stage.
    static float gainOf(const QxrCalibrationRecord& record);
    static std::int32_t divisorOf(const QxrCalibrationRecord& record);

    int getUnit() const { return m_unit; }
    void setUnit(int unit) { m_unit = unit; }
    int getDefaultUnit() const { return m_defaultUnit; }
    int getVariant() const { return m_variant; }
    // Fields 0 to 9 as given; the tare value and the spare words zero.
    QxrCalibrationRecord getCalibration() const;
    std::int32_t getRawOffset() const { return m_rawOffset; }
    std::int32_t getRawPoint1() const { return m_rawPoint1; }
    std::int32_t getRawPoint2() const { return m_rawPoint2; }
    std::int32_t getValuePoint1() const { return m_valuePoint1; }
    std::int32_t getValuePoint2() const { return m_valuePoint2; }
    std::int32_t getRangeMin() const { return m_rangeMin; }
    std::int32_t getRangeMax() const { return m_rangeMax; }
    std::int32_t getChannelNumber() const { return m_channelNumber; }
    std::int32_t getDecimals() const { return m_decimals; }
    std::int32_t getSampleType() const { return m_sampleType; }
    void setSampleType(std::int32_t type) { m_sampleType = type; }
    float getTareValue() const { return m_tareValue; }
    std::int32_t getDivisor() const { return m_divisor; }
    float getGain() const { return m_gain; }
    int getMode() const { return m_mode; }
    float getFactor() const { return m_factor; }
    float getCompensationInput() const { return m_compensationInput; }
    void setCompensationInput(float value) { m_compensationInput = value; }

    // Piecewise-linear look-up over ascending tables: the first y below the
    // table, the last y above it, 0 when no segment holds xq.
    float interpolate(const Table& x, const Table& y, float xq) const;
    // The same look-up over tables of any length (count points, at least 1).
    static float interpolate(const float* x, const float* y, int count, float xq);

protected:
    int m_unit;
    int m_defaultUnit;
    int m_variant;
    std::int32_t m_rawOffset;
    std::int32_t m_rawPoint1;
    std::int32_t m_rawPoint2;
    std::int32_t m_valuePoint1;
    std::int32_t m_valuePoint2;
    std::int32_t m_rangeMin;
    std::int32_t m_rangeMax;
    std::int32_t m_channelNumber;
    std::int32_t m_decimals;
    std::int32_t m_sampleType;
    float m_tareValue;
    std::int32_t m_divisor;
    float m_gain;
    int m_tableLast = kTablePoints - 1;
    int m_mode = 0;
    float m_factor = 1.0f;
    float m_compensationInput = 0.0f;
};

}  // namespace core
