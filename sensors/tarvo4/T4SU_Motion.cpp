/*
 * Converts the motion sensor's raw words to m, m/s and m/s², and builds its position, speed and
 * acceleration channels, whose calculators do these conversions.
 */
#include "sensors/tarvo4/T4SU_Motion.h"

namespace core {

namespace su_motion {

namespace {

// Bit 15 the sign, bits 0 to 14 the magnitude; 32768 is +0.
float signAndMagnitude(float raw)
{
    // E.g. 32868 gives 32768 − 32868 = −100, which speed then turns into −0.1 m/s.
    return raw > 32767.0f ? 32768.0f - raw : raw;
}

}  // namespace

void CT4ValCalPosition::convertRaw(float& value)
{
    value /= 1000.0f;
}

void CT4ValCalSpeed::convertRaw(float& value)
{
    value = signAndMagnitude(value) / 1000.0f;
}

void CT4ValCalAcceleration::convertRaw(float& value)
{
    value = signAndMagnitude(value) / 100.0f;
}

}  // namespace su_motion

void CT4SU_Motion::activate(bool on)
{
    CT4Sensor::activate(on);
    if (on)
        setSensorMode(0);
}

void CT4SU_Motion::buildChannels()
{
    addChannel<su_motion::CT4Channel_Position>(m_adapter, 1);
    addChannel<su_motion::CT4Channel_Speed>(m_adapter, 2);
    addChannel<su_motion::CT4Channel_Acceleration>(m_adapter, 3);
}

}  // namespace core
