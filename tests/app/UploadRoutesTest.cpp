// The upload routes run for a tab's session: path forms, column-text,
// measurement-document and exchange-table imports, PDF documents and
// template pictures.
#include "app/ProcessRequest.h"
#include "common/TextHelpers.h"
#include "common/UnitText.h"
#include "database/DataPool.h"
#include "database/FileDocuments.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::parseJson;

namespace {

// Reads a sample file from the exchange folder of the test data; the import tests send its bytes
// unchanged as upload bodies.
std::string fixture(const std::string& name)
{
    return testsupport::readFile(std::string(ONDARA_TEST_DATA_DIR) + "/exchange/" + name);
}

TEST(UploadPathTest, SegmentsFollowTheUploadId)
{
    using Segments = CProcessRequest::Segments;
    // Each case pairs a resource with the segments expected after the leading id and whether it
    // names a known route.
    const struct {
        const char* resource;
        Segments segments;
        bool known;
    } cases[] = {
        {"/ID/import/kvx/myproject", {"import", "kvx", "myproject"}, true},
        {"/ID/import/csv/", {"import", "csv"}, true},  // a final "/" adds no segment
        {"/ID/load/pdf/de?x=1", {"load", "pdf", "de?x=1"}, true},
        {"/ID/save/pdf/sheet/en", {"save", "pdf", "sheet", "en"}, true},
        {"/ID//import/csv", {"", "import", "csv"}, false},
        {"/import/csv/ID", {"csv", "ID"}, false},  // the id comes first
        {"/ID/nothing/here", {"nothing", "here"}, false},
        {"/ID/import", {"import"}, false},
        {"/ID", {}, false},
        {"/", {}, false},
        {"", {}, false},
    };
    // The first segment is always dropped as the id, so "/import/csv/ID" keeps "csv" and "ID" and
    // is unknown. A doubled "/" leaves an empty segment, which also makes the route unknown. Query
    // text stays in the last segment, as in "de?x=1".
    for (const auto& c : cases) {
        EXPECT_EQ(CProcessRequest::segmentsOf(c.resource), c.segments) << c.resource;
        EXPECT_EQ(CProcessRequest::isKnownRoute(c.resource), c.known) << c.resource;
    }
    // Load routes count as reading routes even with no further segment; save routes do not.
    EXPECT_TRUE(CProcessRequest::isReadingRoute("/ID/load/bmp"));
    EXPECT_FALSE(CProcessRequest::isReadingRoute("/ID/save/pdf/a/b"));
}

TEST(UploadPathTest, HeaderNamesIgnoreCase)
{
    // Headers are stored under lower-case names here, and the lookup finds them by a mixed-case
    // name; an absent header reads as an empty string.
    UploadRequest request;
    request.headers["idprogressbar"] = "bar";
    EXPECT_EQ(request.header("IdProgressBar"), "bar");
    EXPECT_EQ(request.header("filename"), "");
}

class UploadRoutesTest : public testsupport::TabSessionTest {
protected:
    // Order matters: the user logs in and the project is opened before the processor gets the
    // session, so every route runs against the "uploads" project.
    void SetUp() override
    {
        TabSessionTest::SetUp();
        engine.unpaced();
        // Kept so the stored project can later be read back from the database as this user.
        userId = testsupport::logInSession(*session, "uploader");
        ASSERT_TRUE(session->openProject("uploads", "", true));
        processor.setSession(session);
    }

    UploadRequest csvRequest(const std::string& fileName, const std::string& body, const std::string& separator = "")
    {
        UploadRequest request;
        request.method = "POST";
        // Three segments after the id, so the import route has everything it needs to run.
        request.resource = "/ID/import/csv/any";
        // The file size comes from the body itself, and the decimal separator header is sent even
        // when it is empty.
        request.headers = {{"filename", fileName},
                           {"filesize", std::to_string(body.size())},
                           {"idprogressbar", "bar1"},
                           {"decimalsep", separator}};
        request.body = body;
        return request;
    }
    std::string run(const UploadRequest& request)
    {
        // Both the resource and the body are passed beside the request, so tests can change one of
        // them independently of the headers.
        return processor.dispatch(request.resource, request.body, request);
    }

    // The data sets of the open project as the database holds them.
    std::vector<std::shared_ptr<database::DataPool>> storedDataSets()
    {
        // Reads the project again from the database, by id and user, so the result shows what the
        // import stored rather than what the session holds in memory; an unknown project yields an
        // empty list.
        auto project = SQLiteDatabase::getInstance().getProjectById(session->getProject().getId(), userId);
        std::vector<std::shared_ptr<database::DataPool>> pools;
        if (!project)
            return pools;
        // Only data pool files are loaded, so PDFs and pictures of the same project never appear
        // here.
        SQLiteDatabase::getInstance().loadProjectFiles(*project, database::kFileDataPool);
        for (const auto& file : project->getFilesByType(database::kFileDataPool))
            pools.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
        return pools;
    }

    // The progress pushes (code 30) so far, as trees.
    std::vector<boost::property_tree::ptree> progress()
    {
        // Every push seen so far is scanned, so the last element is always the latest progress
        // report.
        std::vector<boost::property_tree::ptree> result;
        for (const auto& frame : pushes())
            if (frame.code == 30)
                result.push_back(parseJson(frame.payload));
        return result;
    }
    bool endedWith(float percent, const std::string& reason = "")
    {
        // A push without a reason reads as empty, so the default argument means success carries no
        // reason at all.
        const auto list = progress();
        return !list.empty() && list.back().get<float>("percent") == percent &&
               list.back().get<std::string>("reason", "") == reason;
    }

    CProcessRequest processor;
    int userId = -1;
};

TEST_F(UploadRoutesTest, ColumnTextBecomesDataSets)
{
    // One expected data set: name, creation date, both units, the x sensor type and the sample
    // values.
    struct Series {
        std::string name, date, xUnit, yUnit;
        int xSensorType;
        std::vector<float> x, y;
    };
    const struct {
        const char* fixture;
        const char* fileName;
        const char* separator;
        std::vector<Series> series;
    } cases[] = {
        // Names and dates from the header, units after "/", a decimal point
        // with "," grouping digits and blanks around a number.
        {"dated-point.csv",
         "carts.csv",
         "point",
         {{"Cart A", "2024-03-01 09:30:00", "s", "m", 300, {0, 0.5f, 1}, {1.5f, 1002.25f, 7}},
          {"Cart B", "2024-03-02 11:45:30", "s", "m/s", 300, {0, 0.5f, 1}, {-2, 300, 0}}}},
        // Units in brackets, CR LF line ends, decimal commas with "." grouping
        // digits, an empty field read as 0; names and dates from the file name.
        {"bracket-comma.csv",
         "Run%202023-01-25%2010.15.00.csv",
         "comma",
         {{"Run", "2023-01-25 10:15:00", "s", "V", 300, {0, 0.1f, 0.2f}, {1234.5f, 2.25f, 3}},
          {"Run", "2023-01-25 10:15:00", "s", "mA", 300, {0, 0.1f, 0.2f}, {-0.5f, 0, 4.75f}}}},
        // A line with a field that is no number ends the numbers: it keeps
        // 0 there, the numeric line above it belongs to the header.
        {"failed-line.csv",
         "Run%202023-01-25%2010.15.00.csv",
         "",
         {{"Run", "2023-01-25 10:15:00", "s", "V", 300, {1, 2, 3}, {0, 4, 6}},
          {"Run", "2023-01-25 10:15:00", "s", "A", 300, {1, 2, 3}, {3, 5, 7}}}},
    };
    // The cases share one project, so data sets pile up across them; the new ones follow the
    // earlier ones, which is why the index is before + k.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::size_t before = storedDataSets().size();
        // Success answers with empty text and ends the progress at 100.
        EXPECT_EQ(run(csvRequest(c.fileName, fixture(c.fixture), c.separator)), "");
        EXPECT_TRUE(endedWith(100));
        const auto pools = storedDataSets();
        ASSERT_EQ(pools.size(), before + c.series.size());
        for (std::size_t k = 0; k < c.series.size(); ++k) {
            const Series& expected = c.series[k];
            auto& pool = *pools[before + k];
            EXPECT_EQ(pool.getName(), expected.name);
            EXPECT_EQ(timeToString(pool.getCreationDate()), expected.date);
            EXPECT_EQ(unitToString(pool.getXUnit()), expected.xUnit);
            EXPECT_EQ(unitToString(pool.getYUnit()), expected.yUnit);
            // A time x column gives sensor type 300, while each y column gets the generic 256 and
            // a sample rate of 1.
            EXPECT_EQ(pool.getXSensorType(), expected.xSensorType);
            EXPECT_EQ(pool.getSensorType(), 256);
            EXPECT_EQ(pool.getSampleRate(), 1.0f);
            std::vector<float> x, y;
            pool.getSamples(x, y);
            EXPECT_EQ(x, expected.x);
            EXPECT_EQ(y, expected.y);
            // Each stored data set is also registered with the session as container "dataset"
            // followed by its id, for example "dataset17" for id 17.
            EXPECT_TRUE(session->getMeasurementManager().findContainer("dataset" + std::to_string(pool.getId()),
                                                                       true, false));
        }
    }
}

// Voltage as the x column keeps the generic 256, and with no name in the header the data set is
// named after the file without its extension.
TEST_F(UploadRoutesTest, AnXColumnOtherThanTimeKeepsTheGenericSensorType)
{
    EXPECT_EQ(run(csvRequest("volts.csv", "Voltage;Current\nU [V];I [A]\n1;2\n3;4\n")), "");
    const auto pools = storedDataSets();
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0]->getXSensorType(), 256);
    EXPECT_EQ(pools[0]->getName(), "volts");
}

TEST_F(UploadRoutesTest, MalformedColumnTextFailsWithItsReasonAndStoresNothing)
{
    // Each malformed body yields "error", a progress of -100 carrying that exact reason, and no
    // stored data set.
    const struct {
        std::string body;
        const char* reason;
    } cases[] = {
        {fixture("no-header.csv"), "the text has no header"},
        {fixture("one-line.csv"), "the text has fewer than two lines of numbers"},
        {fixture("no-captions.csv"), "the header names no series"},
        {"", "the text has fewer than two lines of numbers"},
        {"Time;Voltage;Current\nt [s];U [V]\n0;1;2\n1;2;3\n", "the header names no series"},
        {"Time;Voltage;Current\nt [s];;I [A]\n0;1;2\n1;2;3\n", "the header does not match the columns"},
        {std::string(300, ';') + "\n1;2\n", "the text has more than 257 columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(run(csvRequest("bad.csv", c.body)), "error");
        EXPECT_TRUE(endedWith(-100, c.reason));
        // Nothing was stored in earlier cases either, so the list must stay empty after every
        // case.
        EXPECT_TRUE(storedDataSets().empty());
    }
}

TEST_F(UploadRoutesTest, UploadTextsInPushesAreEscaped)
{
    auto request = csvRequest("bad.csv", "x\n");
    // The progress bar id holds quotes and a fake percent field. The parsed push keeps it whole as
    // the event text, and the percent stays -100.
    request.headers["idprogressbar"] = R"("a","percent":1,"b")";
    EXPECT_EQ(run(request), "error");
    const auto list = progress();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().get<std::string>("event"), R"(a","percent":1,"b)");
    EXPECT_EQ(list.back().get<float>("percent"), -100.0f);
}

TEST_F(UploadRoutesTest, MeasurementDocumentsAndExchangeTablesGoToTheSessionImports)
{
    // A measurement document adds two data sets; the second holds 10, 20 and 30 in amperes.
    EXPECT_EQ(run(csvRequest("recording.kvd", fixture("recording.kvd"))), "");
    EXPECT_TRUE(endedWith(100));
    auto pools = storedDataSets();
    ASSERT_EQ(pools.size(), 2u);
    std::vector<float> x, y;
    pools[1]->getSamples(x, y);
    EXPECT_EQ(y, (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(unitToString(pools[1]->getYUnit()), "A");

    // The exchange table adds two more, named after the file and the column, as in "230125_ax".
    EXPECT_EQ(run(csvRequest("230125.kvi", fixture("230125.kvi"))), "");
    EXPECT_TRUE(endedWith(100));
    pools = storedDataSets();
    ASSERT_EQ(pools.size(), 4u);
    EXPECT_EQ(pools[2]->getName(), "230125_ax");
    pools[3]->getSamples(x, y);
    EXPECT_EQ(y, (std::vector<float>{0.5f, 1.5f}));
}

TEST_F(UploadRoutesTest, FailuresLeavingARouteArePushedAndStoreNothing)
{
    // Eight inputs, each of which makes the route throw rather than answer: no file size, cut-off
    // JSON, JSON with no channels, a table with a non-number, lines of garbage, generated binary
    // bytes, a table with no end line and a file name holding a control character.
    auto noSize = csvRequest("a.csv", fixture("dated-point.csv"));
    noSize.headers.erase("filesize");
    auto notJson = csvRequest("a.kvd", "{\"data\":");
    auto noChannels = csvRequest("a.kvd", R"({"data":[[0,1],[1,2]]})");
    auto badTable = csvRequest("230125.kvi", "Trekko-Link\n10:15:00\n0\t100\t0\t2\n\nax\nV\n$\nx\t1\n");
    std::string garbage;
    for (int i = 0; i < 1000; ++i)
        garbage += "garbage\n";
    auto garbageTable = csvRequest("230125.kvi", garbage);
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += static_cast<char>((i * 131 + 7) % 256);
    // The binary bytes also go under an upper-case extension.
    auto binaryTable = csvRequest("230125.KVI", bytes);
    auto noEndLine = csvRequest("230125.kvi", "Trekko-Link\n10:15:00\n0\t100\t0\t1\n\nax\nV\n1\n2\n");
    auto controlName = csvRequest(std::string("a\x01b.csv"), fixture("dated-point.csv"));
    for (const auto* request :
         {&noSize, &notJson, &noChannels, &badTable, &garbageTable, &binaryTable, &noEndLine, &controlName}) {
        SCOPED_TRACE(request->header("filename"));
        // Every failure still reaches the tab as a final push of -100 with a reason, and nothing
        // is stored.
        EXPECT_ANY_THROW(run(*request));
        const auto list = progress();
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().get<float>("percent"), -100.0f);
        EXPECT_FALSE(list.back().get<std::string>("reason").empty());
        EXPECT_TRUE(storedDataSets().empty());
    }
    // None of them reported success on the way.
    for (const auto& push : progress())
        EXPECT_NE(push.get<float>("percent"), 100.0f);
}

TEST_F(UploadRoutesTest, ShortPathsAndUnknownRoutesDoNothing)
{
    // "/ID/import/csv" is a known route, but without a segment after the type no import runs; the
    // other two are unknown. All three answer with empty text, push nothing and store nothing.
    for (const char* resource : {"/ID/import/csv", "/ID/nothing/here", "/ID/import"}) {
        auto request = csvRequest("a.csv", fixture("dated-point.csv"));
        request.resource = resource;
        EXPECT_EQ(run(request), "") << resource;
    }
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(storedDataSets().empty());
}

TEST_F(UploadRoutesTest, PdfDocumentsAreStoredAndReadByLanguage)
{
    // Built with an explicit length so the embedded NUL byte stays in the document.
    const std::string bytes("%PDF-1.4\0binary", 15);
    EXPECT_EQ(processor.dispatch("/ID/save/pdf/Worksheet/de", bytes), "");
    EXPECT_EQ(processor.dispatch("/ID/save/pdf/Sheet/en", "english"), "");

    auto stored = SQLiteDatabase::getInstance().getProjectById(session->getProject().getId(), userId);
    ASSERT_TRUE(stored);
    SQLiteDatabase::getInstance().loadProjectFiles(*stored, database::kFilePdf);
    const auto pdfs = stored->getFilesByType(database::kFilePdf);
    ASSERT_EQ(pdfs.size(), 2u);
    // The file itself is always named "Pdf"; its given name, language, type 14 and version are
    // kept in its meta tree.
    EXPECT_EQ(pdfs[0]->getName(), "Pdf");
    const auto meta = pdfs[0]->getMetaTree();
    EXPECT_EQ(meta.get<std::string>("name"), "Worksheet");
    EXPECT_EQ(meta.get<std::string>("language"), "de");
    EXPECT_EQ(meta.get<int>("type"), 14);
    EXPECT_EQ(meta.get<std::string>("version"), "0.0.3");

    // Loading picks the document by language and returns its bytes unchanged; a language with no
    // document gives empty text.
    EXPECT_EQ(processor.dispatch("/ID/load/pdf/de", ""), bytes);
    EXPECT_EQ(processor.dispatch("/ID/load/pdf/en", ""), "english");
    EXPECT_EQ(processor.dispatch("/ID/load/pdf/fr", ""), "");
    // Reading does not add files, so the project still holds the two stored documents.
    EXPECT_EQ(session->getProject().getFilesByType(database::kFilePdf).size(), 2u);

    // Without a language nothing is stored and the tab hears why.
    EXPECT_ANY_THROW(processor.dispatch("/ID/save/pdf/Lonely", "x"));
    EXPECT_TRUE(endedWith(-100, "a document to store needs a name and a language"));
    EXPECT_EQ(session->getProject().getFilesByType(database::kFilePdf).size(), 2u);
}

TEST_F(UploadRoutesTest, TemplatePicturesAreFoundInEitherCase)
{
    auto& store = SQLiteDatabase::getInstance();
    // Saves a project of one picture, with the given template id and owner, straight into the
    // database.
    const auto addProject = [&](const std::string& extId, const std::string& templateId, int owner,
                                const std::string& bytes) {
        database::DBProjectFile project;
        project.setProjectId(extId);
        project.setName(extId);
        project.setTemplateProjectId(templateId);
        project.setUserId(owner);
        auto picture = std::make_shared<database::CImageFile>();
        picture->setFileType(database::kFileImage);
        picture->setData(bytes.data(), static_cast<int>(bytes.size()));
        project.addFile(picture);
        ASSERT_TRUE(store.saveProject(project));
    };
    addProject("pictured", "BMPTPL" + std::to_string(userId), userId, "mine");
    addProject("foreign", "OTHER" + std::to_string(userId), userId + 100000, "theirs");

    // The template id is matched whatever its case: "BmpTpl" finds the project saved under
    // "BMPTPL".
    EXPECT_EQ(processor.dispatch("/ID/load/bmp", "BmpTpl" + std::to_string(userId)), "mine");
    EXPECT_EQ(processor.dispatch("/ID/load/bmp", "nothing"), "");
    // Another user's project is not the uploader's to read.
    EXPECT_EQ(processor.dispatch("/ID/load/bmp", "other" + std::to_string(userId)), "");
}

TEST_F(UploadRoutesTest, OpenProjectTakesTheUsersOwnProjectOrPlayground)
{
    // The project is saved under another user's id, so its name alone does not make it the
    // uploader's.
    auto& store = SQLiteDatabase::getInstance();
    database::DBProjectFile foreign;
    foreign.setProjectId("shared-name");
    foreign.setUserId(userId + 100000);
    ASSERT_TRUE(store.saveProject(foreign));
    // Neither the named project nor a playground of the user exists.
    EXPECT_THROW(processor.openProject("shared-name"), std::runtime_error);

    database::DBProjectFile playground;
    playground.setProjectId(SQLiteDatabase::kPlaygroundExtId);
    playground.setUserId(userId);
    ASSERT_TRUE(store.saveProject(playground));
    // Once the user has a playground, a name the user does not own falls back to it, while the
    // user's own open project is returned as itself.
    EXPECT_EQ(processor.openProject("shared-name").getId(), playground.getId());
    EXPECT_EQ(processor.openProject("uploads").getId(), session->getProject().getId());
}

TEST_F(UploadRoutesTest, RoutesWithoutASessionFail)
{
    // A processor with no session throws a logic_error on a known route, but an unknown route
    // still answers with empty text.
    CProcessRequest alone;
    EXPECT_THROW(alone.dispatch("/ID/load/pdf/de", ""), std::logic_error);
    EXPECT_EQ(alone.dispatch("/ID/nothing/here", ""), "");
}

}  // namespace
