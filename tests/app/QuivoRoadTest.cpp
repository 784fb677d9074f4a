// A Quivo sensor on USB through the running engine: simulated sensors on the
// simulated Quivo USB bus, the real USB devices manager, Quivo controller,
// adapter, device and unit, a real server and WebSocket client.
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::parseJson;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

constexpr int kTemperature = 10001;
// The simulated temperature sensor: 22.5 ± 1.5 °C and a small ripple.
constexpr float kLow = 20.9f;
constexpr float kHigh = 24.1f;

// The USB devices manager of the engine over simulated Quivo sensors (and no
// Tarvo4 interface) while this lives.
class SimulatedQuivoUsb {
public:
    explicit SimulatedQuivoUsb(const std::string& setups)
    {
        core::registerQxrSensorUnits();
        sim::installSimulatedBus({});
        sensors = std::make_unique<sim::CSimulatedQuivoSensors>(qusb::parseQuivoUsbSetups(setups));
        auto tarvo4 = std::make_unique<core::CUSBZelvoDevicesController>();
        tarvo4->setSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
        auto quivo = std::make_unique<core::CUSBQXRDevicesController>();
        quivo->setPauses(0ms, 1ms);
        auto manager = std::make_unique<core::CUSBDevicesManager>(std::move(tarvo4), std::move(quivo));
        usb = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
        usb->start();
    }
    ~SimulatedQuivoUsb()
    {
        usb->stop();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        sensors.reset();
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }

    std::unique_ptr<sim::CSimulatedQuivoSensors> sensors;
    core::CUSBDevicesManager* usb = nullptr;
};

// The highest rate of the sensor as the rate command takes it.
std::string highestRate(const sim::CSimulatedQuivoSensor& sensor)
{
    float best = 0;
    for (int code : sensor.rateCodes())
        best = std::max(best, sim::CSimulatedQuivoSensor::rateFromCode(code));
    return std::to_string(static_cast<int>(best));
}

class QuivoRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }
    void SetUp() override { ASSERT_TRUE(road.start()); }
    void TearDown() override { road.stop(); }

    testsupport::Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "q" + std::to_string(++m_requests), context, 30s);
        EXPECT_TRUE(frame) << "command " << type;
        return frame ? *frame : testsupport::Frame{};
    }

    // Connects, waits for the sensor, logs in, opens a project and binds a
    // diagram to the sensor's channel; the recording container, or null.
    core::CDeviceContainer* bind(const std::string& project)
    {
        session = road.connect(tab);
        if (!session)
            return nullptr;
        simulated.usb->onDevicesWereChanged();
        if (!waitForDevice(tab, serial) || !testsupport::logIn(tab, project))
            return nullptr;
        if (parseJson(request(9, R"({"projectid":")" + project + "\"}").payload).get<int>("project.id", -1) < 0)
            return nullptr;
        const auto created = request(10, R"({"name":"quivo","options":{"type":2,"positionIndex":{"index":0},)"
                                         R"("channels":[{"bindsensorid":10001,"bindchannel":0,)"
                                         R"("duplicatedeviceindex":0}]}})");
        diagram = std::to_string(parseJson(created.payload).get<int>("id", -1));
        if (diagram == "-1")
            return nullptr;
        const auto bound = request(12, R"({"datatype":"channel","optid":")" + serial +
                                           R"(","channelfileid":0,"sensor":10001,"duplicatedeviceindex":0,)"
                                           R"("visualdbid":)" + diagram + "}");
        EXPECT_EQ(bound.payload, name);
        if (request(31, R"({"hz":")" + highestRate(sensor()) + "\"}").code != 0)
            return nullptr;
        return dynamic_cast<core::CDeviceContainer*>(
            session->getMeasurementManager().getContainer(name, true).get());
    }

    // The stored data sets of the diagram: their sample counts and ranges.
    std::vector<boost::property_tree::ptree> storedDataSets()
    {
        std::vector<int> files;
        const auto visuals = parseJson(request(6, "{}").payload);
        for (const auto& [key, file] : visuals.get_child("visuals").front().second.get_child("options.datafiles"))
            files.push_back(file.get<int>("id"));
        for (int file : files)
            EXPECT_NE(request(12, R"({"datatype":"dataset","optid":")" + std::to_string(file) +
                                      R"(","channelfileid":)" + std::to_string(file) +
                                      R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                          .payload,
                      "-1");
        std::map<std::string, boost::property_tree::ptree> stored;
        tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + diagram +
                 R"(,"datafile":-1,"xmin":0,"xmax":1000000,"width":400}})");
        EXPECT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
            if (f.code == 65534 && f.payload.find("\"event\"") != std::string::npos) {
                const auto frame = parseJson(f.payload);
                stored[frame.get<std::string>("containerid")] = frame.get_child("dimension");
            }
            return stored.size() == files.size();
        }));
        std::vector<boost::property_tree::ptree> dimensions;
        for (int file : files)
            dimensions.push_back(stored[core::CDataContainer::nameFor(file)]);
        return dimensions;
    }

    sim::CSimulatedQuivoSensor& sensor() { return *simulated.sensors->sensor(serial); }

    const std::string serial = "0A1B2C3D4E5F";
    const std::string name = "channel10001" + serial;
    testsupport::RoadSettings engine;
    SimulatedQuivoUsb simulated{"Quivo USB|" + serial + "|10001"};
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;
    std::string diagram;

private:
    int m_requests = 0;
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
    auto* recording = bind("quivo2");
    ASSERT_TRUE(recording);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return recording->getCount() >= 5; }));

    simulated.sensors->device(serial)->unplug();
    simulated.usb->onDevicesWereChanged();
    bool stopping = false;
    bool removed = false;
    EXPECT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
        stopping |= f.code == 10 && f.payload.find("Stopping") != std::string::npos;
        removed |= f.code == 22 && f.payload.find(serial) != std::string::npos;
        return stopping && removed;
    })) << "stopping " << stopping << ", removed " << removed;
    EXPECT_TRUE(waitForDevice(tab, serial, false));
    // The session still ends its measurement in order, and what was recorded is stored.
    ASSERT_TRUE(tab.request(15, "stop", "{}", 30s));
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), 5u);

    simulated.sensors->device(serial)->plug();
    simulated.usb->onDevicesWereChanged();
    EXPECT_TRUE(waitForDevice(tab, serial));
    EXPECT_NE(request(7, "{}").payload.find(serial), std::string::npos);
}

}  // namespace
