/*
 * Tests the acceleration, voltage and high-current units on a RecordingQxrAdapter. Each unit is
 * wrapped in Attached, which attaches it on construction and detaches it on destruction. The
 * acceleration unit builds three channels and takes its mode from a full settings diff. The
 * voltage and high-current units build one channel each and ignore a mode given in a reduced diff.
 */
#include "sensors/quivo/QXRSU_Acceleration.h"
#include "sensors/quivo/QXRSU_HighCurrent.h"
#include "sensors/quivo/QXRSU_Voltage.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace core;
using testsupport::parseJson;

namespace {

// Each instance owns its own adapter, so two units in one test never share recorded events.
template <class Unit>
struct Attached {
    Attached() { unit = attachSensor<Unit>(adapter); }
    ~Attached() { adapter->setSensor(nullptr); }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    Unit* unit = nullptr;
};

}  // namespace

TEST(VoltageAndAccelerationUnitsTest, AccelerationHasThreeAxesThatFollowTheMode)
{
    Attached<CQXRSU_Acceleration> a;
    for (int number = 1; number <= 3; ++number)
        a.adapter->records[number] = linearCalibration(number, 1000, 0);
    EXPECT_FLOAT_EQ(a.unit->getMaxRate(), 100.0f);
    a.unit->activate(true);
    // Each of the three channels adds one "register 3" event. The number equals the channel count,
    // as a single-channel unit logs "register 1".
    EXPECT_EQ(a.adapter->events, (std::vector<std::string>{"clock", "register 3", "register 3", "register 3",
                                                           "mode 1,0,1", "mode 1,0,1"}));
    ASSERT_EQ(a.unit->getChannelCount(0), 3);
    for (int index = 0; index < 3; ++index)
        EXPECT_EQ(a.unit->getChannel(index)->getChannelNumber(), index + 1);
    const auto [active, count] = a.unit->getActiveChannels();
    EXPECT_EQ(std::vector<int>(active, active + count), (std::vector<int>{0, 1, 2}));
    // Bits 0 to 2 are set, one per axis, giving 7.
    EXPECT_EQ(a.adapter->channelMask, 7);

    // Recorded x, y, z rows in g.
    a.adapter->chunks.push_back({2, 3, {1, 1, 1, 4096, 65535 - 4095, 2048}, 0});
    EXPECT_EQ(a.unit->readValues(), 2);
    const auto [n, values] = a.unit->getSamples();
    ASSERT_EQ(n, 3);
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_FLOAT_EQ(values[1], -1.0f);
    EXPECT_FLOAT_EQ(values[2], 0.5f);

    // The full diff: its mode applies.
    a.adapter->events.clear();
    a.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2}})"));
    EXPECT_EQ(a.unit->getSensorMode(), 2);
    // Mode 2 is sent as "mode 1,0,3".
    EXPECT_EQ(a.adapter->events, std::vector<std::string>{"mode 1,0,3"});
    a.unit->activate(false);
    // This unit accepts a mode change even after deactivation, unlike the weather and force units.
    EXPECT_TRUE(a.unit->setSensorMode(1));  // without channels too
}

TEST(VoltageAndAccelerationUnitsTest, VoltageAndHighCurrentAreTheSimpleShape)
{
    Attached<CQXRSU_Voltage> voltage;
    Attached<CQXRSU_HighCurrent> current;
    voltage.adapter->records[1] = linearCalibration(1, 10000, 3);  // 10 V per 1000
    current.adapter->records[1] = linearCalibration(1, 1000, 0);
    EXPECT_EQ(voltage.unit->getSensorType(), 10003);
    EXPECT_FLOAT_EQ(voltage.unit->getMaxRate(), 1000.0f);
    EXPECT_EQ(current.unit->getSensorType(), 10054);
    EXPECT_FLOAT_EQ(current.unit->getMaxRate(), 10000.0f);
    voltage.unit->activate(true);
    current.unit->activate(true);
    EXPECT_EQ(voltage.unit->getChannel(0)->getValueUnit(), 11);
    EXPECT_EQ(current.unit->getChannel(0)->getValueUnit(), 12);

    voltage.adapter->singleValues = {650};
    EXPECT_EQ(voltage.unit->readCurrentValues(), 1);
    // Through this record a raw 650 reads as 6.5.
    EXPECT_FLOAT_EQ(voltage.unit->getChannel(0)->getValue(), 6.5f);

    // The reduced diff: no mode.
    voltage.unit->applySettingsDiff(parseJson(R"({"additional":{"mode":2},"diffs":[]})"));
    EXPECT_EQ(voltage.unit->getSensorMode(), 0);
}
