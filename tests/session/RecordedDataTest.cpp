// Finished recordings stored as data sets of the open project, and stored data
// sets sent to the front end in view windows.
#include "core/Trigger.h"
#include "core/containers/CalculatedChannel.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TriggerSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Type of the test unit; it also names the container channel12SER1 and appears in the descriptor.
constexpr int kUnit = 12;

using OneChannel = PlainT4Unit<kUnit, 1>;

class RecordedDataTest : public testsupport::TabSessionTest {
protected:
    // The engine polls every 20 ms, so the live recordings fill quickly.
    RecordedDataTest() { engine->pollInterval = 20ms; }

    void SetUp() override
    {
        TabSessionTest::SetUp();
        // A counter gives each test its own user name, so users and projects from earlier tests in
        // the same run do not clash.
        static int users = 0;
        userName = "recorder" + std::to_string(++users);
        session->login(userName, "pw", true, "de");
        // The project is saved first, so it has an id before files are added to it.
        db().saveProject(project());
        ASSERT_GE(project().getId(), 0);
    }

    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
    database::DBProjectFile& project() { return session->getProject(); }

    // The device's container with rows (i, 100 + i) in channel 0, as a recording leaves it.
    std::shared_ptr<core::CContainer> recorded(int rows)
    {
        // Locks the scripted unit SER1 under the container name made from type 12 and serial SER1.
        auto container = session->lockDevice(kUnit, "SER1", "channel12SER1");
        EXPECT_TRUE(container);
        if (!container)
            return nullptr;
        auto& store = container->getStore();
        // Fills the store directly, so saveRecordedData finds samples without a running
        // measurement.
        store.init(1, true);
        store.addDataSetDescriptor(&descriptor);
        for (int i = 0; i < rows; ++i)
            store.appendValue(0, true, static_cast<float>(i), 100.0f + i);
        return container;
    }

    // A stored element of the project showing channel 0 of the container.
    std::shared_ptr<database::CVisualElement> show(database::ElementType type,
                                                   const std::shared_ptr<core::CContainer>& container,
                                                   bool displayed = true)
    {
        // Each element is added to the project, saved so that it has an id, and registered with
        // the container, which is where saveRecordedData finds it.
        auto element = std::make_shared<database::CVisualElement>();
        element->setType(type);
        element->setElementName("view");
        database::VEChannel binding;
        binding.sensorId = kUnit;
        binding.channel = 0;
        binding.serial = "SER1";
        binding.container = container;
        // Storing the recording turns "undefined" into black, as the first test checks.
        binding.color = "undefined";
        binding.axis.label = "U1";
        // A binding that is not streamed gets no data set.
        binding.streamed = displayed;
        element->addChannel(binding);
        project().addFile(element);
        db().saveFile(*element);
        container->addVisualElement(element);
        return element;
    }

    // Locks the unit with `samples` scripted values waiting and shows it on a
    // diagram, at 10 Hz with short stop waits.
    std::shared_ptr<core::CContainer> lockAndShow(int samples)
    {
        // A short start delay and short stop waits keep the live tests fast; the pending values
        // are queued before locking, so the first reads find them.
        engine->recordingStartDelay = 1ms;
        engine->stopModePoll = 1ms;
        engine->stopModeLimit = 20ms;
        auto adapter = std::dynamic_pointer_cast<ScriptedT4Adapter>(device->getAdapter());
        for (int i = 0; i < samples; ++i)
            adapter->pending.push_back(i);
        auto container = session->lockDevice(kUnit, "SER1", "channel12SER1");
        // A diagram is needed, because a recording nobody shows is not stored.
        if (container)
            show(database::kElementDiagram, container);
        session->setMeasuringRate(false, 10.0f);
        return container;
    }
    // Waits (bounded) until the container holds `count` samples.
    static bool waitForCount(const std::shared_ptr<core::CContainer>& container, std::size_t count)
    {
        // Waits up to 30 s for at least count samples, then requires exactly count, so too many
        // samples also fail.
        testsupport::waitUntil([&] { return container->getCount() >= count; }, 30s);
        return container->getCount() == count;
    }

    std::vector<std::shared_ptr<database::DataPool>> dataFiles()
    {
        std::vector<std::shared_ptr<database::DataPool>> files;
        // A file that is not a DataPool becomes a null pointer here.
        for (const auto& file : project().getFilesByType(database::kFileDataPool))
            files.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
        return files;
    }

    // A stored data set of the project with a container over it in the session.
    std::shared_ptr<database::DataPool> storedDataset(std::vector<float> x, std::vector<float> y,
                                                      float triggerTime = NAN)
    {
        // The default NAN trigger time gives a frame without triggerPoint. The container is made
        // after saving, because its name comes from the file's id.
        auto file = std::make_shared<database::DataPool>();
        file->setFileType(database::kFileDataPool);
        file->setSamples(x, y);
        file->setTriggerTime(triggerTime);
        project().addFile(file);
        db().saveFile(*file);
        session->getMeasurementManager().addVirtualContainer(
            std::make_shared<core::CDataContainer>(core::CDataContainer::nameFor(file->getId()), file));
        return file;
    }
    std::shared_ptr<database::CVisualElement> diagramOf(std::initializer_list<std::pair<int, bool>> datasets)
    {
        // Each pair is a file id and whether the binding is streamed; the element is saved, so it
        // has an id for sendDataFileRange.
        auto element = std::make_shared<database::CVisualElement>();
        element->setType(database::kElementDiagram);
        for (const auto& [fileId, displayed] : datasets) {
            database::VEDataset binding;
            binding.fileId = fileId;
            binding.streamed = displayed;
            element->addDataset(binding);
        }
        project().addFile(element);
        db().saveFile(*element);
        return element;
    }

    // The first value, 11, is the axis unit the stored binding is expected to carry.
    mathcore::DataSetDescriptor descriptor{11, 5, 0, 0, 7, 10.0f, 0, 0, kUnit, 300};
    // Registers the unit type, then adds a scripted USB unit SER1 of that type. device is
    // initialised from usb, so it must stay declared after it.
    testsupport::RegisteredUnit<OneChannel> unit{kUnit};
    testsupport::ScriptedUsb usb;
    std::shared_ptr<core::CDeviceWithT4Sensor> device = usb.addUnit("SER1", kUnit);
    std::string userName;
};

}  // namespace

TEST_F(RecordedDataTest, ARecordingBecomesADataSetWithEverySample)
{
    constexpr int kRows = 1000;
    auto container = recorded(kRows);
    auto diagram = show(database::kElementDiagram, container);

    // Stores the recording for each element that shows its channel, then empties the store.
    session->saveRecordedData();

    const auto files = dataFiles();
    ASSERT_EQ(files.size(), 1u);
    auto& file = *files[0];
    EXPECT_GE(file.getId(), 0);
    EXPECT_FALSE(file.isModified());  // stored
    // The samples stay in the store alone, as those of an opened project: no
    // block in memory, and a container that shows the data set reads it in
    // ranges rather than copying it whole.
    EXPECT_TRUE(file.hasDeferredData());
    const auto summary = file.getStoredSummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->count, static_cast<std::uint32_t>(kRows));
    // A container over the data set leaves it deferred, and getSamples still reads all 1000 rows
    // from the store.
    core::CDataContainer shown(core::CDataContainer::nameFor(file.getId()), files[0]);
    EXPECT_TRUE(file.hasDeferredData());
    std::vector<float> x, y;
    ASSERT_EQ(file.getSamples(x, y), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
        ASSERT_FLOAT_EQ(x[i], static_cast<float>(i)) << i;
        ASSERT_FLOAT_EQ(y[i], 100.0f + i) << i;
    }
    // The author is the user logged in by SetUp.
    EXPECT_EQ(file.getAuthor(), userName);
    EXPECT_EQ(file.getSensorType(), kUnit);
    EXPECT_EQ(container->getCount(), 0u);  // the store is emptied

    // The "undefined" colour became black on the binding and on the file.
    EXPECT_EQ(diagram->getChannels()[0].color, "black");
    // Compared through a DataPool given "black", whatever form the file keeps its colour in.
    database::DataPool black;
    black.setColor("black");
    EXPECT_EQ(file.getColor(), black.getColor());

    ASSERT_EQ(diagram->getDatasets().size(), 1u);
    const auto& dataset = diagram->getDatasets()[0];
    EXPECT_EQ(dataset.fileId, file.getId());
    EXPECT_EQ(dataset.color, "black");
    EXPECT_EQ(dataset.axis.label, "U1");
    // 11 is the first value of the fixture's descriptor.
    EXPECT_EQ(dataset.axis.unit, 11);
    // Not modified, because the element was saved again with its new binding.
    EXPECT_FALSE(diagram->isModified());

    // Loaded afresh from the database, the data set still has every row.
    auto reloaded = db().loadFile(file.getId());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(dynamic_cast<database::DataPool&>(*reloaded).getSampleCount(), static_cast<std::size_t>(kRows));
}

TEST_F(RecordedDataTest, AChannelShownTwiceIsStoredOnceAndBoundWhereDisplayed)
{
    auto container = recorded(5);
    auto first = show(database::kElementDiagram, container);
    auto second = show(database::kElementTable, container);
    auto hidden = show(database::kElementScope, container, false);
    auto plain = show(database::kElementPlain, container);

    // The diagram and the table both bind the single file; the scope that is not streamed and the
    // plain element get nothing.
    session->saveRecordedData();

    const auto files = dataFiles();
    ASSERT_EQ(files.size(), 1u);
    for (const auto& element : {first, second}) {
        ASSERT_EQ(element->getDatasets().size(), 1u);
        EXPECT_EQ(element->getDatasets()[0].fileId, files[0]->getId());
    }
    EXPECT_TRUE(hidden->getDatasets().empty());
    EXPECT_TRUE(plain->getDatasets().empty());
}

TEST_F(RecordedDataTest, ARecordingNobodyShowsIsNotStored)
{
    auto container = recorded(5);
    show(database::kElementPlain, container);
    auto other = show(database::kElementDiagram, container);
    // The diagram now shows channel 3, so no displaying element shows channel 0.
    other->getChannels()[0].channel = 3;  // another channel of the device

    session->saveRecordedData();

    EXPECT_TRUE(dataFiles().empty());
    EXPECT_TRUE(other->getDatasets().empty());
    // The store is emptied even when nothing is stored.
    EXPECT_EQ(container->getCount(), 0u);
}

TEST_F(RecordedDataTest, DataSetsOfAnElementArePushedInTheViewWindow)
{
    auto triggered = storedDataset({0, 1, 2, 3}, {5, 6, 7, 8}, 1.5f);
    auto plain = storedDataset({0, 1}, {1, 2});
    auto hidden = storedDataset({0, 1}, {1, 2});
    // Saved, but with no container, so it sends nothing.
    auto unloaded = std::make_shared<database::DataPool>();  // a data set with no container
    project().addFile(unloaded);
    db().saveFile(*unloaded);
    auto diagram = diagramOf({{triggered->getId(), true},
                              {plain->getId(), true},
                              {hidden->getId(), false},
                              {unloaded->getId(), true}});

    // An element id with -1 for the data set sends one push for each streamed data set that has a
    // container, in binding order.
    session->sendDataFileRange(handle, diagram->getId(), -1, 0, 3, NAN, NAN, 100, 50);

    const auto frames = pushes();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.kind, 2);
        EXPECT_EQ(frame.code, 65534);
    }
    auto first = testsupport::parseJson(frames[0].payload);
    EXPECT_EQ(first.get<std::string>("containerid"), "dataset" + std::to_string(triggered->getId()));
    EXPECT_EQ(first.get<int>("event"), diagram->getId());
    // triggerPoint parses as the string "1.5"; the raw-text check below shows it is written as a
    // number at the end of the object.
    EXPECT_EQ(first.get<std::string>("triggerPoint"), "1.5");
    EXPECT_EQ(first.get<int>("dimension.count"), 4);
    EXPECT_EQ(first.get_child("data.data").size(), 4u);
    EXPECT_NE(frames[0].payload.find(", \"triggerPoint\":1.5}"), std::string::npos) << frames[0].payload;

    auto second = testsupport::parseJson(frames[1].payload);
    EXPECT_EQ(second.get<std::string>("containerid"), "dataset" + std::to_string(plain->getId()));
    // The NAN trigger time leaves out the triggerPoint key.
    EXPECT_EQ(second.count("triggerPoint"), 0u);
    // Several data sets go as pushes only, with no text.
    EXPECT_TRUE(texts().empty());
}

TEST_F(RecordedDataTest, OneDataSetGoesAsATaggedText)
{
    auto file = storedDataset({0, 1, 2}, {4, 5, 6});
    auto table = diagramOf({{file->getId(), true}});
    table->setType(database::kElementTable);

    // A table with a named data set gets a single text wrapped in a tag made of n and the element
    // id. realsize counts all three samples, while the window 0 to 2 yields rows 0 and 1, each as
    // index, x, y.
    session->sendDataFileRange(handle, table->getId(), file->getId(), 0, 2, NAN, NAN, 10, 10);

    EXPECT_TRUE(pushes().empty());
    const std::string tag = "n" + std::to_string(table->getId());
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], "<" + tag + ">{\"channel\":" + std::to_string(file->getId()) +
                              ",\"realsize\":3,\"data\":[[0,0,4],[1,1,5]]}</" + tag + ">");
}

TEST_F(RecordedDataTest, IdsThatNameNothingSendNothing)
{
    auto file = storedDataset({0, 1}, {1, 2});
    auto diagram = diagramOf({{file->getId(), true}});
    // None of these calls sends anything: an absent element id, an unknown one, a data set's id in
    // place of an element's, an unknown data set in a real element, and a handle the session does
    // not know.
    session->sendDataFileRange(handle, -1, -1, 0, 1, 0, 1, 10, 10);
    session->sendDataFileRange(handle, 99999, -1, 0, 1, 0, 1, 10, 10);
    session->sendDataFileRange(handle, file->getId(), -1, 0, 1, 0, 1, 10, 10);  // a data set, not an element
    session->sendDataFileRange(handle, diagram->getId(), 99999, 0, 1, 0, 1, 10, 10);
    auto closed = std::make_shared<int>(1);
    session->sendDataFileRange(closed, diagram->getId(), -1, 0, 1, 0, 1, 10, 10);  // not a connection of the session
    EXPECT_TRUE(endpoint.sent().empty());
}

TEST_F(RecordedDataTest, VirtualChannelsOfAnElementArePushedWithoutTriggerPoint)
{
    auto calculated = std::make_shared<core::CVirtualDeviceContainer>("calculatedchannel2561");
    auto element = std::make_shared<database::CVisualElement>();
    element->setType(database::kElementDiagram);
    database::VEVirtualChannel shown, xAxis, unbound;
    shown.container = calculated;
    xAxis.container = calculated;
    xAxis.onXAxis = true;
    element->addVirtualChannel(shown);
    element->addVirtualChannel(xAxis);
    element->addVirtualChannel(unbound);  // no container: skipped, never dereferenced
    project().addFile(element);
    db().saveFile(*element);

    // The shown and x-axis channels share one container and give a single frame, without a
    // triggerPoint key.
    session->sendDataFileRange(handle, element->getId(), -1, 0, 1, 0, 1, 10, 10);

    const auto frames = pushes();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "{ \"containerid\" : \"calculatedchannel2561\", \"event\": " +
                                     std::to_string(element->getId()) +
                                     ", \"data\" :CVirtualDeviceContainer::getDataSlice not implemented}");
}

// The recordings that end without a stop command are stored like stopped ones.
TEST_F(RecordedDataTest, ARecordingEndedByItsTriggerIsStored)
{
    auto container = lockAndShow(40);
    ASSERT_TRUE(container);
    // The container takes the trigger key SER1 before the trigger is chosen with start 10 and stop
    // 25.
    dynamic_cast<core::CDeviceContainer&>(*container).setTriggerKey("SER1");
    ASSERT_EQ(testsupport::selectRisingTrigger(*session, kUnit, "SER1", 10.0f, 25.0f), 1);

    ASSERT_TRUE(session->startMeasurement());
    ASSERT_TRUE(waitForCount(container, 40));
    // The samples pass the start and the stop value (given by hand: the unit here has no calibration).
    for (int i = 0; i < 40; ++i) {
        bool fired = false, stopped = false;
        // i runs from 0 to 39, past both 10 and 25.
        session->onTriggerSample("SER1", 0, &fired, &container->getStore(), &stopped, static_cast<float>(i),
                                 0.1f * i);
    }
    // The front end is told of the stop as error 17.
    ASSERT_TRUE(waitForText("<error><code>17</code><msg>Trigger Stopped</msg></error>\n"));
    bool accepting = false;
    // Taking the command mutex waits until the stop's work, storing included, has finished; only
    // then are the state and the files read.
    std::lock_guard command(session->getCommandMutex(accepting));  // the stop has finished its work
    EXPECT_EQ(session->getMeasurementState(), 0);
    const auto files = dataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(files[0]->getId(), 0);
    EXPECT_EQ(files[0]->getSampleCount(), 40u);
}

TEST_F(RecordedDataTest, ClosingTheTabStoresTheRecording)
{
    auto container = lockAndShow(20);
    ASSERT_TRUE(container);
    ASSERT_TRUE(session->startMeasurement());
    ASSERT_TRUE(waitForCount(container, 20));
    // The ids are read before the session goes, to find the project in the database afterwards.
    const int projectId = project().getId();
    const int userId = session->getUserId();
    container.reset();

    // Removes the session from the registry, so the reset destroys it, and that destruction must
    // store the recording.
    sessions.take(handle);
    session.reset();  // the tab closes during the recording

    auto stored = db().getProjectById(projectId, userId);
    ASSERT_TRUE(stored);
    // The data files are loaded from the database, not from the destroyed session's project.
    db().loadProjectFiles(*stored, database::kFileDataPool);
    const auto files = stored->getFilesByType(database::kFileDataPool);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<database::DataPool>(files[0])->getSampleCount(), 20u);
}

TEST_F(RecordedDataTest, ARecordingEndedByUnplugIsStored)
{
    auto container = lockAndShow(20);
    ASSERT_TRUE(container);
    ASSERT_TRUE(session->startMeasurement());
    ASSERT_TRUE(waitForCount(container, 20));
    container.reset();

    session->onDeviceRemoved(device);  // no command runs: released at once
    // The device's container is gone from the manager, and the data set was stored on the way.
    EXPECT_EQ(session->getMeasurementManager().getContainer("channel12SER1", true), nullptr);
    const auto files = dataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(files[0]->getId(), 0);
    EXPECT_EQ(files[0]->getSampleCount(), 20u);
}

TEST_F(RecordedDataTest, ACalculatedChannelBecomesOneDataSetForItsDiagramsAndTables)
{
    auto container = session->getMeasurementManager().createCalculatedChannel("calculatedchannel256p");
    auto& calculated = dynamic_cast<core::CCalculatedChannel&>(*container);
    // The descriptor's name W becomes the file's y unit text; 256 matches the bindings' sensorId
    // and the stored sensor type.
    mathcore::DataSetDescriptor power(0, 5, 1, 0, -1, 10.0f, -1, -1, 256, 300);
    power.setName("W");
    calculated.setDataSetDescriptor(power);

    auto bindTo = [&](database::ElementType type) {
        auto element = std::make_shared<database::CVisualElement>();
        element->setType(type);
        database::VEChannel binding;
        binding.sensorId = 256;
        binding.channel = 3;
        binding.serial = "p";
        binding.container = container;
        element->addChannel(binding);
        project().addFile(element);
        db().saveFile(*element);
        container->addVisualElement(element);
        return element;
    };
    // Three bindings to channel 3: the diagram and the table get the data set, the scope gets
    // none.
    auto diagram = bindTo(database::kElementDiagram);
    auto table = bindTo(database::kElementTable);
    auto scope = bindTo(database::kElementScope);
    // Samples are appended between start and stop, as during a recording.
    calculated.start();
    for (int i = 0; i < 4; ++i)
        calculated.getStore().appendValue(0, true, 0.1f * i, 2.0f * i);
    calculated.stop();

    ASSERT_TRUE(session->saveRecordedData());
    const auto files = dataFiles();
    ASSERT_EQ(files.size(), 1u);
    // The channel index comes from the bindings' channel 3.
    EXPECT_EQ(files[0]->getSensorChannelIndex(), 3);
    EXPECT_EQ(files[0]->getSensorType(), 256);
    EXPECT_EQ(files[0]->getYUnitText(), "W");
    EXPECT_EQ(files[0]->getSampleCount(), 4u);
    for (const auto& element : {diagram, table}) {
        ASSERT_EQ(element->getDatasets().size(), 1u);
        EXPECT_EQ(element->getDatasets()[0].fileId, files[0]->getId());
    }
    EXPECT_TRUE(scope->getDatasets().empty());
    // The channel keeps its description for the next recording.
    EXPECT_EQ(calculated.getCount(), 0u);
    EXPECT_EQ(calculated.getDataSetDescriptorList(0)->getName(), "W");
}
