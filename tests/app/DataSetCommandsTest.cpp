// The data-set functions command (1) and diagrams of stored data files made
// by the create-element command (10), through the web server and a tab.
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/Table.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::parseJson;

namespace {

// Each test gets a running road server, a tab connected to it and the session behind that tab. The
// helpers either send commands over the tab or read and change the session's project directly,
// always under the session's command mutex.
class DataSetCommandsTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any test; saveProject in addDataSet and stored() both
    // go through this process database.
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    // A fatal assertion here skips the test body, so the helpers never run without a started
    // server and a non-null session.
    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
    }
    void TearDown() override { road.stop(); }

    // The user name given here is the one later checked as the author of a converted data set.
    // Command 9 opens project "datasets", and a reply without "project.id" reads as -1, which
    // fails the check.
    void logInAndOpen()
    {
        ASSERT_TRUE(testsupport::logIn(tab, "data set tester"));
        ASSERT_GE(parseJson(request(9, R"({"projectid":"datasets"})").payload).get<int>("project.id", -1), 0);
    }

    // The reply to the command; the texts the tab received before it are kept in `notices`.
    Frame request(int type, const std::string& context)
    {
        // Ids run "r1", "r2", … over one test, so each reply can be told apart from pushes that
        // answer other callbacks.
        const std::string callbackId = "r" + std::to_string(++m_requests);
        // The context text is spliced in unquoted, so it must itself be a JSON value, e.g.
        // {"type":1,"callbackId":"r3","context":{"function":"setname"}}.
        tab.send(R"({"type":)" + std::to_string(type) + R"(,"callbackId":")" + callbackId + R"(","context":)" +
                 context + "}");
        // Cleared only here, so after a call both lists hold just what arrived while waiting for
        // this one reply.
        notices.clear();
        pushes.clear();
        Frame reply;
        // Messages that are not frames go to notices, frames with another callback id go to
        // pushes, and reading stops at the frame whose id matches.
        const bool replied = testsupport::readMessagesUntil(tab, [&](const testsupport::WsMessage& message) {
            auto frame = testsupport::frameOf(message);
            if (!frame) {
                notices.push_back(message.payload);
                return false;
            }
            if (frame->callbackId != callbackId) {
                pushes.push_back(*frame);
                return false;
            }
            reply = *frame;
            return true;
        });
        // On timeout the test is marked failed and a default Frame comes back, so later checks on
        // it fail instead of reading a missing reply.
        EXPECT_TRUE(replied) << "command " << type;
        return reply;
    }
    // Wraps command 1. For example, function("setname", R"("id":5)") sends the context
    // {"function":"setname","id":5}, and with no extra text the context is just
    // {"function":"setname"}.
    Frame function(const std::string& name, const std::string& more = "")
    {
        return request(1, R"({"function":")" + name + "\"" + (more.empty() ? "" : "," + more) + "}");
    }
    // Looks only at frames collected during the latest request; code, kind and payload must all
    // match exactly.
    bool pushed(int code, int kind, const std::string& text) const
    {
        for (const auto& frame : pushes)
            if (frame.code == code && frame.kind == kind && frame.payload == text)
                return true;
        return false;
    }

    // A data set of the open project, stored.
    std::shared_ptr<database::DataPool> addDataSet(const std::string& name, const std::vector<float>& x,
                                                   const std::vector<float>& y, int xSensorType = 300)
    {
        // The session's command mutex is held while the data pool is built, added to the project
        // and the project is saved.
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        // The x samples go to buffer 0 and the y samples to buffer 1. Unless a test passes another
        // value, the x sensor type is 300, which the conversion test later expects to find copied.
        auto pool = std::make_shared<database::DataPool>();
        pool->setName(name);
        pool->setFileType(database::kFileDataPool);
        pool->setXSensorType(xSensorType);
        pool->setXBufferIndex(0);
        pool->setYBufferIndex(1);
        pool->setSamples(x, y);
        session->getProject().addFile(pool);
        // The whole project is saved so that stored() can load the new data set by its id.
        EXPECT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
        return pool;
    }
    // Reads from the database rather than from the session, so the checks see what was persisted.
    static std::unique_ptr<database::DBFile> stored(int id) { return SQLiteDatabase::getInstance().loadFile(id); }
    // Each visual-element file is cast to CVisualElement. A file of another type would come back
    // as a null pointer in the list.
    std::vector<std::shared_ptr<database::CVisualElement>> elements()
    {
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        std::vector<std::shared_ptr<database::CVisualElement>> list;
        for (const auto& file : session->getProject().getFilesByType(database::kFileVisualElement))
            list.push_back(std::dynamic_pointer_cast<database::CVisualElement>(file));
        return list;
    }
    std::shared_ptr<database::CVisualElement> element(int id)
    {
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        return session->getProject().getVisualElementById(id);
    }
    std::vector<std::shared_ptr<database::DataPool>> dataSets()
    {
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        std::vector<std::shared_ptr<database::DataPool>> list;
        for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
            list.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
        return list;
    }
    // Returns the "reason" field of the JSON payload, or an empty text when the field is absent.
    static std::string reason(const Frame& frame) { return parseJson(frame.payload).get("reason", ""); }
    // Boolean answers are frames of kind 4 whose payload is the bare text "true" or "false".
    static void expectBool(const Frame& frame, bool value)
    {
        EXPECT_EQ(frame.kind, 4);
        EXPECT_EQ(frame.payload, value ? "true" : "false");
    }
    static void expectError(const Frame& frame, int code, const std::string& text)
    {
        EXPECT_EQ(frame.code, code) << frame.payload;
        EXPECT_EQ(reason(frame), text);
    }

    testsupport::RoadSettings engine;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;
    // notices holds raw payloads that are not frames; pushes holds frames addressed to other
    // callbacks. Both are reset by each request.
    std::vector<std::string> notices;
    std::vector<Frame> pushes;

private:
    int m_requests = 0;
};

// "[1,2,...]" with that many ids.
std::string manyIds(int count)
{
    // manyIds(3) gives "[1,2,3]", with no comma after the last id; manyIds(0) gives "[]".
    std::string list = "[";
    for (int i = 1; i <= count; ++i)
        list += std::to_string(i) + (i < count ? "," : "");
    return list + "]";
}

}  // namespace

TEST_F(DataSetCommandsTest, RenamingAndRecolouringStoreTheDataSet)
{
    // Before logging in, the command is answered with code 1 and this reason.
    expectError(function("setname", R"("id":1,"name":"x")"), 1, "Not Logged In");
    logInAndOpen();
    const auto pool = addDataSet("before", {0, 1}, {1, 2});
    const std::string id = std::to_string(pool->getId());

    // Each change is checked against the database copy, not the session's copy.
    expectBool(function("setname", R"("id":)" + id + R"(,"name":"after")"), true);
    EXPECT_EQ(stored(pool->getId())->getName(), "after");
    expectBool(function("setcolor", R"("id":)" + id + R"(,"color":"#FF112233")"), true);
    auto recoloured = stored(pool->getId());
    EXPECT_EQ(dynamic_cast<database::DataPool&>(*recoloured).getColorString(), "#FF112233");

    // Unknown ids, a colour text that cannot be read, an element's id for a
    // colour and a name longer than a name may be change nothing.
    const std::string diagram =
        std::to_string(parseJson(request(10, R"({"name":"d","options":{"type":2,"positionIndex":{"index":0}}})").payload).get<int>("id"));
    // The diagram made by command 10 above supplies an element's id, which is used here where a
    // data set's id is expected.
    for (const auto& [name, more] : std::vector<std::pair<std::string, std::string>>{
             {"setname", R"("id":987654,"name":"x")"},
             {"setname", R"("id":)" + id + R"(,"name":")" + std::string(300, 'n') + "\""},
             {"setcolor", R"("id":987654,"color":"#FF000000")"},
             {"setcolor", R"("id":)" + diagram + R"(,"color":"#FF000000")"},
             {"setcolor", R"("id":)" + id + R"(,"color":"#FF0")"}}) {
        SCOPED_TRACE(more);
        expectBool(function(name, more), false);
    }
    // The data set is reloaded to show that none of the refused calls touched the stored name or
    // colour.
    recoloured = stored(pool->getId());
    EXPECT_EQ(recoloured->getName(), "after");
    EXPECT_EQ(dynamic_cast<database::DataPool&>(*recoloured).getColorString(), "#FF112233");
}

TEST_F(DataSetCommandsTest, DiagramsAndTablesOfDataSetsAreAnnounced)
{
    logInAndOpen();
    const auto a = addDataSet("a", {0, 1}, {1, 2});
    const auto b = addDataSet("b", {0, 1}, {3, 4});
    // The JSON object repeats the key "id", and the property tree keeps both entries, so the list
    // names a and b.
    const std::string ids = R"("ids":{"id":)" + std::to_string(a->getId()) + R"(,"id":)" + std::to_string(b->getId()) + "}";

    // A single id of 0 falls back to the list.
    expectBool(function("makeDiagramm", R"("c":{"params":{"id":0}},)" + ids), true);
    // The tab received exactly one text before the reply, the error document with code 7.
    EXPECT_EQ(notices, (std::vector<std::string>{"<error><code>7</code></error>"}));
    auto list = elements();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CDiagram>(list[0]));
    // With the params id 0, the diagram takes both data sets from the list.
    EXPECT_EQ(list[0]->getDatasets().size(), 2u);

    // A positive id wins over the list.
    expectBool(function("makeTable", R"("id":)" + std::to_string(b->getId()) + "," + ids), true);
    EXPECT_TRUE(pushed(7, 5, "newDataSet"));
    list = elements();
    ASSERT_EQ(list.size(), 2u);
    // The second element is the table, and it holds only b even though the list named a and b as
    // well.
    ASSERT_TRUE(std::dynamic_pointer_cast<database::CTable>(list[1]));
    ASSERT_EQ(list[1]->getDatasets().size(), 1u);
    EXPECT_EQ(list[1]->getDatasets()[0].fileId, b->getId());

    // Nothing to show, or a list too long: the failure texts.
    for (const std::string& more :
         {std::string(R"("c":{"params":{"id":987654}})"), std::string(R"("ids":{"id":987654})"), std::string(),
          R"("ids":)" + manyIds(257)}) {
        // The cases are an unknown params id, an unknown list id, no ids at all, and 257 ids.
        SCOPED_TRACE(more);
        const auto diagram = function("makeDiagramm", more);
        // Failure is not a boolean here: it is a kind-5 frame carrying the fixed texts below.
        EXPECT_EQ(diagram.kind, 5);
        EXPECT_EQ(diagram.payload, "answere:'couldnot create Diagram'");
        const auto table = function("makeTable", more);
        EXPECT_EQ(table.kind, 5);
        EXPECT_EQ(table.payload, "answere:'couldnot create Table'");
    }
    // None of the failed cases added an element.
    EXPECT_EQ(elements().size(), 2u);
}

TEST_F(DataSetCommandsTest, ConversionCopiesTheFirstDataSetAndComputesTheFormula)
{
    logInAndOpen();
    const auto a = addDataSet("a", {0, 1, 2}, {1, 2, 3});
    const auto b = addDataSet("b", {0, 1, 2}, {10, 20, 30});
    const std::string aId = std::to_string(a->getId());
    const std::string bId = std::to_string(b->getId());
    const std::string texts = R"("name":"sum","symbol":"S","unit":"V","color":"#FF00FF00")";

    // The first id must name a data set: "[987654,a]" is refused even though a exists. An empty
    // list and 257 ids are refused too.
    for (const std::string& list : {std::string("[]"), "[987654," + aId + "]", manyIds(257)})
        expectError(function("channelConversion", texts + R"(,"ids":)" + list), 8, "nodatafiles");
    // A formula that cannot be read stores nothing.
    EXPECT_EQ(function("channelConversion", texts + R"(,"ids":[)" + aId + R"(],"formula":{"sFormula":"(("})").code,
              14);
    // The formula "((" cannot be read, so the reply has code 14 and the count stays at two.
    EXPECT_EQ(dataSets().size(), 2u);

    // Unknown ids after the first are left out; theirs would read 0 anyway.
    const std::string formula = aId + "value*2+" + bId + "_data";
    // With a's y values 1, 2, 3 and b's 10, 20, 30, the formula gives 1·2+10=12, 2·2+20=24 and
    // 3·2+30=36, the values checked below. The unknown third id is ignored.
    expectBool(function("channelConversion", texts + R"(,"ids":[)" + aId + "," + bId + R"(,987654],"formula":{"sFormula":")" +
                                                 formula + "\"}"),
               true);
    EXPECT_TRUE(pushed(7, 5, "convertChannel"));
    const auto sets = dataSets();
    ASSERT_EQ(sets.size(), 3u);
    // The newest data set is the last one listed, and it carries the requested name.
    const auto made = sets.back();
    EXPECT_EQ(made->getName(), "sum");
    auto copy = stored(made->getId());
    auto& pool = dynamic_cast<database::DataPool&>(*copy);
    std::vector<float> x, y;
    pool.getSamples(x, y);
    // The x values are a's, the first data set in the list.
    EXPECT_EQ(x, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(y, (std::vector<float>{12, 24, 36}));
    EXPECT_EQ(pool.getStrYSensorType(), "S");
    // The stored form keeps the unit code; the unit text does not survive it.
    EXPECT_EQ(pool.getYUnit(), 11);
    EXPECT_EQ(pool.getColorString(), "#FF00FF00");
    EXPECT_EQ(pool.getAuthor(), "data set tester");
    // The x sensor type 300 is a's, taken from the first data set.
    EXPECT_EQ(pool.getXSensorType(), 300);
    EXPECT_EQ(pool.getSensorType(), 256);
    EXPECT_EQ(pool.getXUnit(), 5);
    EXPECT_EQ(pool.getProjectId(), made->getProjectId());
    EXPECT_GE(made->getProjectId(), 0);
    // The sources are as they were.
    std::vector<float> ax, ay;
    // Reloading a shows the conversion left its stored samples alone.
    dynamic_cast<database::DataPool&>(*stored(a->getId())).getSamples(ax, ay);
    EXPECT_EQ(ay, (std::vector<float>{1, 2, 3}));
}

TEST_F(DataSetCommandsTest, ANewDataSetHasOneSampleAndATable)
{
    logInAndOpen();
    // Without data sets the list is the text "[]".
    for (const char* name : {"exportKVD", "anything"})
        EXPECT_EQ(parseJson(function(name).payload).get<std::string>("datapool"), "[]") << name;
    // An empty "data" object has code 14 as its answer.
    expectError(function("importKVD", R"("data":{})"), 14, "Error importing data");

    // The command gets a name, a symbol, a unit and a colour, and answers true.
    expectBool(function("makeNewDataset", R"("name":"fresh","symbol":"s","unit":"V","color":"#FF0000FF")"), true);
    const auto sets = dataSets();
    ASSERT_EQ(sets.size(), 1u);
    const int id = sets[0]->getId();
    auto copy = stored(id);
    std::vector<float> x, y;
    dynamic_cast<database::DataPool&>(*copy).getSamples(x, y);
    // The new data set starts with one sample at x 0, y 0.
    EXPECT_EQ(x, (std::vector<float>{0}));
    EXPECT_EQ(y, (std::vector<float>{0}));
    // The measurement manager now holds a container named "dataset" followed by the id.
    EXPECT_TRUE(session->getMeasurementManager().findContainer("dataset" + std::to_string(id), true, false));
    // A table element showing the new data set is made too, and a "newDataSet" push is sent.
    const auto list = elements();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CTable>(list[0]));
    EXPECT_EQ(list[0]->getDatasets().at(0).fileId, id);
    EXPECT_TRUE(pushed(7, 5, "newDataSet"));

    // The list holds the data set's front-end entry; so does a missing function.
    const auto listed = parseJson(request(1, "{}").payload);
    ASSERT_EQ(listed.get_child("datapool").size(), 1u);
    EXPECT_EQ(listed.get_child("datapool").front().second.get<int>("data.fileid"), id);
    EXPECT_EQ(listed.get_child("datapool").front().second.get<std::string>("data.filename"), "fresh");
}

TEST_F(DataSetCommandsTest, CreatingAnElementForStoredDataFilesMakesADiagram)
{
    logInAndOpen();
    const auto time = addDataSet("time", {0, 1, 2}, {1, 2, 3});
    // This data set uses x sensor type 11 instead of the default 300.
    const auto xy = addDataSet("xy", {1, 2, 3}, {4, 5, 6}, 11);
    // The text stops after "id": each case appends a single id or an array, then "}}". For
    // example, head + "5}}" asks for data set 5.
    const std::string head = R"({"name":"ignored","createdatafile":true,"options":{"type":2,"positionIndex":{"index":0},"id":)";

    // With a single id the diagram is named after the data set, "time", not after the "ignored"
    // name in the request.
    auto frame = request(10, head + std::to_string(time->getId()) + "}}");
    auto answer = parseJson(frame.payload);
    auto made = element(answer.get<int>("id", -1));
    ASSERT_TRUE(std::dynamic_pointer_cast<database::CDiagram>(made)) << frame.payload;
    EXPECT_EQ(made->getElementName(), "time");
    EXPECT_EQ(made->getDatasets().size(), 1u);

    // With two ids, only xy gets a virtual data file. Its id is "v<id>dataset<id>", so id 7 gives
    // "v7dataset7", and it is registered in the measurement manager as a CXAxisFilter.
    frame = request(10, head + "[" + std::to_string(time->getId()) + "," + std::to_string(xy->getId()) + "]}}");
    answer = parseJson(frame.payload);
    made = element(answer.get<int>("id", -1));
    ASSERT_TRUE(made) << frame.payload;
    EXPECT_EQ(made->getDatasets().size(), 2u);
    const std::string filter = "v" + std::to_string(xy->getId()) + "dataset" + std::to_string(xy->getId());
    ASSERT_EQ(answer.get_child("virtualDataFiles").size(), 1u);
    EXPECT_EQ(answer.get_child("virtualDataFiles").front().second.get<std::string>("id"), filter);
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CXAxisFilter>(
        session->getMeasurementManager().findContainer(filter, true, false)));
    // Nothing is announced: the reply carries the element.
    EXPECT_TRUE(notices.empty());

    // The cases are an empty array, one unknown id, an unknown id in an array, and 257 ids. All of
    // them have code 14 as their answer, and the element count stays at two.
    for (const std::string& ids : {std::string("[]"), std::string("987654"), std::string("[987654]"), manyIds(257)}) {
        SCOPED_TRACE(ids);
        expectError(request(10, head + ids + "}}"), 14, "Error Creating Visual Element");
    }
    EXPECT_EQ(elements().size(), 2u);
}

TEST_F(DataSetCommandsTest, AMeasurementDocumentBecomesOneDataSetPerChannel)
{
    logInAndOpen();
    // Row 3's second value is no number: that row keeps a gap in both channels,
    // and the extra fourth value of row 2 is ignored.
    const std::string document = R"("data":{"author":"lab","date":1500123,"sampleRate":10,
        "data":[[0,1,10],[0.1,2,20,99],[0.2,"x",30],[0.3,4,40]],
        "channels":[{"unit":"V","id":1,"sensor":{"id":3},"color":"#FF00FF00"},{"unit":"A","id":3},{"id":2}]})";
    // Three channels give three data sets, and the reply lists all three under "datapool".
    const auto reply = function("importKVD", document);
    const auto listed = parseJson(reply.payload);
    ASSERT_EQ(listed.get_child("datapool").size(), 3u);

    const auto sets = dataSets();
    ASSERT_EQ(sets.size(), 3u);
    struct Expected {
        std::vector<float> y;
        int channelIndex;
        int sensorType;
    };
    // The gap is NaN, and NaN never compares equal, so gaps are checked with isnan below.
    const float gap = std::numeric_limits<float>::quiet_NaN();
    // Each entry gives, in the order the sets are stored, the y values, the channel index and the
    // sensor type. The third set has no samples.
    const Expected expected[] = {{{1, 2, gap, 4}, 0, 10005}, {{10, 20, gap, 40}, 2, -1}, {{}, 1, -1}};
    for (std::size_t k = 0; k < 3; ++k) {
        auto copy = stored(sets[k]->getId());
        ASSERT_TRUE(copy);
        auto& pool = dynamic_cast<database::DataPool&>(*copy);
        std::vector<float> x, y;
        pool.getSamples(x, y);
        ASSERT_EQ(y.size(), expected[k].y.size()) << k;
        for (std::size_t i = 0; i < y.size(); ++i) {
            // The x values step by 0.1, matching the sample rate 10: index 3 gives 0.3.
            // EXPECT_FLOAT_EQ allows float rounding.
            EXPECT_FLOAT_EQ(x[i], 0.1f * float(i)) << k;
            if (std::isnan(expected[k].y[i]))
                EXPECT_TRUE(std::isnan(y[i])) << k << " " << i;
            else
                EXPECT_EQ(y[i], expected[k].y[i]) << k << " " << i;
        }
        EXPECT_EQ(pool.getSensorChannelIndex(), expected[k].channelIndex) << k;
        EXPECT_EQ(pool.getSensorType(), expected[k].sensorType) << k;
        EXPECT_EQ(pool.getXSensorType(), 300) << k;
        EXPECT_EQ(pool.getAuthor(), "lab") << k;
        // The document's "date" 1500123 is stored as 1500, that is 1500123 / 1000 with the
        // remainder dropped.
        EXPECT_EQ(pool.getCreationDate(), std::time_t(1500)) << k;
        EXPECT_TRUE(session->getMeasurementManager().findContainer("dataset" + std::to_string(pool.getId()), true,
                                                                   false))
            << k;
    }

    // Without "channels" nothing is made.
    expectError(function("importKVD", R"("data":{"data":[[0,1]]})"), 14, "Error importing data");
    // The refused import added no data set.
    EXPECT_EQ(dataSets().size(), 3u);
}
