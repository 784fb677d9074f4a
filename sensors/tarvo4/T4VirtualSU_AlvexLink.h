#pragma once

#include "core/DeviceWithT4Sensor.h"

namespace core {

// Registers the four-input meter's built-in unit with the factory.
void registerAlvexLinkUnit(CT4SensorFactory& factory);

}  // namespace core
