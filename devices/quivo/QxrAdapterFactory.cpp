#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    switch (typeId) {
    case 10025:
        return std::make_shared<CQxrBleRadioactivityAdapter>(deviceKind);
    case 10028:
        return std::make_shared<CQxrBleRotaryMotionAdapter>(deviceKind);
    case 50968:
        // Over Bluetooth LE the Stirling engine has the common adapter.
        if (deviceKind == CUSBQXRStirlingEngineAdapter::kDeviceKind)
            return std::make_shared<CUSBQXRStirlingEngineAdapter>(deviceKind);
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
