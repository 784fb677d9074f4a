#pragma once

#include "core/Trigger.h"
#include "session/ZelDIMSessionInfo.h"

#include <string>

namespace testsupport {

// Adds trigger 1, selects it and gives channel 0 of the unit a condition that
// starts the recording when the value rises past `start` and stops it when it
// rises past `stop`. Returns what setTriggerCondition answers (1 when set).
inline int selectRisingTrigger(CZelDIMSessionInfo& session, int sensorId, const std::string& serial, float start,
                               float stop)
{
    session.addTrigger(1);
    if (!session.selectTrigger(1))
        return 0;
    TriggerCondition condition;
    condition.listen = true;
    condition.command = true;
    condition.triggertype = 1;
    condition.channel = 0;
    condition.triggerslope_start = 1;
    condition.value_start = start;
    condition.triggerslope_stop = 1;
    condition.value_stop = stop;
    return session.setTriggerCondition(sensorId, serial, 1, condition);
}

}  // namespace testsupport
