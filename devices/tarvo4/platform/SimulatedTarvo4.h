#pragma once

#include "devices/tarvo4/platform/D2xx.h"
#include "devices/tarvo4/platform/UsbRegistry.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Simulated Tarvo4 interfaces behind the FTDI driver layer and the USB
// registry: they parse every request frame and answer it byte for byte, and
// stream clocked data frames while measuring.
namespace sim {

using Clock = std::chrono::steady_clock;

struct InterfaceSetup {
    std::string productName;
    std::string serial;
    int sensorId = 255;
};

// ";"-separated "<USB product name>|<serial>|<sensor id>" entries; malformed
// entries are skipped with a console line.
std::vector<InterfaceSetup> parseInterfaceSetups(const std::string& text);

// One simulated interface.
class CSimulatedTarvo4 {
public:
    // A request the interface received that changes its state.
    struct Write {
        int command;  // 0x11, 0x41, 0x4C, 0x52 (identify, id and value 0), 0x63 or a request of the kind only
        int port;
        int id;  // parameter id, channel (0x4C) or command (0x63)
        std::uint32_t value;
    };

    virtual ~CSimulatedTarvo4() = default;
    virtual const InterfaceSetup& setup() const = 0;
    virtual void unplug() = 0;
    virtual void plug() = 0;
    virtual bool isPlugged() const = 0;
    virtual void setSensorId(int sensorId) = 0;
    virtual bool isMeasuring() const = 0;
    virtual std::vector<Write> writes() const = 0;
    virtual int startCount() const = 0;
    // Request frames of any kind the interface has received.
    virtual long long requestCount() const = 0;
    // Sample sets put into data frames since the last start.
    virtual long long setsStreamed() const = 0;
    // A link that stops answering while the device stays plugged in: every
    // call on its handles fails until it is up again.
    virtual void setLinkDown(bool down) = 0;
};

class CSimulatedBus : public ftdi::Driver, public usbregistry::Registry {
public:
    virtual std::shared_ptr<CSimulatedTarvo4> add(const InterfaceSetup& setup) = 0;
    virtual std::shared_ptr<CSimulatedTarvo4> find(const std::string& serial) const = 0;
};

// A bus whose streams follow the given clock (the steady clock by default).
std::shared_ptr<CSimulatedBus> createSimulatedBus(std::function<Clock::time_point()> clock = {});

// Makes a bus with the interfaces and installs it as the process's FTDI
// driver and USB registry.
std::shared_ptr<CSimulatedBus> installSimulatedBus(const std::vector<InterfaceSetup>& interfaces);

}  // namespace sim
