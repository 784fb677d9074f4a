#include "devices/tarvo4/platform/SimulatedKinds.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

namespace sim {

std::unique_ptr<CKindProtocol> alvexLinkProtocol(const InterfaceSetup&)
{
    return nullptr;
}

}  // namespace sim
