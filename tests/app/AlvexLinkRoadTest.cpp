// The four-input meter through the running engine: listed with its built-in
// unit, bound and recorded with its own data frames.
#include "core/containers/DeviceContainer.h"
#include "devices/tarvo4/platform/SimulatedAlvexLink.h"
#include "mathcore/MultiChannelDataBuffer.h"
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

using AlvexLinkRoadTest = testsupport::SimulatedRoadTest;

TEST_F(AlvexLinkRoadTest, ListedBoundAndRecorded)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect({"Tarvo4 Alvex-Link", "AL01", 253}, tab);
    ASSERT_TRUE(session);
    auto& meter = plugged;

    const auto entry = testsupport::listedDevice(tab, "AL01");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get<int>("type"), 15);
    EXPECT_EQ(entry->get<int>("sensor"), 253);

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
