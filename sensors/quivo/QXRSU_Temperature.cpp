/*
 * Converts the temperature sensor's raw word to °C and builds its single channel.
 */
#include "sensors/quivo/QXRSU_Temperature.h"

namespace core {

namespace su_qxr_Temperature {

void CQXRValCalTemperature::convertRaw(float& value)
{
    // Example: 65435 becomes -100, then -1.00 °C.
    value = (value > 32768.0f ? value - 65535.0f : value) / 100.0f;
}

}  // namespace su_qxr_Temperature

void CQXRSU_Temperature::buildChannels()
{
    addChannel<su_qxr_Temperature::CQXRChannel_Temperature>(m_adapter, 1);
}

}  // namespace core
