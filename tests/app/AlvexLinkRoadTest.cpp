// The four-input meter through the running engine: listed with its built-in
// unit, bound and recorded with its own data frames.
#include "core/containers/DeviceContainer.h"
#include "devices/tarvo4/platform/SimulatedAlvexLink.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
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

class AlvexLinkRoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override { road.stop(); }

    testsupport::RoadSettings engine;
    testsupport::SimulatedUsb simulated;
    testsupport::RoadServer road;
};

TEST_F(AlvexLinkRoadTest, ListedBoundAndRecorded)
{
    auto meter = simulated.bus->add({"Tarvo4 Alvex-Link", "AL01", 253});
    simulated.usb->onDevicesWereChanged();
    testsupport::WsClient tab;
    auto session = road.connect(tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(testsupport::waitForDevice(tab, "AL01"));

    std::optional<Frame> list;
    ASSERT_TRUE(waitUntil([&] {
        list = tab.request(7, "list");
        return list && list->payload.find("AL01") != std::string::npos;
    }));
    bool listed = false;
    const auto tree = testsupport::parseJson(list->payload);
    for (const auto& [key, entry] : tree.get_child("devices")) {
        if (entry.get<std::string>("serial") != "AL01")
            continue;
        listed = true;
        EXPECT_EQ(entry.get<int>("type"), 15);
        EXPECT_EQ(entry.get<int>("sensor"), 253);
    }
    EXPECT_TRUE(listed) << list->payload;

    auto container = road.bindDiagram(*session, 253, "AL01", 9);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tab.request(31, "rate", R"({"hz":"10"})"));
    auto start = tab.request(14, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->code, 0);
    ASSERT_TRUE(waitUntil([&] { return container->getCount() >= 5; }));
    auto stop = tab.request(15, "stop", "{}", 30s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, 0);
    EXPECT_FALSE(meter->isMeasuring());
    EXPECT_EQ(static_cast<long long>(container->getCount()), meter->setsStreamed());

    // The diagram shows input 1, which streams 24-bit counts of the 1 A range
    // (the base count with a swing), converted with a gain near 1.
    const auto current = [](int count) { return count * 12.288f / 8192.0f / 10.0f; };
    const int low = sim::AlvexRaw::kCurrentBase - sim::AlvexRaw::kSwing;
    const int high = sim::AlvexRaw::kCurrentBase + sim::AlvexRaw::kSwing;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const float value = container->getStore().getValue(i, 0);
        EXPECT_GE(value, current(low) * 0.99f) << i;
        EXPECT_LE(value, current(high) * 1.01f) << i;
    }
}

}  // namespace
