// The road of a measurement from command to live frames: a real server and
// WebSocket clients, scripted Tarvo4 devices at the adapter seam.
#include "core/containers/DeviceContainer.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::readMessagesUntil;
using testsupport::WsMessage;

namespace {

using Thermometer = PlainT4Unit<12, 1, true>;

// Pairs a scripted adapter with the T4 sensor device built over it; the adapter stays shared, so a
// test can still feed values and read its mode after the device exists.
struct Device {
    std::shared_ptr<testsupport::StoppingAdapter> adapter = std::make_shared<testsupport::StoppingAdapter>();
    std::shared_ptr<core::CDeviceWithT4Sensor> device;
};

// Members are built in declaration order, so the settings, the registered unit for sensor 12 and
// the scripted USB exist before road, and road is destroyed before them.
class LiveRoadTest : public ::testing::Test {
protected:
    // Set in the constructor, before SetUp starts the road.
    LiveRoadTest() { engine->pollInterval = 50ms; }
    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override
    {
        // The road stops before the devices' units are removed.
        road.stop();
        for (auto& d : devices)
            testsupport::removeUnit(*d.device);
    }

    Device& addDevice(const std::string& serial, int rows)
    {
        Device d;
        d.adapter->serial = serial;
        d.adapter->maxMask = 0x1;
        // With this calibration each value is half its raw number: raw 100 reads 50, as the checks
        // of the trigger test rely on.
        d.adapter->calibration[1] = {0.0f, 0.5f, 0.0f, 1.0f, 0.0f};
        // Each row is one raw value, 100, 101 and so on, queued in the adapter; the first test
        // expects all 30 of them in the container by the stop.
        for (int i = 0; i < rows; ++i)
            d.adapter->pending.push_back(100 + i);
        d.device = std::make_shared<core::CDeviceWithT4Sensor>(d.adapter);
        // Registered with the scripted USB under its serial before sensor 12 is created on it.
        usb->devices[serial] = d.device;
        d.device->createSensor(12);
        devices.push_back(d);
        return devices.back();
    }

    std::shared_ptr<CZelDIMSessionInfo> connect(testsupport::WsClient& tab) { return road.connect(tab); }
    // What binding a diagram to a channel does, done directly, for a tab that has logged in.
    std::shared_ptr<core::CContainer> bindDiagram(CZelDIMSessionInfo& session, const std::string& serial, int id)
    {
        // Sensor 12 makes container ids such as channel12SER1.
        return road.bindDiagram(session, 12, serial, id);
    }

    // Matches a decoded frame by code and by a part of its payload; a message that decodes to no
    // frame never matches.
    static bool isFrame(const WsMessage& message, int code, const std::string& part)
    {
        auto frame = testsupport::frameOf(message);
        return frame && frame->code == code && frame->payload.find(part) != std::string::npos;
    }

    testsupport::RoadSettings engine;
    testsupport::RegisteredUnit<Thermometer> unit{12};
    testsupport::ScriptedUsb usb;
    std::vector<Device> devices;
    testsupport::RoadServer road;
};

}  // namespace

TEST_F(LiveRoadTest, StartStreamsFramesOfTheBoundChannelAndStopEndsIt)
{
    auto& d = addDevice("SER1", 30);
    testsupport::WsClient tab;
    auto session = connect(tab);
    ASSERT_TRUE(session);
    auto container = bindDiagram(*session, "SER1", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));

    tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    // The push, the start's reply and the first live frame may come in any order, so each is
    // latched as it is seen.
    bool recordingPush = false, started = false, frame = false;
    ASSERT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        auto decoded = testsupport::frameOf(message);
        if (decoded) {
            recordingPush |= decoded->code == 17 && decoded->payload == "Recording";
            started |= decoded->callbackId == "start" && decoded->code == 0;
            // A live frame of the bound container, kind 6 and code 65534, whose event is the
            // diagram id 9.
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
    // By the stop's reply all 30 rows reached the container and the adapter is back in mode 0.
    EXPECT_EQ(container->getCount(), 30u);
    EXPECT_EQ(d.adapter->getMode(), 0);
}

TEST_F(LiveRoadTest, HoldMeasurementOverTheWire)
{
    addDevice("SER1", 0).adapter->singleValues = {40};
    testsupport::WsClient tab;
    auto session = connect(tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(bindDiagram(*session, "SER1", 9));

    // Request 72 before anything was started is answered with code 26.
    auto holdOutside = tab.request(72, "h0");
    ASSERT_TRUE(holdOutside);
    EXPECT_EQ(holdOutside->code, 26);
    // Request 70 is sent raw because its push with code 26 and its reply may come in either order.
    tab.send(R"({"type":70,"callbackId":"h1","context":{}})");
    bool push = false, started = false;
    ASSERT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
        push |= isFrame(message, 26, "Recording");
        auto frame = testsupport::frameOf(message);
        started |= frame && frame->callbackId == "h1" && frame->code == 0;
        return push && started;
    }));
    // Request 72 during the hold measurement yields a live frame with "hold":true.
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
    auto sessionA = connect(first);
    auto sessionB = connect(second);
    ASSERT_TRUE(sessionA && sessionB);

    auto containerA = bindDiagram(*sessionA, "A", 1);
    ASSERT_TRUE(containerA);
    // Binding the first tab's diagram locks device A: the first tab is told lockdevice and the
    // second devicelocked, both with code 23.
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
        // name is copied into the capture, since a structured binding cannot be captured by a
        // lambda before C++20.
        EXPECT_TRUE(readMessagesUntil(*tab, [&, name = name](const WsMessage& m) {
            auto frame = testsupport::frameOf(m);
            started |= frame && frame->callbackId == "start" && frame->code == 0;
            streamed |= isFrame(m, 65534, name);
            return started && streamed;
        })) << name << ": started " << started << ", streamed " << streamed;
    }

    // The device of the second tab goes away during the recording.
    containerB.reset();
    // The removal is played by calling every listener the scripted USB holds.
    for (auto* listener : usb->listeners)
        listener->onDeviceRemoved(devices[1].device);
    // The first tab gets code 22 naming B, the second an unlockdevice with code 23, and B's
    // container is gone from its session.
    EXPECT_TRUE(readMessagesUntil(first, [](const WsMessage& m) { return isFrame(m, 22, "\"B\""); }));
    EXPECT_TRUE(readMessagesUntil(second, [](const WsMessage& m) { return isFrame(m, 23, "\"unlockdevice\""); }));
    EXPECT_EQ(sessionB->getMeasurementManager().getContainer("channel12B", true), nullptr);

    for (auto* tab : {&first, &second}) {
        auto stop = tab->request(15, "stop", "{}", 10s);
        ASSERT_TRUE(stop);
        EXPECT_EQ(stop->code, 0);
    }
    // A's recording went on untouched: all 20 rows arrived.
    EXPECT_EQ(containerA->getCount(), 20u);
}

TEST_F(LiveRoadTest, TriggerStartsAndStopsTheRecording)
{
    // A trigger that starts as the value rises past 55 and stops as it rises past 62.
    std::vector<int> rising;  // values 50, 50.5, ... 69.5
    for (int i = 0; i < 40; ++i)
        rising.push_back(100 + i);
    // In the second case the values are 60, 63, 50, 56, 58, 63, 64, 65: the 63 at index 1 lies
    // past the stop before any start, 56 at index 3 is the first rise past 55, and the 63 at index
    // 5 is the first rise past 62 after it, so stopAt is 5; in the first case index 24 holds the
    // value 62.
    const struct {
        const char* name;
        std::vector<int> raw;  // twice the values
        std::size_t stopAt;    // the index of the value that crosses the stop threshold after the start
    } cases[] = {
        {"rising", rising, 24},
        // Past the stop value before the start: only the rise after the start ends it.
        {"past the stop first", {120, 126, 100, 112, 116, 126, 128, 130}, 5},
    };
    // Every device is there before the engine's tabs look at them.
    for (const auto& c : cases)
        addDevice("SER" + std::to_string(devices.size() + 1), 0).adapter->pending.assign(c.raw.begin(), c.raw.end());
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::string serial = devices[k].adapter->serial;
        testsupport::WsClient tab;
        auto session = connect(tab);
        ASSERT_TRUE(session);
        auto container = bindDiagram(*session, serial, 9);
        ASSERT_TRUE(container);
        // A reference dynamic_cast throws std::bad_cast if the container is not a device
        // container.
        dynamic_cast<core::CDeviceContainer&>(*container).setTriggerKey(serial);
        ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
        ASSERT_TRUE(tab.request(27, "t1", R"({"triggernumber":"1"})"));
        ASSERT_TRUE(tab.request(28, "t2", R"({"triggernumber":"1"})"));
        // Start threshold 55 and stop threshold 62 on channel 0 of sensor 12 at this device's
        // serial.
        auto set = tab.request(30, "t3",
                               R"({"triggernumber":"1","sensorid":"12","serial":")" + serial +
                                   R"(","listen":"true","command":"true",)"
                                   R"("triggertype":"1","channel":"0","triggerslope_start":"1","value_start":"55",)"
                                   R"("triggerslope_stop":"1","value_stop":"62"})");
        ASSERT_TRUE(set);
        EXPECT_EQ(set->code, 0);

        tab.send(R"({"type":14,"callbackId":"start","context":{}})");
        // The stop completes the trigger; the session ends the recording itself.
        EXPECT_TRUE(readMessagesUntil(tab, [&](const WsMessage& message) {
            // The trigger's end comes as a text message, not a binary frame, and must match
            // exactly.
            return !message.binary && message.payload == "<error><code>17</code><msg>Trigger Stopped</msg></error>\n";
        }));
        EXPECT_EQ(session->getMeasurementState(), 0);
        // The recording is a run of the values that ends with the one that
        // crossed the stop threshold after the start: nothing after it.
        auto& store = container->getStore();
        const std::uint32_t count = store.getCount();
        ASSERT_GT(count, 0u);
        // The recording may not reach past the stop index, so it holds at most stopAt + 1 values.
        ASSERT_LE(count, c.stopAt + 1);
        // Walks back from the last stored value: back 0 must be raw[stopAt] halved, back 1
        // raw[stopAt - 1] halved, and so on.
        for (std::uint32_t back = 0; back < count; ++back)
            EXPECT_EQ(store.getValue(count - 1 - back, 0), 0.5f * c.raw[c.stopAt - back]) << back << " before the end";
    }
}
