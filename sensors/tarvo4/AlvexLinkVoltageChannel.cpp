#include "sensors/tarvo4/AlvexLinkVoltageChannel.h"

namespace core {
}  // namespace core
