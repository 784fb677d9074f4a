// The Hall-effect unit through the running engine: listed with its built-in
// unit, bound, recorded, and its "no sample" state told to the tab.
#include "core/containers/DeviceContainer.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/platform/SimulatedHallEffectUnit.h"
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
using testsupport::readUntil;
using testsupport::waitUntil;

namespace {

class HallEffectUnitRoadTest : public testsupport::SimulatedRoadTest {
protected:
    void TearDown() override
    {
        SimulatedRoadTest::TearDown();
        sim::setHallEffectSamplePresent("HEU1", true);
    }

    std::shared_ptr<CZelDIMSessionInfo> plugAndConnect(testsupport::WsClient& tab)
    {
        auto session = SimulatedRoadTest::plugAndConnect({"Hall-effect-unit", "HEU1", 252}, tab);
        unit = plugged;
        return session;
    }
    // Waits for the unit's event with that code.
    static bool sawNoSampleEvent(testsupport::WsClient& tab, int code)
    {
        return readUntil(tab, [&](const Frame& f) {
            if (f.payload.find("NOSAMPLE") == std::string::npos)
                return false;
            const auto event = testsupport::parseJson(f.payload);
            return event.get<int>("error.code", 0) == code && event.get<std::string>("error.msg.device", "") == "252" &&
                   event.get<std::string>("error.msg.reason", "") == "NOSAMPLE";
        });
    }

    std::shared_ptr<sim::CSimulatedTarvo4> unit;
};

TEST_F(HallEffectUnitRoadTest, ListedBoundAndRecorded)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect(tab);
    ASSERT_TRUE(session);

    // Command 7 lists it as a Hall-effect unit with its built-in unit.
    const auto entry = testsupport::listedDevice(tab, "HEU1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get<int>("type"), 14);
    EXPECT_EQ(entry->get<int>("sensor"), 252);

    auto container = road.bindDiagram(*session, 252, "HEU1", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(readUntil(tab, [](const Frame& f) {
        return f.code == 65534 && f.payload.find("channel252HEU1") != std::string::npos;
    }));
    ASSERT_TRUE(waitUntil([&] { return container->getCount() >= 5; }));
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_FALSE(unit->isMeasuring());
    // Every set reached the container; the Hall voltage (simulated 12.5 ±
    // 3 mV, calibrated with gain 2 and offset 0.5 mV) is plausible.
    EXPECT_EQ(static_cast<long long>(container->getCount()), unit->setsStreamed());
    for (std::uint32_t i = 0; i < 5; ++i) {
        const float value = container->getStore().getValue(i, 0);
        EXPECT_GE(value, 19.49f) << i;
        EXPECT_LE(value, 31.51f) << i;
    }
}

TEST_F(HallEffectUnitRoadTest, NoSampleIsToldAndRecordingWaitsForIt)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect(tab);
    ASSERT_TRUE(session);
    auto container = road.bindDiagram(*session, 252, "HEU1", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));

    sim::setHallEffectSamplePresent("HEU1", false);
    ASSERT_TRUE(sawNoSampleEvent(tab, 21));
    // A start is answered, and the unit is not asked to measure.
    ASSERT_TRUE(tab.request(14, "start", "{}", 30s));
    EXPECT_EQ(unit->startCount(), 0);
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));

    sim::setHallEffectSamplePresent("HEU1", true);
    ASSERT_TRUE(sawNoSampleEvent(tab, 22));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(waitUntil([&] { return container->getCount() >= 3; }));
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
    EXPECT_EQ(unit->startCount(), 1);
}

TEST_F(HallEffectUnitRoadTest, ARefusedStartLeavesTheContainerIdleAndPolling)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect(tab);
    ASSERT_TRUE(session);
    auto container = road.bindDiagram(*session, 252, "HEU1", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));

    sim::setHallEffectSamplePresent("HEU1", false);
    ASSERT_TRUE(sawNoSampleEvent(tab, 21));
    ASSERT_TRUE(tab.request(14, "start", "{}", 30s));
    // Without a stop: the container is idle again and polls, so the sample
    // put back is told.
    EXPECT_TRUE(waitUntil([&] { return container->getState() == 0; }));
    EXPECT_EQ(unit->startCount(), 0);
    EXPECT_EQ(unit->isMeasuring(), false);
    sim::setHallEffectSamplePresent("HEU1", true);
    ASSERT_TRUE(sawNoSampleEvent(tab, 22));

    // The tab's stop is still answered, and the next start records.
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(waitUntil([&] { return container->getCount() >= 3; }));
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
    EXPECT_EQ(unit->startCount(), 1);
}

}  // namespace
