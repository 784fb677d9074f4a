// A Quivo sensor on USB through the running engine: simulated sensors on the
// simulated Quivo USB bus, the real USB devices manager, Quivo controller,
// adapter, device and unit, a real server and WebSocket client.
#include "core/Sensor.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/app/QuivoRoad.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using quivoroad::highestRate;
using testsupport::parseJson;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

constexpr int kTemperature = 10001;
// The simulated temperature sensor: 22.5 ± 1.5 °C and a small ripple.
constexpr float kLow = 20.9f;
constexpr float kHigh = 24.1f;

class QuivoRoadTest : public quivoroad::QuivoRoad {
protected:
    void SetUp() override { ASSERT_TRUE(start("Quivo USB|" + serial + "|10001")); }

    core::CDeviceContainer* bind(const std::string& project)
    {
        auto* recording = QuivoRoad::bind(project, serial, kTemperature, 0, highestRate(sensor()));
        EXPECT_EQ(boundName, name);
        return recording;
    }
    sim::CSimulatedQuivoSensor& sensor() { return QuivoRoad::sensor(serial); }
    // Binds, records at least five samples and takes the sensor off; the
    // recording container, or null.
    core::CDeviceContainer* recordAndUnplug(const std::string& project)
    {
        auto* recording = bind(project);
        if (!recording || request(14, "{}").code != 0 || !waitUntil([&] { return recording->getCount() >= 5; }))
            return nullptr;
        simulated->sensors->device(serial)->unplug();
        simulated->usb->onDevicesWereChanged();
        return recording;
    }

    const std::string serial = "0A1B2C3D4E5F";
    const std::string name = "channel10001" + serial;
};

TEST_F(QuivoRoadTest, ListedBoundRecordedAtItsHighestRateAndStored)
{
    auto* recording = bind("quivo1");
    ASSERT_TRUE(recording);

    // Command 7 lists the sensor from the last scan.
    bool listed = false;
    const auto devices = parseJson(request(7, "{}").payload);
    for (const auto& [key, entry] : devices.get_child("devices")) {
        if (entry.get<std::string>("serial") != serial)
            continue;
        listed = true;
        EXPECT_EQ(entry.get<int>("type"), 20);
        EXPECT_EQ(entry.get<int>("sensor"), kTemperature);
    }
    EXPECT_TRUE(listed);

    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(waitUntil([&] { return sensor().isStreaming() && recording->getCount() >= 20; }));
    EXPECT_EQ(std::to_string(static_cast<int>(sim::CSimulatedQuivoSensor::rateFromCode(sensor().rateCode()))),
              highestRate(sensor()));
    const std::uint32_t recorded = recording->getCount();
    EXPECT_GE(recorded, 20u);
    EXPECT_LE(recorded, static_cast<std::uint32_t>(sensor().setsStreamed()));
    core::CSensor* unit = recording->getSensor();
    ASSERT_TRUE(unit);
    const int position = unit->getActiveChannelPosition(0);
    ASSERT_GE(position, 0);
    for (std::uint32_t i = 0; i < recorded; ++i) {
        const float value = recording->getStore().getValue(i, position);
        ASSERT_GE(value, kLow) << "sample " << i;
        ASSERT_LE(value, kHigh) << "sample " << i;
    }
    ASSERT_EQ(request(15, "{}").code, 0);
    EXPECT_FALSE(sensor().isStreaming());

    // Stored as one data set and read back with every sample.
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), recorded);
    EXPECT_GE(stored[0].get<float>("minY", -1e30f), kLow);
    EXPECT_LE(stored[0].get<float>("maxY", 1e30f), kHigh);
}

TEST_F(QuivoRoadTest, UnplugDuringRecordingEndsItKeepsItsDataAndAReplugListsItAgain)
{
    ASSERT_TRUE(recordAndUnplug("quivo2"));
    expectEndedAndStored(serial, 5);

    simulated->sensors->device(serial)->plug();
    simulated->usb->onDevicesWereChanged();
    EXPECT_TRUE(waitForDevice(tab, serial));
    EXPECT_NE(request(7, "{}").payload.find(serial), std::string::npos);
}

// Plugged back while the tab's measurement still runs: the sensor lost its
// power when it went, so the scan that follows the plug finds it.
TEST_F(QuivoRoadTest, UnplugDuringRecordingAndAReplugBeforeTheStopListsItAgain)
{
    ASSERT_TRUE(recordAndUnplug("quivo3"));
    EXPECT_TRUE(waitForDevice(tab, serial, false));
    EXPECT_FALSE(sensor().isStreaming());

    simulated->sensors->device(serial)->plug();
    simulated->usb->onDevicesWereChanged();
    EXPECT_TRUE(waitForDevice(tab, serial));
    EXPECT_TRUE(tab.request(15, "stop", "{}", 30s));
}

}  // namespace

namespace {

class QuivoGateRoadTest : public quivoroad::QuivoRoad {};

// Command 44 gives the unit its parameter text: the dual photogate is asked
// for its gates again on "connectedsensors".
TEST_F(QuivoGateRoadTest, SensorParameterReachesTheQuivoUnit)
{
    const std::string serial = "0A1B2C3D4E5F";
    ASSERT_TRUE(start("Quivo USB|" + serial + "|10043"));
    ASSERT_TRUE(bind("gates", serial, 10043, 1, ""));
    const std::size_t before = sensor(serial).commandCount(0xA5);
    const auto reply = request(44, R"({"sensor":10043,"serial":")" + serial + R"(","parameter":"connectedsensors"})");
    EXPECT_EQ(reply.code, 2);
    EXPECT_GT(sensor(serial).commandCount(0xA5), before);
}

}  // namespace
