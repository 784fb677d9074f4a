/*
 * Reduces both pulse channels' raw words to their low byte and builds the rate and signal
 * channels, numbers 1 and 2.
 */
#include "sensors/tarvo4/T4SU_Pulse.h"

#include "sensors/tarvo4/T4RawValue.h"

namespace core {

namespace pulse {

void CT4ValCalPulseRate::convertRaw(float& value)
{
    value = static_cast<float>(truncatedRaw(value) & 0xFF);
}

}  // namespace pulse

void CT4SU_Pulse::buildChannels()
{
    addChannel<pulse::CT4Channel_PulseRate>(m_adapter, 1);
    addChannel<pulse::CT4Channel_PulseSignal>(m_adapter, 2);
}

}  // namespace core
