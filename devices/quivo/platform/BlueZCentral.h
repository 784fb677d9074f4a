#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/quivo/platform/BleCentral.h"

// The Linux backend of the Bluetooth LE central layer: BlueZ over D-Bus.
namespace qble {

// Opens the BlueZ central on the system bus (busAddress empty) or on the bus
// at that address. Null, with one log line "Bluetooth is unavailable: <why>",
// when the bus cannot be opened or no one owns org.bluez on it. log defaults
// to standard output; it is called on the caller's thread and on the
// backend's event thread.
std::unique_ptr<ICentral> openBlueZCentral(const std::string& busAddress = {},
                                           std::function<void(const std::string&)> log = {});

// ICentral over BlueZ's D-Bus objects (org.bluez Adapter1, Device1,
// GattService1, GattCharacteristic1). One thread of its own runs the bus
// connection's event loop; every D-Bus call is made there, and every event is
// delivered from there, never with a lock of the backend held. Requests only
// queue work for that thread; queries answer from a cache.
class CBlueZCentral : public ICentral {
public:
    using LogSink = std::function<void(const std::string&)>;

    // Bounds of what comes from the bus.
    static constexpr std::size_t kMaxNameLength = 248;    // longer names are ignored
    static constexpr std::size_t kMaxValueLength = 512;   // longer values are dropped
    static constexpr std::size_t kMaxDevices = 512;       // Device1 objects kept at once
    // Ids of device paths BlueZ has removed are forgotten once this many
    // paths have one.
    static constexpr std::size_t kMaxIds = 4096;
    static constexpr std::size_t kMaxGattObjects = 128;   // services and characteristics of a device
    static constexpr std::size_t kMaxPendingRequests = 1024;
    // Bounds of the D-Bus method calls and of the service resolution.
    static constexpr std::chrono::seconds kCallTimeout{10};
    static constexpr std::chrono::seconds kConnectTimeout{30};
    static constexpr std::chrono::seconds kResolveTimeout{30};

    // Stops and joins the event thread; afterwards no event is delivered.
    // From the event thread itself (inside a sink call) the thread ends on
    // its own once the call returns.
    ~CBlueZCentral() override;
    CBlueZCentral(const CBlueZCentral&) = delete;
    CBlueZCentral& operator=(const CBlueZCentral&) = delete;

    // Waits for an event being delivered to the old sink to return (that wait
    // lasts as long as the sink's own call), unless called from the event
    // thread.
    void setEvents(ICentralEvents* events) override;

    CentralState state() const override;
    void scan() override;
    bool isScanning() const override;

    void connect(PeripheralId peripheral) override;
    void cancelConnection(PeripheralId peripheral) override;

    PeripheralState peripheralState(PeripheralId peripheral) const override;
    // The device's Address, e.g. "AA:BB:CC:DD:EE:FF".
    std::string identifier(PeripheralId peripheral) const override;
    int rssi(PeripheralId peripheral) const override;
    std::vector<std::string> services(PeripheralId peripheral) const override;
    std::vector<std::string> characteristics(PeripheralId peripheral, const std::string& service) const override;

    void discoverServices(PeripheralId peripheral, const std::vector<std::string>& filter) override;
    void discoverCharacteristics(PeripheralId peripheral, const std::string& service) override;
    void setNotify(PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                   bool enable) override;
    void writeWithResponse(PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                           const std::vector<std::uint8_t>& value, WriteId write) override;

    struct Impl;

private:
    friend std::unique_ptr<ICentral> openBlueZCentral(const std::string&, std::function<void(const std::string&)>);
    explicit CBlueZCentral(std::shared_ptr<Impl> impl);

    // Shared with the event thread, which keeps it alive while it runs.
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qble
