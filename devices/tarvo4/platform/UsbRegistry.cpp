#include "devices/tarvo4/platform/UsbRegistry.h"

#include <mutex>

namespace usbregistry {
namespace {

// No I/O registry on this platform: the walk succeeds and finds nothing.
class CEmptyRegistry : public Registry {
public:
    bool walk(std::vector<Entry>& entries) override {
        entries.clear();
        return true;
    }
};

std::mutex& installMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Registry>& installed() {
    static std::shared_ptr<Registry> current;  // guarded by installMutex()
    return current;
}

}  // namespace

std::shared_ptr<Registry> registry() {
    std::lock_guard<std::mutex> lock(installMutex());
    auto& current = installed();
    if (!current) current = std::make_shared<CEmptyRegistry>();
    return current;
}

void installRegistry(std::shared_ptr<Registry> registry) {
    std::lock_guard<std::mutex> lock(installMutex());
    installed() = std::move(registry);
}

}  // namespace usbregistry
