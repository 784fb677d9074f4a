/*
 * Sets up the two-thermocouple unit. On creation it switches on interface channels 0 to 2, and the
 * compensation base builds its thermocouple channels.
 */
#include "sensors/tarvo4/T4SU_2T.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

namespace core {

void CT4SU_2T::onCreated()
{
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->setSensorChannelMask(0, 0b111);
}

void CT4SU_2T::buildChannels()
{
    addThermocouples();
}

}  // namespace core
