#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    switch (typeId) {
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
