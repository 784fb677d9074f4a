#pragma once

#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4SensorWithCompensation.h"

namespace core {

// Two thermocouples. Sensor id 12, up to 5 Hz.
//
// | interface channel | list position | number | channel                         |
// |-------------------|---------------|--------|---------------------------------|
// | 0                 | (kept apart)  | 1      | su_2t::CT4Channel_TemperatureComp |
// | 1                 | 0             | 2      | su_2t::CT4ChannelT2_Temperature   |
// | 2                 | 1             | 3      | su_2t::CT4ChannelT2_Temperature   |
class CT4SU_2T : public CT4Unit<CT4SU_2T, CT4SensorWithCompensation> {
public:
    static constexpr int kSensorId = 12;
    static constexpr float kMaxRate = 5.0f;

    using CT4Unit::CT4Unit;

    // Switches on interface channels 0 to 2 once the unit is known.
    void onCreated() override;

protected:
    void buildChannels() override;
};

}  // namespace core
