#pragma once

#include <memory>
#include <mutex>

namespace platform {

// The process's instance of a platform layer: a Default made on first use,
// until another is installed (the simulated interfaces, a test's fake).
template <class Interface, class Default>
class Installed {
public:
    static std::shared_ptr<Interface> get()
    {
        Slot& slot = theSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (!slot.current)
            slot.current = std::make_shared<Default>();
        return slot.current;
    }

    static void install(std::shared_ptr<Interface> instance)
    {
        Slot& slot = theSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.current = std::move(instance);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<Interface> current;  // guarded by mutex
    };

    static Slot& theSlot()
    {
        static Slot slot;
        return slot;
    }
};

}  // namespace platform
