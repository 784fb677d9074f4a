// Start and stop of a recording in every order: a real adapter on a simulated
// interface under a device container, with the container's own threads.
#include "core/DeviceWithT4Sensor.h"
#include "core/Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "devices/tarvo4/USBT4Adapter.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

class RecordingOrderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = core::ContainerTiming::current();
        auto& timing = core::ContainerTiming::current();
        timing.recordingStartDelay = 1ms;
        timing.stopModePoll = 1ms;
        timing.recordingEndPoll = 1ms;
        timing.pollInterval = 20ms;
        core::registerT4SensorUnits();
        interface = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        adapter = std::make_shared<core::CUSBT4Adapter>(createFTDIWrapper(), clock.timing());
        adapter->setSerial("SIM0001");
        adapter->open();
        device = std::make_shared<core::CDeviceWithT4Sensor>(adapter);
        device->createSensor(3);
        device->setLocked(true);
        diagram->setType(database::kElementDiagram);
        diagram->setId(9);
        database::VEChannel binding;
        binding.sensorId = 3;
        binding.channel = 0;
        binding.serial = "SIM0001";
        diagram->addChannel(binding);
    }
    void TearDown() override
    {
        device->removeSensor();
        adapter->setSensor(nullptr);
        core::ContainerTiming::current() = saved;
    }

    core::ContainerTiming saved;
    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> interface;
    std::shared_ptr<core::CUSBT4Adapter> adapter;
    std::shared_ptr<core::CDeviceWithT4Sensor> device;
    std::shared_ptr<database::CVisualElement> diagram = std::make_shared<database::CVisualElement>();
};

}  // namespace

// A stop that follows the start at once comes before the container's
// recording thread has started the device; the start must then not happen
// afterwards, and no later start or stop may wait for a recording nobody ends.
TEST_F(RecordingOrderTest, HundredsOfStartStopPairsEndEveryRecording)
{
    core::CDeviceContainer container("channel3SIM0001", device);
    container.addVisualElement(diagram);
    container.setRate(100.0f);
    testsupport::runBounded("300 start/stop pairs", 120s, [&] {
        for (int pair = 0; pair < 300; ++pair) {
            container.start();
            ASSERT_EQ(container.getState(), 1) << "pair " << pair;
            // Every third pair lets the device start before the stop comes.
            if (pair % 3 == 2)
                for (int i = 0; i < 20000 && adapter->getMode() != 1; ++i)
                    std::this_thread::sleep_for(50us);
            container.stop();
            ASSERT_EQ(container.getState(), 0) << "pair " << pair;
            ASSERT_FALSE(container.isRecording()) << "pair " << pair;
            ASSERT_FALSE(adapter->isRecordThreadRunning()) << "pair " << pair;
            ASSERT_EQ(adapter->getMode(), 0) << "pair " << pair;
            ASSERT_FALSE(interface->isMeasuring()) << "pair " << pair;
        }
    });
}

// Two stops of one recording at once end it once; the second finds it ended.
TEST_F(RecordingOrderTest, TwoStopsAtOnceEndTheRecordingOnce)
{
    core::CDeviceContainer container("channel3SIM0001", device);
    container.addVisualElement(diagram);
    container.setRate(100.0f);
    testsupport::runBounded("two stops", 60s, [&] {
        for (int round = 0; round < 20; ++round) {
            container.start();
            for (int i = 0; i < 20000 && adapter->getMode() != 1; ++i)
                std::this_thread::sleep_for(50us);
            std::thread other([&] { container.stop(); });
            container.stop();
            other.join();
            ASSERT_EQ(container.getState(), 0);
            ASSERT_FALSE(adapter->isRecordThreadRunning());
            ASSERT_FALSE(interface->isMeasuring());
        }
    });
}
