#pragma once

namespace core {

// The five calibration coefficients a Tarvo4 interface reports for a channel,
// with the number of the calibration block they were read from (a channel
// that asks for several blocks tells the answers apart by it).
struct CalibrationCoefficients {
    float offset = 0.0f;
    float gain = 1.0f;
    float thirdFactor = 0.0f;
    float calibrationGain = 1.0f;
    float calibrationOffset = 0.0f;
    int blockNumber = 0;
};

// Turns one raw reading of a Tarvo4 channel into a physical value in three
// fixed stages: device-specific conversion, gain and offset, calibration.
class CT4ValueCalculator {
public:
    CT4ValueCalculator(int unit, int gainMode, const CalibrationCoefficients& coefficients);
    CT4ValueCalculator(int unit, int gainMode, float offset, float gain, float thirdFactor, float calibrationGain,
                       float calibrationOffset);
    virtual ~CT4ValueCalculator() = default;

    // Runs the three stages on the value in place and returns it.
    virtual float calculate(float& value);
    virtual void setRange(int range) { m_range = range; }
    virtual void setVariant(int variant) { m_variant = variant; }
    virtual void setFactor(float factor) { m_factor = factor; }
    virtual void convertRaw(float& value) {}
    virtual void applyGainAndOffset(float& value);
    virtual void applyCalibration(float& value);
    virtual void setDefaultUnit(int unit) { m_defaultUnit = unit; }

    int getUnit() const { return m_unit; }
    void setUnit(int unit) { m_unit = unit; }
    float getOffset() const { return m_offset; }
    void setOffset(float offset) { m_offset = offset; }
    float getGain() const { return m_gain; }
    void setGain(float gain) { m_gain = gain; }
    float getThirdFactor() const { return m_thirdFactor; }
    void setThirdFactor(float factor) { m_thirdFactor = factor; }
    int getGainMode() const { return m_gainMode; }
    void setGainMode(int mode) { m_gainMode = mode; }
    int getDefaultUnit() const { return m_defaultUnit; }
    float getCalibrationGain() const { return m_calibrationGain; }
    void setCalibrationGain(float gain) { m_calibrationGain = gain; }
    float getCalibrationOffset() const { return m_calibrationOffset; }
    void setCalibrationOffset(float offset) { m_calibrationOffset = offset; }
    float getReserved(int index) const { return index == 0 ? m_reserved0 : m_reserved1; }
    void setReserved(int index, float value) { (index == 0 ? m_reserved0 : m_reserved1) = value; }
    int getRange() const { return m_range; }
    int getVariant() const { return m_variant; }
    float getFactor() const { return m_factor; }

protected:
    float m_offset;
    float m_gain;
    float m_thirdFactor;
    float m_reserved0 = 1.0f;
    float m_reserved1 = 0.0f;
    float m_calibrationGain;
    float m_calibrationOffset;
    int m_unit;
    int m_gainMode;
    int m_range = 0;
    int m_defaultUnit;
    int m_variant = 0;
    float m_factor = 1.0f;
};

}  // namespace core
