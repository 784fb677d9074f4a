#pragma once

#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

namespace core {

// Voltage. Type id 10003, up to 1000 Hz; one channel, number 1 (mask 1), in V.
class CQXRSU_Voltage : public CQxrUnit<CQXRSU_Voltage, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10003;
    static constexpr float kMaxRate = 1000.0f;
    static constexpr int kChannelMask = 0x1;

    using CQxrUnit::CQxrUnit;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override { addChannel<su_qxr_voltage::CQXRChannel_Voltage>(m_adapter, 1); }
};

}  // namespace core
