// The function generator through the running engine: listed with its unit,
// its settings read and changed through the sensor commands, bound and
// recorded.
#include "core/containers/DeviceContainer.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBDigiFGAdapter.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedRoadTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::chrono_literals;
using testsupport::Frame;

namespace {

using Write = sim::CSimulatedTarvo4::Write;

bool wroteGeneratorParameter(const std::vector<Write>& writes, int id, std::uint32_t value)
{
    for (const Write& w : writes)
        if (w.command == 0x11 && w.port == 0x0100 && w.id == id && w.value == value)
            return true;
    return false;
}

using FunctionGeneratorRoadTest = testsupport::SimulatedRoadTest;

TEST_F(FunctionGeneratorRoadTest, ListedSetThroughTheSensorCommandsAndRecorded)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect({"Function Generator 40817.55", "FG01", 254}, tab);
    ASSERT_TRUE(session);
    auto& generator = plugged;

    // Command 7 lists the generator with its built-in unit.
    const auto entry = testsupport::listedDevice(tab, "FG01");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get<int>("type"), 12);
    EXPECT_EQ(entry->get<int>("sensor"), 254);
    EXPECT_EQ(entry->get<std::string>("hwinfo"), "3.0");
    EXPECT_EQ(entry->get<std::string>("swinfo"), "1.5");

    auto container = road.bindDiagram(*session, 254, "FG01", 9);
    ASSERT_TRUE(container);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    ASSERT_TRUE(deviceContainer);

    // The settings as the generator keeps them.
    auto settings = tab.request(44, "read", R"({"sensor":254,"serial":"FG01","parameter":""})");
    ASSERT_TRUE(settings);
    auto tree = testsupport::parseJson(settings->payload);
    EXPECT_DOUBLE_EQ(tree.get<double>("sonder.freq"), 1000.0) << settings->payload;
    EXPECT_DOUBLE_EQ(tree.get<double>("sonder.ampl"), 1.0);

    // A change through the front end's settings command reaches the generator
    // and reads back.
    auto changed = tab.request(43, "set", R"({"sensor":254,"serial":"FG01","duplicate":0,"additional":{
        "channelField":0,"0":{"path":["freq"],"lhs":250.5},"1":{"path":["offset"],"lhs":-0.5}}})");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->payload.find("error"), std::string::npos) << changed->payload;
    const auto writes = generator->writes();
    EXPECT_TRUE(wroteGeneratorParameter(writes, 5, 2505));
    EXPECT_TRUE(wroteGeneratorParameter(writes, 7, 0xFE0B));  // -500 as ones' complement
    settings = tab.request(44, "again", R"({"sensor":254,"serial":"FG01","parameter":""})");
    ASSERT_TRUE(settings);
    tree = testsupport::parseJson(settings->payload);
    EXPECT_DOUBLE_EQ(tree.get<double>("sonder.freq"), 250.5) << settings->payload;
    EXPECT_DOUBLE_EQ(tree.get<double>("sonder.offset"), -0.5);
    // A parameter named: only that setting is read.
    settings = tab.request(44, "one", R"({"sensor":254,"serial":"FG01","parameter":"freq"})");
    ASSERT_TRUE(settings);
    tree = testsupport::parseJson(settings->payload);
    EXPECT_EQ(tree.get_child("sonder").size(), 1u) << settings->payload;
    EXPECT_DOUBLE_EQ(tree.get<double>("sonder.freq"), 250.5);

    // A bad change is refused and writes nothing.
    auto refused = tab.request(43, "bad", R"({"sensor":254,"serial":"FG01","duplicate":0,"additional":{
        "0":{"path":["offset"],"lhs":40}}})");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->payload.find("error"), std::string::npos) << refused->payload;
    const auto parameterWrites = [&generator] {
        int n = 0;
        for (const Write& w : generator->writes())
            n += w.command == 0x11 && w.port == 0x0100;
        return n;
    };
    EXPECT_EQ(parameterWrites(), 2);

    // Recorded: the frequency in every sample, no set lost.
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"50"})"));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(testsupport::readUntil(tab, [](const Frame& f) {
        return f.code == 65534 && f.payload.find("channel254FG01") != std::string::npos;
    }));
    const long long streamed = generator->setsStreamed();
    ASSERT_TRUE(testsupport::waitUntil([&] { return generator->setsStreamed() >= streamed + 5; }));
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_FALSE(generator->isMeasuring());
    EXPECT_GT(generator->setsStreamed(), 5);
    EXPECT_EQ(static_cast<long long>(deviceContainer->getCount()), generator->setsStreamed());
    for (unsigned row = 0; row < deviceContainer->getCount(); ++row)
        ASSERT_FLOAT_EQ(deviceContainer->getStore().getValue(row, 0), 250.5f) << row;
}

TEST_F(FunctionGeneratorRoadTest, TheDeviceCopiesFollowTheSettingsRead)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect({"Function Generator 40817.55", "FG01", 254}, tab);
    ASSERT_TRUE(session);
    auto container = road.bindDiagram(*session, 254, "FG01", 9);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    ASSERT_TRUE(deviceContainer);
    const auto device = std::dynamic_pointer_cast<core::CUSBDigiFG>(deviceContainer->getDevice());
    ASSERT_TRUE(device);
    const std::shared_ptr<core::CAdapter> held = device->getAdapter();
    auto* adapter = dynamic_cast<core::CUSBDigiFGAdapter*>(held.get());
    ASSERT_TRUE(adapter);

    // Changed behind the front end's back, then the settings are read.
    ASSERT_EQ(adapter->setSignal(2), 1);
    ASSERT_EQ(adapter->setAmpl(2500), 1);
    ASSERT_EQ(adapter->setAutoRampFreq(1), 1);
    ASSERT_TRUE(tab.request(44, "read", R"({"sensor":254,"serial":"FG01","parameter":""})"));
    EXPECT_EQ(device->signal, 2);
    EXPECT_EQ(device->ampl, 2500);
    EXPECT_TRUE(device->autorampfreq);
    EXPECT_FLOAT_EQ(device->freq, 10000.0f);  // 1 kHz in tenths of a hertz, as the generator keeps it

    // A change through the settings command shows in the copies it reads back.
    ASSERT_TRUE(tab.request(43, "set", R"({"sensor":254,"serial":"FG01","duplicate":0,"additional":{
        "0":{"path":["freq"],"lhs":250.5}}})"));
    EXPECT_FLOAT_EQ(device->freq, 2505.0f);
}

}  // namespace
