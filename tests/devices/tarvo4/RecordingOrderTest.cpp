// Start and stop of a recording in every order: a real adapter on a simulated
// interface under a device container, with the container's own threads.
#include "core/DeviceWithT4Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "devices/tarvo4/USBT4Adapter.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

class RecordingOrderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        timing->recordingStartDelay = 1ms;
        timing->stopModePoll = 1ms;
        timing->recordingEndPoll = 1ms;
        timing->pollInterval = 20ms;
        core::registerT4SensorUnits();
        interface = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
        adapter = openAdapter(clock, "SIM0001");
        device = testsupport::lockedUnitDevice(adapter, 3);
        container = std::make_unique<core::CDeviceContainer>("channel3SIM0001", device);
        container->addVisualElement(diagram);
        container->setRate(100.0f);
    }
    void TearDown() override
    {
        container.reset();
        testsupport::removeUnit(*device);
    }

    // Gives the container's recording thread time (bounded) to start the device.
    void waitForTheDevice() { testsupport::waitUntil([&] { return adapter->getMode() == 1; }, 1s, 50us); }

    testsupport::ContainerTimingScope timing;
    FakeClock clock;
    SimulatedBusScope scope{clock};
    std::shared_ptr<sim::CSimulatedTarvo4> interface;
    std::shared_ptr<core::CUSBT4Adapter> adapter;
    std::shared_ptr<core::CDeviceWithT4Sensor> device;
    std::shared_ptr<database::CVisualElement> diagram =
        testsupport::channelElement(database::kElementDiagram, 9, 3, "SIM0001");
    std::unique_ptr<core::CDeviceContainer> container;  // showing the diagram, at 100 Hz
};

}  // namespace

// A stop that follows the start at once comes before the container's
// recording thread has started the device; the start must then not happen
// afterwards, and no later start or stop may wait for a recording nobody ends.
TEST_F(RecordingOrderTest, HundredsOfStartStopPairsEndEveryRecording)
{
    testsupport::runBounded("300 start/stop pairs", 120s, [&] {
        for (int pair = 0; pair < 300; ++pair) {
            container->start();
            ASSERT_EQ(container->getState(), 1) << "pair " << pair;
            // Every third pair lets the device start before the stop comes.
            if (pair % 3 == 2)
                waitForTheDevice();
            container->stop();
            ASSERT_EQ(container->getState(), 0) << "pair " << pair;
            ASSERT_FALSE(container->isRecording()) << "pair " << pair;
            ASSERT_FALSE(adapter->isRecordThreadRunning()) << "pair " << pair;
            ASSERT_EQ(adapter->getMode(), 0) << "pair " << pair;
            ASSERT_FALSE(interface->isMeasuring()) << "pair " << pair;
        }
    });
}

// Two stops of one recording at once end it once; the second finds it ended.
TEST_F(RecordingOrderTest, TwoStopsAtOnceEndTheRecordingOnce)
{
    testsupport::runBounded("two stops", 60s, [&] {
        for (int round = 0; round < 20; ++round) {
            container->start();
            waitForTheDevice();
            std::thread other([&] { container->stop(); });
            container->stop();
            other.join();
            ASSERT_EQ(container->getState(), 0);
            ASSERT_FALSE(adapter->isRecordThreadRunning());
            ASSERT_FALSE(interface->isMeasuring());
        }
    });
}
