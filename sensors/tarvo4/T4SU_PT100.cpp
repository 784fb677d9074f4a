/*
 * Converts the resistance thermometer's 14-bit readings to °C and builds its single channel, whose
 * calculator takes the block's offset, gain and third factor with a fixed calibration pair of 1
 * and 0.
 */
#include "sensors/tarvo4/T4SU_PT100.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <cmath>
#include <cstdint>

namespace core {

namespace su_t {

namespace {

constexpr int kChannelKind = 105;

}  // namespace

void CT4ValCalPT100Temperature::convertRaw(float& value)
{
    std::int64_t steps = truncatedRaw(value);
    // Bit 13 is the sign: 16352 becomes 16352 − 16384 = −32, that is −1.0 °C.
    if (steps & 0x2000)
        steps -= 0x4000;
    value = static_cast<float>(steps) * 0.03125f;
}

CT4ChannelPT100_Temperature::CT4ChannelPT100_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4TemperatureChannel(std::move(adapter), channelNumber)
{
    requestCalibration();
    setUnit(t4temperature::kCelsius);
    setChannelKind(kChannelKind);
}

void CT4ChannelPT100_Temperature::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalPT100Temperature>(t4temperature::kCelsius, 1, record.offset,
                                                                  record.gain, record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_t

void CT4SU_PT100::buildChannels()
{
    addChannel<su_t::CT4ChannelPT100_Temperature>(m_adapter, 1);
}

}  // namespace core
