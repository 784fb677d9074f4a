#include "sensors/quivo/QxrGateUnit.h"

#include "devices/quivo/BLEAdapter.h"

namespace core::qxrgate {

std::string jsonText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string serialText(const std::shared_ptr<CAdapter>& adapter)
{
    return adapter ? jsonText(adapter->getSerial()) : std::string();
}

void post(const std::shared_ptr<CAdapter>& adapter, const std::string& text)
{
    if (auto* ble = dynamic_cast<CBLEAdapter*>(adapter.get()))
        ble->notify(text, kMessageCode);
}

}  // namespace core::qxrgate
