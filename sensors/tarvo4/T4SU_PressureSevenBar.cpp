/*
 * Converts the 7-bar pressure sensor's words to hPa with offset and gain applied inside
 * convertRaw, so the common gain-and-offset stage does nothing. It sends the sensor mode as the
 * range of interface channel 0.
 */
#include "sensors/tarvo4/T4SU_PressureSevenBar.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <cstdint>

namespace core {

namespace su_pressureseven {

namespace {

constexpr int kHectopascal = 29;

}  // namespace

void CT4ValCalPressureSevenBar::convertRaw(float& value)
{
    const std::int64_t word = truncatedRaw(value);
    // 0x8010 gives third factor × 16, while a word without bit 15 keeps its raw value; offset and
    // gain follow in both cases.
    if (word & 0x8000)
        value = m_thirdFactor * static_cast<float>(word & 0x7FFF);
    value = m_offset + m_gain * value;
}

CT4Channel_PressureSevenBar::CT4Channel_PressureSevenBar(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibration();
    setUnit(kHectopascal);
    setDecimalPlaces(1);
}

void CT4Channel_PressureSevenBar::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalPressureSevenBar>(kHectopascal, 1, record.offset, record.gain,
                                                                  record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_pressureseven

bool CT4SU_PressureSevenBar::setSensorMode(int mode)
{
    // Nothing is sent when storeMode refuses the mode.
    if (!storeMode(mode))
        return false;
    sendRange(0, mode);
    return true;
}

void CT4SU_PressureSevenBar::buildChannels()
{
    addChannel<su_pressureseven::CT4Channel_PressureSevenBar>(m_adapter, 1);
}

}  // namespace core
