// Quivo sensors over Bluetooth LE through the running engine: simulated
// sensors behind the simulated central, the real central manager, Bluetooth
// devices manager and controller, adapters, devices and units, a real server
// and WebSocket client.
#include "core/Sensor.h"
#include "devices/quivo/BLEDevicesController.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "devices/quivo/platform/SimulatedBleCentral.h"
#include "tests/app/QuivoRoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

using namespace std::chrono_literals;
using core::CBLEMacDevicesController;
using quivoroad::highestRate;
using testsupport::parseJson;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

// The Bluetooth devices manager of the engine over simulated sensors while
// this lives. Its clock runs with the steady clock and can be moved on.
class SimulatedQuivoBle {
public:
    explicit SimulatedQuivoBle(const std::string& setups)
    {
        core::registerQxrSensorUnits();
        central = std::make_shared<sim::CSimulatedBleCentral>(sim::parseQuivoBleSetups(setups),
                                                              sim::SimulatedBleCentralOptions{}, [this] { return now(); });
        // The platform factory hands the manager this central and a clock reading now(), so
        // advance() moves the simulated sensors and the manager together. The wait callback
        // ignores the asked duration and always sleeps 5 ms.
        auto manager = std::make_unique<core::CBLEDevicesManager>(
            [this] { return core::BlePlatform{central, nullptr, [this] { return now(); }, {}}; },
            [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
        // ble is non-owning: ownership moves to the global manager on the next line, and the
        // pointer stays valid until the destructor puts nullptr in that slot.
        ble = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kBluetooth, std::move(manager));
        ble->start();
    }
    // Order: stop the manager, then unregister it (which releases what ble points to), then
    // release this object's hold on the central.
    ~SimulatedQuivoBle()
    {
        ble->stop();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kBluetooth, nullptr);
        central.reset();
    }

    // Real steady clock plus the offset built up by advance(); after advance(5001ms), for example,
    // it reads 5001 ms ahead of steady_clock::now().
    std::chrono::steady_clock::time_point now() const
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_offset.load());
    }
    // The offset only grows by what is passed in and is never reset while this object lives.
    void advance(std::chrono::milliseconds by) { m_offset += by.count(); }
    // The serial the engine gives the sensor of that advertised name.
    std::string serial(const std::string& name) const
    {
        // The key comes from the identifier of the peripheral that advertises that name. It is
        // combined with the key of the name itself through the controller's own keyOf and
        // serialOf, so the result matches what the engine lists.
        const auto key = CBLEMacDevicesController::keyOf(central->identifier(central->peripheralOf(name)));
        return CBLEMacDevicesController::serialOf(key, CBLEMacDevicesController::keyOf(name));
    }
    // Dereferenced without a check, so the name must be one of the parsed setups.
    sim::CSimulatedQuivoSensor& sensor(const std::string& name) { return *central->sensor(name); }

    std::shared_ptr<sim::CSimulatedBleCentral> central;
    core::CBLEDevicesManager* ble = nullptr;

private:
    std::atomic<long long> m_offset{0};
};

// Runs the road with the engine's Bluetooth manager over simulated sensors. refreshDevices does
// nothing here, and advance moves both the road's clock and the Bluetooth clock.
class QuivoBleRoadTest : public quivoroad::QuivoRoad {
protected:
    void TearDown() override
    {
        // The road is torn down before the Bluetooth manager is removed from the global manager.
        QuivoRoad::TearDown();
        bluetooth.reset();
    }
    bool startBluetooth(const std::string& setups)
    {
        // The manager is installed and started before road.start(), so the road starts with
        // Bluetooth already running.
        bluetooth = std::make_unique<SimulatedQuivoBle>(setups);
        return road.start();
    }
    void refreshDevices() override {}
    void advance(std::chrono::milliseconds by) override
    {
        QuivoRoad::advance(by);
        // bluetooth is null before startBluetooth, and then only the road's clock moves.
        if (bluetooth)
            bluetooth->advance(by);
    }

    std::unique_ptr<SimulatedQuivoBle> bluetooth;
};

const std::string kTemperature = "C0001-TEMP";
const std::string kVoltage = "C0003-VOLT";

TEST_F(QuivoBleRoadTest, TwoSensorsAreListedBoundRecordedAndStoredWithTheirStatusPushes)
{
    // Two setups separated by ';', each with fields split by '|'. The last field is the sensor
    // type that the device list later reports as "sensor".
    ASSERT_TRUE(startBluetooth("Quivo BLE|" + kTemperature + "|10001;Quivo BLE|" + kVoltage + "|10003"));
    tab.keepPushes(true);
    const std::string temperature = bluetooth->serial(kTemperature);
    const std::string voltage = bluetooth->serial(kVoltage);
    // One rate, taken from the temperature sensor, is used for both bindings.
    const auto containers = bindAll("ble1", {{temperature, 10001, 0}, {voltage, 10003, 0}},
                                    highestRate(bluetooth->sensor(kTemperature)));
    ASSERT_EQ(containers.size(), 2u);
    auto* first = containers[0];
    auto* second = containers[1];

    // The device list (command 45) shows both as Bluetooth devices with their
    // signal strength.
    std::map<std::string, boost::property_tree::ptree> listed;
    const std::string devicesText = request(45, "{}").payload;
    const auto document = parseJson(devicesText);
    // Entries are indexed by serial, so the checks below don't depend on list order.
    for (const auto& [key, entry] : document.get_child("devices"))
        listed[entry.get<std::string>("serial")] = entry;
    for (const auto& [serial, type] : {std::pair{temperature, 10001}, std::pair{voltage, 10003}}) {
        ASSERT_TRUE(listed.count(serial)) << serial << " in " << devicesText;
        EXPECT_EQ(listed[serial].get<int>("type"), 19);
        EXPECT_EQ(listed[serial].get<std::string>("displayID"), "BLE");
        EXPECT_EQ(listed[serial].get<int>("sensor"), type);
        EXPECT_EQ(listed[serial].get<int>("rssi"), 60);  // -60 dBm, reported as +120
    }

    ASSERT_EQ(request(14, "{}").code, 0);
    // Each recording must reach at least 20 sets before recording stops.
    EXPECT_TRUE(waitUntil([&] { return first->getCount() >= 20 && second->getCount() >= 20; }))
        << first->getCount() << " and " << second->getCount() << " sets recorded";
    ASSERT_EQ(request(15, "{}").code, 0);
    // After command 15, neither simulated sensor is still streaming.
    EXPECT_FALSE(bluetooth->sensor(kTemperature).isStreaming());
    EXPECT_FALSE(bluetooth->sensor(kVoltage).isStreaming());
    struct Range {
        core::CDeviceContainer* recording;
        float low, high;
    };
    // Every recorded value of active channel 0 must lie inclusively within its sensor's bounds:
    // 20.9 to 24.1 for temperature, −1.6 to 2.6 for voltage.
    for (const Range& range : {Range{first, 20.9f, 24.1f}, Range{second, -1.6f, 2.6f}}) {
        core::CSensor* unit = range.recording->getSensor();
        ASSERT_TRUE(unit);
        // The store column of active channel 0; a negative value means that channel is not active.
        const int position = unit->getActiveChannelPosition(0);
        ASSERT_GE(position, 0);
        for (std::uint32_t i = 0; i < range.recording->getCount(); ++i) {
            const float value = range.recording->getStore().getValue(i, position);
            ASSERT_GE(value, range.low) << "sample " << i;
            ASSERT_LE(value, range.high) << "sample " << i;
        }
    }
    // One stored data set per sensor, each holding at least the 20 sets waited for.
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& dimension : stored)
        EXPECT_GE(dimension.get<std::uint32_t>("count", 0), 20u);

    // The sensors' status reached the tab: battery (33), memory (34) and
    // signal strength (35) pushes.
    std::set<int> codes;
    // Only frames with code 20 count. note returns true once codes 33, 34 and 35 have all been
    // seen, which ends readUntil.
    const auto note = [&](const testsupport::Frame& frame) {
        for (int code : {33, 34, 35})
            if (frame.code == 20 && frame.payload.find("\"code\":" + std::to_string(code)) != std::string::npos)
                codes.insert(code);
        return codes.size() == 3;
    };
    // Pushes kept since keepPushes(true) are checked first, and the tab is read further only if a
    // code is still missing.
    for (const auto& frame : tab.takePushes())
        note(frame);
    if (codes.size() < 3) {
        EXPECT_TRUE(testsupport::readUntil(tab, note)) << codes.size() << " of the three status codes";
    }
}

// At the slowest rate the first data frame comes a period after the start.
TEST_F(QuivoBleRoadTest, RecordedAtTheSlowestRateAndStored)
{
    ASSERT_TRUE(startBluetooth("Quivo BLE|" + kVoltage + "|10003"));
    const std::string serial = bluetooth->serial(kVoltage);
    // The rate is a string; it is parsed with stof below to compare it with the rate the sensor
    // was set to.
    const std::string rate = quivoroad::slowestRate(bluetooth->sensor(kVoltage));
    auto* recording = bind("ble3", serial, 10003, 0, rate);
    ASSERT_TRUE(recording);
    tab.keepPushes(true);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(recordStepping(*recording, 3, quivoroad::periodOf(rate),
                               [&] { return bluetooth->sensor(kVoltage).isStreaming(); }))
        << recording->getCount() << " values";
    // The sensor's rate code, turned back into a rate, must equal the requested rate.
    EXPECT_FLOAT_EQ(sim::CSimulatedQuivoSensor::rateFromCode(bluetooth->sensor(kVoltage).rateCode()), std::stof(rate));
    const std::uint32_t recorded = recording->getCount();
    ASSERT_EQ(request(15, "{}").code, 0);
    const auto stored = storedDataSets();
    ASSERT_EQ(stored.size(), 1u);
    // GE because values may still arrive between reading the count and command 15.
    EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), recorded);
}

TEST_F(QuivoBleRoadTest, SensorOutOfRangeEndsItsRecordingKeepsItsDataAndIsListedAgainWhenBack)
{
    ASSERT_TRUE(startBluetooth("Quivo BLE|" + kTemperature + "|10001"));
    const std::string serial = bluetooth->serial(kTemperature);
    auto* recording = bind("ble2", serial, 10001, 0, highestRate(bluetooth->sensor(kTemperature)));
    ASSERT_TRUE(recording);
    ASSERT_EQ(request(14, "{}").code, 0);
    ASSERT_TRUE(waitUntil([&] { return recording->getCount() >= 5; }));

    // Out of range for longer than the link survives.
    ASSERT_TRUE(bluetooth->central->outOfRange(kTemperature));
    // Only the Bluetooth clock moves here, not the road's.
    bluetooth->advance(5001ms);
    // 5 is the count waited for before the sensor went out of range.
    expectEndedAndStored(serial, 5);

    ASSERT_TRUE(bluetooth->central->inRange(kTemperature));
    // Back in range, the sensor must reach the tab again under the same serial.
    EXPECT_TRUE(waitForDevice(tab, serial));
}

}  // namespace
