#include "sensors/tarvo4/T4VirtualSU_HallEffectUnit.h"

namespace core {

void registerHallEffectUnit(CT4SensorFactory&) {}

}  // namespace core
