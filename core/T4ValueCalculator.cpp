/*
 * Builds a calculator from a coefficient set or from loose values, then runs a raw reading through
 * conversion, gain and offset, and calibration, each stage overwriting the value in place.
 */
#include "core/T4ValueCalculator.h"

namespace core {

CT4ValueCalculator::CT4ValueCalculator(int unit, int gainMode, const CalibrationCoefficients& c)
    : CT4ValueCalculator(unit, gainMode, c.offset, c.gain, c.thirdFactor, c.calibrationGain, c.calibrationOffset)
{
}

CT4ValueCalculator::CT4ValueCalculator(int unit, int gainMode, float offset, float gain, float thirdFactor,
                                       float calibrationGain, float calibrationOffset)
    : m_offset(offset), m_gain(gain), m_thirdFactor(thirdFactor), m_calibrationGain(calibrationGain),
      m_calibrationOffset(calibrationOffset), m_unit(unit), m_gainMode(gainMode), m_defaultUnit(unit)
{
}

float CT4ValueCalculator::calculate(float& value)
{
    convertRaw(value);
    applyGainAndOffset(value);
    applyCalibration(value);
    return value;
}

void CT4ValueCalculator::applyGainAndOffset(float& value)
{
    // Gain mode 1 scales before shifting, and any other mode only shifts: with offset 2, gain 3
    // and raw 4, mode 1 gives 14 and other modes give 6.
    value = m_gainMode == 1 ? value * m_gain + m_offset : value + m_offset;
}

void CT4ValueCalculator::applyCalibration(float& value)
{
    value = m_calibrationGain * value + m_calibrationOffset;
}

}  // namespace core
