/*
 * Checks CQxrBleDevice with a recording QXR adapter. The tests cover which unit the factory builds
 * for a type id, the adapter calls made on lock and unlock, and reading values after a lock. They
 * also check that mode and sensor-mode calls are not held up by a poll waiting inside the adapter.
 * The adapter owns the unit the device creates, so each test destroys the device first and then
 * clears the adapter's unit.
 */
#include "core/QxrBleDevice.h"
#include "core/QxrSensor.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/core/QxrCalibration.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using core::CQxrBleDevice;
using core::CQxrSensor;

namespace {

// An adapter whose idle poll waits, like a sensor's A3 exchange, until the
// test releases it.
class SlowIdleAdapter : public RecordingQxrAdapter {
public:
    // Marks a poll as started and wakes any waiter, then blocks until release() before answering
    // as the recording adapter does. m_polling and m_released are guarded by m_mutex and signalled
    // through m_changed.
    int getSingleValues(int port, int count, int* values) override
    {
        std::unique_lock lock(m_mutex);
        m_polling = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return RecordingQxrAdapter::getSingleValues(port, count, values);
    }
    bool waitUntilPolling()
    {
        std::unique_lock lock(m_mutex);
        // Returns false if no poll starts within 30 seconds, so a broken test fails instead of
        // hanging.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_polling; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_polling = false;
    bool m_released = false;
};

class QxrBleDeviceTest : public ::testing::Test {
protected:
    // Registers the QXR unit creators and gives channel 1 a linear calibration record before each
    // test.
    QxrBleDeviceTest()
    {
        core::registerQxrSensorUnits();
        adapter->records[1] = linearCalibration(1, 0, 2);
    }
    ~QxrBleDeviceTest() override
    {
        // The device is destroyed first, then the adapter drops its unit, so no unit outlives the
        // fixture.
        device.reset();
        adapter->setSensor(nullptr);
    }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
    std::unique_ptr<CQxrBleDevice> device = std::make_unique<CQxrBleDevice>(adapter);
};

}  // namespace

TEST_F(QxrBleDeviceTest, FactoryPicksTheUnitByTypeId)
{
    // For each type id: whether a unit is made, whether it is a CQxrSimpleUnit rather than the
    // generic unit, and its maximum rate.
    struct Row {
        int typeId;
        bool unit;
        bool unitClass;
        float maxRate;
    };
    const Row rows[] = {
        {10001, true, true, 10.0f},
        {10003, true, true, 1000.0f},
        {10012, true, true, 100.0f},
        {10054, true, true, 10000.0f},
        {10050, true, false, 0.0f},  // no unit class: the generic unit
        {10022, true, false, 0.0f},
        {10007, false, false, 0.0f},
        {10009, false, false, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typeId);
        // Each row gets its own adapter and device, so a unit left over from one row cannot affect
        // the next.
        auto rowAdapter = std::make_shared<RecordingQxrAdapter>();
        auto device = std::make_unique<CQxrBleDevice>(rowAdapter);
        CQxrBleDevice& rowDevice = *device;
        EXPECT_EQ(rowDevice.getSensorId(), 255);
        rowDevice.createSensor(row.typeId);
        auto* unit = dynamic_cast<CQxrSensor*>(rowDevice.getSensor());
        ASSERT_EQ(unit != nullptr, row.unit);
        if (unit) {
            EXPECT_EQ(rowAdapter->getSensor().get(), unit);  // the adapter owns it
            EXPECT_EQ(rowDevice.getSensorId(), row.typeId);
            EXPECT_EQ(unit->getSensorType(), row.typeId);
            EXPECT_EQ(dynamic_cast<core::CQxrSimpleUnit*>(unit) != nullptr, row.unitClass);
            EXPECT_FLOAT_EQ(unit->getMaxRate(), row.maxRate);
        } else {
            // Without a unit the id stays 255 and both poll and readValues fail, yet locking still
            // answers 1.
            EXPECT_EQ(rowDevice.getSensorId(), 255);
            EXPECT_EQ(rowDevice.getSensorMode(), 0);
            EXPECT_EQ(rowDevice.poll(), -1);
            EXPECT_EQ(rowDevice.readValues(), -1);
            EXPECT_EQ(rowDevice.setLocked(true), 1);
        }
        device.reset();
        rowAdapter->setSensor(nullptr);
    }
}

TEST_F(QxrBleDeviceTest, LockSequence)
{
    device->createSensor(10001);
    // Before the lock the unit is inactive, so poll fails and the sensor mode reads -1.
    EXPECT_EQ(device->poll(), -1);  // not active yet
    EXPECT_EQ(device->getSensorMode(), -1);

    // Identification, clock, the channel's registration (the adapter asks for
    // the channel's configuration), the sensor's mode.
    EXPECT_EQ(device->setLocked(true), 1);
    EXPECT_EQ(adapter->events,
              (std::vector<std::string>{"lock", "clock", "register 1", "mode 1,0,1", "mode 1,0,1"}));
    EXPECT_TRUE(device->isLocked());
    EXPECT_EQ(device->getChannelCount(false), 1);
    EXPECT_EQ(device->getSensorMode(), 0);

    // Locked again: no identification, the unit is activated again.
    adapter->events.clear();
    EXPECT_EQ(device->setLocked(true), 1);
    EXPECT_EQ(adapter->events, (std::vector<std::string>{"clock", "mode 1,0,1"}));

    // The fixture's calibration turns the raw 2150 into 21.5.
    adapter->singleValues = {2150};
    EXPECT_EQ(device->poll(), 1);
    EXPECT_FLOAT_EQ(device->getSensor()->getChannelAt(0)->getValue(), 21.5f);
    adapter->chunks.push_back({3, 1, {2, 2000, 2010}, 0});
    // readValues returns 3 for this chunk.
    EXPECT_EQ(device->readValues(), 3);
    EXPECT_EQ(device->getSensor()->getSamples().first, 2);

    // setMode reaches both the adapter and the unit.
    device->setMode(1);
    EXPECT_EQ(adapter->getMode(), 1);
    EXPECT_EQ(device->getSensor()->getMode(), 1);
    device->setMode(0);

    adapter->events.clear();
    // Unlocking sends only "unlock" and drops the channels, so polling fails again.
    EXPECT_EQ(device->setLocked(false), 1);
    EXPECT_EQ(adapter->events, std::vector<std::string>{"unlock"});
    EXPECT_EQ(device->getChannelCount(false), 0);
    EXPECT_EQ(device->poll(), -1);
}

TEST_F(QxrBleDeviceTest, IdentifierAndSignalStrength)
{
    EXPECT_EQ(device->getIdentifier(), "");
    device->setIdentifier("C00-1234 Quivo");
    EXPECT_EQ(device->getIdentifier(), "C00-1234 Quivo");
    // setRssi passes the signal strength on to the adapter, and the serial also comes from the
    // adapter.
    device->setRssi(-61);
    EXPECT_EQ(adapter->rssi, -61);
    EXPECT_EQ(device->getSerial(), "QXR0001");
}

TEST(QxrBleDeviceWaitTest, ModeAndLockDoNotWaitForAnIdlePoll)
{
    core::registerQxrSensorUnits();
    auto adapter = std::make_shared<SlowIdleAdapter>();
    adapter->singleValues = {2500};
    auto device = std::make_unique<CQxrBleDevice>(adapter);
    device->createSensor(10001);
    device->setLocked(true);

    // The poll runs on its own thread and blocks inside the adapter. Only once it is waiting does
    // a second thread read the sensor mode and set the mode.
    auto poll = std::async(std::launch::async, [&] { return device->poll(); });
    ASSERT_TRUE(adapter->waitUntilPolling());
    auto mode = std::async(std::launch::async, [&] {
        const int sensorMode = device->getSensorMode();
        device->setMode(0);
        return sensorMode;
    });
    // The wait is measured before release(), so a ready answer shows that the mode calls did not
    // wait for the poll. Releasing afterwards, whatever the outcome, lets both threads finish so
    // their results can be collected.
    const bool answered = mode.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    adapter->release();
    EXPECT_TRUE(answered);
    EXPECT_EQ(mode.get(), 0);
    // Once released, the poll still completes with 1.
    EXPECT_EQ(poll.get(), 1);

    device.reset();
    adapter->setSensor(nullptr);
}
