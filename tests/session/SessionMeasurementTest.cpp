#include "core/Trigger.h"
#include "core/containers/DeviceContainer.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"
#include "mathcore/SingleChannelDataRange.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TriggerSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace std::chrono_literals;

namespace {

using OneChannel = PlainT4Unit<12, 1>;

class SessionMeasurementTest : public testsupport::TabSessionTest {
protected:
    SessionMeasurementTest()
    {
        engine.unpaced();
        engine->pollInterval = 20ms;
        engine->recordingStartDelay = 1ms;
        engine->stopModePoll = 1ms;
        engine->stopModeLimit = 20ms;  // the scripted adapter never leaves mode 1 itself
    }

    // A diagram of the open project showing the device's channel 0; the project holds it.
    std::shared_ptr<database::CVisualElement> bindDiagram(core::CContainer& container, int id)
    {
        auto diagram = testsupport::channelElement(database::kElementDiagram, id, 12, "SER1");
        session->getProject().addFile(diagram);
        container.addVisualElement(diagram);
        return diagram;
    }

    testsupport::RegisteredUnit<OneChannel> unit{12};
    testsupport::ScriptedUsb usb;
    std::shared_ptr<core::CDeviceWithT4Sensor> device = usb.addUnit("SER1", 12);
};

}  // namespace

TEST_F(SessionMeasurementTest, TriggersAreAddedSelectedAndRemovedByNumber)
{
    EXPECT_EQ(session->addTrigger(3), 1);
    EXPECT_EQ(session->addTrigger(3), 2);
    EXPECT_EQ(session->addTrigger(3), 3);
    EXPECT_EQ(session->addTrigger(3), 3);
    EXPECT_FALSE(session->hasActiveTrigger());

    EXPECT_TRUE(session->selectTrigger(3));
    EXPECT_FALSE(session->selectTrigger(3));  // already active
    EXPECT_FALSE(session->selectTrigger(4));  // no such trigger
    EXPECT_FALSE(session->removeTrigger(1));
    EXPECT_EQ(session->getActiveTriggerNumber(), 3);
    EXPECT_TRUE(session->hasActiveTrigger());

    EXPECT_FALSE(session->removeTrigger(0));   // no trigger 0
    EXPECT_FALSE(session->removeTrigger(99));  // neither a trigger nor the active number
    EXPECT_EQ(session->getTriggerCount(), 2);
    EXPECT_FALSE(session->selectTrigger(3));  // the active number was not renumbered
    // The active number lies above the count now: removing it removes nothing
    // and clears the active trigger.
    EXPECT_TRUE(session->removeTrigger(3));
    EXPECT_EQ(session->getTriggerCount(), 2);
    EXPECT_FALSE(session->hasActiveTrigger());
    EXPECT_EQ(session->getActiveTrigger(), nullptr);

    EXPECT_TRUE(session->selectTrigger(2));
    EXPECT_TRUE(session->removeTrigger(2));
    EXPECT_EQ(session->getTriggerCount(), 1);
    EXPECT_FALSE(session->hasActiveTrigger());
    // A request without number (-1) and no active trigger: the numbers are equal.
    EXPECT_TRUE(session->removeTrigger(static_cast<unsigned>(-1)));
    EXPECT_EQ(session->getTriggerCount(), 1);
}

TEST_F(SessionMeasurementTest, TriggerConditionsNeedTheContainerAndTheTrigger)
{
    TriggerCondition condition;
    EXPECT_EQ(session->setTriggerCondition(12, "SER1", 1, condition), -2);  // no container yet
    ASSERT_TRUE(session->lockDevice(12, "SER1", "channel12SER1"));
    EXPECT_EQ(session->setTriggerCondition(12, "SER1", 1, condition), -1);  // no trigger 1
    session->addTrigger(1);
    EXPECT_EQ(session->setTriggerCondition(12, "SER1", 1, condition), 1);
    EXPECT_EQ(session->setTriggerCondition(12, "SER1", 0, condition), -1);
}

TEST_F(SessionMeasurementTest, RecordingPushAndStopRules)
{
    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    bindDiagram(*container, 9);
    EXPECT_TRUE(session->startMeasurement());
    EXPECT_TRUE(pushed(17, "Recording"));
    EXPECT_FALSE(session->startMeasurement());
    EXPECT_EQ(session->getMeasurementState(), 1);
    EXPECT_TRUE(session->stopMeasurement());
    EXPECT_FALSE(session->stopMeasurement());

    session->onStopping();  // a container ended its recording by itself
    EXPECT_TRUE(pushed(10, "Stopping"));
    EXPECT_TRUE(session->stopMeasurement());
    EXPECT_FALSE(session->stopMeasurement());

    EXPECT_FALSE(session->holdValue());
    EXPECT_TRUE(session->startHoldMeasurement());
    EXPECT_TRUE(pushed(26, "Recording"));
    EXPECT_TRUE(session->holdValue());
    EXPECT_TRUE(session->stopHoldMeasurement());
    EXPECT_FALSE(session->stopHoldMeasurement());
}

TEST_F(SessionMeasurementTest, FailedStartSendsNoRecordingPush)
{
    EXPECT_TRUE(session->startHoldMeasurement());
    const auto before = pushes().size();
    EXPECT_FALSE(session->startMeasurement());  // hold mode runs
    for (std::size_t i = before; i < pushes().size(); ++i)
        EXPECT_NE(pushes()[i].code, 17);
}

TEST_F(SessionMeasurementTest, LockingMakesTheContainerAndUnlockingReleasesIt)
{
    EXPECT_EQ(session->lockDevice(12, "NONE", "channel12NONE"), nullptr);
    EXPECT_TRUE(session->getLockedDevices().empty());

    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    EXPECT_TRUE(device->isLocked());
    EXPECT_EQ(session->getLockedDevices().size(), 1u);
    EXPECT_TRUE(pushed(23, "\"lockdevice\""));
    EXPECT_TRUE(pushed(23, "12SER1"));
    container.reset();

    session->unlockChannelDevice("channel", 12, "SER1");
    EXPECT_FALSE(device->isLocked());
    EXPECT_TRUE(session->getLockedDevices().empty());
    EXPECT_EQ(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
    EXPECT_TRUE(pushed(23, "\"unlockdevice\""));
    session->unlockChannelDevice("channel", 12, "SER1");  // twice: nothing happens
}

TEST_F(SessionMeasurementTest, FailedContainerLeavesNothingLocked)
{
    auto bare = usb->add("BARE", 4);  // no sensor unit: no container can be made
    EXPECT_EQ(session->lockDevice(12, "BARE", "channel12BARE"), nullptr);
    EXPECT_FALSE(bare->isLocked());
    EXPECT_TRUE(session->getLockedDevices().empty());
    EXPECT_FALSE(pushed(23, "lockdevice"));
    EXPECT_TRUE(pushed(20, "Zeldimsessioninfo sensor in device is null"));
}

TEST_F(SessionMeasurementTest, RemovedDeviceIsPushedAndReleased)
{
    ASSERT_TRUE(session->lockDevice(12, "SER1", "channel12SER1"));
    session->onDeviceRemoved(device);
    EXPECT_TRUE(pushed(22, "SER1"));
    EXPECT_TRUE(session->getLockedDevices().empty());
    EXPECT_EQ(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
}

TEST_F(SessionMeasurementTest, ErrorAndProgressPushesAreValidJson)
{
    session->onError(100, "Trigger \"is\" on");
    session->onError(33, "{\"serial\": \"S\", \"battery\": 80}");
    session->onProgress("upload\"1", 50.0f);
    int checked = 0;
    for (const auto& frame : pushes()) {
        if (frame.code != 20 && frame.code != 30)
            continue;
        EXPECT_NO_THROW(testsupport::parseJson(frame.payload)) << frame.payload;
        ++checked;
    }
    EXPECT_EQ(checked, 3);
    EXPECT_EQ(testsupport::parseJson(pushes()[1].payload).get<std::string>("error.msg.battery"), "80");
}

TEST_F(SessionMeasurementTest, ChannelValuesAndRawBlocks)
{
    session->onChannelValues("channel12SER", nullptr, 0);
    const ChannelValue values[] = {{0, 1.5f}, {2, 3.0f}};
    session->onChannelValues("channel12SER", values, 2);
    std::string xml;
    for (const auto& sent : endpoint.sent())
        if (!sent.binary)
            xml = sent.bytes;
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<channel12SER><channelvalue><channel0>1.5</channel0>"
                   "<channel2>3</channel2></channelvalue></channel12SER>");

    // The name field is padded with at least one zero byte to a multiple of four.
    const std::pair<std::string, std::size_t> names[] = {{"abcde", 8}, {"abcdefgh", 12}};
    for (const auto& [name, field] : names) {
        mathcore::SingleChannelDataRange block;
        session->onRawValues(name, 7, block, 1.0f);
        auto frames = pushes();
        ASSERT_FALSE(frames.empty());
        const std::string& payload = frames.back().payload;
        EXPECT_EQ(frames.back().kind, 0);
        EXPECT_EQ(payload.size(), 4 + 4 + field + 4 + 4) << name;
        EXPECT_EQ(payload.substr(8, name.size()), name);
        EXPECT_EQ(payload[8 + name.size()], '\0');
    }
}

TEST_F(SessionMeasurementTest, TheRateGoesIntoTheProjectSettingsAndUnlockingDropsTheDevice)
{
    EXPECT_TRUE(session->setMeasuringRate(false, 12.7f));
    auto settings = session->getProjectSettings();
    EXPECT_FLOAT_EQ(settings->getRateInHz(), 12.7f);
    // A request without a rate keeps the project's rate.
    EXPECT_TRUE(session->setMeasuringRate(false, std::nanf("")));
    EXPECT_FLOAT_EQ(settings->getRateInHz(), 12.7f);
    session->addTrigger(1);
    EXPECT_EQ(session->getTriggerCount(), 1);

    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    settings->setChannelRange(12, 0, 1, 2);
    ASSERT_EQ(settings->findDevice(12, 0), 0);
    session->unlockChannelDevice("channel", 12, "SER1");
    EXPECT_EQ(settings->findDevice(12, 0), -1);
    EXPECT_EQ(session->getProjectSettings(), settings);  // one settings document
}

// A start in which nothing records (here: the project that held the shown
// elements was replaced, as opening a project from a second tab does) is
// refused and sends no "Recording" push.
TEST_F(SessionMeasurementTest, StartWithNothingBoundIsRefused)
{
    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    EXPECT_FALSE(session->startMeasurement());  // nothing shows the device

    bindDiagram(*container, 9);
    EXPECT_TRUE(session->startMeasurement());
    EXPECT_TRUE(session->stopMeasurement());

    session->getProject() = database::DBProjectFile();  // the elements go with their project
    const auto before = pushes().size();
    EXPECT_FALSE(session->startMeasurement());
    EXPECT_EQ(session->getMeasurementState(), 0);
    const auto after = pushes();
    for (std::size_t i = before; i < after.size(); ++i)
        EXPECT_NE(after[i].code, 17);
}

// The trigger's stop is carried out under the command mutex: while a command
// runs it waits, and the command ends the recording when it finishes.
TEST_F(SessionMeasurementTest, TriggerStopWaitsForTheRunningCommand)
{
    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    bindDiagram(*container, 9);
    dynamic_cast<core::CDeviceContainer&>(*container).setTriggerKey("SER1");
    ASSERT_EQ(testsupport::selectRisingTrigger(*session, 12, "SER1", 55.0f, 62.0f), 1);
    ASSERT_TRUE(session->startMeasurement());

    // A command runs from here on, so neither this thread's nor the
    // container worker's report of the stop may end the recording yet.
    bool accepting = false;
    std::unique_lock command(session->getCommandMutex(accepting));
    // The samples pass the start and then the stop value.
    auto& store = container->getStore();
    for (int i = 0; i < 40; ++i) {
        bool fired = false, stopped = false;
        session->onTriggerSample("SER1", 0, &fired, &store, &stopped, 50.0f + 0.5f * i, 0.1f * i);
    }
    ASSERT_TRUE(session->getActiveTrigger()->isStopReached());

    const std::string notice = "<error><code>17</code><msg>Trigger Stopped</msg></error>\n";
    std::thread worker([&] {
        std::vector<int> channels;
        float x = 0.0f, window = 1.0f;
        bool fft = false;
        EXPECT_EQ(session->onTriggerStopped(&store, "SER1", channels, &x, &window, &fft), 0);
    });
    worker.join();
    EXPECT_EQ(session->getMeasurementState(), 1);
    EXPECT_FALSE(sentText(notice));

    command.unlock();
    session->onCommandFinished();
    EXPECT_EQ(session->getMeasurementState(), 0);
    EXPECT_TRUE(sentText(notice));
}

// Unlocking a device whose container records ends the container's threads
// before the unit's channels go; the session goes on working.
TEST_F(SessionMeasurementTest, UnlockingDuringARecordingEndsTheContainerFirst)
{
    auto adapter = std::dynamic_pointer_cast<ScriptedT4Adapter>(device->getAdapter());
    for (int i = 0; i < 2000; ++i)
        adapter->pending.push_back(i % 100);
    auto container = session->lockDevice(12, "SER1", "channel12SER1");
    ASSERT_TRUE(container);
    bindDiagram(*container, 9);
    session->setMeasuringRate(false, 100.0f);
    ASSERT_TRUE(session->startMeasurement());
    container.reset();

    session->unlockChannelDevice("channel", 12, "SER1");
    EXPECT_FALSE(device->isLocked());
    EXPECT_EQ(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
    EXPECT_TRUE(session->stopMeasurement());
}

// A removal reported while a command runs waits for it; the command releases
// the container when it ends.
TEST_F(SessionMeasurementTest, DeviceRemovalWaitsForTheRunningCommand)
{
    ASSERT_TRUE(session->lockDevice(12, "SER1", "channel12SER1"));
    bool accepting = false;
    std::unique_lock command(session->getCommandMutex(accepting));
    std::thread([&] { session->onDeviceRemoved(device); }).join();
    EXPECT_TRUE(pushed(22, "SER1"));
    EXPECT_NE(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
    EXPECT_TRUE(device->isLocked());

    command.unlock();
    session->onCommandFinished();
    EXPECT_EQ(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
    EXPECT_FALSE(device->isLocked());
    EXPECT_TRUE(session->getLockedDevices().empty());
}
