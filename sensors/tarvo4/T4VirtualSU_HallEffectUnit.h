#pragma once

#include "core/DeviceWithT4Sensor.h"

namespace core {

// Registers the Hall-effect unit's built-in unit with the factory.
void registerHallEffectUnit(CT4SensorFactory& factory);

}  // namespace core
