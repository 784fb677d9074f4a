// The whole road of a Tarvo4 interface on USB: simulated interfaces behind
// the FTDI layer, the real USB controller, adapters and units, a real server
// and WebSocket client.
#include "core/GlobalDevicesManager.h"
#include "core/containers/DeviceContainer.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using testsupport::readUntil;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

using Write = sim::CSimulatedTarvo4::Write;

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool contains(const std::vector<Write>& writes, int command, int id, std::uint32_t value)
{
    for (const Write& w : writes)
        if (w.command == command && w.id == id && w.value == value)
            return true;
    return false;
}

class Tarvo4RoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override { road.stop(); }

    // Plugs an interface in as the hot-plug notice tells the engine.
    std::shared_ptr<sim::CSimulatedTarvo4> plug(const sim::InterfaceSetup& setup)
    {
        auto interface = bus->add(setup);
        usb->onDevicesWereChanged();
        return interface;
    }
    // What a tab that measures with the interface has before it starts: the
    // interface plugged in, the tab connected once it lists the interface, and
    // a diagram bound to the interface's first channel. The test fails where
    // any of it did not happen.
    struct Bound {
        std::shared_ptr<sim::CSimulatedTarvo4> interface;
        std::shared_ptr<CZelDIMSessionInfo> session;
        std::shared_ptr<core::CContainer> container;
    };
    void plugAndBind(testsupport::WsClient& tab, const sim::InterfaceSetup& setup, Bound& bound)
    {
        bound.interface = plug(setup);
        bound.session = connectWhenListed(tab, setup.serial);
        ASSERT_TRUE(bound.session);
        bound.container = road.bindDiagram(*bound.session, setup.sensorId, setup.serial, 9);
        ASSERT_TRUE(bound.container);
    }
    // Sets the rate, starts the recording and waits for the live frames of
    // the container of SIM0001's unit 3.
    static void startStreaming(testsupport::WsClient& tab, const std::string& hz)
    {
        ASSERT_TRUE(tab.request(31, "rate", R"({"hz":")" + hz + "\"}"));
        ASSERT_TRUE(tab.request(14, "start"));
        ASSERT_TRUE(streams(tab, "channel3SIM0001"));
    }
    // The tab's session once the tab is connected and lists the interface with that serial.
    std::shared_ptr<CZelDIMSessionInfo> connectWhenListed(testsupport::WsClient& tab, const std::string& serial)
    {
        auto session = road.connect(tab);
        return session && waitForDevice(tab, serial) ? session : nullptr;
    }
    // Waits for a live frame of the container.
    static bool streams(testsupport::WsClient& tab, const std::string& container)
    {
        return readUntil(tab, [&](const testsupport::Frame& f) {
            return f.code == 65534 && f.payload.find(container) != std::string::npos;
        });
    }

    testsupport::RoadSettings engine;
    testsupport::SimulatedUsb simulated;
    std::shared_ptr<sim::CSimulatedBus> bus = simulated.bus;
    core::CUSBDevicesManager* usb = simulated.usb;
    testsupport::RoadServer road;
};

TEST_F(Tarvo4RoadTest, FoundListedLockedAndMeasuredWithoutALostSample)
{
    auto interface = plug({"Tarvo4 Cordo-Link", "SIM0001", 3});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0001");
    ASSERT_TRUE(session);

    // Command 7 lists what the last polling cycle found.
    std::optional<testsupport::Frame> list;
    ASSERT_TRUE(waitUntil([&] {
        list = tab.request(7, "list");
        return list && list->payload.find("SIM0001") != std::string::npos;
    }));
    bool listed = false;
    const auto tree = testsupport::parseJson(list->payload);
    for (const auto& [key, entry] : tree.get_child("devices")) {
        if (entry.get<std::string>("serial") != "SIM0001")
            continue;
        listed = true;
        EXPECT_EQ(entry.get<int>("type"), 4);
        EXPECT_EQ(entry.get<int>("sensor"), 3);
        EXPECT_EQ(entry.get<std::string>("hwinfo"), "2.0");
        EXPECT_EQ(entry.get<std::string>("swinfo"), "1.7");
    }
    EXPECT_TRUE(listed) << list->payload;

    auto container = road.bindDiagram(*session, 3, "SIM0001", 9);
    ASSERT_TRUE(container);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    ASSERT_TRUE(deviceContainer);

    for (const char* rate : {"10", "100"}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(tab.request(31, "rate", std::string(R"({"hz":")") + rate + "\"}"));
        auto start = tab.request(14, "start");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->code, 0);
        ASSERT_TRUE(streams(tab, "channel3SIM0001"));
        const long long streamed = interface->setsStreamed();
        ASSERT_TRUE(waitUntil([&] { return interface->setsStreamed() >= streamed + 5; }));
        auto stop = tab.request(15, "stop", "{}", 30s);
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->code, 0);
        EXPECT_GT(interface->setsStreamed(), 5);
        // Every set the interface streamed reached the container.
        EXPECT_EQ(static_cast<long long>(deviceContainer->getCount()), interface->setsStreamed());
        EXPECT_FALSE(interface->isMeasuring());
    }
    const auto writes = interface->writes();
    EXPECT_TRUE(contains(writes, 0x11, 28, 1));   // channel mask
    EXPECT_TRUE(contains(writes, 0x11, 9, 100));  // 10 Hz: period 100 ms
    EXPECT_TRUE(contains(writes, 0x11, 9, 10));   // 100 Hz: period 10 ms
    EXPECT_TRUE(contains(writes, 0x11, 20, 2));   // in milliseconds
}

TEST_F(Tarvo4RoadTest, UnplugDuringRecordingEndsItAndPluggingBringsItBack)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0001", 3}, bound));
    ASSERT_NO_FATAL_FAILURE(startStreaming(tab, "50"));

    bound.interface->unplug();
    bool stopping = false;
    bool removed = false;
    EXPECT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        stopping |= f.code == 10 && f.payload.find("Stopping") != std::string::npos;
        removed |= f.code == 22 && f.payload.find("SIM0001") != std::string::npos;
        return stopping && removed;
    })) << "stopping " << stopping << ", removed " << removed;
    EXPECT_TRUE(waitForDevice(tab, "SIM0001", false));
    EXPECT_GT(bound.container->getCount(), 0u);
    // The session still ends its measurement in order.
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);

    bound.interface->plug();
    usb->onDevicesWereChanged();
    EXPECT_TRUE(waitForDevice(tab, "SIM0001"));
}

// Starts and stops sent back to back, many times: every request is answered,
// the engine stays usable and no recording is left running.
TEST_F(Tarvo4RoadTest, StartStopHammerNeverHangsTheEngine)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0001", 3}, bound));
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"100"})"));

    constexpr int kPairs = 150;
    for (int pair = 0; pair < kPairs; ++pair) {
        tab.send(R"({"type":14,"callbackId":"a)" + std::to_string(pair) + R"(","context":{}})");
        tab.send(R"({"type":15,"callbackId":"o)" + std::to_string(pair) + R"(","context":{}})");
    }
    int answered = 0;
    const bool all = readUntil(
        tab,
        [&](const testsupport::Frame& f) {
            answered += !f.callbackId.empty() && (f.callbackId[0] == 'a' || f.callbackId[0] == 'o');
            return answered == 2 * kPairs;
        },
        120s);
    ASSERT_TRUE(all) << answered << " of " << 2 * kPairs << " answered";

    // Whatever order the pairs ran in, one more stop ends the recording, and
    // the engine still starts and stops.
    ASSERT_TRUE(tab.request(15, "last", "{}", 30s));
    EXPECT_FALSE(bound.interface->isMeasuring());
    auto start = tab.request(14, "again", "{}", 30s);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    auto stop = tab.request(15, "end", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_FALSE(bound.interface->isMeasuring());
}

TEST_F(Tarvo4RoadTest, SensorCommandsReachTheInterface)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0002", 1}, bound));

    // The electrode shown in millivolts: its range goes to the interface.
    auto settings = tab.request(43, "mode", R"({"sensor":1,"serial":"SIM0002","duplicate":0,"withoutsave":true,
        "diffs":[{"path":["channels","2","unit"],"lhs":16}],"additional":{"channelField":1}})");
    ASSERT_TRUE(settings);
    auto calibrate = tab.request(62, "cal", R"({"c":{"params":{"sensorid":1,"serial":"SIM0002","channel":0,
        "calibrationtype":2,"offset":0.5,"gain":2}}})");
    ASSERT_TRUE(calibrate);
    EXPECT_EQ(calibrate->code, 0);

    const auto writes = bound.interface->writes();
    EXPECT_TRUE(contains(writes, 0x4C, 3, 1)) << "electrode range";
    // The first thermocouple sits at interface index 1: ids 3i + 18 and 3i + 19.
    EXPECT_TRUE(contains(writes, 0x41, 21, bitsOf(0.5f)));
    EXPECT_TRUE(contains(writes, 0x41, 22, bitsOf(2.0f)));
}

TEST_F(Tarvo4RoadTest, EnergyAndMagneticFieldModesReachTheInterface)
{
    testsupport::WsClient tab;
    Bound energy;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0020", 20}, energy));
    ASSERT_TRUE(tab.request(43, "mode", R"({"sensor":20,"serial":"SIM0020","duplicate":0,"withoutsave":true,
        "additional":{"mode":1,"channelMode":3}})"));
    // dc on activation, then ac with the phase shift: 1 + 8 × 3.
    EXPECT_TRUE(contains(energy.interface->writes(), 0x63, 255, 0));
    EXPECT_TRUE(contains(energy.interface->writes(), 0x63, 255, 25));

    testsupport::WsClient other;
    Bound magnet;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(other, {"Tarvo4 Cordo-Link", "SIM0016", 16}, magnet));
    ASSERT_TRUE(other.request(43, "mode", R"({"sensor":16,"serial":"SIM0016","duplicate":0,"withoutsave":true,
        "additional":{"mode":1}})"));
    // ac applies range 1: code 5 and the zero value of an offset of 0.
    EXPECT_TRUE(contains(magnet.interface->writes(), 0x4C, 255, 5));
    EXPECT_TRUE(contains(magnet.interface->writes(), 0x63, 255, 8192));
}

}  // namespace

TEST_F(Tarvo4RoadTest, ElectroPhysiologyModeAndGainReachTheInterfaceAndBadOnesAreRefused)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0017", 17}, bound));

    // Muscle signals (range 4 of channel 1) at gain 5 (command 1, '1').
    auto settings = tab.request(43, "ep", R"({"sensor":17,"serial":"SIM0017","duplicate":0,"withoutsave":true,
        "additional":{"mode":2,"gain":5}})");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->payload.find("error"), std::string::npos) << settings->payload;
    const auto writes = bound.interface->writes();
    EXPECT_TRUE(contains(writes, 0x4C, 1, 4)) << "mode range";
    EXPECT_TRUE(contains(writes, 0x63, 1, 0x31)) << "gain command";

    auto refused = tab.request(43, "bad", R"({"sensor":17,"serial":"SIM0017","duplicate":0,"withoutsave":true,
        "additional":{"mode":1,"gain":7}})");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->payload.find("error"), std::string::npos) << refused->payload;
    EXPECT_NE(refused->payload.find("gain"), std::string::npos) << refused->payload;
    EXPECT_EQ(bound.interface->writes().size(), writes.size());
}

TEST_F(Tarvo4RoadTest, WeatherUnitStreamsAtOneHertz)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0006", 6}, bound));
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"1"})"));
    ASSERT_TRUE(tab.request(14, "start"));
    // The recorded samples lie a second apart; the live frames, which may
    // show every other one, show samples at whole seconds.
    int frames = 0;
    std::set<float> shown;
    EXPECT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        if (f.code != 65534 || f.payload.find("\"containerid\":\"channel6SIM0006\"") == std::string::npos)
            return false;
        const auto frame = testsupport::parseJson(f.payload);
        for (const auto& [key, channelFrame] : frame.get_child("data"))
            for (const auto& [pointKey, point] : channelFrame.get_child("data"))
                shown.insert(point.front().second.get_value<float>());
        return ++frames == 2;
    }));
    for (float x : shown)
        EXPECT_EQ(x, std::round(x)) << "a live sample between whole seconds";
    ASSERT_TRUE(waitUntil([&] { return bound.container->getCount() >= 3; }))
        << bound.container->getCount() << " samples";
    const auto& store = bound.container->getStore();
    EXPECT_EQ(store.getX(0), 0.0f);
    EXPECT_EQ(store.getX(1), 1.0f);
    EXPECT_EQ(store.getX(2), 2.0f);
    // The interface samples once a second: a period of 1 in seconds.
    const auto writes = bound.interface->writes();
    EXPECT_TRUE(contains(writes, 0x11, 9, 1));
    EXPECT_TRUE(contains(writes, 0x11, 20, 3));
    EXPECT_TRUE(tab.request(15, "stop", "{}", 30s));
}

TEST_F(Tarvo4RoadTest, DeviceListsAskNoInterfaceWhileOneRecords)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0001", 3}, bound));
    ASSERT_NO_FATAL_FAILURE(startStreaming(tab, "10"));
    ASSERT_TRUE(bound.interface->isMeasuring());

    // A poll of the current values that raced the start may still land: the
    // count is taken once it holds over two live frames.
    long long requests = -1;
    ASSERT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        if (f.code != 65534)
            return false;
        const long long now = bound.interface->requestCount();
        const bool held = now == requests;
        requests = now;
        return held;
    }));
    auto devices = tab.request(45, "devices");
    ASSERT_TRUE(devices);
    const auto tree = testsupport::parseJson(devices->payload);
    ASSERT_EQ(tree.get_child("devices").size(), 1u);
    EXPECT_EQ(tree.get_child("devices").front().second.get<int>("sensor"), 3);
    EXPECT_TRUE(tab.request(7, "information"));
    auto sensors = tab.request(82, "sensors");
    ASSERT_TRUE(sensors);
    EXPECT_NE(sensors->payload.find("SIM0001"), std::string::npos) << sensors->payload;
    EXPECT_EQ(bound.interface->requestCount(), requests);

    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
}

TEST_F(Tarvo4RoadTest, ForcePressureAndSoundUnitsRecordPlausibleValues)
{
    // Each unit's channel 0 within the range of what the simulated sensor sends.
    const struct {
        int sensorId;
        float low;
        float high;
    } units[] = {
        {7, 0.49f, 2.51f},       // 4 N
        {8, 6.99f, 13.01f},      // 40 N
        {31, 19.9f, 30.1f},      // force plate, two words per sample
        {37, 0.129f, 0.26f},     // 10 N, two words per sample
        {26, 992.9f, 1033.1f},   // pressure 7 bar, hPa
        {29, 46.9f, 63.1f},      // sound level, dB
    };
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.sensorId);
        const std::string serial = "SIMU" + std::to_string(unit.sensorId);
        testsupport::WsClient tab;
        Bound bound;
        ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", serial, unit.sensorId}, bound));
        ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
        ASSERT_TRUE(tab.request(14, "start"));
        ASSERT_TRUE(streams(tab, "channel" + std::to_string(unit.sensorId) + serial));
        ASSERT_TRUE(waitUntil([&] { return bound.container->getCount() >= 5; }));
        ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
        for (std::uint32_t i = 0; i < 5; ++i) {
            const float value = bound.container->getStore().getValue(i, 0);
            EXPECT_GE(value, unit.low) << i;
            EXPECT_LE(value, unit.high) << i;
        }
        bound.interface->unplug();
        usb->onDevicesWereChanged();
        EXPECT_TRUE(waitForDevice(tab, serial, false));
    }
}

// The timer/counter times a pendulum through gate 1 and ends each recording
// itself: the front end hears "Stopping", and its stop then ends the
// measurement in order.
TEST_F(Tarvo4RoadTest, TimerCounterTimesAPendulumAndEndsTheRecordingItself)
{
    testsupport::WsClient tab;
    Bound bound;
    ASSERT_NO_FATAL_FAILURE(plugAndBind(tab, {"Tarvo4 Cordo-Link", "SIM0018", 18}, bound));
    auto* container = dynamic_cast<core::CDeviceContainer*>(bound.container.get());
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"50"})"));
    // Passes at 0.768 s and 1.782 s: mode 1 times the swing between them,
    // mode 0 the first pass after the start.
    const struct {
        const char* mode;
        float gateOne;
    } cases[] = {{"1", 1.014f}, {"0", 0.768f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(tab.request(41, "mode",
                                std::string(R"({"sensor":18,"serial":"SIM0018","mode":")") + c.mode +
                                    R"(","c":{"params":{"duplicate":"0"}}})"));
        ASSERT_TRUE(tab.request(14, "start"));
        EXPECT_TRUE(readUntil(tab, [](const testsupport::Frame& f) {
            return f.code == 10 && f.payload.find("Stopping") != std::string::npos;
        }));
        ASSERT_TRUE(waitUntil([&] { return !container->isRecording(); }));
        EXPECT_FALSE(bound.interface->isMeasuring());
        const unsigned rows = container->getCount();
        ASSERT_GT(rows, 0u);
        EXPECT_FLOAT_EQ(container->getStore().getValue(rows - 1, 0), c.gateOne);
        auto stop = tab.request(15, "stop", "{}", 30s);
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->code, 0);
    }
    const auto writes = bound.interface->writes();
    EXPECT_TRUE(contains(writes, 0x4C, 0, 0)) << "mode 0";
    EXPECT_TRUE(contains(writes, 0x63, 1, 257)) << "start command";
    EXPECT_TRUE(contains(writes, 0x63, 1, 1)) << "stop command";
}

// An Alvex Connect and a Wavri-Link 2 side by side: each listed with its kind,
// unit and versions, the Alvex Connect with its hardware trigger input, both
// bound and recorded without a lost set; locking sends the trigger mode.
TEST_F(Tarvo4RoadTest, AlvexConnectAndWavriLinkAreListedBoundAndRecorded)
{
    auto alvex = plug({"Tarvo4 Alvex Connect", "SIM0001", 3});
    auto wavri = plug({"Tarvo4 Wavri-Link 2", "SIM0002", 12});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0001");
    ASSERT_TRUE(session);
    ASSERT_TRUE(waitForDevice(tab, "SIM0002"));

    boost::property_tree::ptree devices;
    ASSERT_TRUE(waitUntil([&] {
        auto list = tab.request(7, "list");
        if (!list)
            return false;
        devices = testsupport::parseJson(list->payload).get_child("devices", {});
        return devices.size() == 2;
    }));
    for (const auto& [key, entry] : devices) {
        const auto serial = entry.get<std::string>("serial");
        SCOPED_TRACE(serial);
        const bool isAlvex = serial == "SIM0001";
        EXPECT_EQ(entry.get<int>("type"), isAlvex ? 16 : 13);
        EXPECT_EQ(entry.get<int>("sensor"), isAlvex ? 3 : 12);
        EXPECT_EQ(entry.get<std::string>("hwinfo"), "2.0");
        EXPECT_EQ(entry.get<std::string>("swinfo"), "1.7");
        if (isAlvex) {
            const auto& trigger = entry.get_child("hardwaretrigger.trigger").front().second;
            EXPECT_EQ(trigger.get<std::string>("triggerdfrom"), "253");
            EXPECT_EQ(trigger.get<int>("slope"), 7);
            EXPECT_EQ(trigger.get<int>("index"), -1);
        } else {
            EXPECT_EQ(entry.get<std::string>("adapternotset", ""), "true");
        }
    }

    auto alvexContainer = road.bindDiagram(*session, 3, "SIM0001", 9);
    auto wavriContainer = road.bindDiagram(*session, 12, "SIM0002", 10);
    ASSERT_TRUE(alvexContainer);
    ASSERT_TRUE(wavriContainer);
    EXPECT_TRUE(contains(alvex->writes(), 0x11, 12, 0)) << "trigger mode off on locking";

    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"100"})"));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(waitUntil([&] { return alvex->setsStreamed() >= 5 && wavri->setsStreamed() >= 5; }));
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    for (const auto& [interface, container] : {std::pair{alvex, alvexContainer}, std::pair{wavri, wavriContainer}}) {
        SCOPED_TRACE(interface->setup().serial);
        EXPECT_FALSE(interface->isMeasuring());
        EXPECT_EQ(static_cast<long long>(container->getCount()), interface->setsStreamed());
    }
}
