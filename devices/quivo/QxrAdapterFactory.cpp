#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleColorimeterAdapter.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    switch (typeId) {
    case CQxrBleColorimeterAdapter::kTypeId:
        return std::make_shared<CQxrBleColorimeterAdapter>(deviceKind);
    case CQxrBleDropCounterAdapter::kTypeId:
        return std::make_shared<CQxrBleDropCounterAdapter>(deviceKind);
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
