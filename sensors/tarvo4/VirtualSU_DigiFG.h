#pragma once

#include "core/DeviceWithT4Sensor.h"

namespace core {

// Registers the function generator's built-in unit with the factory.
void registerDigiFGUnit(CT4SensorFactory& factory);

}  // namespace core
