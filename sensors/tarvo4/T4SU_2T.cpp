#include "sensors/tarvo4/T4SU_2T.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

namespace core {

CT4SU_2T::CT4SU_2T(std::shared_ptr<CAdapter> adapter) : CT4SensorWithCompensation(std::move(adapter))
{
    m_sensorType = kSensorId;
    m_maxRate = 5.0f;
}

void CT4SU_2T::onCreated()
{
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->setSensorChannelMask(0, 0b111);
}

void CT4SU_2T::buildChannels()
{
    auto* compensation = createCompensationChannel();
    addChannel<su_2t::CT4ChannelT2_Temperature>(m_adapter, 2, compensation);
    addChannel<su_2t::CT4ChannelT2_Temperature>(m_adapter, 3, compensation);
}

}  // namespace core
