#pragma once

#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

namespace core {

// High current. Type id 10054, up to 10000 Hz; one channel, number 1 (mask
// 1), in A.
class CQXRSU_HighCurrent : public CQxrUnit<CQXRSU_HighCurrent, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10054;
    static constexpr float kMaxRate = 10000.0f;
    static constexpr int kChannelMask = 0x1;

    using CQxrUnit::CQxrUnit;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override { addChannel<su_qxr_HighCurrent::CQXRChannel_HighCurrent>(m_adapter, 1); }
};

}  // namespace core
