/*
 * Converts force sensor words into newtons and builds each unit's single force channel. The 4 N
 * and 40 N calculators take one word per sample; for the force plate and 10 N units
 * CT4SensorWithSideWord::convertChannelValue stores interface channel 0's side word in the force
 * channel's calculator via takeSideWord, so it must come before the force word it qualifies. The
 * helpers at the top alter the calibration block before a calculator is built.
 */
#include "sensors/tarvo4/T4SU_Force.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <cstdint>

namespace core {

namespace force {

CalibrationCoefficients withoutCalibrationGain(CalibrationCoefficients record)
{
    record.calibrationGain = 1.0f;
    return record;
}

CalibrationCoefficients withoutOffset(CalibrationCoefficients record)
{
    record.offset = 0.0f;
    return record;
}

}  // namespace force

namespace su_force4n {

void CT4ValCalForce::convertRaw(float& value)
{
    // E.g. 65035 gives -500, then -5.00 N; 1234 gives 12.34 N.
    if (truncatedRaw(value) >= 32768)
        value -= 65535.0f;
    value /= 100.0f;
}

}  // namespace su_force4n

namespace su_forceplate {

void CT4ValCalFPForce::convertRaw(float& value)
{
    value /= 10.0f;
    // Only a direction word of 1 after truncation flips the sign, e.g. 250 gives 25.0 or -25.0.
    if (truncatedRaw(m_direction) == 1)
        value = -value;
}

}  // namespace su_forceplate

namespace su_force10n {

namespace {

constexpr double kNewtonPerStep = 6.481721545242416e-06;  // 1 / 154280

}  // namespace

void CT4ValCal10NForce::setHighWord(float value)
{
    m_highWord = static_cast<int>(truncatedRaw(value));
}

void CT4ValCal10NForce::convertRaw(float& value)
{
    // E.g. high word 0x8001, low word 2: negative, 65536 + 2 = 65538 steps, about -0.4248 N.
    m_negative = (m_highWord >> 15) & 1;
    m_magnitudeHigh = static_cast<int>(static_cast<std::uint32_t>(m_highWord & 0x7FFF) << 16);
    const float steps = static_cast<float>(m_magnitudeHigh) + value;
    value = static_cast<float>(static_cast<double>(steps) * (m_negative ? -kNewtonPerStep : kNewtonPerStep));
}

}  // namespace su_force10n

void CT4SU_Force4N::buildChannels()
{
    addChannel<su_force4n::CT4Channel_Force>(m_adapter, 1);
}

void CT4SU_Force40N::buildChannels()
{
    addChannel<su_force40n::CT4Channel40N_Force>(m_adapter, 1);
}

void CT4SensorWithSideWord::setChannelMask(int port, int)
{
    // The requested mask is dropped so both words always arrive.
    CT4Sensor::setChannelMask(port, 3);
}

void CT4SensorWithSideWord::convertChannelValue(int channelIndex, float& value, int firstSampleIndex)
{
    std::lock_guard lock(m_channelLock);
    // The side word is stored, not converted, and only while active with a force channel.
    if (channelIndex != 0) {
        CT4SensorWithCompensation::convertChannelValue(channelIndex, value, firstSampleIndex);
        return;
    }
    CT4Channel* force = getChannel(0);
    if (m_active && force)
        takeSideWord(*force, value);
}

void CT4SU_Forceplate::buildChannels()
{
    addChannel<su_forceplate::CT4ChannelFP_Force>(m_adapter, 1);
}

void CT4SU_Forceplate::takeSideWord(CT4Channel& force, float value)
{
    if (auto* plate = dynamic_cast<su_forceplate::CT4ChannelFP_Force*>(&force))
        plate->setDirection(value);
}

void CT4SU_Force10N::buildChannels()
{
    addChannel<su_force10n::CT4Channel10N_Force>(m_adapter, 1);
}

void CT4SU_Force10N::takeSideWord(CT4Channel& force, float value)
{
    if (auto* channel = dynamic_cast<su_force10n::CT4Channel10N_Force*>(&force))
        channel->setHighWord(value);
}

}  // namespace core
