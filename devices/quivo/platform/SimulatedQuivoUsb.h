#pragma once

#include "devices/quivo/platform/QuivoUsbBus.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Simulated Quivo sensors behind the Quivo USB bus layer. Each simulated
// device hands the bytes the host writes to its peer, which answers through
// the function it was given; the device cuts those bytes into USB packets.
namespace qusb {

// The sensor side of one simulated device.
class ISimulatedQuivoPeer {
public:
    // Sends bytes to the host; callable from any thread, also from within
    // onHostBytes. Bytes sent while the device is unplugged are dropped.
    using ToHost = std::function<void(const std::uint8_t* data, std::size_t size)>;

    virtual ~ISimulatedQuivoPeer() = default;
    // Called once, when the peer is attached to its device.
    virtual void setToHost(ToHost toHost) = 0;
    // One bulk OUT transfer of the host.
    virtual void onHostBytes(const std::uint8_t* data, std::size_t size) = 0;
    // The device was plugged in (true) or taken out (false).
    virtual void onPlugged(bool /*plugged*/) {}
};

// A Quivo sensor as the engine's environment names it.
struct QuivoUsbSetup {
    std::string serial;
    int typeId = -1;
};

// One entry of a ";"-separated list of simulated interfaces: its text and
// its "|"-separated fields, each trimmed of blanks.
struct SimulatedInterfaceEntry {
    std::string text;
    std::vector<std::string> fields;
};
std::vector<SimulatedInterfaceEntry> splitSimulatedInterfaces(const std::string& text);

// The "Quivo USB|<serial>|<type id>" entries of a ";"-separated list; other
// entries are left to their own parsers and malformed Quivo ones are skipped
// with a console line.
std::vector<QuivoUsbSetup> parseQuivoUsbSetups(const std::string& text);

class CSimulatedQuivoDevice {
public:
    virtual ~CSimulatedQuivoDevice() = default;
    virtual void unplug() = 0;
    // Plugs the device in again at a new USB address.
    virtual void plug() = 0;
    virtual bool isPlugged() const = 0;
    virtual DeviceInfo info() const = 0;
    // The next count interface claims fail.
    virtual void failClaims(int count) = 0;
    // While set, bulk OUT transfers are not taken and end with their time-out.
    virtual void setOutStalled(bool stalled) = 0;
    virtual int claimCount() const = 0;
    virtual int resetCount() const = 0;
    virtual int controlCount() const = 0;
    virtual int openHandles() const = 0;
    // Receive transfers submitted and not yet completed.
    virtual int pendingTransfers() const = 0;
};

class CSimulatedQuivoBus : public Bus {
public:
    // Adds a plugged device with the vendor and product id; kind 0 of the
    // sensor table by default.
    virtual std::shared_ptr<CSimulatedQuivoDevice> add(std::shared_ptr<ISimulatedQuivoPeer> peer,
                                                       std::uint16_t vendor = 0x811E,
                                                       std::uint16_t product = 0x8846) = 0;
    // While set, reads that find nothing end with their time-out at once,
    // without waiting for it: for peers that answer within onHostBytes.
    virtual void setInstantTimeouts(bool instant) = 0;
    // Asynchronous completions ever run by handleEvents.
    virtual long long completionsRun() const = 0;
};

std::shared_ptr<CSimulatedQuivoBus> createSimulatedQuivoBus();

// Makes a bus with one device per setup, its peer made by makePeer, and
// installs it as the process's Quivo USB bus.
using QuivoPeerFactory = std::function<std::shared_ptr<ISimulatedQuivoPeer>(const QuivoUsbSetup&)>;
std::shared_ptr<CSimulatedQuivoBus> installSimulatedQuivoBus(const std::vector<QuivoUsbSetup>& setups,
                                                             const QuivoPeerFactory& makePeer);

}  // namespace qusb
