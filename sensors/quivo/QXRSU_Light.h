#pragma once

#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrValueCalculators.h"
#include "sensors/quivo/QxrSensorUnit.h"

namespace core {

namespace su_qxr_Light {

// lx (31); the only channel of its unit.
using CQXRChannel_Light = CQxrChannelOf<CQXRValCalLight, 31, 1>;

}  // namespace su_qxr_Light

// Light. Type id 10008, up to 10 Hz; one channel, number 1 (mask 1). The
// sensor records six-byte samples of which only the low 16 bits of the value
// count.
class CQXRSU_Light : public CQxrUnit<CQXRSU_Light, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10008;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x1;

    using CQxrUnit::CQxrUnit;

    // Each sample's value and extra word arrive as a pair of entries; the low
    // 16 bits of the value, unsigned, are converted. The adapter's sample
    // counter halved, or the hand-off's failure.
    int readValues() override;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override { addChannel<su_qxr_Light::CQXRChannel_Light>(m_adapter, 1); }
};

}  // namespace core
