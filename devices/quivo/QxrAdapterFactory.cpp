/*
 * Picks and builds the protocol adapter for a Quivo sensor from its type id, passing the device
 * kind through to the adapter's constructor. Each concrete adapter is returned as a shared pointer
 * to CQxrBleAdapter, so callers only see the common interface.
 */
#include "devices/quivo/QxrAdapterFactory.h"

#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleMethaneAdapter.h"
#include "devices/quivo/QxrBleOxygenAdapter.h"
#include "devices/quivo/QxrBleColorimeterAdapter.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "devices/quivo/QxrBlePhotogateAdapter.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"
#include "devices/quivo/QxrBleSoundAdapter.h"

namespace core {

std::shared_ptr<CQxrBleAdapter> makeQxrAdapter(int typeId, int deviceKind)
{
    // Most type ids get an adapter of their own; any id not listed falls to the default case and
    // gets the common CQxrBleAdapter.
    switch (typeId) {
    case 10015:
        return std::make_shared<CQxrBleOxygenAdapter>(deviceKind);
    case 10040:
        return std::make_shared<CQxrBleMethaneAdapter>(deviceKind);
    case 10042:
        return std::make_shared<CQxrBleEthanolVaporAdapter>(deviceKind);
    case 10044:
        return std::make_shared<CQxrBleWeatherAdapter>(deviceKind);
    // These two cases take their type ids from constants of the adapter classes themselves, unlike
    // the literal ids of the other cases.
    case CQxrBleColorimeterAdapter::kTypeId:
        return std::make_shared<CQxrBleColorimeterAdapter>(deviceKind);
    case CQxrBleDropCounterAdapter::kTypeId:
        return std::make_shared<CQxrBleDropCounterAdapter>(deviceKind);
    case 10043:
        return std::make_shared<CQxrBleDualPhotogateAdapter>(deviceKind);
    case 10021:
        // On USB too: the photogate's unit takes its gates and events from
        // this adapter only.
        return std::make_shared<CQxrBlePhotogateAdapter>(deviceKind);
    case 10025:
        return std::make_shared<CQxrBleRadioactivityAdapter>(deviceKind);
    case 10028:
        return std::make_shared<CQxrBleRotaryMotionAdapter>(deviceKind);
    // Type 50968 is the only case that also looks at the device kind: only the kind equal to
    // CUSBQXRStirlingEngineAdapter::kDeviceKind gets that adapter.
    case 50968:
        // Over Bluetooth LE the Stirling engine has the common adapter.
        if (deviceKind == CUSBQXRStirlingEngineAdapter::kDeviceKind)
            return std::make_shared<CUSBQXRStirlingEngineAdapter>(deviceKind);
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    case 10039:
        return std::make_shared<CQxrBleSoundAdapter>(deviceKind);
    default:
        return std::make_shared<CQxrBleAdapter>(deviceKind);
    }
}

}  // namespace core
