// What comes from the air to the Bluetooth side of the Quivo sensors:
// advertisements with any names, connection and disconnection reports and
// notified values of any length, in any order, through the central manager,
// the bridge, the devices controller and the adapters it builds. The input is
// a script of events; each event takes its arguments from the bytes after it.
#include "core/Device.h"
#include "core/QxrTypeCodes.h"
#include "devices/quivo/BLEDevicesController.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/devices/quivo/BleTestSupport.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using qble::PeripheralId;
using qble::PeripheralState;

// Prints the reason to standard error and aborts, so the fuzzer keeps the input as a crash with
// that text.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QuivoBleFuzz: %s\n", what);
    std::abort();
}

// Answers discovery at once; takes writes without a sensor behind them.
class Central : public qble::ICentral {
public:
    // Until this is called the central has no receiver, and the discovery and notify calls below
    // then answer nobody.
    void setEvents(qble::ICentralEvents* events) override { m_events = events; }
    // Always powered on and scanning, so nothing in the controller waits for the radio to come up.
    qble::CentralState state() const override { return qble::CentralState::kPoweredOn; }
    void scan() override {}
    bool isScanning() const override { return true; }
    void connect(PeripheralId) override {}
    // Only cancelling and the script's own connect and disconnect events change a peripheral's
    // state here; connect itself does nothing.
    void cancelConnection(PeripheralId p) override { m_states[p] = PeripheralState::kDisconnected; }
    PeripheralState peripheralState(PeripheralId p) const override
    {
        auto found = m_states.find(p);
        // A peripheral the map has never seen reads as disconnected.
        return found == m_states.end() ? PeripheralState::kDisconnected : found->second;
    }
    // Identifier and signal strength follow from the number alone: peripheral 3 is "ID-3" with an
    // RSSI of -30.
    std::string identifier(PeripheralId p) const override { return "ID-" + std::to_string(p); }
    int rssi(PeripheralId p) const override { return -static_cast<int>(p) * 10; }
    // Every peripheral offers the Quivo service and both its characteristics, so discovery always
    // finds what the controller looks for.
    std::vector<std::string> services(PeripheralId) const override { return {qble::kQuivoService}; }
    std::vector<std::string> characteristics(PeripheralId, const std::string&) const override
    {
        return {qble::kQuivoDataCharacteristic, qble::kQuivoWriteCharacteristic};
    }
    void discoverServices(PeripheralId p, const std::vector<std::string>&) override
    {
        // Discovery succeeds at once, inside the call, so the controller's callback runs before
        // its own request returns.
        if (m_events)
            m_events->onServicesDiscovered(p, true);
    }
    void discoverCharacteristics(PeripheralId p, const std::string& service) override
    {
        if (m_events)
            m_events->onCharacteristicsDiscovered(p, service, true);
    }
    void setNotify(PeripheralId p, const std::string&, const std::string& characteristic, bool enable) override
    {
        // Notification is confirmed with exactly the state that was asked for.
        if (m_events)
            m_events->onNotifyStateChanged(p, characteristic, enable);
    }
    void writeWithResponse(PeripheralId, const std::string&, const std::string& characteristic,
                           const std::vector<std::uint8_t>& value, qble::WriteId) override
    {
        // Every write the devices make must go to the Quivo write characteristic and carry 1 to 20
        // bytes; any other write aborts the run.
        if (characteristic != qble::kQuivoWriteCharacteristic || value.empty() || value.size() > 20)
            fail("a write that is not a Quivo write of 1 to 20 bytes");
    }

    // Public so the script can set peripheral states directly before it reports a connection or
    // disconnection.
    qble::ICentralEvents* m_events = nullptr;
    std::map<PeripheralId, PeripheralState> m_states;
};

// Hands out the input's bytes in order as event codes and arguments.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    // Past the end it gives 0, so the last event still runs with zeros for its missing arguments.
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string text(std::size_t length)
    {
        // Takes what is left when less than asked: with 10 bytes, 8 already read and 5 asked, it
        // returns 2.
        const std::size_t take = std::min(length, m_size - std::min(m_at, m_size));
        std::string out(reinterpret_cast<const char*>(m_data + m_at), take);
        m_at += take;
        return out;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Sensor units are registered once per process; every later input reuses that registration.
    static const bool registered = (core::registerQxrSensorUnits(), true);
    (void)registered;
    auto central = std::make_shared<Central>();
    auto timer = std::make_shared<quivotest::HandTimer>();
    // The clock starts at zero and moves only when the script says so; the platform's clock lambda
    // reads this variable by reference.
    auto now = std::chrono::steady_clock::time_point{};
    // The platform gets the fake central, the hand-driven timer, that clock and a log function
    // that drops its text; the second callback does nothing.
    core::CBLEDevicesManager manager(
        [&] {
            return core::BlePlatform{central, timer, [&] { return now; }, [](const std::string&) {}};
        },
        [](std::chrono::milliseconds) {});
    manager.start();
    auto* controller = manager.controller();
    // Without a controller after start there is nothing to drive, and that counts as a failure.
    if (!controller)
        fail("no controller");
    // Both waits are zero, so the controller does not hold events back for time to pass.
    controller->setWaits(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    // Events go to the bridge's manager, the receiver the central itself would call.
    qble::ICentralEvents& events = *controller->wrapper().bridge().manager();

    std::set<std::string> advertised;
    Script script(data, size);
    while (!script.done()) {
        // Peripheral numbers are 1 to 4, e.g. a byte of 6 gives 3; this is why more than four
        // devices fails below.
        const PeripheralId p = 1 + script.byte() % 4;
        // Cases 2 and 5 both send a value, so values come twice as often as each other event.
        switch (script.byte() % 6) {
        case 0: {
            qble::Advertisement advertisement;
            advertisement.peripheral = p;
            // The local name takes up to 255 bytes and the name up to 510, each with its length
            // read first.
            advertisement.localName = script.text(script.byte());
            advertisement.name = script.text(script.byte() * 2);
            advertisement.rssi = -static_cast<int>(script.byte());
            std::wstring wide(advertisement.name.begin(), advertisement.name.end());
            int type = 0;
            // A name the type parser accepts must give 50968 or a type from 10001 to 11036.
            if (core::qxrSensorTypeFromName(wide, type) && type != 50968 && (type < 10001 || type > 11036))
                fail("accepted type id out of range");
            events.onDiscovered(advertisement);
            break;
        }
        case 1:
            // Moves the clock by 0 to 12750 ms, 50 ms per step of the byte, and then lets the
            // timer run what is due.
            now += std::chrono::milliseconds(50 * script.byte());
            timer->tick();
            break;
        case 2:
        case 5: {
            // The value is read before the byte whose low bit picks the characteristic it arrives
            // on.
            const std::string value = script.text(script.byte());
            events.onValue(p, script.byte() & 1 ? qble::kQuivoWriteCharacteristic : qble::kQuivoDataCharacteristic,
                           reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
            break;
        }
        case 3:
            // The state is set first, so anything the controller asks during onConnected sees the
            // peripheral connected.
            central->m_states[p] = PeripheralState::kConnected;
            events.onConnected(p);
            break;
        case 4:
            central->m_states[p] = PeripheralState::kDisconnected;
            events.onDisconnected(p);
            break;
        }
    }
    const auto devices = manager.getDevices();
    if (devices.size() > 4)
        fail("more devices than peripherals");
    for (const auto& [key, device] : devices) {
        if (!device || device->getType() != 19)
            fail("a device that is not a Bluetooth one");
        // Each device's serial must begin with the key it is listed under.
        if (device->getSerial().compare(0, key.size(), key) != 0)
            fail("a serial that does not begin with its key");
    }
    // Stopped explicitly before the manager, which holds the central, the timer and a reference to
    // the clock, goes out of scope.
    manager.stop();
    return 0;
}
