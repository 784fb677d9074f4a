#include "sensors/tarvo4/T4VirtualSU_AlvexLink.h"

namespace core {

void registerAlvexLinkUnit(CT4SensorFactory&) {}

}  // namespace core
