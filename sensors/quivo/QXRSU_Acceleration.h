#pragma once

#include "sensors/quivo/QxrChannels.h"
#include "sensors/quivo/QxrSensorUnit.h"

namespace core {

// Three-axis acceleration. Type id 10012, up to 100 Hz; channels 1, 2 and 3
// (x, y, z; mask 7) in g, all three following the sensor mode. Its settings
// diffs are the full form: the sensor mode and the calibrations apply.
class CQXRSU_Acceleration : public CQxrUnit<CQXRSU_Acceleration, CQxrSimpleUnit> {
public:
    static constexpr int kTypeId = 10012;
    static constexpr float kMaxRate = 100.0f;
    static constexpr int kChannelMask = 0x7;

    using CQxrUnit::CQxrUnit;

    void applySettingsDiff(const boost::property_tree::ptree& diff) override { CQxrSensor::applySettingsDiff(diff); }

protected:
    int channelMask() const override { return kChannelMask; }
    int modeChannels() const override { return 3; }
    void buildChannels() override
    {
        for (int number = 1; number <= 3; ++number)
            addChannel<su_qxr_acceleration::CQXRChannel_AccelerationDirection>(m_adapter, number);
    }
};

}  // namespace core
