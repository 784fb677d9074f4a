#include "sensors/tarvo4/VirtualSU_DigiFG.h"

namespace core {

void registerDigiFGUnit(CT4SensorFactory&) {}

}  // namespace core
