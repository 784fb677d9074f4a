#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Our own layer over a Bluetooth LE central stack: the operations the Quivo
// central manager needs. A backend (a platform stack or the simulated
// central) implements ICentral and reports to one ICentralEvents sink.
namespace qble {

// A peripheral as the backend names it: a small id, stable while the backend
// knows the peripheral. 0 is never a valid id.
using PeripheralId = std::uint32_t;

// A write's number, chosen by the caller and handed back with its answer.
using WriteId = std::uint64_t;

enum class CentralState : int {
    kUnknown = 0,
    kResetting = 1,
    kUnsupported = 2,
    kUnauthorized = 3,
    kPoweredOff = 4,
    kPoweredOn = 5,
};

enum class PeripheralState : int { kDisconnected = 0, kConnecting = 1, kConnected = 2 };

// One advertisement report. The texts come from the air: untrusted.
struct Advertisement {
    PeripheralId peripheral = 0;
    std::string name;       // the peripheral's own name
    std::string localName;  // the advertised local name (empty when absent)
    int rssi = 0;
};

// What the backend reports. Calls may come on any backend thread, several at
// once; the sink must not be called while the backend holds a lock that its
// queries (below) take.
class ICentralEvents {
public:
    virtual ~ICentralEvents() = default;
    virtual void onStateChanged(CentralState state) = 0;
    virtual void onDiscovered(const Advertisement& advertisement) = 0;
    virtual void onConnected(PeripheralId peripheral) = 0;
    virtual void onConnectFailed(PeripheralId peripheral) = 0;
    virtual void onDisconnected(PeripheralId peripheral) = 0;
    // Answer to discoverServices; ok false: the discovery failed.
    virtual void onServicesDiscovered(PeripheralId peripheral, bool ok) = 0;
    // Answer to discoverCharacteristics for one service.
    virtual void onCharacteristicsDiscovered(PeripheralId peripheral, const std::string& service, bool ok) = 0;
    // A value of a characteristic (a notification or a read answer). Untrusted bytes.
    virtual void onValue(PeripheralId peripheral, const std::string& characteristic, const std::uint8_t* data,
                         std::size_t length) = 0;
    virtual void onNotifyStateChanged(PeripheralId peripheral, const std::string& characteristic, bool notifying) = 0;
    // Answer to writeWithResponse of that write; ok false: the write was
    // refused or could not be made. Each write is answered at most once; one
    // that the backend had to drop may never be.
    virtual void onWritten(PeripheralId /*peripheral*/, const std::string& /*characteristic*/, WriteId /*write*/,
                           bool /*ok*/)
    {
    }
};

// The central operations. UUIDs are texts in upper case, 8-4-4-4-12.
// Requests answer through ICentralEvents; queries answer at once and never
// call the sink.
class ICentral {
public:
    virtual ~ICentral() = default;

    // The sink for every later event (nullptr: none).
    virtual void setEvents(ICentralEvents* events) = 0;

    virtual CentralState state() const = 0;
    // Scan for every peripheral (no service filter, no duplicate reports);
    // a new call restarts a running scan.
    virtual void scan() = 0;
    virtual bool isScanning() const = 0;

    virtual void connect(PeripheralId peripheral) = 0;
    virtual void cancelConnection(PeripheralId peripheral) = 0;

    // Queries of a peripheral; an unknown peripheral gives kDisconnected,
    // empty texts and lists, RSSI 0.
    virtual PeripheralState peripheralState(PeripheralId peripheral) const = 0;
    // A stable text naming the peripheral, holding neither '-' nor '_' (the
    // layers above rely on that), e.g. the BlueZ backend's device address
    // "AA:BB:CC:DD:EE:FF".
    virtual std::string identifier(PeripheralId peripheral) const = 0;
    virtual int rssi(PeripheralId peripheral) const = 0;                // last known signal strength
    virtual std::vector<std::string> services(PeripheralId peripheral) const = 0;
    virtual std::vector<std::string> characteristics(PeripheralId peripheral, const std::string& service) const = 0;

    // GATT client requests. discoverServices with an empty filter finds all.
    virtual void discoverServices(PeripheralId peripheral, const std::vector<std::string>& filter) = 0;
    virtual void discoverCharacteristics(PeripheralId peripheral, const std::string& service) = 0;
    virtual void setNotify(PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                           bool enable) = 0;
    virtual void writeWithResponse(PeripheralId peripheral, const std::string& service,
                                   const std::string& characteristic, const std::vector<std::uint8_t>& value,
                                   WriteId write) = 0;
};

// A repeating timer: start runs tick every period on a thread of the timer's
// own until stop, which waits for a running tick and joins the thread.
class ITimer {
public:
    virtual ~ITimer() = default;
    virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

}  // namespace qble
