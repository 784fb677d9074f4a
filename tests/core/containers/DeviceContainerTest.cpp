#include "core/DeviceWithT4Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

using TwoChannels = PlainT4Unit<77, 2, true>;
using testsupport::StoppingAdapter;

// An adapter whose two channels are calibrated with gains 1 and 2.
template <class Adapter>
std::shared_ptr<Adapter> calibrated()
{
    auto adapter = std::make_shared<Adapter>();
    adapter->calibration[1] = {0, 1, 0, 1, 0};
    adapter->calibration[2] = {0, 2, 0, 1, 0};
    return adapter;
}

class DeviceContainerTest : public ::testing::Test {
protected:
    DeviceContainerTest()
    {
        timing->pollInterval = 20ms;
        timing->recordingStartDelay = 1ms;
        timing->stopModePoll = 5ms;
        timing->recordingEndPoll = 5ms;
    }
    void TearDown() override { testsupport::removeUnit(*device); }

    std::shared_ptr<database::CVisualElement> element(database::ElementType type, int id)
    {
        return testsupport::channelElement(type, id, 77, "SIM0001");
    }
    // The container reports to the listener and shows the elements.
    void watch(core::CDeviceContainer& container,
               std::initializer_list<std::shared_ptr<database::CVisualElement>> elements)
    {
        container.setDataListener(&listener);
        for (const auto& shown : elements)
            container.addVisualElement(shown);
    }

    testsupport::ContainerTimingScope timing;
    testsupport::RegisteredUnit<TwoChannels> unit{77};
    std::shared_ptr<StoppingAdapter> adapter = calibrated<StoppingAdapter>();
    std::shared_ptr<core::CDeviceWithT4Sensor> device = testsupport::lockedUnitDevice(adapter, 77);
    RecordingListener listener;
};

}  // namespace

TEST_F(DeviceContainerTest, DeviceWithoutUnitCannotBeWrapped)
{
    auto bare = std::make_shared<core::CDeviceWithT4Sensor>(std::make_shared<ScriptedT4Adapter>());
    EXPECT_THROW(core::CDeviceContainer("c", bare), std::runtime_error);
}

TEST_F(DeviceContainerTest, RateIsClampedAndOnlyKeptWhenTheDeviceTakesIt)
{
    core::CDeviceContainer container("channel77SIM0001", device);
    container.setRate(0.0f);
    container.setRate(-5.0f);
    EXPECT_FLOAT_EQ(container.getRate(), -1.0f);
    container.setRate(5000.0f);
    EXPECT_FLOAT_EQ(container.getRate(), 1000.0f);  // the unit's maximum
    adapter->rateResult = 0;
    container.setRate(10.0f);
    EXPECT_FLOAT_EQ(container.getRate(), 1000.0f);
}

TEST_F(DeviceContainerTest, UnattendedDeviceIsNotStarted)
{
    core::CDeviceContainer container("channel77SIM0001", device);
    container.setRate(5.0f);
    container.start();
    EXPECT_EQ(container.getState(), 0);
    EXPECT_FALSE(container.isRecording());
    EXPECT_EQ(adapter->getMode(), 0);
}

TEST_F(DeviceContainerTest, RecordsStreamsToATableAndTurnsChannelsIntoFiles)
{
    auto table = element(database::kElementTable, 5);
    core::CDeviceContainer container("channel77SIM0001", device);
    watch(container, {table});
    EXPECT_EQ(adapter->channelMask, 0x1);  // only the displayed channel is measured
    container.setRate(5.0f);
    adapter->setSensorChannelMask(1, 0x3);
    device->getSensor()->setChannelMask(1, 0x3);
    for (int row = 0; row < 10; ++row) {
        adapter->pending.push_back(row);
        adapter->pending.push_back(100 + row);
    }
    container.start();
    EXPECT_EQ(container.getState(), 1);
    ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
        return f.element == 5 && f.text.find("\"hold\":true,\"data\":[9,") != std::string::npos;
    })) << (listener.snapshot().empty() ? "" : listener.snapshot().back().text);
    container.stop();
    EXPECT_EQ(container.getState(), 0);
    EXPECT_FALSE(container.isRecording());
    EXPECT_EQ(container.getCount(), 10u);

    std::vector<std::shared_ptr<database::DataPool>> files;
    container.createDataFiles(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->getName(), "/t{-1}");
    EXPECT_EQ(files[0]->getFileType(), 6);
    EXPECT_EQ(container.getCount(), 0u);  // the store is emptied
}

TEST_F(DeviceContainerTest, IdleValuesReachPlainElementsButNotTables)
{
    adapter->singleValues = {7, 3};
    auto plain = element(database::kElementPlain, 6);
    auto table = element(database::kElementTable, 7);
    core::CDeviceContainer container("channel77SIM0001", device);
    watch(container, {plain, table});
    ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
        return f.container == "tempchannel77SIM0001" && f.text.find("\"0\": \"7\"") != std::string::npos;
    }));
    for (const auto& frame : listener.snapshot())
        EXPECT_NE(frame.element, 7);
}

TEST_F(DeviceContainerTest, DisplaysGetOneValuePerSecondAndFastTablesTheNewestRow)
{
    auto display = element(database::kElementDigitalScale, 11);
    auto table = element(database::kElementTable, 12);
    core::CDeviceContainer container("channel77SIM0001", device);
    watch(container, {display, table});
    container.setRate(1000.0f);
    for (int row = 0; row < 8; ++row)
        adapter->pending.push_back(10 * row);
    container.start();
    ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
        // The mean of the eight new samples, 0 to 70.
        return f.element == 11 && f.text == "{\"channelvalue\":{\"0\":35.000000}}";
    }));
    ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
        return f.element == 12 && f.text.find("\"tofast\": true,\"index\":") != std::string::npos;
    }));
    container.stop();
    int displayFrames = 0;
    for (const auto& frame : listener.snapshot())
        displayFrames += frame.element == 11 && frame.text.rfind("{\"channelvalue\":{", 0) == 0;
    EXPECT_EQ(displayFrames, 1);  // at most one per second while recording (idle polls are indented JSON)
}

TEST_F(DeviceContainerTest, OscilloscopeGetsTheWindowAroundTheTriggerPoint)
{
    auto scope = element(database::kElementScope, 13);
    core::CDeviceContainer container("channel77SIM0001", device);
    watch(container, {scope});
    container.setRate(1000.0f);
    for (int row = 0; row < 200; ++row)
        adapter->pending.push_back(row);
    listener.scopeTriggerX = 0.1f;  // the trigger fired at 100 ms
    container.start();
    ASSERT_TRUE(listener.waitForRaw());
    container.stop();
    const auto block = listener.firstRawBlock();
    EXPECT_EQ(block.element, 13);
    EXPECT_FLOAT_EQ(block.triggerX, 0.1f);
    EXPECT_GE(block.count, 1u);
}

TEST_F(DeviceContainerTest, DataSliceHoldsTheRowsBetweenTwoXValues)
{
    auto table = element(database::kElementTable, 14);
    core::CDeviceContainer container("channel77SIM0001", device);
    container.addVisualElement(table);
    container.setRate(10.0f);
    for (int row = 0; row < 10; ++row)
        adapter->pending.push_back(row);
    container.start();
    testsupport::waitUntil([&] { return container.getCount() >= 10; });
    container.stop();
    const std::string slice = container.getDataSlice(0, nullptr, 0.25f, 0.55f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(slice.rfind("<channel0><array>", 0), 0u) << slice;
    EXPECT_NE(slice.find("0.300000012;3"), std::string::npos) << slice;
    EXPECT_EQ(slice.find(";9"), std::string::npos) << slice;
}

TEST_F(DeviceContainerTest, BeforeTheTriggerFiresOnlyVirtualChannelsAreFed)
{
    auto diagram = element(database::kElementDiagram, 15);
    std::mutex fedMutex;
    std::condition_variable fedChanged;
    int passes = 0;
    database::VEVirtualChannel filter;
    filter.live = true;
    filter.sensorId = 77;
    filter.channel = 0;
    filter.serial = "SIM0001";
    filter.dataSink = [&](mathcore::MultiChannelDataRange&, int) {
        std::lock_guard lock(fedMutex);
        ++passes;
        fedChanged.notify_all();
    };
    diagram->addVirtualChannel(filter);
    listener.trigger = std::make_shared<CTrigger>();  // active, never fires
    core::CDeviceContainer container("channel77SIM0001", device);
    watch(container, {diagram});
    container.setRate(5.0f);
    for (int row = 0; row < 10; ++row)
        adapter->pending.push_back(row);
    container.start();
    {
        std::unique_lock lock(fedMutex);
        ASSERT_TRUE(fedChanged.wait_for(lock, 30s, [&] { return passes >= 1; }));
    }
    // The next pass has begun: the pass that fed the filter has ended, frames and all.
    ASSERT_TRUE(listener.waitForTriggerQueries(listener.triggerQueries() + 1));
    container.stop();
    for (const auto& frame : listener.snapshot())
        EXPECT_TRUE(frame.element != 15 || frame.text.find("\"data\"") == std::string::npos) << frame.text;
}

namespace {

// Delivers its pending rows, then nothing more (-3), and never stops when asked.
class SilentAdapter : public ScriptedT4Adapter {
public:
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        if (drained)
            return -3;
        const int result = ScriptedT4Adapter::readMeasuredValues(firstSampleIndex, valuesPerRow, buffer, count);
        drained = pending.empty();
        return result;
    }
    int stopRecording() override
    {
        ++stopCalls;
        throw std::runtime_error("could nto stop record thread in adapter");
    }
    void reportError(const std::string& text, int) override
    {
        std::lock_guard lock(mutex);
        errors.push_back(text);
    }
    void setStopFlag() override { stopFlag = true; }
    std::vector<std::string> reported()
    {
        std::lock_guard lock(mutex);
        return errors;
    }

    std::atomic<bool> drained{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<int> stopCalls{0};
    std::mutex mutex;
    std::vector<std::string> errors;
};

}  // namespace

// Data that stops flowing ends the recording through the watchdog; an adapter
// that never stops is given up on after the bounded retries, and the stop
// still leaves the container idle with its threads joined.
TEST_F(DeviceContainerTest, WatchdogEndsASilentRecordingAndStopFallsBackOnAStuckAdapter)
{
    timing->watchdog = 50ms;
    timing->stopRetry = 30ms;
    timing->stopModeLimit = 30ms;
    auto silent = calibrated<SilentAdapter>();
    auto silentDevice = testsupport::lockedUnitDevice(silent, 77);
    for (int row = 0; row < 5; ++row)
        silent->pending.push_back(row);
    {
        core::CDeviceContainer container("channel77SIM0002", silentDevice);
        auto table = element(database::kElementTable, 16);
        container.addVisualElement(table);
        container.setRate(5.0f);
        container.start();
        ASSERT_EQ(container.getState(), 1);
        testsupport::waitUntil([&] { return !silent->reported().empty(); }, 30s);
        ASSERT_EQ(silent->reported(), std::vector<std::string>{"measurement"});
        EXPECT_TRUE(silent->stopFlag);
        testsupport::waitUntil([&] { return !container.isRecording(); }, 30s);
        EXPECT_FALSE(container.isRecording());
        EXPECT_NO_THROW(container.stop());
        EXPECT_EQ(container.getCount(), 5u);

        // A stop during a recording on an adapter that refuses to stop.
        timing->watchdog = 1h;
        silent->drained = false;
        for (int row = 0; row < 5; ++row)
            silent->pending.push_back(row);
        container.start();
        testsupport::waitUntil([&] { return container.getCount() >= 5; }, 30s);
        ASSERT_TRUE(container.isRecording());
        EXPECT_NO_THROW(container.stop());
        EXPECT_GE(silent->stopCalls, 1);
        EXPECT_EQ(container.getState(), 0);
        EXPECT_FALSE(container.isRecording());
        EXPECT_EQ(silent->getMode(), 0);  // forced once the wait ran out
    }
    testsupport::removeUnit(*silentDevice);
}

namespace {

// Signals every arrival of rows as a transport does. Rows may be delivered
// while the container records; reads are counted, and the stop is either
// done at once or left to the test, which ends the recording as the
// adapter's own thread would.
class SignallingAdapter : public ScriptedT4Adapter {
public:
    bool signalsData() const override { return true; }
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        int result = 0;
        {
            std::lock_guard lock(rowsMutex);
            result = ScriptedT4Adapter::readMeasuredValues(firstSampleIndex, valuesPerRow, buffer, count);
        }
        ++reads;
        return result;
    }
    int stopRecording() override
    {
        ++stopCalls;
        if (stopsAtOnce)
            m_mode = 0;
        return 1;
    }
    void deliver(std::initializer_list<int> values)
    {
        {
            std::lock_guard lock(rowsMutex);
            pending.insert(pending.end(), values);
        }
        notifyData();
    }

    std::atomic<bool> stopsAtOnce{true};
    std::atomic<int> stopCalls{0};
    std::atomic<int> reads{0};
    std::mutex rowsMutex;
};

}  // namespace

// The stream loop runs a pass when rows were stored, not on a clock: while
// the adapter delivers nothing the worker stays asleep.
TEST_F(DeviceContainerTest, StreamPassesFollowStoredRowsOnly)
{
    timing->pollInterval = 1h;  // the longest wait: no pass comes of it here
    timing->dataWait = 1ms;     // the recording thread reads about every millisecond
    auto signalling = calibrated<SignallingAdapter>();
    auto signallingDevice = testsupport::lockedUnitDevice(signalling, 77);
    {
        auto table = element(database::kElementTable, 17);
        core::CDeviceContainer container("channel77SIM0003", signallingDevice);
        watch(container, {table});
        container.setRate(5.0f);
        signalling->deliver({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        container.start();
        ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
            return f.element == 17 && f.text.find("\"hold\":true,\"data\":[9,") != std::string::npos;
        }));
        // The passes made by the time the recording thread has read nothing 30 more times.
        auto passesAfterQuietReads = [&] {
            const int target = signalling->reads + 30;
            EXPECT_TRUE(testsupport::waitUntil([&] { return signalling->reads >= target; }, 30s));
            return listener.triggerQueries();  // one per element and pass
        };
        const int settled = passesAfterQuietReads();
        EXPECT_EQ(passesAfterQuietReads(), settled);

        signalling->deliver({10});
        ASSERT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
            return f.element == 17 && f.text.find("\"hold\":true,\"data\":[10,") != std::string::npos;
        }));
        EXPECT_EQ(passesAfterQuietReads(), settled + 1);
        container.stop();
        EXPECT_EQ(container.getCount(), 11u);
    }
    testsupport::removeUnit(*signallingDevice);
}

// The recording thread reads what an adapter signals at once, and when the
// adapter ends its recording on its own thread after the stop was asked for,
// stop follows that end and the recording thread's, however long the
// intervals of looking again are.
TEST_F(DeviceContainerTest, StopFollowsTheEndOfTheRecordingInsteadOfPolling)
{
    timing->stopModePoll = 1h;
    timing->stopModeLimit = 2h;
    timing->recordingEndPoll = 1h;
    timing->dataWait = 1h;
    auto signalling = calibrated<SignallingAdapter>();
    signalling->stopsAtOnce = false;
    auto signallingDevice = testsupport::lockedUnitDevice(signalling, 77);
    {
        auto table = element(database::kElementTable, 18);
        core::CDeviceContainer container("channel77SIM0004", signallingDevice);
        container.addVisualElement(table);
        container.setRate(5.0f);
        signalling->deliver({0, 1, 2, 3, 4});
        container.start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return container.getCount() >= 5; }, 30s));
        // Rows that arrive while the recording thread waits are read at once.
        signalling->deliver({5, 6});
        ASSERT_TRUE(testsupport::waitUntil([&] { return container.getCount() >= 7; }, 30s));
        std::thread adapterSide([&] {
            testsupport::waitUntil([&] { return signalling->stopCalls > 0; }, 30s);
            signalling->setMode(0);
            signalling->notifyData();
        });
        testsupport::runBounded("stopping a recording", 30s, [&] { container.stop(); });
        adapterSide.join();
        EXPECT_EQ(signalling->stopCalls, 1);
        EXPECT_EQ(container.getState(), 0);
        EXPECT_FALSE(container.isRecording());
        EXPECT_EQ(container.getCount(), 7u);
    }
    testsupport::removeUnit(*signallingDevice);
}
