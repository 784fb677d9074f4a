/*
 * Tests the simulated BLE central on its own and under the central manager. A fake clock drives
 * streaming and timeouts, and the central's events arrive from other threads. Recorder turns every
 * event into a text line, keeps the notified values per peripheral, and wakes waiters through one
 * condition variable with each wait bounded by kWait. The fixture attaches a Recorder to a central
 * holding one accepted sensor and one stranger. link() runs connect, service discovery,
 * characteristic discovery and notify-on in that order, waiting for each event before the next
 * step. Replies are checked against those of a separately made sensor asked directly.
 */
#include "devices/quivo/platform/SimulatedBleCentral.h"

#include "devices/quivo/BleCentralManager.h"
#include "tests/devices/quivo/BleTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using qble::PeripheralId;
using qble::WriteId;
using sim::CSimulatedBleCentral;
using sim::QuivoBleSetup;

// The service and its two characteristics: notifications arrive on kData, and requests are written
// to kWrite.
const std::string kService = "00001523-1212-EFDE-1523-785FEABCD123";
const std::string kData = "00001524-1212-EFDE-1523-785FEABCD123";
const std::string kWrite = "00001525-1212-EFDE-1523-785FEABCD123";
const std::string kSensor = "C0001-K7Q2";    // accepted by the central manager
const std::string kStranger = "Z9-NOT-QUIVO";  // advertised, not accepted
constexpr auto kWait = 20s;                    // bound of a wait for an event

// Reads pairs of hex digits. An odd last digit is ignored, and a non-hex pair throws from
// std::stoi.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// What a sensor of that setup answers to a request when asked directly.
Bytes directReply(const QuivoBleSetup& setup, const std::string& request)
{
    // A fresh sensor with the same name and type answers synchronously through its sink, so the
    // joined reply is complete on return.
    sim::CSimulatedQuivoSensor sensor({setup.name, setup.typeId});
    Bytes reply;
    sensor.setSink([&](Bytes packet) { reply.insert(reply.end(), packet.begin(), packet.end()); });
    sensor.onHostText(request);
    return reply;
}

// True when every message of the notified values starts a notification of
// its own (no value holds the end of one message and the start of the next).
bool messagesStartValues(const std::vector<Bytes>& values)
{
    // Byte 1 of each message is its whole length. For values {B2, 5, x} and {y, z}: left becomes
    // 5, then 2, then 0, so the result is true. A value that runs past its message, a length below
    // 2, or a last message left unfinished gives false.
    std::size_t left = 0;  // bytes of the current message still to come
    for (const Bytes& value : values) {
        if (left == 0) {
            if (value.size() < 2 || value[1] < 2)
                return false;
            left = value[1];
        }
        if (value.size() > left)
            return false;
        left -= value.size();
    }
    return left == 0;
}

// The central's events as lines, and the notified values per peripheral.
class Recorder : public qble::ICentralEvents {
public:
    void onStateChanged(qble::CentralState state) override { add("state " + std::to_string(static_cast<int>(state))); }
    void onDiscovered(const qble::Advertisement& a) override
    {
        add("discovered " + std::to_string(a.peripheral) + " " + a.name + " " + a.localName + " " +
            std::to_string(a.rssi));
    }
    void onConnected(PeripheralId p) override { add("connected " + std::to_string(p)); }
    void onConnectFailed(PeripheralId p) override { add("connect failed " + std::to_string(p)); }
    void onDisconnected(PeripheralId p) override { add("disconnected " + std::to_string(p)); }
    void onServicesDiscovered(PeripheralId p, bool ok) override
    {
        add("services " + std::to_string(p) + (ok ? " ok" : " failed"));
    }
    void onCharacteristicsDiscovered(PeripheralId p, const std::string& service, bool ok) override
    {
        add("characteristics " + std::to_string(p) + (service == kService ? " quivo" : " other") +
            (ok ? " ok" : " failed"));
    }
    void onValue(PeripheralId p, const std::string& characteristic, const std::uint8_t* data,
                 std::size_t length) override
    {
        // Every value must come on the data characteristic and hold at most 20 bytes.
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(characteristic, kData);
        EXPECT_LE(length, 20u);
        m_values[p].emplace_back(data, data + length);
        m_changed.notify_all();
    }
    void onNotifyStateChanged(PeripheralId p, const std::string& characteristic, bool on) override
    {
        add("notify " + std::to_string(p) + (characteristic == kData ? " data" : " other") + (on ? " on" : " off"));
    }

    std::size_t count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    // True once the line has occurred at least `times` times. False if kWait passes first.
    bool waitFor(const std::string& line, std::size_t times = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait,
                                  [&] { return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line)) >= times; });
    }
    // Waits until the values of p joined are at least size bytes long.
    Bytes waitBytes(PeripheralId p, std::size_t size)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kWait, [&] { return joinedLocked(p).size() >= size; });
        return joinedLocked(p);
    }
    std::vector<Bytes> values(PeripheralId p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values[p];
    }
    void clearValues()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.clear();
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    // The caller must hold m_mutex.
    Bytes joinedLocked(PeripheralId p)
    {
        Bytes all;
        for (const Bytes& value : m_values[p])
            all.insert(all.end(), value.begin(), value.end());
        return all;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::map<PeripheralId, std::vector<Bytes>> m_values;
};

// A fake clock the tests advance.
struct FakeClock {
    // Atomic because the central's threads read the time while the test advances it.
    std::atomic<long long> nanoseconds{3'600'000'000'000};
    std::chrono::steady_clock::time_point operator()() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds.load()));
    }
    void advance(std::chrono::milliseconds d) { nanoseconds += std::chrono::nanoseconds(d).count(); }
};

// Peripheral ids follow this order: kSensor is 1 and kStranger is 2.
const std::vector<QuivoBleSetup> kSetups = {{kSensor, 10001}, {kStranger, 10003}};

class SimulatedBleCentralTest : public testing::Test {
protected:
    SimulatedBleCentralTest() { central.setEvents(&events); }

    void idle() { ASSERT_TRUE(central.waitIdle(kWait)); }
    void write(PeripheralId p, const std::string& text, const std::string& characteristic = kWrite)
    {
        // Each write carries a new id.
        central.writeWithResponse(p, kService, characteristic, hex(text), ++lastWrite);
    }
    // Connects peripheral 1 with its Quivo characteristics found and
    // notifications on, for the given time.
    void link(std::size_t time = 1)
    {
        central.connect(1);
        ASSERT_TRUE(events.waitFor("connected 1", time));
        central.discoverServices(1, {kService});
        ASSERT_TRUE(events.waitFor("services 1 ok", time));
        central.discoverCharacteristics(1, kService);
        ASSERT_TRUE(events.waitFor("characteristics 1 quivo ok", time));
        central.setNotify(1, kService, kData, true);
        ASSERT_TRUE(events.waitFor("notify 1 data on", time));
    }

    FakeClock clock;
    Recorder events;
    // The clock is passed by reference, so the central sees each advance.
    CSimulatedBleCentral central{kSetups, {}, std::ref(clock)};
    WriteId lastWrite = 0;
};

// ---------------------------------------------------------------- setups

TEST(QuivoBleSetupsTest, ReadsItsEntriesAndSkipsBadOnes)
{
    // Entries are split on ';' and fields on '|', with spaces trimmed and empty entries skipped.
    // Only three-field "Quivo BLE" entries are kept. A name of 248 characters is accepted and one
    // of 249 is refused, as are an empty name, a control character, an unsimulated type, a
    // non-numeric type, and a missing or extra field.
    const std::string longest(248, 'N');
    const struct {
        std::string text;
        std::vector<std::pair<std::string, int>> setups;
    } cases[] = {
        {"Quivo BLE|C0001-K7Q2|10001", {{"C0001-K7Q2", 10001}}},
        {" Quivo BLE | C1003-AB12 | 10003 ;Quivo BLE|X|10001", {{"C1003-AB12", 10003}, {"X", 10001}}},
        {"Tarvo4 Mini|1234|7;Quivo USB|A1B2C3D4E5F6|10001;Quivo BLE|C0001-K7Q2|10001;;",
         {{"C0001-K7Q2", 10001}}},
        {"Quivo BLE|" + longest + "|10001", {{longest, 10001}}},
        {"Quivo BLE|" + longest + "N|10001", {}},
        {"Quivo BLE||10001", {}},
        {std::string("Quivo BLE|C00\x01-K7Q2|10001"), {}},
        {"Quivo BLE|C0001-K7Q2|99999", {}},   // not simulated
        {"Quivo BLE|C0001-K7Q2|10001x", {}},  // not a number
        {"Quivo BLE|C0001-K7Q2|", {}},
        {"Quivo BLE|C0001-K7Q2", {}},
        {"Quivo BLE|C0001|K7Q2|10001", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, int>> got;
        for (const auto& setup : sim::parseQuivoBleSetups(c.text))
            got.emplace_back(setup.name, setup.typeId);
        EXPECT_EQ(got, c.setups) << c.text;
    }
}

// ---------------------------------------------------------------- central

TEST_F(SimulatedBleCentralTest, ScanReportsEachAdvertisingPeripheralOncePerScan)
{
    EXPECT_EQ(central.state(), qble::CentralState::kPoweredOn);
    EXPECT_EQ(central.size(), 2u);
    EXPECT_EQ(central.peripheralOf(kStranger), 2u);
    EXPECT_TRUE(central.setRssi(kStranger, -71));
    EXPECT_FALSE(central.isScanning());
    central.scan();
    EXPECT_TRUE(central.isScanning());
    ASSERT_TRUE(events.waitFor("discovered 1 " + kSensor + " " + kSensor + " -60"));
    ASSERT_TRUE(events.waitFor("discovered 2 " + kStranger + " " + kStranger + " -71"));
    // Two further idle periods bring no repeat, so each scan reports a peripheral once. The second
    // scan reports both again.
    idle();
    idle();
    EXPECT_EQ(events.count("discovered 1 " + kSensor + " " + kSensor + " -60"), 1u);
    central.scan();
    ASSERT_TRUE(events.waitFor("discovered 1 " + kSensor + " " + kSensor + " -60", 2));
    ASSERT_TRUE(events.waitFor("discovered 2 " + kStranger + " " + kStranger + " -71", 2));

    // Identifiers: UUID texts, stable for a name, one per name.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(central.identifier(1), uuid)) << central.identifier(1);
    EXPECT_NE(central.identifier(1), central.identifier(2));
    // The identifier depends only on the name: a central with the same name and another type id
    // gives the same text. An unknown peripheral gives an empty identifier and RSSI 0.
    CSimulatedBleCentral again({{kSensor, 10003}});
    EXPECT_EQ(again.identifier(1), central.identifier(1));
    EXPECT_EQ(central.identifier(3), "");
    EXPECT_EQ(central.rssi(3), 0);
    EXPECT_EQ(central.sensor(kSensor)->typeId(), 10001);
    EXPECT_EQ(central.sensor("C0002"), nullptr);
}

TEST_F(SimulatedBleCentralTest, LinkCarriesWholeMessagesBothWays)
{
    EXPECT_TRUE(central.services(1).empty());
    link();
    EXPECT_EQ(central.peripheralState(1), qble::PeripheralState::kConnected);
    EXPECT_EQ(central.services(1), std::vector<std::string>{kService});
    EXPECT_EQ(central.characteristics(1, kService), (std::vector<std::string>{kData, kWrite}));
    auto sensor = central.sensor(kSensor);

    // Two requests in one write: each reply starts a notification of its own.
    const Bytes expected = directReply(kSetups[0], "AD02A502");
    // More than 40 bytes cannot fit in two 20-byte notifications, hence at least three values.
    ASSERT_GT(expected.size(), 40u);
    write(1, "AD02A502");
    EXPECT_EQ(events.waitBytes(1, expected.size()), expected);
    EXPECT_TRUE(messagesStartValues(events.values(1)));
    EXPECT_GE(events.values(1).size(), 3u);

    // A 23-byte message in two writes reaches the sensor as one.
    write(1, "A617" "01" "1E00000000000000000000000000000000");
    write(1, "000000");
    EXPECT_EQ(sensor->commandCount(0xA6), 1u);
    EXPECT_EQ(sensor->garbageCount(), 0);
    // Refused: longer than 20 bytes, or to the data characteristic.
    write(1, "A6170100000000000000000000000000000000000000");
    write(1, "AD02", kData);
    EXPECT_EQ(central.refusedWrites(), 2);
    EXPECT_EQ(sensor->commandCount(0xAD), 1u);

    // Streaming: data frames come as notifications while the clock runs.
    events.clearValues();
    write(1, "A80309");  // 1 Hz
    write(1, "A202");
    ASSERT_TRUE(sensor->isStreaming());
    // Frames are made only as the fake clock runs. The first notified byte must start a B2 frame.
    clock.advance(3s);
    const Bytes frames = events.waitBytes(1, 3);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], 0xB2);
    idle();
    EXPECT_TRUE(messagesStartValues(events.values(1)));
}

// Either way the link ends, the sensor stops and advertises again.
TEST_F(SimulatedBleCentralTest, EndOfLinkStopsTheSensorAndItAdvertisesAgain)
{
    const std::string advertised = "discovered 1 " + kSensor + " " + kSensor + " -60";
    const struct {
        const char* name;
        std::function<void()> end;
    } ways[] = {
        {"disconnect message", [&] { write(1, "A102"); }},
        {"cancelled", [&] { central.cancelConnection(1); }},
    };
    central.scan();
    ASSERT_TRUE(events.waitFor(advertised));
    // The number of advertisements and link events expected so far, since lines are never cleared.
    std::size_t times = 1;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        link(times);
        write(1, "A202");
        auto sensor = central.sensor(kSensor);
        ASSERT_TRUE(sensor->isStreaming());
        idle();
        // While the link is up the sensor does not advertise, so the count still equals `times`.
        EXPECT_EQ(events.count(advertised), times) << "connected peripherals do not advertise";
        way.end();
        ASSERT_TRUE(events.waitFor("disconnected 1", times));
        EXPECT_EQ(central.peripheralState(1), qble::PeripheralState::kDisconnected);
        EXPECT_FALSE(sensor->isStreaming());
        EXPECT_TRUE(central.services(1).empty());
        ASSERT_TRUE(events.waitFor(advertised, ++times));
    }
    EXPECT_EQ(central.sensor(kSensor)->commandCount(0xA1), 1u);
    // A write to a peripheral no longer connected goes nowhere.
    write(1, "AD02");
    // Only this write is refused, as the refusals counted earlier belong to another test.
    EXPECT_EQ(central.refusedWrites(), 1);
}

TEST_F(SimulatedBleCentralTest, OutOfRangeDisconnectsAfterTheSupervisionTimeout)
{
    const std::string advertised = "discovered 1 " + kSensor + " " + kSensor + " -60";
    central.scan();
    ASSERT_TRUE(events.waitFor(advertised));
    link();
    write(1, "A80309");
    write(1, "A202");
    central.outOfRange(kSensor);
    const long long dropped = central.droppedNotifications();
    // Up to 5000 ms out of range the link holds and every notification is dropped. One more
    // millisecond passes the timeout and disconnects.
    clock.advance(5000ms);
    idle();
    EXPECT_EQ(central.peripheralState(1), qble::PeripheralState::kConnected);
    EXPECT_EQ(events.count("disconnected 1"), 0u);
    EXPECT_GT(central.droppedNotifications(), dropped) << "out of range, no notification gets through";
    EXPECT_TRUE(events.values(1).empty());

    clock.advance(1ms);
    ASSERT_TRUE(events.waitFor("disconnected 1"));
    EXPECT_FALSE(central.sensor(kSensor)->isStreaming());
    // Out of range it can be neither connected nor discovered until inRange.
    central.connect(1);
    ASSERT_TRUE(events.waitFor("connect failed 1"));
    idle();
    EXPECT_EQ(events.count(advertised), 1u) << "out of range, it does not advertise";

    central.inRange(kSensor);
    ASSERT_TRUE(events.waitFor(advertised, 2));
}

TEST_F(SimulatedBleCentralTest, SinkMayCallBackAndIsLeftForGood)
{
    // A sink that asks the central from within its events, then leaves.
    struct Caller : Recorder {
        CSimulatedBleCentral* central = nullptr;
        void onConnected(PeripheralId p) override
        {
            // Calling the central from inside its own event must not deadlock. After
            // setEvents(nullptr) the discovery completes, but the caller hears nothing of it.
            central->discoverServices(p, {});
            central->setEvents(nullptr);
            Recorder::onConnected(p);
        }
    } caller;
    caller.central = &central;
    central.setEvents(&caller);
    central.connect(1);
    ASSERT_TRUE(caller.waitFor("connected 1"));
    idle();
    EXPECT_EQ(caller.count("services 1 ok"), 0u);
    EXPECT_EQ(central.services(1), std::vector<std::string>{kService});
}

// ---------------------------------------------------------------- manager


class Listener : public qble::ICentralManagerListener {
public:
    void onDiscoveringStarted(const std::string&) override {}
    // Event 0 is reported as found and any other event as removed.
    void onDeviceListChanged(PeripheralId p, int event) override
    {
        add((event == 0 ? "found " : "removed ") + std::to_string(p));
    }
    void onDeviceIdentified(PeripheralId, std::uint64_t) override {}
    void onConnectionState(PeripheralId p, int) override { add("ready " + std::to_string(p)); }
    void onDisconnected(PeripheralId p, int) override { add("disconnected " + std::to_string(p)); }
    // Only peripheral 1's data is kept, joined in arrival order.
    void onData(PeripheralId p, int, const std::uint8_t* data, std::size_t length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (p == 1)
            m_data.insert(m_data.end(), data, data + length);
        m_changed.notify_all();
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool waitFor(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWait,
                                  [&] { return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end(); });
    }
    Bytes waitData(std::size_t size)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kWait, [&] { return m_data.size() >= size; });
        return m_data;
    }

private:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    Bytes m_data;
};

TEST(SimulatedBleCentralManagerTest, ManagerFindsConnectsAndTalksToTheSensor)
{
    FakeClock clock;
    CSimulatedBleCentral central{kSetups, {}, std::ref(clock)};
    quivotest::HandTimer timer;
    Listener listener;
    qble::CBleCentralManager manager{central, timer, listener, std::ref(clock), [](const std::string&) {}};
    manager.start();
    ASSERT_TRUE(central.waitIdle(kWait));
    // The timer is ticked by hand after the central goes idle. The one tick yields the device
    // list, in which only the accepted sensor appears.
    ASSERT_TRUE(timer.tick());
    EXPECT_EQ(listener.lines(), std::vector<std::string>{"found 1"}) << "the stranger is not accepted";

    ASSERT_TRUE(manager.connect(central.identifier(1)));
    ASSERT_TRUE(listener.waitFor("ready 1"));
    EXPECT_TRUE(manager.getConnectionStatus(1));
    EXPECT_EQ(manager.getRemoteRSSI(1), -60);

    const Bytes expected = directReply(kSetups[0], "AD02");
    // A nonzero return means the request was sent. The data received must equal what a sensor
    // asked directly replies.
    ASSERT_NE(manager.sendHex(1, "AD02"), 0u);
    EXPECT_EQ(listener.waitData(expected.size()), expected);
    EXPECT_EQ(central.sensor(kSensor)->commandCount(0xAD), 1u);
    manager.stop();
}

}  // namespace
