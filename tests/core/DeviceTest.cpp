/*
 * Checks the device classes against a scripted adapter and the sensor factory. A CDevice reads its
 * identity from the adapter once and forwards lock and mode changes. CDeviceWithT4Sensor adds a
 * unit that the process-wide CT4SensorFactory builds from a unit id, and the adapter holds that
 * same unit. Its measuring rate reaches the adapter only for an active unit with channels, and its
 * poll is throttled by a clock the test can inject. Tests that register a creator for an id clear
 * it at the end, because the factory outlives each test.
 */
#include "core/DeviceWithT4Sensor.h"
#include "tests/support/DeviceSetup.h"
#include "core/T4Sensor.h"
#include "core/TimeAdapter.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using core::CDevice;
using core::CDeviceWithT4Sensor;

TEST(Device, IdentityIsReadOnceAndLockingFollowsTheRules)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    CDevice device(adapter);
    // The serial changes after construction, yet the device still reports the old one, so identity
    // is read when the device is made.
    adapter->serial = "CHANGED";
    EXPECT_EQ(device.getSerial(), "SIM0001");
    EXPECT_EQ(device.getType(), 4);
    EXPECT_EQ(device.getHardwareInfo(), "hw 2.0");
    EXPECT_EQ(device.getDeviceNumber(), -1);

    // Locking asks the adapter only when the state changes, but unlocking asks it every time, as
    // the recorded calls true, false, false show.
    EXPECT_EQ(device.setLocked(true), 1);
    EXPECT_EQ(device.setLocked(true), 0);  // already locked: the adapter is not asked again
    EXPECT_EQ(device.setLocked(false), 1);
    EXPECT_EQ(device.setLocked(false), 1);
    EXPECT_EQ(adapter->lockCalls, (std::vector<bool>{true, false, false}));
}

TEST(Device, MeasurementAndRate)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    auto device = std::make_shared<CDeviceWithT4Sensor>(adapter);
    device->createSensor(2);
    EXPECT_EQ(device->setMeasuringRate(1, 100.0f), 0);  // a plain unit has no channels
    EXPECT_TRUE(adapter->rates.empty());

    EXPECT_EQ(device->startMeasurement(), 1);
    EXPECT_EQ(device->getMode(), 1);
    EXPECT_EQ(device->getSensor()->getMode(), 1);
    // stopResult is what the scripted adapter answers. A failed stop is passed through, and the
    // device stays in mode 1.
    adapter->stopResult = -1;
    EXPECT_EQ(device->stopMeasurement(), -1);
    EXPECT_EQ(device->getMode(), 1);  // a failed stop leaves the mode
    adapter->stopResult = 1;
    EXPECT_EQ(device->stopMeasurement(), 1);
    EXPECT_EQ(device->getMode(), 0);

    // Without an adapter, start and stop both fail with -1.
    core::CDeviceWithT4Sensor noAdapter(nullptr);
    EXPECT_EQ(noAdapter.startMeasurement(), -1);
    EXPECT_EQ(noAdapter.stopMeasurement(), -1);
}

TEST(Device, RateIsProgrammedForAnActiveUnitWithChannels)
{
    // A unit with one channel, registered under id 3 so that createSensor(3) builds it instead of
    // a plain unit.
    class OneChannel : public core::CT4Sensor {
    public:
        explicit OneChannel(std::shared_ptr<core::CAdapter> a) : CT4Sensor(std::move(a)) {}

    protected:
        void buildChannels() override { addChannel<core::CT4Channel>(m_adapter, 1); }
    };
    core::CT4SensorFactory::instance().registerUnit(
        3, [](const std::shared_ptr<core::CAdapter>& a) { return core::attachSensor<OneChannel>(a); });
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    auto device = std::make_shared<CDeviceWithT4Sensor>(adapter);
    device->createSensor(3);
    EXPECT_EQ(device->setMeasuringRate(1, 50.0f), 0);  // not active yet
    EXPECT_EQ(device->setLocked(true), 1);
    EXPECT_EQ(device->setLocked(true), 1);  // still 1, and the unit is activated again
    EXPECT_EQ(device->getChannelCount(true), 1);
    EXPECT_EQ(device->setMeasuringRate(1, 50.0f), 1);
    ASSERT_EQ(adapter->rates.size(), 1u);
    EXPECT_EQ(adapter->rates[0], std::make_pair(50.0f, 2));  // mask 0x3: two active channels
    // With rateResult set to 0 the adapter refuses, and setMeasuringRate passes that 0 back.
    adapter->rateResult = 0;
    EXPECT_EQ(device->setMeasuringRate(1, 60.0f), 0);
    // Clearing id 3 restores plain units, because every test in the process shares the factory.
    core::CT4SensorFactory::instance().registerUnit(3, nullptr);
}

TEST(DeviceWithT4Sensor, FactoryBuildsPlainUnitsForUnknownIds)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    CDeviceWithT4Sensor device(adapter);
    // Without a unit, the id reads 255 and the sensor mode reads 0.
    EXPECT_EQ(device.getSensorId(), 255);
    EXPECT_EQ(device.getSensorMode(), 0);
    // Each of these ids yields a plain CT4Sensor with no channels. The old unit is removed first
    // each time, and the adapter holds the same unit that the device returns.
    for (int id : {2, 21, 22, 27, 28, 34, 36, 0, 40, 251}) {
        device.removeSensor();
        device.createSensor(id);
        ASSERT_NE(device.getSensor(), nullptr);
        EXPECT_EQ(device.getSensorId(), id);
        EXPECT_NE(dynamic_cast<core::CT4Sensor*>(device.getSensor()), nullptr);
        EXPECT_EQ(device.getSensor()->getChannelCount(0), 0);
        EXPECT_EQ(adapter->getSensor().get(), device.getSensor());
    }
    device.removeSensor();
    EXPECT_EQ(device.getSensorId(), 255);
    EXPECT_EQ(device.readValues(), -1);
}

TEST(DeviceWithT4Sensor, AUnitRegisteredForAWhileGivesTheIdsUnitBack)
{
    class Marked : public core::CT4Sensor {
    public:
        explicit Marked(std::shared_ptr<core::CAdapter> a) : CT4Sensor(std::move(a)) {}
    };
    class Stand : public core::CT4Sensor {
    public:
        explicit Stand(std::shared_ptr<core::CAdapter> a) : CT4Sensor(std::move(a)) {}
    };
    auto& factory = core::CT4SensorFactory::instance();
    factory.registerUnit(98, [](const std::shared_ptr<core::CAdapter>& a) { return core::attachSensor<Marked>(a); });
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    CDeviceWithT4Sensor device(adapter);
    {
        // RegisteredUnit overrides id 98 only inside this scope. Leaving the scope brings back the
        // earlier Marked creator, as the next createSensor shows.
        testsupport::RegisteredUnit<Stand> stand{98};
        device.createSensor(98);
        EXPECT_NE(dynamic_cast<Stand*>(device.getSensor()), nullptr);
    }
    device.createSensor(98);
    EXPECT_NE(dynamic_cast<Marked*>(device.getSensor()), nullptr);
    // An empty creator removes the id's unit: plain units again.
    EXPECT_TRUE(factory.registerUnit(98, nullptr));
    EXPECT_FALSE(factory.hasUnit(98));
    device.createSensor(98);
    EXPECT_EQ(dynamic_cast<Marked*>(device.getSensor()), nullptr);
    device.removeSensor();
}

TEST(DeviceWithT4Sensor, FailingUnitConstructorStoresNothing)
{
    core::CT4SensorFactory::instance().registerUnit(
        99, [](const std::shared_ptr<core::CAdapter>&) -> core::CSensor* { throw std::runtime_error("broken"); });
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    CDeviceWithT4Sensor device(adapter);
    device.createSensor(5);
    core::CSensor* previous = device.getSensor();
    // The exception reaches the caller, and both the device and the adapter keep the unit made for
    // id 5.
    EXPECT_THROW(device.createSensor(99), std::runtime_error);
    EXPECT_EQ(device.getSensor(), previous);
    EXPECT_EQ(adapter->getSensor().get(), previous);
    core::CT4SensorFactory::instance().registerUnit(99, nullptr);
}

TEST(DeviceWithT4Sensor, PollRunsAtMostEvery201Milliseconds)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->singleValues = {1};
    CDeviceWithT4Sensor device(adapter);
    // The clock starts at a zero time point and is advanced by hand, so the 201 ms gap is checked
    // exactly. At 100 ms the poll is early and returns 1 without doing any work. At 201 ms it runs
    // and fails with -1 because there is no unit. At 301 ms it is early again, because the failed
    // run restarted the gap. At 502 ms it runs and reads nothing.
    auto now = CDeviceWithT4Sensor::Clock::time_point{};
    device.setClock([&now] { return now; });
    now += 100ms;
    EXPECT_EQ(device.poll(), 1);  // too early
    now += 101ms;
    EXPECT_EQ(device.poll(), -1);  // on time, but no unit
    now += 100ms;
    EXPECT_EQ(device.poll(), 1);  // the call above moved the poll time
    device.createSensor(2);
    device.setLocked(true);
    now += 201ms;
    EXPECT_EQ(device.poll(), 0);  // a plain unit has no channels to read
}

TEST(TimeAdapter, TimeDeviceAnswersConstants)
{
    // The time adapter answers fixed values: type 0, an empty serial, and empty trigger settings.
    // Its mode stays 0 whatever setMode asks, and start and stop both return 0.
    auto device = std::make_shared<CDevice>(std::make_shared<core::CTimeAdapter>());
    EXPECT_EQ(device->getType(), 0);
    EXPECT_EQ(device->getSerial(), "");
    device->setMode(1);
    EXPECT_EQ(device->getMode(), 0);
    EXPECT_EQ(device->startAdapter(), 0);
    EXPECT_EQ(device->stopAdapter(), 0);
    EXPECT_EQ(device->getAdapter()->getTriggerSettings(), "");
}
