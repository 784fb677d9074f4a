// A Quivo sensor on USB through the running engine: simulated sensors on the
// simulated Quivo USB bus, the real USB devices manager, Quivo controller,
// adapter, device and unit, a real server and WebSocket client.
#include "core/Sensor.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/app/QuivoRoad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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

// At the slowest rate the first data frame comes a period after the start.
TEST_F(QuivoRoadTest, RecordedAtItsSlowestRateAndStored)
{
    const std::string rate = quivoroad::slowestRate(sensor());
    auto* recording = QuivoRoad::bind("quivo3", serial, kTemperature, 0, rate);
    ASSERT_TRUE(recording);
    tab.keepPushes(true);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(recordStepping(*recording, 3, quivoroad::periodOf(rate), [&] { return sensor().isStreaming(); }))
        << recording->getCount() << " values";
    EXPECT_FLOAT_EQ(sim::CSimulatedQuivoSensor::rateFromCode(sensor().rateCode()), std::stof(rate));
    const std::uint32_t recorded = recording->getCount();
    ASSERT_EQ(request(15, "{}").code, 0);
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

// Two seconds of gate events reach the engine at once at the sensor's
// 1000 Hz: the tab's live frames show each of them, none thinned away.
TEST_F(QuivoGateRoadTest, EveryGateEventOfARecordingReachesTheLiveFrames)
{
    const std::string serial = "0A1B2C3D4E5F";
    ASSERT_TRUE(start("Quivo USB|" + serial + "|10043"));
    auto* recording = bind("gatelive", serial, 10043, 1, quivoroad::highestRate(sensor(serial)));
    ASSERT_TRUE(recording);
    tab.keepPushes(true);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return sensor(serial).commandCount(0xA2) > 0; }));
    advance(2000ms);
    // Gate 2 blocked at 20 ms and every 100 ms after.
    ASSERT_TRUE(waitUntil([&] { return recording->getCount() >= 15; })) << recording->getCount() << " events";
    const std::uint32_t recorded = recording->getCount();
    std::vector<float> times;
    for (std::uint32_t i = 0; i < recorded; ++i)
        times.push_back(recording->getStore().getX(i));

    std::vector<float> streamed;
    std::size_t shown = 0;
    const auto note = [&](const testsupport::Frame& f) {
        if (f.code == 65534 && f.payload.find("\"containerid\":\"" + boundName + "\"") != std::string::npos) {
            const auto frame = parseJson(f.payload);
            for (const auto& [key, channelFrame] : frame.get_child("data"))
                for (const auto& [pointKey, point] : channelFrame.get_child("data"))
                    streamed.push_back(point.front().second.get_value<float>());
        }
        shown = static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [&](float t) {
            return std::any_of(streamed.begin(), streamed.end(), [t](float x) { return std::fabs(x - t) < 1e-5f; });
        }));
        return shown == times.size();
    };
    bool all = false;
    for (const auto& frame : tab.takePushes())
        all = note(frame);
    if (!all)
        EXPECT_TRUE(testsupport::readUntil(tab, note)) << shown << " of " << times.size() << " events streamed";
    ASSERT_EQ(request(15, "{}").code, 0);
}

}  // namespace
