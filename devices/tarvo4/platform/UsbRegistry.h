#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Our own layer in place of the I/O registry walk: the USB devices plugged
// in, as (name, vendor, product, location id, address) entries.
namespace usbregistry {

struct Entry {
    std::string name;  // the registry entry's name: the USB product name
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint32_t locationId = 0;
    std::uint16_t address = 0;
    bool hasDeviceInterface = true;  // false: the entry cannot be queried
};

class Registry {
public:
    virtual ~Registry() = default;
    // False when the registry cannot be walked at all.
    virtual bool walk(std::vector<Entry>& entries) = 0;
};

// The process's registry; an empty one until another is installed.
std::shared_ptr<Registry> registry();
void installRegistry(std::shared_ptr<Registry> registry);

}  // namespace usbregistry
