// The road of a measurement from command to live frames: a real server and
// WebSocket clients, scripted Tarvo4 devices at the adapter seam.
#include "app/WebServer.h"
#include "core/GlobalDevicesManager.h"
#include "core/T4Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/core/ScriptedDevicesManager.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace std::chrono_literals;
using testsupport::readMessagesUntil;
using testsupport::WsMessage;

namespace {

class StoppingAdapter : public ScriptedT4Adapter {
public:
    int stopRecording() override
    {
        m_mode = 0;
        return 1;
    }
};

class Thermometer : public core::CT4Sensor {
public:
    explicit Thermometer(std::shared_ptr<core::CAdapter> adapter) : CT4Sensor(std::move(adapter)) { m_sensorType = 12; }

protected:
    void buildChannels() override { addChannel<core::CT4Channel>(m_adapter, 1)->requestCalibration(); }
};

struct Device {
    std::shared_ptr<StoppingAdapter> adapter = std::make_shared<StoppingAdapter>();
    std::shared_ptr<core::CDeviceWithT4Sensor> device;
};

class LiveRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CZelDIMSessionInfo::setShutdownDelay(1h);
        CZelDIMSessionInfo::setPushPacing(0ns, 0ns);
        core::ContainerTiming::current().recordingStartDelay = 1ms;
        core::ContainerTiming::current().stopModePoll = 5ms;
        core::ContainerTiming::current().pollInterval = 50ms;
        core::CT4SensorFactory::instance().registerUnit(
            12, [](const std::shared_ptr<core::CAdapter>& a) { return core::attachSensor<Thermometer>(a); });
        auto manager = std::make_unique<ScriptedManager>();
        usb = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
        server.init();
        port = testsupport::freePort();
        ASSERT_EQ(server.listen(port), port);
        loop = std::thread([this] { server.run(); });
    }
    void TearDown() override
    {
        server.shutdown();
        loop.join();
        for (auto& d : devices) {
            d.device->removeSensor();
            d.adapter->setSensor(nullptr);
        }
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        core::CT4SensorFactory::instance().registerUnit(12, nullptr);
        core::ContainerTiming::current() = core::ContainerTiming();
        CZelDIMSessionInfo::setPushPacing(50ms, 10ms);
        CZelDIMSessionInfo::stopShutdownTimer();
    }

    Device& addDevice(const std::string& serial, int rows)
    {
        Device d;
        d.adapter->serial = serial;
        d.adapter->maxMask = 0x1;
        d.adapter->calibration[1] = {0.0f, 0.5f, 0.0f, 1.0f, 0.0f};
        for (int i = 0; i < rows; ++i)
            d.adapter->pending.push_back(100 + i);
        d.device = std::make_shared<core::CDeviceWithT4Sensor>(d.adapter);
        usb->devices[serial] = d.device;
        d.device->createSensor(12);
        devices.push_back(d);
        return devices.back();
    }

    // The client may see its handshake before the server has made the session.
    void waitForSessions(std::size_t count)
    {
        EXPECT_TRUE(testsupport::waitUntil([&] { return server.getSessionMap().size() == count; }));
    }
    // The session no test has taken yet.
    std::shared_ptr<CZelDIMSessionInfo> newestSession(const std::set<CZelDIMSessionInfo*>& known)
    {
        for (const auto& [handle, session] : server.getSessionMap().entries())
            if (!known.count(session.get()))
                return session;
        return nullptr;
    }

    // What binding a diagram to a channel does, done directly, for a tab that has logged in.
    std::shared_ptr<core::CContainer> bindDiagram(CZelDIMSessionInfo& session, const std::string& serial, int id)
    {
        if (!session.isLoggedIn())
            testsupport::logInSession(session);
        auto container = session.lockDevice(12, serial, "channel12" + serial);
        if (!container)
            return nullptr;
        auto diagram = std::make_shared<database::CVisualElement>();
        diagram->setType(database::kElementDiagram);
        diagram->setId(id);
        database::VEChannel binding;
        binding.sensorId = 12;
        binding.channel = 0;
        binding.serial = serial;
        diagram->addChannel(binding);
        container->addVisualElement(diagram);
        elements.push_back(diagram);
        return container;
    }

    static bool isFrame(const WsMessage& message, int code, const std::string& part)
    {
        auto frame = message.binary ? testsupport::decodeFrame(message.payload) : std::nullopt;
        return frame && frame->code == code && frame->payload.find(part) != std::string::npos;
    }

    CWebServer server;
    std::uint16_t port = 0;
    std::thread loop;
    ScriptedManager* usb = nullptr;
    std::vector<Device> devices;
    std::vector<std::shared_ptr<database::CVisualElement>> elements;
};

}  // namespace

TEST_F(LiveRoadTest, StartStreamsFramesOfTheBoundChannelAndStopEndsIt)
{
    auto& d = addDevice("SER1", 30);
    testsupport::WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    waitForSessions(1);
    auto session = newestSession({});
    ASSERT_TRUE(session);
    auto container = bindDiagram(*session, "SER1", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));

    tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    bool recordingPush = false, started = false, frame = false;
    ASSERT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        auto decoded = message.binary ? testsupport::decodeFrame(message.payload) : std::nullopt;
        if (decoded) {
            recordingPush |= decoded->code == 17 && decoded->payload == "Recording";
            started |= decoded->callbackId == "start" && decoded->code == 0;
            if (decoded->kind == 6 && decoded->code == 65534 &&
                decoded->payload.find("\"containerid\":\"channel12SER1\"") != std::string::npos) {
                auto tree = testsupport::parseJson(decoded->payload);
                frame = tree.get<std::string>("event") == "9";
            }
        }
        return recordingPush && started && frame;
    }));

    auto stop = tab.request(15, "stop", "{}", 10s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_EQ(container->getCount(), 30u);
    EXPECT_EQ(d.adapter->getMode(), 0);
}

TEST_F(LiveRoadTest, HoldMeasurementOverTheWire)
{
    addDevice("SER1", 0).adapter->singleValues = {40};
    testsupport::WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    waitForSessions(1);
    auto session = newestSession({});
    ASSERT_TRUE(bindDiagram(*session, "SER1", 9));

    auto holdOutside = tab.request(72, "h0");
    ASSERT_TRUE(holdOutside);
    EXPECT_EQ(holdOutside->code, 26);
    tab.send(R"({"type":70,"callbackId":"h1","context":{}})");
    bool push = false, started = false;
    ASSERT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        push |= isFrame(message, 26, "Recording");
        auto frame = message.binary ? testsupport::decodeFrame(message.payload) : std::nullopt;
        started |= frame && frame->callbackId == "h1" && frame->code == 0;
        return push && started;
    }));
    tab.send(R"({"type":72,"callbackId":"h2","context":{}})");
    ASSERT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        return isFrame(message, 65534, "\"hold\":true");
    }));
    auto stop = tab.request(71, "h3");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
}

TEST_F(LiveRoadTest, TwoTabsMeasureInParallelAndSeeEachOthersLocks)
{
    addDevice("A", 20);
    addDevice("B", 20);
    testsupport::WsClient first, second;
    ASSERT_TRUE(first.connect(port));
    waitForSessions(1);
    auto sessionA = newestSession({});
    ASSERT_TRUE(second.connect(port));
    waitForSessions(2);
    auto sessionB = newestSession({sessionA.get()});
    ASSERT_TRUE(sessionA && sessionB);

    auto containerA = bindDiagram(*sessionA, "A", 1);
    ASSERT_TRUE(containerA);
    EXPECT_TRUE(readMessagesUntil(first, [](const WsMessage& m) { return isFrame(m, 23, "\"lockdevice\""); }));
    EXPECT_TRUE(readMessagesUntil(second, [](const WsMessage& m) { return isFrame(m, 23, "\"devicelocked\""); }));
    auto containerB = bindDiagram(*sessionB, "B", 2);
    ASSERT_TRUE(containerB);

    for (auto* tab : {&first, &second})
        ASSERT_TRUE(tab->request(31, "rate", R"({"hz":"10"})"));
    // Live frames may come before the start's reply: read both in the order they come.
    for (auto* tab : {&first, &second})
        tab->send(R"({"type":14,"callbackId":"start","context":{}})");
    for (auto [tab, name] : {std::pair{&first, "channel12A"}, {&second, "channel12B"}}) {
        bool started = false, streamed = false;
        EXPECT_TRUE(readMessagesUntil(*tab, [&, name = name](const WsMessage& m) {
            auto frame = m.binary ? testsupport::decodeFrame(m.payload) : std::nullopt;
            started |= frame && frame->callbackId == "start" && frame->code == 0;
            streamed |= isFrame(m, 65534, name);
            return started && streamed;
        })) << name << ": started " << started << ", streamed " << streamed;
    }

    // The device of the second tab goes away during the recording.
    containerB.reset();
    for (auto* listener : usb->listeners)
        listener->onDeviceRemoved(devices[1].device);
    EXPECT_TRUE(readMessagesUntil(first, [](const WsMessage& m) { return isFrame(m, 22, "\"B\""); }));
    EXPECT_TRUE(readMessagesUntil(second, [](const WsMessage& m) { return isFrame(m, 23, "\"unlockdevice\""); }));
    EXPECT_EQ(sessionB->getMeasurementManager().getContainer("channel12B", true), nullptr);

    for (auto* tab : {&first, &second}) {
        auto stop = tab->request(15, "stop", "{}", 10s);
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->code, 0);
    }
    EXPECT_EQ(containerA->getCount(), 20u);
}

TEST_F(LiveRoadTest, TriggerStartsAndStopsTheRecording)
{
    addDevice("SER1", 40);  // values 50, 50.5, ... 69.5
    testsupport::WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    waitForSessions(1);
    auto session = newestSession({});
    auto container = bindDiagram(*session, "SER1", 9);
    ASSERT_TRUE(container);
    dynamic_cast<core::CDeviceContainer&>(*container).setTriggerKey("SER1");
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
    ASSERT_TRUE(tab.request(27, "t1", R"({"triggernumber":"1"})"));
    ASSERT_TRUE(tab.request(28, "t2", R"({"triggernumber":"1"})"));
    auto set = tab.request(30, "t3",
                           R"({"triggernumber":"1","sensorid":"12","serial":"SER1","listen":"true","command":"true",)"
                           R"("triggertype":"1","channel":"0","triggerslope_start":"1","value_start":"55",)"
                           R"("triggerslope_stop":"1","value_stop":"62"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->code, 0);

    tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    // The rising stop at 62 completes the trigger; the session ends the recording itself.
    EXPECT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        return !message.binary && message.payload == "<error><code>17</code><msg>Trigger Stopped</msg></error>\n";
    }));
    EXPECT_EQ(session->getMeasurementState(), 0);
    EXPECT_GT(container->getCount(), 0u);
}
