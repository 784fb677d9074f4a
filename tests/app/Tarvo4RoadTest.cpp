// The whole road of a Tarvo4 interface on USB: simulated interfaces behind
// the FTDI layer, the real USB controller, adapters and units, a real server
// and WebSocket client.
#include "app/WebServer.h"
#include "core/GlobalDevicesManager.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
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
    void SetUp() override
    {
        CZelDIMSessionInfo::setShutdownDelay(1h);
        CZelDIMSessionInfo::setPushPacing(0ns, 0ns);
        core::ContainerTiming::current().recordingStartDelay = 1ms;
        core::ContainerTiming::current().stopModePoll = 5ms;
        core::registerT4SensorUnits();
        bus = sim::installSimulatedBus({});
        auto manager = std::make_unique<core::CUSBDevicesManager>();
        manager->tarvo4Controller().setSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
        usb = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
        usb->start();
        server.init();
        port = testsupport::freePort();
        ASSERT_EQ(server.listen(port), port);
        loop = std::thread([this] { server.run(); });
    }
    void TearDown() override
    {
        server.shutdown();
        loop.join();
        usb->stop();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
        core::ContainerTiming::current() = core::ContainerTiming();
        CZelDIMSessionInfo::setPushPacing(50ms, 10ms);
        CZelDIMSessionInfo::stopShutdownTimer();
    }

    // Plugs an interface in as the hot-plug notice tells the engine.
    std::shared_ptr<sim::CSimulatedTarvo4> plug(const sim::InterfaceSpec& spec)
    {
        auto interface = bus->add(spec);
        usb->onDevicesWereChanged();
        return interface;
    }
    std::shared_ptr<CZelDIMSessionInfo> connect(testsupport::WsClient& tab)
    {
        if (!tab.connect(port) || !waitUntil([this] { return server.getSessionMap().size() == 1; }))
            return nullptr;
        for (const auto& [handle, session] : server.getSessionMap().entries())
            return session;
        return nullptr;
    }
    // connect(), once the tab lists the interface with that serial.
    std::shared_ptr<CZelDIMSessionInfo> connectWhenListed(testsupport::WsClient& tab, const std::string& serial)
    {
        auto session = connect(tab);
        return session && waitForDevice(tab, serial) ? session : nullptr;
    }
    // What binding a diagram to a channel does, for a tab that has logged in.
    std::shared_ptr<core::CContainer> bind(CZelDIMSessionInfo& session, int sensorId, const std::string& serial)
    {
        if (!session.isLoggedIn())
            testsupport::logInSession(session);
        const std::string name = "channel" + std::to_string(sensorId) + serial;
        auto container = session.lockDevice(sensorId, serial, name);
        if (!container)
            return nullptr;
        auto diagram = std::make_shared<database::CVisualElement>();
        diagram->setType(database::kElementDiagram);
        diagram->setId(9);
        database::VEChannel binding;
        binding.sensorId = sensorId;
        binding.channel = 0;
        binding.serial = serial;
        diagram->addChannel(binding);
        container->addVisualElement(diagram);
        elements.push_back(diagram);
        return container;
    }
    std::shared_ptr<sim::CSimulatedBus> bus;
    core::CUSBDevicesManager* usb = nullptr;
    CWebServer server;
    std::uint16_t port = 0;
    std::thread loop;
    std::vector<std::shared_ptr<database::CVisualElement>> elements;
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

    auto container = bind(*session, 3, "SIM0001");
    ASSERT_TRUE(container);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    ASSERT_TRUE(deviceContainer);

    for (const char* rate : {"10", "100"}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(tab.request(31, "rate", std::string(R"({"hz":")") + rate + "\"}"));
        auto start = tab.request(14, "start");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->code, 0);
        ASSERT_TRUE(readUntil(tab, [](const testsupport::Frame& f) {
            return f.code == 65534 && f.payload.find("channel3SIM0001") != std::string::npos;
        }));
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
    auto interface = plug({"Tarvo4 Cordo-Link", "SIM0001", 3});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0001");
    ASSERT_TRUE(session);
    auto container = bind(*session, 3, "SIM0001");
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"50"})"));
    ASSERT_TRUE(tab.request(14, "start"));
    ASSERT_TRUE(readUntil(tab, [](const testsupport::Frame& f) {
        return f.code == 65534 && f.payload.find("channel3SIM0001") != std::string::npos;
    }));

    interface->unplug();
    bool stopping = false;
    bool removed = false;
    EXPECT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        stopping |= f.code == 10 && f.payload.find("Stopping") != std::string::npos;
        removed |= f.code == 22 && f.payload.find("SIM0001") != std::string::npos;
        return stopping && removed;
    })) << "stopping " << stopping << ", removed " << removed;
    EXPECT_TRUE(waitForDevice(tab, "SIM0001", false));
    EXPECT_GT(container->getCount(), 0u);
    // The session still ends its measurement in order.
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);

    interface->plug();
    usb->onDevicesWereChanged();
    EXPECT_TRUE(waitForDevice(tab, "SIM0001"));
}

// Starts and stops sent back to back, many times: every request is answered,
// the engine stays usable and no recording is left running.
TEST_F(Tarvo4RoadTest, StartStopHammerNeverHangsTheEngine)
{
    auto interface = plug({"Tarvo4 Cordo-Link", "SIM0001", 3});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0001");
    ASSERT_TRUE(session);
    ASSERT_TRUE(bind(*session, 3, "SIM0001"));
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
    EXPECT_FALSE(interface->isMeasuring());
    auto start = tab.request(14, "again", "{}", 30s);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    auto stop = tab.request(15, "end", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_FALSE(interface->isMeasuring());
}

TEST_F(Tarvo4RoadTest, SensorCommandsReachTheInterface)
{
    auto interface = plug({"Tarvo4 Cordo-Link", "SIM0002", 1});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0002");
    ASSERT_TRUE(session);
    ASSERT_TRUE(bind(*session, 1, "SIM0002"));

    // The electrode shown in millivolts: its range goes to the interface.
    auto settings = tab.request(43, "mode", R"({"sensor":1,"serial":"SIM0002","duplicate":0,"withoutsave":true,
        "diffs":[{"path":["channels","2","unit"],"lhs":16}],"additional":{"channelField":1}})");
    ASSERT_TRUE(settings);
    auto calibrate = tab.request(62, "cal", R"({"c":{"params":{"sensorid":1,"serial":"SIM0002","channel":0,
        "calibrationtype":2,"offset":0.5,"gain":2}}})");
    ASSERT_TRUE(calibrate);
    EXPECT_EQ(calibrate->code, 0);

    const auto writes = interface->writes();
    EXPECT_TRUE(contains(writes, 0x4C, 3, 1)) << "electrode range";
    // The first thermocouple sits at interface index 1: ids 3i + 18 and 3i + 19.
    EXPECT_TRUE(contains(writes, 0x41, 21, bitsOf(0.5f)));
    EXPECT_TRUE(contains(writes, 0x41, 22, bitsOf(2.0f)));
}

}  // namespace

TEST_F(Tarvo4RoadTest, DeviceListsAskNoInterfaceWhileOneRecords)
{
    auto interface = plug({"Tarvo4 Cordo-Link", "SIM0001", 3});
    testsupport::WsClient tab;
    auto session = connectWhenListed(tab, "SIM0001");
    ASSERT_TRUE(session);
    ASSERT_TRUE(bind(*session, 3, "SIM0001"));
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
    ASSERT_TRUE(tab.request(14, "start"));
    ASSERT_TRUE(readUntil(tab, [](const testsupport::Frame& f) {
        return f.code == 65534 && f.payload.find("channel3SIM0001") != std::string::npos;
    }));
    ASSERT_TRUE(interface->isMeasuring());

    const long long requests = interface->requestCount();
    auto devices = tab.request(45, "devices");
    ASSERT_TRUE(devices);
    const auto tree = testsupport::parseJson(devices->payload);
    ASSERT_EQ(tree.get_child("devices").size(), 1u);
    EXPECT_EQ(tree.get_child("devices").front().second.get<int>("sensor"), 3);
    EXPECT_TRUE(tab.request(7, "information"));
    auto sensors = tab.request(82, "sensors");
    ASSERT_TRUE(sensors);
    EXPECT_NE(sensors->payload.find("SIM0001"), std::string::npos) << sensors->payload;
    EXPECT_EQ(interface->requestCount(), requests);

    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
}
