// The spreadsheet export command (56) through the web server and a tab.
#include "database/DataPool.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "store/SheetWriter.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkbookReader.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

using testsupport::Frame;
using testsupport::parseJson;

namespace {

// Each test gets a road server of its own with one logged-out tab and its session, while all tests
// share the database that the suite opens once; requests are numbered per fixture, so replies are
// matched by callback id.
class SpreadsheetExportTest : public ::testing::Test {
protected:
    // The database is opened once, before any test's road server starts.
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        // The session is what addDataSet changes directly, next to the commands sent through the
        // tab.
        session = road.connect(tab);
        ASSERT_TRUE(session);
    }
    void TearDown() override { road.stop(); }

    void open(const std::string& project)
    {
        // Command 9 opens or makes the named project; a reply without "project.id" reads as -1. A
        // failed assertion here ends only this helper, and the calling test goes on.
        ASSERT_GE(parseJson(request(9, R"({"projectid":")" + project + "\"}").payload).get<int>("project.id", -1), 0);
    }

    Frame request(int type, const std::string& context)
    {
        // Ids run "r1", "r2", … in order of sending, so each is unique within the test.
        const std::string callbackId = "r" + std::to_string(++m_requests);
        tab.send(R"({"type":)" + std::to_string(type) + R"(,"callbackId":")" + callbackId + R"(","context":)" +
                 context + "}");
        Frame reply;
        // Frames with another callback id, such as pushes, are read and skipped until this
        // request's reply arrives.
        const bool replied = testsupport::readUntil(tab, [&](const Frame& frame) {
            if (frame.callbackId != callbackId)
                return false;
            reply = frame;
            return true;
        });
        // If no reply comes, the default Frame is returned after the failure is recorded.
        EXPECT_TRUE(replied) << "command " << type;
        return reply;
    }

    // A stored data set of the open project; its id.
    std::string addDataSet(const std::string& name, int yUnit, const std::vector<float>& x,
                           const std::vector<float>& y, const std::string& symbol = "", const std::string& unit = "")
    {
        bool accepting = true;
        // The project is changed under the session's command mutex, the same one that guards the
        // commands the engine serves.
        std::lock_guard lock(session->getCommandMutex(accepting));
        auto pool = std::make_shared<database::DataPool>();
        pool->setName(name);
        pool->setFileType(database::kFileDataPool);
        pool->setXUnit(5);
        pool->setYUnit(yUnit);
        pool->setStrYSensorType(symbol);
        pool->setYUnitText(unit);
        pool->setSamples(x, y);
        session->getProject().addFile(pool);
        // The id is read only after the project has been saved.
        EXPECT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
        return std::to_string(pool->getId());
    }

    Frame exportOf(const std::string& ids, const std::string& more = "")
    {
        // Every export names the files "one" and "two" and one date; for example exportOf("7",
        // R"(,"format":["csv"])") sends
        // {"fileIDs":[7],"files":["one","two"],"dates":["14.12.2026"],"format":["csv"]}.
        return request(56, R"({"fileIDs":[)" + ids + R"(],"files":["one","two"],"dates":["14.12.2026"])" + more + "}");
    }

    static void expectError(const Frame& frame, int code, const std::string& reason)
    {
        EXPECT_EQ(frame.code, code) << frame.payload;
        // A reply without "reason" compares as the empty text.
        EXPECT_EQ(parseJson(frame.payload).get("reason", ""), reason);
    }

    testsupport::RoadSettings engine;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    int m_requests = 0;
};

}  // namespace

TEST_F(SpreadsheetExportTest, ExportsDataSetsOfTheOpenProjectAsWorkbookOrText)
{
    ASSERT_TRUE(testsupport::logIn(tab, "sheet tester"));
    open("sheets");
    // The NaN at x = 1 drops that whole row from both outputs, flow's 8 included.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string ohms = addDataSet("ohms", 59, {0, 1, 2}, {1.5f, nan, 2.5f});
    // A stored unit text and sensor name; a virtual channel of that id lends its symbol.
    const std::string flow = addDataSet("flow", -1, {0, 1}, {7, 8}, "vc1", "l/min");
    {
        bool accepting = true;
        std::lock_guard lock(session->getCommandMutex(accepting));
        VirtualChannelDescription description;
        description.id = "vc1";
        description.symbol = "Q";
        session->setVirtualChannelList({description});
    }
    const std::string ids = ohms + "," + flow;

    const Frame book = exportOf(ids, R"(,"format":["XLSX"])");
    EXPECT_EQ(book.kind, 1);
    EXPECT_EQ(book.code, -1);
    // An XLSX workbook is a ZIP archive, whose data begins with "PK".
    EXPECT_EQ(book.payload.substr(0, 2), "PK");
    ONDARA_READ_WORKBOOK(sheet, book.payload);
    EXPECT_EQ(sheet.sheets, std::vector<std::string>{"Sheet1"});
    // Rows 1 to 3 hold the date, the symbols and the units, and row 4 stays empty. Values start in
    // row 5: x = 0 gives 1.5 and 7; x = 2 gives 2.5, and flow has no sample there, so C6 is
    // absent.
    EXPECT_EQ(sheet.cells, (std::map<std::string, std::string>{
                               {"B1", "s:14.12.2026"}, {"C1", "s:two"},
                               {"A2", "s:t"}, {"B2", "s:R"}, {"C2", "s:Q"},
                               {"A3", "s:t/s"}, {"B3", "s:R/\xCE\xA9"}, {"C3", "s:Q/l/min"},
                               {"A5", "n:0"}, {"B5", "n:1.5"}, {"C5", "n:7"},
                               {"A6", "n:2"}, {"B6", "n:2.5"},
                           }));

    const Frame text = exportOf(ids, R"(,"seperator":["de"],"format":["csv"])");
    EXPECT_EQ(text.kind, 1);
    // With "de" the fields are split by ';' and decimals use a comma; each value but the last in a
    // row is followed by a space.
    EXPECT_EQ(text.payload, ";one;two;\n;14.12.2026;\nt;R;Q;\nt/s;R/\xCE\xA9;Q/l/min;\n\n0 ;1,5 ;7\n2 ;2,5 ;\n");
    // Without "seperator" and "format": the decimal point and the text.
    EXPECT_EQ(exportOf(ohms).payload, ";one;two;\n;14.12.2026;\nt;R;\nt/s;R/\xCE\xA9;\n\n0 ;1.5\n2 ;2.5\n");
}

TEST_F(SpreadsheetExportTest, RefusesDataSetsOutsideTheOpenProject)
{
    // Before logging in, the command is refused with code 1.
    expectError(exportOf("1"), 1, "Not Logged In");
    ASSERT_TRUE(testsupport::logIn(tab, "sheet refuser"));
    open("elsewhere");
    const std::string other = addDataSet("other", 11, {0}, {1});
    // "other" exports while its own project is open, and is refused once "exports" is open.
    EXPECT_EQ(exportOf(other).kind, 1);

    open("exports");
    const std::string mine = addDataSet("mine", 11, {0}, {1});
    EXPECT_EQ(exportOf(mine).kind, 1);
    // Another project's id, a mix with one, and an id never stored are all refused alike.
    for (const std::string& ids : {other, mine + "," + other, std::string("987654")}) {
        SCOPED_TRACE(ids);
        expectError(exportOf(ids), -1, "cannot cast dbfile");
    }
    expectError(exportOf(""), -3, "no ids given");
    std::string many = mine;
    // This gives 301 ids, and a single file name of 300 characters is refused too.
    for (int i = 0; i < 300; ++i)
        many += "," + mine;
    EXPECT_EQ(exportOf(many).code, -3);
    EXPECT_EQ(request(56, R"({"fileIDs":[)" + mine + R"(],"files":[")" + std::string(300, 'f') + R"("]})").code, -3);
}

TEST_F(SpreadsheetExportTest, ExportsBeyondTheSheetOrTheLimitsAreFailures)
{
    ASSERT_TRUE(testsupport::logIn(tab, "sheet filler"));
    open("long");
    // One row more than a sheet holds below its four header rows.
    const std::size_t rows = XlsxSheetWriter::kMaxRows - 3;
    std::vector<float> x(rows), y(rows, 0.5f);
    for (std::size_t i = 0; i < rows; ++i)
        x[i] = static_cast<float>(i);
    const std::string id = addDataSet("long", 11, x, y);

    expectError(exportOf(id, R"(,"format":["xlsx"])"), -1, "export failed");
    const Frame text = exportOf(id);
    EXPECT_EQ(text.kind, 1);
    // The count is five header lines (names, date, symbols, units, blank) plus one per value row.
    EXPECT_EQ(std::count(text.payload.begin(), text.payload.end(), '\n'), static_cast<long>(rows + 5));
    // Four copies hold more than four million values: refused before anything is built.
    expectError(exportOf(id + "," + id + "," + id + "," + id), -1, "export too large");
}
