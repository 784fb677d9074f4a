// Start and stop of a recording in every order: a real adapter on a simulated
// interface under a device container, with the container's own threads.
#include "core/DeviceWithT4Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "devices/tarvo4/USBT4Adapter.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/containers/RecordingListener.h"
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

// A unit that has what it measures asks for the stop from the container's
// recording thread, under the device mutex: the request must not wait for
// that thread. The interface stops, the listener hears of it, the recording
// loop ends by itself, and the front end's stop afterwards finds it ended.
TEST(UnitAskedStopTest, TimerUnitEndsItsRecordingThroughTheRealContainer)
{
    testsupport::ContainerTimingScope timing;
    timing->recordingStartDelay = 1ms;
    timing->stopModePoll = 1ms;
    timing->recordingEndPoll = 1ms;
    core::registerT4SensorUnits();
    FakeClock clock;
    SimulatedBusScope scope{clock};
    auto interface = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0018", 18});
    auto adapter = openAdapter(clock, "SIM0018");
    auto device = testsupport::lockedUnitDevice(adapter, 18);
    RecordingListener listener;
    const auto diagram = testsupport::channelElement(database::kElementDiagram, 9, 18, "SIM0018");
    testsupport::runBounded("recordings their unit stops", 60s, [&] {
        core::CDeviceContainer container("channel18SIM0018", device);
        container.setDataListener(&listener);
        container.addVisualElement(diagram);
        container.setRate(50.0f);
        // Twice: the ended recording holds up neither the front end's stop nor the next start.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const int told = listener.stopsReported();
            container.start();  // mode 1: the time between two passes of gate 1
            ASSERT_TRUE(testsupport::waitUntil([&] { return !container.isRecording(); }, 30s));
            EXPECT_TRUE(listener.waitForStopping(told + 1));
            EXPECT_EQ(interface->startCount(), round);
            EXPECT_FALSE(interface->isMeasuring());
            EXPECT_EQ(adapter->getMode(), 0);

            container.stop();
            EXPECT_EQ(container.getState(), 0);
            // Passes at 0.768 s and 1.782 s: the first time shown is the period.
            // Rows already on the way when the stop was asked for may show
            // later passes too.
            ASSERT_GT(container.getCount(), 0u);
            EXPECT_FLOAT_EQ(container.getStore().getValue(0, 0), 0.0f);
            float first = 0.0f;
            for (std::size_t row = 0; row < container.getCount() && first == 0.0f; ++row)
                first = container.getStore().getValue(row, 0);
            EXPECT_FLOAT_EQ(first, 1.014f);
        }
        container.setDataListener(nullptr);
    });
    // The unit's stop command followed the recording.
    const auto writes = interface->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().command, 0x63);
    EXPECT_EQ(writes.back().port, 255);
    EXPECT_EQ(writes.back().id, 1);
    EXPECT_EQ(writes.back().value, 1u);
    testsupport::removeUnit(*device);
}
