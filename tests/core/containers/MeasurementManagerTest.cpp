/*
 * Tests the measurement manager against containers that only count what they are asked to do. Each
 * stub records its starts, stops and hold calls, the last rate and hold value, and the thread that
 * stopped it. The tests drive the manager through start, stop and hold sequences and check its
 * state: 1 after a start, 2 after a hold start, and 0 otherwise. They also check which containers
 * each call reaches, and how lookup by name replaces and removes containers.
 */
#include "core/containers/MeasurementManager.h"
#include "core/containers/Container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// A container that only counts what the manager asks of it.
class CountingContainer : public core::CContainer {
public:
    // failStart makes start throw before anything is counted. records chooses whether a successful
    // start leaves state 1 or 0, and the manager reads that state to tell whether anything
    // records.
    explicit CountingContainer(const std::string& name, bool failStart = false, bool records = true)
        : m_failStart(failStart), m_records(records)
    {
        // The manager's lookups and replacements compare this name.
        m_name = name;
    }
    void setRate(float rate) override { lastRate = rate; }
    void start() override
    {
        if (m_failStart)
            throw std::runtime_error("cannot start");
        ++starts;
        // With records false the start succeeds but reports state 0, which the manager treats as a
        // container that is not recording.
        setState(m_records ? 1 : 0);
    }
    void stop() override
    {
        // Kept so a test can see which thread ran the stop.
        stopThread = std::this_thread::get_id();
        ++stops;
        setState(0);
    }
    void startHold() override { ++holdStarts; }
    void stopHold() override { ++holdStops; }
    void holdValue(float x) override { lastHold = x; }
    std::string getDataSlice(int, const std::shared_ptr<database::CVisualElement>&, float, float, float, float,
                             float) override
    {
        return {};
    }
    void sendData() override {}

    // These are atomic because the manager may call stop from a thread other than the test's.
    std::atomic<int> starts{0}, stops{0}, holdStarts{0}, holdStops{0};
    float lastRate = 0.0f;
    // This starts at -100 so that the expected first hold value of 0 shows a call really arrived.
    float lastHold = -100.0f;
    std::thread::id stopThread;

private:
    bool m_failStart;
    bool m_records;
};

}  // namespace

TEST(MeasurementManager, StartStopAndRefusals)
{
    core::CMeasurementManager manager;
    // The manager's rate before any setRate call is 4 Hz.
    EXPECT_FLOAT_EQ(manager.getMeasuringRateInHz(), 4.0f);
    EXPECT_EQ(manager.getState(), 0);
    // With no containers, both start and stop are refused.
    EXPECT_FALSE(manager.startMeasurement());  // no container
    EXPECT_FALSE(manager.stopMeasurement());

    auto live = std::make_shared<CountingContainer>("v1");
    auto dataset = std::make_shared<CountingContainer>("dataset1");
    manager.addVirtualContainer(live);
    manager.addVirtualContainer(dataset);
    // setRate is passed on to the containers.
    manager.setRate(50.0f);
    EXPECT_FLOAT_EQ(live->lastRate, 50.0f);

    EXPECT_TRUE(manager.startMeasurement());
    EXPECT_EQ(manager.getState(), 1);
    EXPECT_EQ(live->starts, 1);
    EXPECT_EQ(dataset->starts, 0);  // data-set containers take no part in a start
    // A second start while measuring is refused, and so is a hold start.
    EXPECT_FALSE(manager.startMeasurement());
    EXPECT_FALSE(manager.startHoldMeasurement());

    EXPECT_TRUE(manager.stopMeasurement());
    EXPECT_EQ(manager.getState(), 0);
    EXPECT_EQ(live->stops, 1);
    EXPECT_EQ(dataset->stops, 1);  // but they are stopped
    EXPECT_NE(live->stopThread, std::this_thread::get_id());  // each stop runs on a thread of its own
}

TEST(MeasurementManager, FailingStartStopsEverything)
{
    core::CMeasurementManager manager;
    auto good = std::make_shared<CountingContainer>("a");
    auto bad = std::make_shared<CountingContainer>("b", true);
    manager.addVirtualContainer(good);
    manager.addVirtualContainer(bad);
    // b throws from start, so the whole start fails: the state stays 0 and both containers are
    // stopped, including a, which started.
    EXPECT_FALSE(manager.startMeasurement());
    EXPECT_EQ(manager.getState(), 0);
    EXPECT_EQ(good->stops, 1);
    EXPECT_EQ(bad->stops, 1);
}

TEST(MeasurementManager, StartInWhichNoContainerRecordsFails)
{
    core::CMeasurementManager manager;
    auto idle = std::make_shared<CountingContainer>("a", false, false);
    manager.addVirtualContainer(idle);
    // The only container starts but reports state 0, so the start counts as failed and that
    // container is stopped again. Once a recording container is added, the next start succeeds.
    EXPECT_FALSE(manager.startMeasurement());
    EXPECT_EQ(manager.getState(), 0);
    EXPECT_EQ(idle->stops, 1);
    manager.addVirtualContainer(std::make_shared<CountingContainer>("b"));
    EXPECT_TRUE(manager.startMeasurement());
}

TEST(MeasurementManager, HoldMeasurement)
{
    core::CMeasurementManager manager;
    auto container = std::make_shared<CountingContainer>("v");
    manager.addVirtualContainer(container);
    // A hold value is refused until a hold measurement has started.
    EXPECT_FALSE(manager.holdValue(1.0f));
    EXPECT_TRUE(manager.startHoldMeasurement());
    EXPECT_EQ(manager.getState(), 2);
    EXPECT_FLOAT_EQ(container->lastHold, 0.0f);  // the first value is taken at once
    EXPECT_TRUE(manager.holdValue(2.5f));
    EXPECT_FLOAT_EQ(container->lastHold, 2.5f);
    EXPECT_TRUE(manager.holdValue(-1.0f));  // negative: seconds since the start
    // The value comes from the time since the hold started, so a fast test sees well under 5 s.
    EXPECT_GE(container->lastHold, 0.0f);
    EXPECT_LT(container->lastHold, 5.0f);
    // A hold is not ended by stopMeasurement. Only stopHoldMeasurement ends it, and it succeeds
    // once.
    EXPECT_FALSE(manager.stopMeasurement());
    EXPECT_TRUE(manager.stopHoldMeasurement());
    EXPECT_EQ(container->holdStops, 1);
    EXPECT_FALSE(manager.stopHoldMeasurement());
}

TEST(MeasurementManager, LookupReplacementAndRemoval)
{
    core::CMeasurementManager manager;
    auto first = std::make_shared<CountingContainer>("sensor12A");
    auto second = std::make_shared<CountingContainer>("sensor12A");
    manager.addVirtualContainer(first);
    manager.addVirtualContainer(second);  // same name: replaces the first
    EXPECT_EQ(manager.getContainer("sensor12A", true), second);
    EXPECT_EQ(manager.getVirtualContainers().size(), 1u);
    // With false, the partial name "sensor" still finds "sensor12A".
    EXPECT_EQ(manager.getContainer("sensor", false), second);
    EXPECT_EQ(manager.getContainer("nothing", false), nullptr);
    EXPECT_EQ(manager.findContainer("", false, true), nullptr);  // no descriptor with an x channel

    // Removing an unknown name changes nothing.
    manager.removeContainerByName("unknown");
    EXPECT_EQ(manager.getVirtualContainers().size(), 1u);
    // A null container is refused. Removing a real container also stops it, as stops == 1 shows.
    EXPECT_FALSE(manager.removeContainer(nullptr));
    EXPECT_TRUE(manager.removeContainer(second));
    EXPECT_EQ(second->stops, 1);
    EXPECT_EQ(manager.getContainer("sensor12A", true), nullptr);
}
