// The visual element commands (6, 8, 10, 11, 20, 73, 81) and the binding and
// x-axis commands (12, 16, 47) against a session with an open project.
#include "app/Request.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/DigitalAnalogScale.h"
#include "database/Table.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/core/PlainT4Unit.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;
using testsupport::parseJson;

namespace {

// The unit id that the scripted USB port reports and the fixture registers; channel bindings below
// join it with the serial, so sensor 12 on "SER1" gives the key "channel12SER1".
constexpr int kSensor = 12;

using TwoChannels = PlainT4Unit<kSensor, 2>;

// Each test starts with no login, so the refusal test sees a bare session; the others call login()
// first and store their own files in the open project.
class VisualCommandsTest : public testsupport::TabSessionTest {
protected:
    VisualCommandsTest()
    {
        // The engine runs unpaced and polls devices every 20 ms, so device work behind the
        // commands follows quickly.
        engine.unpaced();
        engine->pollInterval = 20ms;
        // Puts a unit with id kSensor on the scripted USB port under serial "SER1", the serial
        // that every channel binding in these tests names.
        usb.addUnit("SER1", kSensor);
    }

    // Commands 6, 12, 20 and 73 answer code 1 "Not Logged In" until this has run.
    void login() { testsupport::logInSession(*session, "visual tester"); }

    // Sends one command of that type, with the context as raw JSON text, over the fixture's handle
    // and returns the frame the session answers.
    testsupport::Frame run(int type, const std::string& context)
    {
        return testsupport::runCommand(session, type, context, handle);
    }
    // Empty when the payload has no "reason" field, so it can be called on any answer.
    static std::string reason(const testsupport::Frame& frame) { return parseJson(frame.payload).get("reason", ""); }

    // Adds the file to the open project and saves the whole project; a failed save ends this
    // helper at the ASSERT and gtest marks the test failed.
    void store(const std::shared_ptr<database::DBFile>& file)
    {
        session->getProject().addFile(file);
        ASSERT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
    }
    // A stored data set of the values over x = 0, 1, 2, ...
    std::shared_ptr<database::DataPool> addDataPool(const std::vector<float>& values)
    {
        auto pool = std::make_shared<database::DataPool>();
        pool->setName("pool");
        // The x values are the sample indices, so {4, 5, 6} is stored as the points (0,4), (1,5),
        // (2,6).
        pool->setSampleRate(10.0f);
        std::vector<float> x(values.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(i);
        pool->setSamples(x, values);
        store(pool);
        return pool;
    }
    std::shared_ptr<database::CDiagram> addDiagram()
    {
        auto diagram = std::make_shared<database::CDiagram>();
        // The name "d" is what the listing test reads back.
        diagram->setElementName("d");
        store(diagram);
        return diagram;
    }
    // The pool shown in the diagram and bound to its data container.
    void showBound(database::CVisualElement& element, const database::DataPool& pool)
    {
        // The data set entry only names the pool by its file id; it is added to the element in
        // memory, not saved.
        database::VEDataset shown;
        shown.fileId = pool.getId();
        element.addDataset(shown);
        const std::string id = std::to_string(pool.getId());
        // Binding as "dataset" with sensor -1 answers the container key "dataset" plus the id,
        // e.g. "dataset7" for pool 7, the key that getContainer and the marker command later use.
        ASSERT_EQ(session->bindSocket(handle, "dataset", -1, id, pool.getId(), element.getId(), 0), "dataset" + id);
    }

    // Members are built before the constructor body, so the unit type is registered when the body
    // adds it to the USB port.
    testsupport::RegisteredUnit<TwoChannels> unit{kSensor};
    testsupport::ScriptedUsb usb;
};

}  // namespace

// The listing, binding, update and marker commands need a login; command 8 is refused with code 14
// and a reason naming the command to use.
TEST_F(VisualCommandsTest, CommandsThatNeedALoginRefuseWithout)
{
    for (int type : {6, 12, 20, 73}) {
        auto frame = run(type, "{}");
        EXPECT_EQ(frame.code, 1) << type;
        EXPECT_EQ(reason(frame), "Not Logged In") << type;
    }
    auto old = run(8, "{}");
    EXPECT_EQ(old.code, 14);
    EXPECT_EQ(reason(old), "use getVisualElements instead");
}

TEST_F(VisualCommandsTest, ListingAnswersABareTextWithoutElements)
{
    login();
    auto empty = run(6, "{}");
    // With no element the listing answers kind 2 and the bare text "visuals", not a JSON object.
    EXPECT_EQ(empty.kind, 2);
    EXPECT_EQ(empty.payload, "visuals");

    auto diagram = addDiagram();
    // Once a diagram is stored the answer is JSON whose "visuals" array holds each element's id
    // and name.
    auto listed = parseJson(run(6, "{}").payload);
    ASSERT_EQ(listed.get_child("visuals").size(), 1u);
    EXPECT_EQ(listed.get_child("visuals").front().second.get<int>("id"), diagram->getId());
    EXPECT_EQ(listed.get_child("visuals").front().second.get<std::string>("name"), "d");
}

TEST_F(VisualCommandsTest, CreatingStoresTheElementAndAnswersItsId)
{
    login();
    // Type 3 is created as a CTable, and positionIndex sets the stored window position, index 2
    // here.
    const std::string table =
        R"({"name":"t","options":{"type":3,"positionIndex":{"index":2,"width":1,"height":1,"shown":true,"maximized":false}}})";
    auto frame = run(10, table);
    auto answer = parseJson(frame.payload);
    const int id = answer.get<int>("id");
    auto stored = session->getProject().getVisualElementById(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CTable>(stored));
    EXPECT_EQ(stored->getWindowPosition().index, 2);
    EXPECT_EQ(answer.get<std::string>("name"), "t");

    const std::string later =
        R"({"name":"s","options":{"type":0,"onemore":true,"positionIndex":{"index":0}}})";
    auto deferred = run(10, later);
    EXPECT_EQ(deferred.code, 0);
    EXPECT_EQ(parseJson(deferred.payload).get<std::string>("error"), "true");
    EXPECT_EQ(reason(deferred), "Dont update yet");
    EXPECT_EQ(session->getProject().getFilesByType(database::kFileVisualElement).size(), 2u);
}

TEST_F(VisualCommandsTest, AContextTooLargeToEchoOrStoreIsRefused)
{
    login();
    // 40 kB of text that, echoed and stored as indented JSON, would take more than 4 MB.
    const std::string huge = R"({"name":"t","options":{"type":3,"positionIndex":{"index":0}},"x":)" +
                             testsupport::wideNestedJson(60, 20000) + "}";
    auto frame = run(10, huge);
    // The oversized create is refused with code -1 before anything is stored, so no visual element
    // file exists afterwards.
    EXPECT_EQ(frame.code, -1);
    EXPECT_EQ(reason(frame), "request too large: more than 4 MB as JSON text");
    EXPECT_TRUE(session->getProject().getFilesByType(database::kFileVisualElement).empty());

    auto diagram = addDiagram();
    // The update command (20) refuses the same oversized text with the same reason.
    frame = run(20, R"({"visualdbid":")" + std::to_string(diagram->getId()) + R"(","x":)" +
                        testsupport::wideNestedJson(60, 20000) + "}");
    EXPECT_EQ(reason(frame), "request too large: more than 4 MB as JSON text");
}

TEST_F(VisualCommandsTest, SavesThatALockedDatabaseRefusesAnswerAnError)
{
    login();
    auto pool = addDataPool({0.0f, 1.0f});
    auto diagram = addDiagram();
    const std::string id = std::to_string(diagram->getId());
    database::VEChannel binding;  // something for the recording below
    binding.sensorId = kSensor;
    binding.channel = 1;
    diagram->addChannel(binding);
    // A bound channel gives the recording started below something to record, so that its stop has
    // data to save.
    ASSERT_EQ(session->bindSocket(handle, "channel", kSensor, "SER1", 1, diagram->getId(), 0), "channel12SER1");
    const std::string file = std::to_string(pool->getId());
    const std::string table = R"({"name":"t","options":{"type":3,"positionIndex":{"index":2}}})";
    const std::string move = R"({"options":{"id":)" + id + R"(,"position":{"width":5,"height":4}}})";
    const std::string update = R"({"visualdbid":)" + id + R"(,"options":{"datafiles":[{"id":)" + file +
                               R"(,"color":"#FF00FF00"}],"virtualdatafiles":[]}})";
    auto& db = SQLiteDatabase::getInstance();
    // With a 20 ms busy timeout every save under the outside lock gives up quickly instead of
    // waiting the default.
    db.setBusyTimeout(20ms);
    {
        // An outside writer holds the database file for the whole block; every save attempted
        // inside it fails.
        teststore::OutsideLock lock(db.getPath(), teststore::OutsideLock::kWriting);
        ASSERT_TRUE(lock.held());
        // Create (10), move (11) and update (20) each answer code 8 "Error Saving Project".
        for (const auto& [type, context] : {std::pair{10, table}, {11, move}, {20, update}}) {
            auto frame = run(type, context);
            EXPECT_EQ(frame.code, 8) << type;
            EXPECT_EQ(reason(frame), "Error Saving Project") << type;
        }
        // The element that was not stored is not shown; the changed one stays to be saved.
        EXPECT_EQ(parseJson(run(6, "{}").payload).get_child("visuals").size(), 1u);
        EXPECT_TRUE(diagram->isModified());

        // A recording that cannot be stored: the stop says so, and so does a push.
        EXPECT_EQ(reason(run(14, "{}")), "Ok");
        // Stopping the recording (15) cannot store it: the answer is code 8 and the same reason is
        // pushed with code 20.
        auto stopped = run(15, "{}");
        EXPECT_EQ(stopped.code, 8);
        EXPECT_EQ(reason(stopped), "Error Saving Project");
        EXPECT_TRUE(pushed(20, R"("code":8, "msg":"Error Saving Project")"));
    }
    // With the default timeout restored and the lock gone, the same create and move succeed, and
    // the diagram's pending change is saved with them.
    db.setBusyTimeout(SQLiteDatabase::kBusyTimeout);
    EXPECT_GE(parseJson(run(10, table).payload).get<int>("id", -1), 0);
    EXPECT_EQ(reason(run(11, move)), "Ok");
    EXPECT_FALSE(diagram->isModified());
}

TEST_F(VisualCommandsTest, CreatingRefusesWhatItCannotMake)
{
    login();
    // Each context here is answered code 14 "Error Creating Visual Element": type 4, no type, type
    // 9, a type 2 asked to create a data file from an empty id list, and a type 1 channel without
    // "bindchannel".
    for (const std::string context : {
             R"({"options":{"type":4,"positionIndex":{}}})",  // no such kind: answered, the engine lives on
             R"({"options":{"positionIndex":{}}})",
             R"({"options":{"type":9,"positionIndex":{}}})",
             R"({"createdatafile":true,"options":{"type":2,"id":[],"positionIndex":{}}})",
             // a scale channel without a channel number does not read
             R"({"options":{"type":1,"positionIndex":{},"channels":[{"bindsensorid":3}]}})",
         }) {
        auto frame = run(10, context);
        EXPECT_EQ(frame.code, 14) << context;
        EXPECT_EQ(reason(frame), "Error Creating Visual Element") << context;
    }
    // None of the refused contexts left a visual element file behind.
    EXPECT_TRUE(session->getProject().getFilesByType(database::kFileVisualElement).empty());
}

TEST_F(VisualCommandsTest, MovingSetsRangeAndWindow)
{
    login();
    auto diagram = addDiagram();
    const std::string id = std::to_string(diagram->getId());

    auto missing = run(11, R"({"options":{"id":99999}})");
    // An unknown element id is answered code 7 "visual not found".
    EXPECT_EQ(missing.code, 7);
    EXPECT_EQ(reason(missing), "visual not found");

    // A non-default position set first, so that the reset after the next move is a real change.
    diagram->setWindowPosition(database::WindowPosition{3, 2, 2, false, true});
    // A move without "positionIndex" resets the window to index 0, width 1, shown and not
    // maximized, and saves the diagram.
    EXPECT_EQ(reason(run(11, R"({"options":{"id":)" + id + R"(,"position":{"width":0,"height":4}}})")), "Ok");
    EXPECT_EQ(diagram->getXAxisStart(), 0.0f);  // no width yet: the start is ignored
    const auto reset = diagram->getWindowPosition();
    EXPECT_EQ(reset.index, 0);
    EXPECT_EQ(reset.width, 1);
    EXPECT_TRUE(reset.shown);
    EXPECT_FALSE(reset.maximized);
    EXPECT_FALSE(diagram->isModified());  // saved

    // Width 5 with a positionIndex sets the x-axis width to 5, the x-axis start to 4, and the
    // window index and width from positionIndex.
    run(11, R"({"options":{"id":)" + id +
                R"(,"position":{"width":5,"height":4},"positionIndex":{"index":4,"width":2,"height":1}}})");
    EXPECT_EQ(diagram->getXAxisWidth(), 5.0f);
    EXPECT_EQ(diagram->getXAxisStart(), 4.0f);
    EXPECT_EQ(diagram->getWindowPosition().index, 4);
    EXPECT_EQ(diagram->getWindowPosition().width, 2);
}

TEST_F(VisualCommandsTest, UpdatingRecoloursDataFilesAndSavesOnlyWhatItRead)
{
    login();
    auto pool = addDataPool({0.0f, 1.0f});
    auto diagram = addDiagram();
    const std::string id = std::to_string(diagram->getId());
    const std::string file = std::to_string(pool->getId());

    // An unknown element id is answered code 14, with the id in the reason.
    auto missing = run(20, R"({"visualdbid":99999})");
    EXPECT_EQ(missing.code, 14);
    EXPECT_EQ(reason(missing), "file with id 99999 not found");

    // One data file recoloured, and one virtual channel keyed "dataset" plus the pool id whose x
    // and y axes are both that pool.
    const std::string update = R"({"visualdbid":)" + id + R"(,"options":{"datafiles":[{"id":)" + file +
                               R"(,"color":"#FF00FF00"}],"virtualdatafiles":[{"key":"dataset)" + file +
                               R"(","yaxisid":")" + file + R"(","xaxisid":")" + file + R"("}]}})";
    EXPECT_EQ(reason(run(20, update)), "Ok");
    // Sent twice, the same key leaves one virtual channel, and both the pool and the diagram end
    // saved.
    EXPECT_EQ(reason(run(20, update)), "Ok");
    EXPECT_EQ(diagram->getVirtualChannels().size(), 1u);  // the repeat updates, never appends
    EXPECT_EQ(pool->getColorString(), "#FF00FF00");
    EXPECT_FALSE(pool->isModified());
    EXPECT_FALSE(diagram->isModified());

    // A context the element cannot read is not stored.
    auto scale = std::make_shared<database::CDigitalAnalogScale>();
    store(scale);
    // The scale cannot read a channel without a channel number: code 14, and the scale stays
    // marked modified because nothing saved it.
    auto refused = run(20, R"({"visualdbid":)" + std::to_string(scale->getId()) +
                               R"(,"options":{"shared":true,"channels":[{"bindsensorid":3}]}})");
    EXPECT_EQ(refused.code, 14);
    EXPECT_TRUE(scale->isModified());
}

TEST_F(VisualCommandsTest, MarkersEditTheBoundDataSet)
{
    login();
    auto pool = addDataPool({0.0f, 1.0f, 2.0f});
    auto diagram = addDiagram();
    const std::string ids = R"("visualdbid":)" + std::to_string(diagram->getId()) + R"(,"id":)" +
                            std::to_string(pool->getId());

    // An unknown element gives "no visual not valid"; a known element that does not show the pool
    // gives "id not valid".
    EXPECT_EQ(reason(run(73, R"({"visualdbid":99999})")), "no visual not valid");
    EXPECT_EQ(reason(run(73, "{" + ids + "}")), "id not valid");  // shown nowhere yet

    showBound(*diagram, *pool);
    auto container = session->getMeasurementManager().getContainer("dataset" + std::to_string(pool->getId()), true);
    // Index 0, value 9 at time 3 adds a point: the three samples become four in both the container
    // and the pool, the pool is saved, and the answer is kind 5 with an empty payload.
    auto set = run(73, "{" + ids + R"(,"index":0,"ch_value":9,"time":3})");
    EXPECT_EQ(set.kind, 5);
    EXPECT_EQ(set.payload, "");
    EXPECT_EQ(container->getCount(), 4u);
    EXPECT_EQ(pool->getSampleCount(), 4u);
    EXPECT_FALSE(pool->isModified());

    // With "remove" the marker at that index and time is taken out and "ch_value" is not read: the
    // count goes back to 3.
    run(73, "{" + ids + R"(,"index":0,"ch_value":"ignored","time":3,"remove":true})");
    EXPECT_EQ(container->getCount(), 3u);
}

TEST_F(VisualCommandsTest, VisualPointsReachElementsOfDeviceContainers)
{
    login();
    auto diagram = addDiagram();
    database::VEChannel binding;
    binding.sensorId = kSensor;
    binding.channel = 1;
    diagram->addChannel(binding);
    const std::string id = std::to_string(diagram->getId());
    ASSERT_EQ(session->bindSocket(handle, "channel", kSensor, "SER1", 1, diagram->getId(), 0), "channel12SER1");

    // maxPoints 0 and startTimestamp -1 change nothing: the diagram keeps kDefaultMaxPoints and
    // start 0, and the answer is kind 5 and empty.
    auto unchanged = run(81, R"({"visualID":)" + id + R"(,"maxPoints":0,"startTimestamp":-1})");
    EXPECT_EQ(unchanged.kind, 5);
    EXPECT_EQ(unchanged.payload, "");
    EXPECT_EQ(diagram->getMaxPoints(), database::CVisualElement::kDefaultMaxPoints);
    EXPECT_EQ(diagram->getStartTimestamp(), 0.0f);

    // Positive values are taken as they are.
    run(81, R"({"visualID":)" + id + R"(,"maxPoints":500,"startTimestamp":2.5})");
    EXPECT_EQ(diagram->getMaxPoints(), 500);
    EXPECT_EQ(diagram->getStartTimestamp(), 2.5f);
}

TEST_F(VisualCommandsTest, CreatedDiagramBindsAndUnbindsItsChannel)
{
    login();
    // A type 2 element created with one channel entry for sensor 12, channel 1, device index 0
    // holds exactly that channel.
    auto created = run(10, R"({"name":"live","options":{"type":2,"positionIndex":{"index":0},)"
                           R"("channels":[{"bindsensorid":12,"bindchannel":1,"duplicatedeviceindex":0}]}})");
    const int id = parseJson(created.payload).get<int>("id");
    auto diagram = session->getProject().getVisualElementById(id);
    ASSERT_TRUE(diagram);
    ASSERT_EQ(diagram->getChannels().size(), 1u);

    const std::string bind = R"({"datatype":"channel","optid":"SER1","channelfileid":1,"sensor":12,)"
                             R"("duplicatedeviceindex":0,"visualdbid":)" + std::to_string(id) + "}";
    // Binding answers kind 5 with the container key, and the diagram's channel then holds the
    // manager's container of that key.
    auto bound = run(12, bind);
    EXPECT_EQ(bound.kind, 5);
    EXPECT_EQ(bound.payload, "channel12SER1");
    EXPECT_EQ(diagram->getChannels()[0].container,
              session->getMeasurementManager().getContainer("channel12SER1", true));

    // An unknown element id is answered with the text "16".
    auto unknown = run(12, R"({"datatype":"channel","optid":"SER1","channelfileid":1,"sensor":12,"visualdbid":99999})");
    EXPECT_EQ(unknown.payload, "16");

    // Unbinding (16) with the same context answers "Ok" and leaves the diagram with no channel.
    auto unbound = run(16, bind);
    EXPECT_EQ(unbound.code, 0);
    EXPECT_EQ(reason(unbound), "Ok");
    EXPECT_TRUE(diagram->getChannels().empty());
}

TEST_F(VisualCommandsTest, DataSetBindingAnswersMinusOneForAFileThatIsNoDataSet)
{
    login();
    auto diagram = addDiagram();
    const std::string id = std::to_string(diagram->getId());
    // The element itself is no data set.
    auto frame = run(12, R"({"datatype":"dataset","optid":")" + id + R"(","channelfileid":)" + id +
                              R"(,"sensor":-1,"visualdbid":-1})");
    EXPECT_EQ(frame.payload, "-1");
}

TEST_F(VisualCommandsTest, XAxisFromADataSetChecksBeforeItMerges)
{
    login();
    auto x = addDataPool({0.0f, 1.0f, 2.0f});
    auto y = addDataPool({4.0f, 5.0f, 6.0f});
    auto falling = addDataPool({2.0f, 1.0f, 0.0f});
    auto diagram = addDiagram();
    showBound(*diagram, *x);
    showBound(*diagram, *y);
    const std::string xId = std::to_string(x->getId());
    const std::string yId = std::to_string(y->getId());
    const std::string element = R"({"dbid":)" + std::to_string(diagram->getId());

    // An unknown element or an unknown x channel answers an empty payload and merges nothing.
    EXPECT_EQ(run(47, R"({"dbid":99999,"isDataFile":true})").payload, "");
    EXPECT_EQ(run(47, element + R"(,"isDataFile":true,"xchannel":99999})").payload, "");

    // x is 0,1,2 (rising), y is 4,5,6, both with 3 samples at 10 Hz: monotony true, sample rates
    // and sizes equal, and one merged entry for y.
    auto merged = parseJson(run(47, element + R"(,"isDataFile":true,"merge":1,"xchannel":)" + xId + "}").payload);
    EXPECT_EQ(merged.get<std::string>("monotony"), "true");
    EXPECT_EQ(merged.get<std::string>("diffrentSamplerate"), "false");
    EXPECT_EQ(merged.get<std::string>("diffrentSize"), "false");
    ASSERT_EQ(merged.get_child("files").size(), 1u);
    const auto& item = merged.get_child("files").front().second;
    EXPECT_EQ(item.get<std::string>("idYAxis"), yId);
    EXPECT_EQ(item.get<std::string>("idXAxis"), xId);
    // The y series over x is fed by its own x-axis filter.
    EXPECT_EQ(item.get<std::string>("containerid"), "v" + yId + "dataset" + yId);
    // The boundaries come from the x values 0..2 and the y values 4..6.
    EXPECT_EQ(item.get<std::string>("boundaries"), R"({"maxX": 2,"minX": 0,"maxY": 6,"minY": 4})");
    // Both sides of the merge are recorded in the diagram: x is on the x axis with y among its
    // y-axis ids and merge mode 1, y names x as its x axis, and the diagram is saved.
    const auto& xSide = diagram->getDataset(x->getId());
    EXPECT_TRUE(xSide.onXAxis);
    EXPECT_TRUE(xSide.hasYAxisId(yId));
    EXPECT_EQ(xSide.mergeMode, 1);
    EXPECT_EQ(diagram->getDataset(y->getId()).xAxisIds, xId);
    EXPECT_FALSE(diagram->isModified());

    // An x data set that falls somewhere merges nothing.
    auto other = addDiagram();
    showBound(*other, *falling);
    showBound(*other, *y);
    // The falling x {2, 1, 0} gives monotony false, no "files" entry, and the data set stays off
    // the x axis.
    auto checked = parseJson(run(47, R"({"dbid":)" + std::to_string(other->getId()) +
                                         R"(,"isDataFile":true,"xchannel":)" + std::to_string(falling->getId()) + "}")
                                 .payload);
    EXPECT_EQ(checked.get<std::string>("monotony"), "false");
    EXPECT_FALSE(checked.get_child_optional("files"));
    EXPECT_FALSE(other->getDataset(falling->getId()).onXAxis);
}
