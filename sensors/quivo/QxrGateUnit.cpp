/*
 * Supplies the photogate units' gate messages with the adapter's serial escaped for JSON, and
 * sends their text through a BLE adapter's notify under the gate code.
 */
#include "sensors/quivo/QxrGateUnit.h"

#include "devices/quivo/BLEAdapter.h"
#include "mathcore/JsonText.h"

namespace core::qxrgate {

std::string serialText(const std::shared_ptr<CAdapter>& adapter)
{
    return adapter ? mathcore::jsonEscape(adapter->getSerial()) : std::string();
}

void post(const std::shared_ptr<CAdapter>& adapter, const std::string& text)
{
    if (auto* ble = dynamic_cast<CBLEAdapter*>(adapter.get()))
        ble->notify(text, kMessageCode);
}

}  // namespace core::qxrgate
