#include "devices/quivo/platform/BlueZCentral.h"

#include "devices/quivo/BleCentralManager.h"
#include "tests/devices/quivo/BleTestSupport.h"
#include "tests/devices/quivo/BlueZStandIn.h"
#include "tests/support/RealDaemons.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using namespace qble;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bound of every wait for an event.
constexpr std::chrono::seconds kWait{60};

using quivotest::hexOf;

// Lines of what happened, from any thread, with a bounded wait for a line.
class Journal {
public:
    void add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        }
        // Notifying after the lock is released lets woken waiters take the mutex at once.
        m_changed.notify_all();
    }
    // Waits for count lines that contain text.
    bool waitFor(const std::string& text, std::ptrdiff_t count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Matches are counted from the start of the journal on every check, so lines added before
        // the call count too; waitFor("discovered ", 2) is true once two such lines exist in
        // total.
        return m_changed.wait_for(lock, kWait, [&] {
            return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
                       return line.find(text) != std::string::npos;
                   }) >= count;
        });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::function<void(const std::string&)> sink()
    {
        // The sink captures this, so the Journal must outlive whoever holds it; the fixture
        // declares logs before central, and members are destroyed in reverse order.
        return [this](const std::string& line) { add(line); };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The bytes one peripheral notified, joined, and the size of each piece.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes joined;
    std::vector<std::size_t> pieces;

    void add(const std::uint8_t* data, std::size_t length)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            joined.insert(joined.end(), data, data + length);
            // Each notification's length is kept so largestPiece can show how a value was split.
            pieces.push_back(length);
        }
        changed.notify_all();
    }
    // Waits for at least size bytes; answers them, and drops what it has.
    Bytes take(std::size_t size)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // On timeout this still returns whatever arrived, so the caller's equality check reports
        // the shortfall. The swap empties joined, so the next take sees only later bytes, while
        // pieces keeps every length seen so far.
        changed.wait_for(lock, kWait, [&] { return joined.size() >= size; });
        Bytes out;
        out.swap(joined);
        return out;
    }
    std::size_t largestPiece()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With no notifications yet, the answer is 0.
        return pieces.empty() ? 0 : *std::max_element(pieces.begin(), pieces.end());
    }
};

// Turns each ICentralEvents callback into a journal line, except onValue, which only feeds bytes
// of the Quivo data characteristic into received; advertisements are kept in arrival order for
// indexed reads.
class Recorder : public ICentralEvents {
public:
    void onStateChanged(CentralState state) override { journal.add("state " + std::to_string(static_cast<int>(state))); }
    void onDiscovered(const Advertisement& a) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            advertisements.push_back(a);
        }
        journal.add("discovered " + std::to_string(a.peripheral));
    }
    void onConnected(PeripheralId p) override { journal.add("connected " + std::to_string(p)); }
    void onConnectFailed(PeripheralId p) override { journal.add("connect failed " + std::to_string(p)); }
    void onDisconnected(PeripheralId p) override { journal.add("disconnected " + std::to_string(p)); }
    void onServicesDiscovered(PeripheralId p, bool ok) override
    {
        journal.add("services " + std::to_string(p) + (ok ? " ok" : " failed"));
    }
    void onCharacteristicsDiscovered(PeripheralId p, const std::string& service, bool ok) override
    {
        journal.add("characteristics " + std::to_string(p) + " " + service + (ok ? " ok" : " failed"));
    }
    void onValue(PeripheralId, const std::string& characteristic, const std::uint8_t* data, std::size_t length) override
    {
        if (characteristic == kQuivoDataCharacteristic)
            received.add(data, length);
    }
    void onNotifyStateChanged(PeripheralId p, const std::string& characteristic, bool notifying) override
    {
        journal.add("notify " + std::to_string(p) + " " + characteristic + (notifying ? " on" : " off"));
    }
    void onWritten(PeripheralId p, const std::string&, WriteId write, bool ok) override
    {
        journal.add("written " + std::to_string(p) + " #" + std::to_string(write) + (ok ? " ok" : " refused"));
    }

    Advertisement advertisement(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An index past the end gives a default Advertisement, so a missing entry fails the test's
        // field checks instead of throwing.
        return index < advertisements.size() ? advertisements[index] : Advertisement{};
    }

    Journal journal;
    Received received;

private:
    std::mutex m_mutex;
    std::vector<Advertisement> advertisements;
};

// What the simulated sensor answers to a message, cut in no pieces.
Bytes sensorReply(const Bytes& message)
{
    sim::CSimulatedQuivoSensor::Options options;
    // With packets this large the reply is not cut here, while over the central it arrives in
    // pieces, which the largestPiece check below relies on.
    options.delivery.packetSize = 1024;
    sim::CSimulatedQuivoSensor sensor(sim::QuivoSensorSetup{}, options);
    Bytes reply;
    sensor.setSink([&](Bytes packet) { reply.insert(reply.end(), packet.begin(), packet.end()); });
    sensor.onHostBytes(message.data(), message.size());
    return reply;
}

const Bytes kIdentificationRequest = {0xAD, 0x02};

TEST(BlueZCentralOpen, GivesNullWhenBluetoothIsUnavailable)
{
    standin::CPrivateBus bus;
    if (!bus.ok())
        ONDARA_REAL_DAEMONS_UNAVAILABLE("no private dbus-daemon: " + bus.error());
    // The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names. (A bus that
    // cannot be opened is named that way: sdbus-c++ 1.2 keeps the bus of a
    // failed open by address.)
    struct Case {
        std::string address;
        std::string systemBus;
        std::string why;
    };
    // Each case expects a null central and exactly one log line. The third case checks only the
    // common prefix of that line.
    const std::vector<Case> cases = {
        {bus.address(), "", "Bluetooth is unavailable: no one owns org.bluez"},
        {"", bus.address(), "Bluetooth is unavailable: no one owns org.bluez"},
        {"", "unix:path=/nonexistent/ondara/bus", "Bluetooth is unavailable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.systemBus);
        // The variable holds this case's value for one loop pass; an empty string in the first
        // case leaves only the explicit address.
        testsupport::ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", c.systemBus);
        Journal logs;
        EXPECT_EQ(openBlueZCentral(c.address, logs.sink()), nullptr);
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 only looks for a match at the very start, so this is a starts-with
        // test.
        EXPECT_EQ(lines[0].rfind(c.why, 0), 0u) << lines[0];
    }
}

class BlueZCentralTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.ok())
            ONDARA_REAL_DAEMONS_UNAVAILABLE("no private dbus-daemon: " + bus.error());
        standIn = std::make_unique<standin::CBlueZStandIn>(bus.address(),
                                                           std::vector<standin::CBlueZStandIn::Sensor>{{}});
        central = openBlueZCentral(bus.address(), logs.sink());
        ASSERT_NE(central, nullptr);
    }
    void TearDown() override
    {
        // The central is closed first, while the bus objects it talks to still exist.
        central.reset();
        standIn.reset();
    }

    standin::CPrivateBus bus;
    Journal logs;
    Recorder recorder;
    std::unique_ptr<standin::CBlueZStandIn> standIn;
    std::unique_ptr<ICentral> central;
};

TEST_F(BlueZCentralTest, ScansConnectsAndTalksToTheSensor)
{
    EXPECT_EQ(central->state(), CentralState::kPoweredOn);
    central->setEvents(&recorder);
    Journal& journal = recorder.journal;

    central->scan();
    ASSERT_TRUE(journal.waitFor("discovered "));
    const Advertisement advertisement = recorder.advertisement(0);
    const PeripheralId p = advertisement.peripheral;
    const std::string id = std::to_string(p);
    EXPECT_NE(p, 0u);
    EXPECT_EQ(advertisement.name, "C0001-K7Q2");
    EXPECT_EQ(advertisement.localName, "C0001-K7Q2");
    EXPECT_EQ(advertisement.rssi, -50);
    EXPECT_EQ(central->identifier(p), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(central->rssi(p), -50);
    EXPECT_EQ(central->peripheralState(p), PeripheralState::kDisconnected);
    EXPECT_TRUE(central->isScanning());

    // A new scan restarts discovery; the stand-in's sensor advertises again,
    // a little weaker.
    central->scan();
    // The count includes the first discovery, so this waits for one more line, not two more.
    ASSERT_TRUE(journal.waitFor("discovered ", 2));
    EXPECT_EQ(recorder.advertisement(1).peripheral, p);
    EXPECT_EQ(recorder.advertisement(1).rssi, -51);
    EXPECT_EQ(central->rssi(p), -51);

    // Unknown peripherals: empty answers, and a connection that fails.
    EXPECT_EQ(central->identifier(p + 100), "");
    EXPECT_TRUE(central->services(p + 100).empty());
    central->connect(p + 100);
    ASSERT_TRUE(journal.waitFor("connect failed " + std::to_string(p + 100)));

    central->connect(p);
    ASSERT_TRUE(journal.waitFor("connected " + id));
    EXPECT_EQ(central->peripheralState(p), PeripheralState::kConnected);

    central->discoverServices(p, {kQuivoService});
    ASSERT_TRUE(journal.waitFor("services " + id + " ok"));
    EXPECT_EQ(central->services(p), std::vector<std::string>{kQuivoService});
    EXPECT_EQ(central->characteristics(p, kQuivoService),
              (std::vector<std::string>{kQuivoDataCharacteristic, kQuivoWriteCharacteristic}));
    central->discoverCharacteristics(p, kQuivoService);
    ASSERT_TRUE(journal.waitFor("characteristics " + id + " " + kQuivoService + " ok"));

    central->setNotify(p, kQuivoService, kQuivoDataCharacteristic, true);
    ASSERT_TRUE(journal.waitFor("notify " + id + " " + kQuivoDataCharacteristic + " on"));

    // A value longer than 512 bytes is dropped, with one log line; the
    // value after it comes.
    central->writeWithResponse(p, kQuivoService, kQuivoWriteCharacteristic, {0xEE, 0xEE}, 71);
    EXPECT_EQ(recorder.received.take(2), (Bytes{0x01, 0x02}));
    EXPECT_TRUE(logs.waitFor("longer than 512 bytes dropped"));

    // Each write's answer carries its number.
    const Bytes reply = sensorReply(kIdentificationRequest);
    ASSERT_GT(reply.size(), 20u);
    central->writeWithResponse(p, kQuivoService, kQuivoWriteCharacteristic, kIdentificationRequest, 72);
    // The reply is over 20 bytes, so matching it while the largest piece is 20 shows it was split
    // into several notifications.
    EXPECT_EQ(recorder.received.take(reply.size()), reply);
    EXPECT_EQ(recorder.received.largestPiece(), 20u);
    // This characteristic is not one the Quivo service lists, so the write is refused and reported
    // under its id 73.
    central->writeWithResponse(p, kQuivoService, "00002A00-0000-1000-8000-00805F9B34FB", {0x01}, 73);
    EXPECT_TRUE(journal.waitFor("written " + id + " #73 refused"));
    EXPECT_TRUE(journal.waitFor("written " + id + " #71 ok"));
    EXPECT_TRUE(journal.waitFor("written " + id + " #72 ok"));

    // After disconnecting, the discovered services are cleared but the peripheral's identifier is
    // still known.
    central->cancelConnection(p);
    ASSERT_TRUE(journal.waitFor("disconnected " + id));
    EXPECT_EQ(central->peripheralState(p), PeripheralState::kDisconnected);
    EXPECT_TRUE(central->services(p).empty());
    EXPECT_EQ(central->identifier(p), "AA:BB:CC:DD:EE:01");
}


// Event 0 counts as found and any other value as removed; found is atomic because the event thread
// writes it and the test thread reads it.
class Listener : public ICentralManagerListener {
public:
    void onDiscoveringStarted(const std::string&) override { journal.add("discovering"); }
    void onDeviceListChanged(PeripheralId p, int event) override
    {
        if (event == 0)
            found = p;
        journal.add((event == 0 ? "found " : "removed ") + std::to_string(p));
    }
    void onDeviceIdentified(PeripheralId, std::uint64_t) override {}
    void onConnectionState(PeripheralId p, int) override { journal.add("ready " + std::to_string(p)); }
    void onDisconnected(PeripheralId p, int) override { journal.add("disconnected " + std::to_string(p)); }
    void onData(PeripheralId p, int, const std::uint8_t* data, std::size_t length) override
    {
        journal.add("data " + std::to_string(p) + " " + hexOf(data, length));
        received.add(data, length);
    }

    Journal journal;
    Received received;
    std::atomic<PeripheralId> found{0};
};

TEST_F(BlueZCentralTest, CentralManagerFindsConnectsAndHearsTheSensor)
{
    quivotest::HandTimer timer;
    Listener listener;
    // The manager's clock always returns this same point, one hour past the steady clock's epoch.
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    Journal managerLogs;
    CBleCentralManager manager(*central, timer, listener, [now] { return now; }, managerLogs.sink());

    manager.start();
    ASSERT_TRUE(listener.journal.waitFor("discovering"));
    ASSERT_TRUE(managerLogs.waitFor("Added Periphal C0001-K7Q2"));
    // The timer never fires on its own; true here means the manager started it, and this one tick
    // is expected to produce the found event.
    ASSERT_TRUE(timer.tick());
    ASSERT_TRUE(listener.journal.waitFor("found "));

    const PeripheralId p = listener.found;
    std::string identifier;
    std::string name;
    // getSensor fills name and identifier through its reference arguments.
    ASSERT_TRUE(manager.getSensor(p, name, identifier));
    EXPECT_EQ(name, "C0001-K7Q2");
    EXPECT_EQ(identifier, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(manager.getRemoteRSSI(p), -50);

    // The manager connects by the identifier string, not by PeripheralId.
    ASSERT_TRUE(manager.connect(identifier));
    ASSERT_TRUE(listener.journal.waitFor("ready " + std::to_string(p)));
    ASSERT_TRUE(managerLogs.waitFor(std::string("Notification began on ") + kQuivoDataCharacteristic));
    EXPECT_TRUE(manager.getConnectionStatus(p));

    const Bytes reply = sensorReply(kIdentificationRequest);
    // The hex text is kIdentificationRequest written out, so the same reply that sensorReply
    // computed is expected back.
    ASSERT_NE(manager.sendHex(p, "AD02"), 0u);
    EXPECT_EQ(listener.received.take(reply.size()), reply);

    manager.stop();
}

}  // namespace
