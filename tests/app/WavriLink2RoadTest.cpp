// A Wavri-Link 2 on the network through the running engine: simulated
// interfaces behind their WebSocket tunnels, announced through the simulated
// DNS-SD backend, the real browser, network devices manager, tunnel adapter
// and units, a real server and WebSocket client.
#include "core/Sensor.h"
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/app/QuivoRoad.h"
#include "tests/support/SimulatedWavriNetwork.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using testsupport::parseJson;
using testsupport::readUntil;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

class WavriLink2RoadTest : public quivoroad::QuivoRoad {
protected:
    void TearDown() override
    {
        QuivoRoad::TearDown();
        if (tcp)
            CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kNetwork, nullptr);
        wavri.reset();
    }
    // The engine's network devices manager over simulated interfaces
    // announced in a folder of their own. The adapters wait for the events
    // that must come long enough for a loaded machine; the waits that end a
    // stop or a close stay the engine's own.
    bool startNetwork(const std::string& setups, core::TunnelTiming timing = patientTiming())
    {
        wavri = std::make_unique<testsupport::SimulatedWavriNetwork>(folder.path() / "dnssd", setups);
        auto manager = wavri->makeManager(timing);
        if (!manager)
            return false;
        tcp = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kNetwork, std::move(manager));
        return road.start();
    }
    static core::TunnelTiming patientTiming()
    {
        core::TunnelTiming timing;
        timing.connectWait = 60s;
        timing.replyWait = 60s;
        timing.configWait = 60s;
        return timing;
    }
    void refreshDevices() override {}
    sim::CSimulatedWavriLink2& peer() { return *wavri->network->peer(kName); }
    // The port the network devices manager reaches the interface at; 0 when
    // it does not know the interface.
    int portOfInterface()
    {
        const auto devices = tcp->getDevices();
        const auto found = devices.find(kSerial);
        if (found == devices.end())
            return 0;
        const auto wavriLink = std::dynamic_pointer_cast<core::CT4TCPWavriLink2>(found->second);
        return wavriLink ? wavriLink->tcpAdapter()->getPort() : 0;
    }

    // The device information (command 7) once it shows the interface with
    // that unit.
    bool listsUnit(int sensorId)
    {
        return waitUntil([&] {
            const auto frame = tab.request(7, "list");
            if (!frame)
                return false;
            const auto document = parseJson(frame->payload);
            for (const auto& [key, entry] : document.get_child("devices"))
                if (entry.get<std::string>("serial", "") == kSerial && entry.get<int>("type", -1) == 13 &&
                    entry.get<int>("sensor", -1) == sensorId)
                    return true;
            return false;
        });
    }

    static constexpr const char* kName = "unit-2-07";
    static constexpr const char* kSerial = "unit_2_07";
    testsupport::TempDir folder;
    std::unique_ptr<testsupport::SimulatedWavriNetwork> wavri;
    CTCPDevicesManager* tcp = nullptr;
};

TEST_F(WavriLink2RoadTest, AnnouncedListedLockedRecordedWithoutALostSetAndStored)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    const auto containers = bindAll("wavri1", {{kSerial, 3, 0}}, "10");
    ASSERT_EQ(containers.size(), 1u);
    auto* recording = containers[0];
    // Locking opened the tunnel.
    EXPECT_TRUE(peer().waitForTunnels(1, 30s));
    EXPECT_TRUE(listsUnit(3));
    // The device list shows the interface's address and firmware.
    const auto document = parseJson(request(45, "{}").payload);
    bool listed = false;
    for (const auto& [key, entry] : document.get_child("devices")) {
        if (entry.get<std::string>("serial") != kSerial)
            continue;
        listed = true;
        EXPECT_EQ(entry.get<int>("type"), 13);
        EXPECT_EQ(entry.get<std::string>("ip"), "127.0.0.1");
        EXPECT_EQ(entry.get<std::string>("swinfo"), "1.7");
    }
    EXPECT_TRUE(listed);

    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return recording->getCount() >= 20; })) << recording->getCount() << " of "
                                                                       << peer().setsStreamed();
    ASSERT_EQ(tab.request(15, "stop", "{}", 30s)->code, 0);
    EXPECT_FALSE(peer().isMeasuring());
    // Every set the interface streamed reached the container and is stored.
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].get<long long>("count", 0), peer().setsStreamed());
}

TEST_F(WavriLink2RoadTest, UnitPluggedOrRemovedAtTheInterfaceShowsInTheDeviceList)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    session = road.connect(tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(listsUnit(3));

    ASSERT_TRUE(wavri->network->setSensorId(kName, 5));
    EXPECT_TRUE(listsUnit(5));
    ASSERT_TRUE(wavri->network->setSensorId(kName, 255));
    EXPECT_TRUE(waitUntil([&] {
        const auto frame = tab.request(7, "list");
        return frame && frame->payload.find(kSerial) == std::string::npos;
    }));
    // Still an interface the engine knows, without a unit.
    EXPECT_TRUE(waitForDevice(tab, kSerial));

    // Locked on another computer: the device list says so.
    ASSERT_TRUE(wavri->network->setSensorId(kName, 3));
    ASSERT_TRUE(listsUnit(3));
    ASSERT_TRUE(wavri->network->setLockedElsewhere(kName, true));
    EXPECT_TRUE(waitUntil([&] {
        const auto document = parseJson(request(45, "{}").payload);
        for (const auto& [key, entry] : document.get_child("devices"))
            if (entry.get<std::string>("serial") == kSerial)
                return entry.get<std::string>("locked") == "true";
        return false;
    }));
}

TEST_F(WavriLink2RoadTest, UnitPluggedInOnAnotherComputerIsAnnouncedAsTheDeviceListShowsIt)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    session = road.connect(tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(listsUnit(3));
    // The unit goes; another computer holds the interface (an empty one
    // shows unlocked) and plugs a unit in: the device-added push shows the
    // lock and the address, as the device list does.
    ASSERT_TRUE(wavri->network->setSensorId(kName, 255));
    ASSERT_TRUE(waitUntil([&] {
        const auto frame = tab.request(7, "list");
        return frame && frame->payload.find(kSerial) == std::string::npos;
    }));
    ASSERT_TRUE(wavri->network->setLockedElsewhere(kName, true));
    ASSERT_TRUE(wavri->network->setSensorId(kName, 5));
    boost::property_tree::ptree added;
    ASSERT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        if (f.code != 18 || f.payload.find(kSerial) == std::string::npos)
            return false;
        added = parseJson(f.payload);
        return true;
    }));
    EXPECT_EQ(added.get<std::string>("ip", ""), "127.0.0.1");
    EXPECT_EQ(added.get<std::string>("locked", ""), "true");
    EXPECT_EQ(added.get<std::string>("mylock", ""), "false");
    EXPECT_EQ(added.get<std::string>("sensor", ""), "5");
    ASSERT_TRUE(listsUnit(5));
    const auto document = parseJson(request(45, "{}").payload);
    bool listed = false;
    for (const auto& [key, entry] : document.get_child("devices")) {
        if (entry.get<std::string>("serial") != kSerial)
            continue;
        listed = true;
        for (const auto& [field, value] : entry)
            EXPECT_EQ(added.get<std::string>(field, "(none)"), value.data()) << field;
    }
    EXPECT_TRUE(listed);
}

TEST_F(WavriLink2RoadTest, InterfaceGoneMidRecordingEndsItKeepsItsDataAndIsUsableWhenBack)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    auto containers = bindAll("wavri2", {{kSerial, 3, 0}}, "10");
    ASSERT_EQ(containers.size(), 1u);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return containers[0]->getCount() >= 5; }));

    ASSERT_TRUE(wavri->network->unplug(kName));
    expectEndedAndStored(kSerial, 5);

    ASSERT_TRUE(wavri->network->plug(kName));
    ASSERT_TRUE(waitForDevice(tab, kSerial));
    containers = bindAll("wavri3", {{kSerial, 3, 0}}, "10");
    ASSERT_EQ(containers.size(), 1u);
    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(waitUntil([&] { return containers[0]->getCount() >= 5; }));
    EXPECT_TRUE(tab.request(15, "stop", "{}", 30s));
}

TEST_F(WavriLink2RoadTest, InterfaceThatMovedIsLockedAndRecordedAtItsNewPort)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    ASSERT_TRUE(waitUntil([&] { return portOfInterface() == peer().tunnelPort(); }));

    // It starts again elsewhere and its announcement is updated, not
    // withdrawn: nothing listens at the old port any more.
    const int before = peer().tunnelPort();
    const int moved = wavri->network->move(kName);
    ASSERT_GT(moved, 0);
    ASSERT_NE(moved, before);
    ASSERT_TRUE(waitUntil([&] { return portOfInterface() == moved; })) << "still reached at " << portOfInterface();

    // A lock opens the tunnel at the new port, and the interface records.
    const auto containers = bindAll("wavri6", {{kSerial, 3, 0}}, "10");
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_TRUE(peer().waitForTunnels(1, 30s));
    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(waitUntil([&] { return containers[0]->getCount() >= 5; }));
    ASSERT_EQ(tab.request(15, "stop", "{}", 30s)->code, 0);
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].get<long long>("count", 0), peer().setsStreamed());
}

TEST_F(WavriLink2RoadTest, PeerClosingTheTunnelMidRecordingEndsItCleanly)
{
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3"));
    const auto containers = bindAll("wavri4", {{kSerial, 3, 0}}, "10");
    ASSERT_EQ(containers.size(), 1u);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return containers[0]->getCount() >= 5; }));

    peer().dropConnections();
    EXPECT_TRUE(readUntil(tab, [&](const testsupport::Frame& f) {
        return f.code == 10 && f.payload.find("Stopping") != std::string::npos;
    }));
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), 5u);
}

TEST_F(WavriLink2RoadTest, SilentHostStallsNeitherDiscoveryNorCommands)
{
    // The engine's own waits: every command must end within them.
    ASSERT_TRUE(startNetwork(std::string("Wavri-Link 2 network|") + kName + "|3;Wavri-Link 2 network|unit-2-08|3",
                             core::TunnelTiming{}));
    // Both interfaces accept connections and requests but never answer, and
    // neither does the configuration service.
    peer().setSilent(true);
    wavri->network->peer("unit-2-08")->setSilent(true);
    wavri->network->config().setSilent(true);
    session = road.connect(tab);
    ASSERT_TRUE(session);
    EXPECT_TRUE(waitForDevice(tab, kSerial));
    EXPECT_TRUE(waitForDevice(tab, "unit_2_08"));
    ASSERT_TRUE(testsupport::logIn(tab, "wavri5"));
    ASSERT_GE(parseJson(request(9, R"({"projectid":"wavri5"})").payload).get<int>("project.id", -1), 0);

    // Every command is answered.
    EXPECT_TRUE(tab.request(12, "bind",
                            std::string(R"({"datatype":"channel","optid":")") + kSerial +
                                R"(","channelfileid":0,"sensor":3,"duplicatedeviceindex":0,"visualdbid":-1})",
                            60s));
    EXPECT_TRUE(tab.request(31, "rate", R"({"hz":"10"})", 60s));
    EXPECT_TRUE(tab.request(14, "start", "{}", 60s));
    EXPECT_TRUE(tab.request(15, "stop", "{}", 60s));
    EXPECT_TRUE(tab.request(7, "list", "{}", 60s));
}

}  // namespace
