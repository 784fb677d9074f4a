#pragma once

#include "core/QxrValueCalculator.h"
#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrSensorUnit.h"

namespace core {

namespace su_qxr_Temperature {

// Hundredths of a degree: words above 32768 count down from 65535. The
// record's points are not used.
class CQXRValCalTemperature : public CQxrValueCalculator {
public:
    using CQxrValueCalculator::CQxrValueCalculator;

    void convertRaw(float& value) override;
    void scaleLinear(float&) override {}
};

// °C (8); the only channel of its unit.
using CQXRChannel_Temperature = CQxrChannelOf<CQXRValCalTemperature, 8, 1>;

}  // namespace su_qxr_Temperature

// Temperature. Type id 10001, up to 10 Hz; one channel, number 1 (mask 1).
class CQXRSU_Temperature : public CQxrUnit<CQXRSU_Temperature, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10001;
    static constexpr float kMaxRate = 10.0f;
    static constexpr int kChannelMask = 0x1;

    using CQxrUnit::CQxrUnit;

protected:
    int channelMask() const override { return kChannelMask; }
    void buildChannels() override;
};

}  // namespace core
