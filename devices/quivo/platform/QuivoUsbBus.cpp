#include "devices/quivo/platform/QuivoUsbBus.h"

#include <mutex>

namespace qusb {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Bus> current;  // guarded by mutex
};

Slot& theSlot()
{
    static Slot slot;
    return slot;
}

}  // namespace

std::shared_ptr<Bus> bus()
{
    Slot& slot = theSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.current)
        slot.current = createLibUsbBus();
    return slot.current;
}

void installBus(std::shared_ptr<Bus> bus)
{
    Slot& slot = theSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.current = std::move(bus);
}

}  // namespace qusb
