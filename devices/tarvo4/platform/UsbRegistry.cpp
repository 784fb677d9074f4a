#include "devices/tarvo4/platform/UsbRegistry.h"

#include "devices/tarvo4/platform/Installed.h"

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

using InstalledRegistry = platform::Installed<Registry, CEmptyRegistry>;

}  // namespace

std::shared_ptr<Registry> registry() { return InstalledRegistry::get(); }

void installRegistry(std::shared_ptr<Registry> registry) { InstalledRegistry::install(std::move(registry)); }

}  // namespace usbregistry
