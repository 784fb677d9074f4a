#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBlePhotogateAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    switch (typeId) {
    case 10043:
        return std::make_shared<CQxrBleDualPhotogateAdapter>(deviceKind);
    case 10021:
        // Only on Bluetooth LE; on USB the plain adapter serves it.
        if (deviceKind == 19)
            return std::make_shared<CQxrBlePhotogateAdapter>(deviceKind);
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
