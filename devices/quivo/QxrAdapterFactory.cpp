#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleSoundAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    switch (typeId) {
    case 10039:
        return std::make_shared<CQxrBleSoundAdapter>(deviceKind);
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
