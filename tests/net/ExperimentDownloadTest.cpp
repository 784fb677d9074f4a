// Downloading experiments into the project store against a loopback HTTP
// server that serves real zip archives: the template project and its
// documents, bindings renumbered to the stored data pools, re-downloads,
// failures that store nothing, and the update list.
#include "net/ExperimentDownload.h"
#include "net/ExperimentDownloader.h"

#include "database/DBProjectFile.h"
#include "database/DataPool.h"
#include "database/FileDocuments.h"
#include "database/VisualElement.h"
#include "store/SQLiteDatabase.h"
#include "tests/database/Fixtures.h"
#include "tests/net/ZipFixtures.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using database::DBProjectFile;
using experiments::CExperimentDownloader;
using experiments::EntryRole;
using testsupport::TestHttpServer;

namespace {

const std::string kBase = "/versucheladen/vers/v1";

std::string element(const std::string& type, const std::string& fileName, const std::string& archive,
                    const std::string& extra = "")
{
    return "<file><fileType>" + type + "</fileType><filename>" + fileName + "</filename><data>" +
           zipfixtures::base64(archive) + "</data>" + extra + "</file>";
}

std::string single(const std::string& name, const std::string& content)
{
    return zipfixtures::build({{name, content, true}});
}

std::string pdfElement(const std::string& language, const std::string& content = "%PDF-1.4 instructions")
{
    return element("Experiment", "Pendel_" + language + ".pdf", single("Pendel.pdf", content),
                   "<language>" + language + "</language>");
}

std::string pictureElement(const std::string& fileName, const std::string& content)
{
    return element("Picture", fileName, single(fileName, content), "<timestamp>2020-05-06 07:08:09Z</timestamp>");
}

const std::string kDataPoolMeta =
    "<meta><version>0.0.7</version><sensorType>12</sensorType><yunit>m</yunit><xunit>5</xunit>"
    "<samplerate>10</samplerate></meta>";

std::string diagram(const std::string& name, int type, const std::string& datafiles)
{
    return "<root><type>9</type><meta><name>" + name + "</name><type>" + std::to_string(type) +
           "</type><creator>ZELVO</creator><positionIndex><index>1</index></positionIndex></meta><src><options><shared>false</shared><datafiles>" + datafiles +
           "</datafiles></options></src></root>";
}

std::string datafile(const std::string& id, const std::string& yIds, const std::string& xIds)
{
    return "<datafile><id>" + id + "</id><color>green</color><yaxisid>" + yIds + "</yaxisid><xaxisid>" + xIds +
           "</xaxisid></datafile>";
}

// The project description with its fields in JSON text, as the server sends it.
const std::string kProjectEntry =
    "<root>{\"creationdate\": \"2019-03-04 05:06:07\", \"modifydate\": \"2019-03-04 05:06:08\"}</root>";
const std::string kSettingsEntry =
    "<root><type>5</type><meta/><src><settings><rateinhz>50</rateinhz><language>de</language></settings></src></root>";

// A configuration archive: description, settings, two data files with
// their values, a diagram and a table. The values entries hold bytes that
// are no XML.
std::vector<zipfixtures::Item> configurationItems()
{
    const std::string values = readDatabaseFixture("datapool_3samples.bin");
    return {
        {"Project.xml", kProjectEntry, true},
        {"Settings.xml", kSettingsEntry, true},
        {"DataFile 3.xml", "<root><type>6</type>" + kDataPoolMeta + "</root>", true},
        {"DataFile 3data", values, true},
        {"DataFile 7.xml", "<root><type>6</type>" + kDataPoolMeta + "</root>", true},
        {"DataFile 7data", values, true},
        // File 3 is also named inside other ids: only whole ids change.
        {"Diagram 1.xml", diagram("Weg", 2, datafile("3", "3,13,7", "7") + datafile("7", "7", "3")), true},
        {"Table 1.xml", diagram("Werte", 3, datafile("7", "", "")), true},
        {"readme.txt", "not a document", false},
    };
}

std::string configurationElement(const std::vector<zipfixtures::Item>& items, const std::string& title = "Pendel")
{
    return element("Configuration", "config.zip", zipfixtures::build(items),
                   "<creationdate>2019-03-04 05:06:07</creationdate><title>" + title +
                       "</title><description>Schwingungen</description>"
                       "<categories><categorie>A;B</categorie><categorie>C</categorie></categories>");
}

std::string filesAnswer(const std::vector<std::string>& elements)
{
    std::string inner;
    for (const auto& e : elements)
        inner += e;
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse><filecollection>" + inner +
           "</filecollection></versucheladenResponse>";
}

// A PDF, four pictures, then the configuration: in a new store the data
// pool of file 3 gets row id 7, the number of the other data file.
std::vector<std::string> fullExperiment()
{
    return {
        pdfElement("DEU"),
        pictureElement("aufbau.png", zipfixtures::png(640, 480)),
        pictureElement("foto.jpg", zipfixtures::jpeg(800, 600)),
        pictureElement("skizze.gif", zipfixtures::gif(32, 16)),
        pictureElement("scan.bmp", "BM" + std::string(60, '\0')),
        configurationElement(configurationItems()),
    };
}

class ExperimentDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(teststore::openCheap(db, (dir.path() / "Ondara.db").string())); }

    void serveFiles(const std::string& productNumber, const std::string& code, const std::string& xml)
    {
        server.setXml(kBase + "/getfiles/" + productNumber + "/lang/" + code, xml);
    }

    std::vector<DBProjectFile> templates(const std::string& productNumber)
    {
        std::vector<DBProjectFile> found;
        for (auto& project : db.getTemplateProjects())
            if (project.getTemplateProjectId() == productNumber)
                found.push_back(project);
        return found;
    }

    // The stored template of the product number (copies of a project clone
    // its documents as new ones, so the documents are kept apart).
    struct Stored {
        DBProjectFile row;
        std::vector<std::shared_ptr<database::DBFile>> files;
        std::vector<std::shared_ptr<database::DBFile>> ofType(int type) const
        {
            std::vector<std::shared_ptr<database::DBFile>> found;
            for (const auto& file : files)
                if (file->getFileType() == type)
                    found.push_back(file);
            return found;
        }
    };
    Stored storedTemplate(const std::string& productNumber)
    {
        Stored stored;
        auto found = templates(productNumber);
        EXPECT_EQ(found.size(), 1u);
        if (found.empty())
            return stored;
        stored.row = found[0];
        DBProjectFile holder;
        holder.setId(found[0].getId());
        db.loadProjectFiles(holder, database::kFileAllTypes);
        stored.files = holder.getFiles();
        return stored;
    }

    int count(const std::string& table)
    {
        int rows = -1;
        sqlite3* handle = nullptr;
        sqlite3_open(db.getPath().c_str(), &handle);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, ("select count(*) from " + table + ";").c_str(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        return rows;
    }

    // Row id of the data pool of that name.
    static std::map<std::string, int> poolIds(const Stored& project)
    {
        std::map<std::string, int> ids;
        for (const auto& file : project.ofType(database::kFileDataPool))
            ids[file->getName()] = file->getId();
        return ids;
    }

    std::unique_ptr<database::CVisualElement> loadElement(const Stored& project, const std::string& name)
    {
        for (const auto& file : project.ofType(database::kFileVisualElement)) {
            auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
            if (element && element->getElementName() == name) {
                auto loaded = db.loadFile(file->getId());
                auto* visual = dynamic_cast<database::CVisualElement*>(loaded.get());
                if (visual) {
                    loaded.release();
                    return std::unique_ptr<database::CVisualElement>(visual);
                }
            }
        }
        return nullptr;
    }

    std::string catalogueFlag(const std::string& productNumber, const std::string& language)
    {
        SQLiteDatabase::PossibleProjects map;
        db.getPossibleProjects(map);
        const auto found = map.find(productNumber);
        return found == map.end() ? "(none)" : found->second.file.get<std::string>(language + ".download", "(none)");
    }

    testsupport::TempDir dir;
    SQLiteDatabase db;
    TestHttpServer server;
};

TEST(ExperimentEntries, RoutedByTheFirstRuleTheirNameMatches)
{
    const struct {
        const char* name;
        EntryRole role;
    } cases[] = {
        {"Settings.xml", EntryRole::Settings},
        {"projectsettings.xml", EntryRole::Settings},  // settings come before project
        {"Project Settings.xml", EntryRole::Settings},
        {"Project.xml", EntryRole::Project},
        {"myproject.xml", EntryRole::Project},
        {"DataFile 3.xml", EntryRole::DataFile},
        {"datafile 3.xml", EntryRole::DataFile},
        {"Table 2.xml", EntryRole::VisualElement},
        {"oszi scope.xml", EntryRole::VisualElement},
        {"Analog 1.xml", EntryRole::VisualElement},
        {"Digital.xml", EntryRole::VisualElement},
        {"diagram.xml", EntryRole::VisualElement},
        {"DATAFILE.xml", EntryRole::Ignored},  // only the two spellings count
        {"readme.txt", EntryRole::Ignored},
        {"", EntryRole::Ignored},
    };
    for (const auto& c : cases)
        EXPECT_EQ(experiments::roleByName(c.name), c.role) << c.name;
}

TEST(ExperimentEntries, ValuesAreFoundByStemAndNeverDescriptions)
{
    const std::vector<std::string> names = {
        "DataFile 3.xml", "DataFile 3data",  "DataFile 1.xml", "DataFile 10data.bin",
        "DataFile 4.xml", "Table 1.xml",     "x/DataFile 1data.bin",
    };
    std::vector<experiment::ZipEntry> entries;
    for (const auto& name : names) {
        experiment::ZipEntry entry;
        entry.name = name;
        entry.stem = experiment::fileStem(name);
        entries.push_back(entry);
    }
    const auto routes = experiments::routeEntries(entries);
    ASSERT_EQ(routes.size(), names.size());
    const std::vector<EntryRole> roles = {EntryRole::DataFile, EntryRole::Values, EntryRole::DataFile,
                                          EntryRole::DataFile, EntryRole::DataFile, EntryRole::VisualElement,
                                          EntryRole::Values};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(routes[i].role, roles[i]) << names[i];
    EXPECT_EQ(routes[0].values, 1u);
    // "DataFile 10data" is not the values of "DataFile 1"; the entry in a
    // folder is.
    EXPECT_EQ(routes[2].values, 6u);
    EXPECT_GE(routes[3].values, names.size());
    EXPECT_GE(routes[4].values, names.size());
}

TEST(ExperimentEntries, RenumberingReplacesWholeIdsOnce)
{
    const struct {
        int fileId;
        const char* yIds;
        const char* xIds;
        int newFileId;
        const char* newYIds;
        const char* newXIds;
    } cases[] = {
        // 3 -> 7 and 7 -> 8: a 3 must not go on to 8.
        {3, "3", "7", 7, "7", "8"},
        {7, "3,13,7", "", 8, "7,13,8", ""},
        {13, "33,13", "31", 13, "33,13", "31"},
        {5, "", "3,", 5, "", "7,"},
    };
    const experiments::FileIdMap ids = {{3, 7}, {7, 8}};
    for (const auto& c : cases) {
        database::CVisualElement element;
        database::VEDataset dataset;
        dataset.fileId = c.fileId;
        dataset.setYAxisIds(c.yIds);
        dataset.setXAxisIds(c.xIds);
        element.getDatasets().push_back(dataset);
        element.setModified(false);
        const bool changed = experiments::renumberDatasets(element, ids);
        const auto& result = element.getDatasets().front();
        EXPECT_EQ(result.fileId, c.newFileId) << c.yIds;
        EXPECT_EQ(result.getYAxisIds(), c.newYIds);
        EXPECT_EQ(result.getXAxisIds(), c.newXIds);
        EXPECT_EQ(changed, element.isModified()) << c.yIds;
    }
}

TEST_F(ExperimentDownloadTest, AFullExperimentBecomesOneTemplateProject)
{
    serveFiles("P100", "DEU", filesAnswer(fullExperiment()));
    CExperimentDownloader downloader(db, server.url());
    // The values entries hold bytes that are no XML.
    ASSERT_TRUE(downloader.downloadFiles("P100", "DEU", "3"));

    const Stored project = storedTemplate("P100");
    EXPECT_EQ(project.row.getName(), "Pendel");
    EXPECT_EQ(project.row.getDescription(), "Schwingungen");
    EXPECT_EQ(project.row.getFileVersion(), "3");
    EXPECT_EQ(project.row.getProjectId(), "zelvo_template");
    EXPECT_EQ(project.row.getCategories(), (std::vector<std::vector<std::string>>{{"A", "B"}, {"C"}}));

    std::map<int, int> types;
    for (const auto& file : project.files)
        ++types[file->getFileType()];
    EXPECT_EQ(types, (std::map<int, int>{{0, 1}, {1, 1}, {5, 1}, {6, 2}, {9, 2}, {14, 1}, {15, 1}, {16, 1}}));

    // Every document loads back as its kind.
    const auto pdf = project.ofType(database::kFilePdf).front();
    auto loadedPdf = db.loadFile(pdf->getId());
    ASSERT_TRUE(dynamic_cast<database::PDFFile*>(loadedPdf.get()));
    EXPECT_EQ(loadedPdf->getDataLength(), 21);
    for (int type : {0, 1, 15, 16}) {
        const auto picture = project.ofType(type).front();
        auto loaded = db.loadFile(picture->getId());
        EXPECT_TRUE(dynamic_cast<database::CImageFile*>(loaded.get())) << type;
    }
    const auto settings = db.loadFile(project.ofType(database::kFileSettings).front()->getId());
    EXPECT_EQ(settings->getFileType(), database::kFileSettings);

    // The bindings point at the stored data pools, whole ids only.
    const auto pools = poolIds(project);
    ASSERT_EQ(pools.size(), 2u);
    const int three = pools.at("3");
    const int seven = pools.at("7");
    ASSERT_EQ(three, 7) << "the store no longer numbers rows as this test expects";
    for (int id : {three, seven}) {
        auto loaded = db.loadFile(id);
        ASSERT_TRUE(dynamic_cast<database::DataPool*>(loaded.get()));
        EXPECT_EQ(loaded->getDataLength(), static_cast<int>(readDatabaseFixture("datapool_3samples.bin").size()));
    }
    const auto weg = loadElement(project, "Weg");
    ASSERT_TRUE(weg);
    const auto& datasets = weg->getDatasets();
    ASSERT_EQ(datasets.size(), 2u);
    EXPECT_EQ(datasets[0].fileId, three);
    EXPECT_EQ(datasets[0].getYAxisIds(), std::to_string(three) + ",13," + std::to_string(seven));
    EXPECT_EQ(datasets[0].getXAxisIds(), std::to_string(seven));
    EXPECT_EQ(datasets[1].fileId, seven);
    EXPECT_EQ(datasets[1].getXAxisIds(), std::to_string(three));
    // A table (type 3) is kept as a generic element, without bindings.
    EXPECT_TRUE(loadElement(project, "Werte"));

    // The catalogue marks it downloaded under the language it was merged with.
    EXPECT_EQ(catalogueFlag("P100", "DEU"), "true");
}

TEST_F(ExperimentDownloadTest, ARedownloadReplacesTheTemplateInPlace)
{
    serveFiles("P100", "DEU", filesAnswer(fullExperiment()));
    CExperimentDownloader downloader(db, server.url());
    ASSERT_TRUE(downloader.downloadFiles("P100", "DEU", "1"));
    const int projectId = storedTemplate("P100").row.getId();
    const int filesBefore = count("files");

    // A newer version: one more picture and a changed title.
    auto newer = fullExperiment();
    newer.back() = configurationElement(configurationItems(), "Pendel 2");
    newer.push_back(pictureElement("neu.png", zipfixtures::png(10, 10)));
    serveFiles("P100", "DEU", filesAnswer(newer));
    ASSERT_TRUE(downloader.downloadFiles("P100", "DEU", "2"));

    Stored project = storedTemplate("P100");
    EXPECT_EQ(project.row.getId(), projectId);
    EXPECT_EQ(project.row.getName(), "Pendel 2");
    EXPECT_EQ(project.row.getFileVersion(), "2");
    EXPECT_EQ(count("files"), filesBefore + 1);
    EXPECT_EQ(static_cast<int>(project.files.size()), filesBefore + 1);
    EXPECT_EQ(project.ofType(database::kFilePdf).size(), 1u);
    const auto pools = poolIds(project);
    ASSERT_EQ(pools.size(), 2u);
    const auto weg = loadElement(project, "Weg");
    ASSERT_TRUE(weg);
    EXPECT_EQ(weg->getDatasets().at(0).fileId, pools.at("3"));

    // The instructions in another language join those stored; the rest stays.
    serveFiles("P100", "ENU", filesAnswer({pdfElement("ENU", "%PDF english")}));
    ASSERT_TRUE(downloader.downloadFiles("P100", "ENU", "2"));
    project = storedTemplate("P100");
    EXPECT_EQ(project.row.getId(), projectId);
    EXPECT_EQ(project.row.getName(), "Pendel 2");
    EXPECT_EQ(project.ofType(database::kFilePdf).size(), 2u);
    EXPECT_EQ(project.ofType(database::kFileSettings).size(), 1u);
    EXPECT_EQ(count("files"), filesBefore + 2);
    EXPECT_EQ(catalogueFlag("P100", "ENU"), "true");
}

TEST_F(ExperimentDownloadTest, ADataFileWithoutValuesMakesNoPool)
{
    auto items = configurationItems();
    items.erase(std::remove_if(items.begin(), items.end(), [](const auto& item) { return item.name == "DataFile 7data"; }),
                items.end());
    serveFiles("P200", "DEU", filesAnswer({pdfElement("DEU"), configurationElement(items)}));
    CExperimentDownloader downloader(db, server.url());
    ASSERT_TRUE(downloader.downloadFiles("P200", "DEU", ""));

    const Stored project = storedTemplate("P200");
    const auto pools = poolIds(project);
    ASSERT_EQ(pools.size(), 1u);
    const auto weg = loadElement(project, "Weg");
    ASSERT_TRUE(weg);
    // A binding to the missing file keeps its old number.
    EXPECT_EQ(weg->getDatasets().at(0).fileId, pools.at("3"));
    EXPECT_EQ(weg->getDatasets().at(1).fileId, 7);
}

TEST_F(ExperimentDownloadTest, OnlyInstructionsGiveADefaultTemplate)
{
    serveFiles("P300", "DEU", filesAnswer({pdfElement("DEU")}));
    CExperimentDownloader downloader(db, server.url());
    ASSERT_TRUE(downloader.downloadFiles("P300", "DEU", "4"));
    const Stored project = storedTemplate("P300");
    EXPECT_EQ(project.row.getAuthor(), "ZELVO Systeme");
    EXPECT_EQ(project.row.getFileVersion(), "4");
    EXPECT_EQ(project.row.getCreationDate(), database::DBFile::timeFromString("2016-07-10 14:47:49"));
    EXPECT_EQ(project.ofType(database::kFilePdf).size(), 1u);
    EXPECT_EQ(project.ofType(database::kFileSettings).size(), 1u);
}

TEST_F(ExperimentDownloadTest, AFailureAnywhereStoresNothing)
{
    const std::string full = filesAnswer(fullExperiment());
    auto brokenItems = configurationItems();
    brokenItems.push_back({"Diagram 9.xml", "<root><type>9</ty", true});
    const struct {
        const char* what;
        TestHttpServer::Answer answer;
        bool failPoolSave;
    } cases[] = {
        {"connection closed", {200, "OK", {}, "", TestHttpServer::Behaviour::Close}, false},
        {"garbage", {200, "OK", {}, "HTTP/9 nonsense", TestHttpServer::Behaviour::Garbage}, false},
        {"server error", {500, "Internal Server Error", {}, full}, false},
        {"shorter than its length",
         {200, "OK", {{"Content-Length", std::to_string(full.size() + 5000)}}, full},
         false},
        {"no experiment file", {200, "OK", {}, filesAnswer({configurationElement(configurationItems())})}, false},
        {"broken diagram entry", {200, "OK", {}, filesAnswer({pdfElement("DEU"), configurationElement(brokenItems)})},
         false},
        {"data pool not saved", {200, "OK", {}, full}, true},
    };
    CExperimentDownloader downloader(db, server.url());
    for (const auto& c : cases) {
        db.exec("drop trigger if exists refuse_pools;");
        if (c.failPoolSave)
            db.exec("create trigger refuse_pools before insert on files when new.file_type = 6 "
                    "begin select raise(abort, 'disk full'); end;");
        server.set(kBase + "/getfiles/P100/lang/DEU", c.answer);
        EXPECT_FALSE(downloader.downloadFiles("P100", "DEU", "1")) << c.what;
        EXPECT_EQ(count("projects where ext_project_id = 'zelvo_template'"), 0) << c.what;
        EXPECT_EQ(count("files"), 0) << c.what;
        EXPECT_EQ(count("possible_projects"), 0) << c.what;
    }
}

TEST_F(ExperimentDownloadTest, UpdatesAreDownloadedOnce)
{
    server.setXml(kBase + "/askupdates",
                  "<versucheladenResponse><Files>"
                  "<file><productNumber>P100</productNumber><fileVersion>2</fileVersion><language>DEU</language></file>"
                  "<file><productNumber>P300</productNumber><fileVersion>5</fileVersion><language>ENU</language></file>"
                  "</Files></versucheladenResponse>");
    serveFiles("P100", "DEU", filesAnswer(fullExperiment()));
    serveFiles("P300", "ENU", filesAnswer({pdfElement("ENU")}));
    CExperimentDownloader downloader(db, server.url());
    ASSERT_TRUE(downloader.postAskUpdates("<versucheladenRequest/>"));

    EXPECT_TRUE(downloader.downloadUpdates());
    EXPECT_EQ(storedTemplate("P100").row.getFileVersion(), "2");
    EXPECT_EQ(storedTemplate("P300").row.getFileVersion(), "5");
    EXPECT_TRUE(downloader.downloadUpdates());

    std::map<std::string, int> fetched;
    for (const auto& request : server.requests())
        if (request.path.find("/getfiles/") != std::string::npos)
            ++fetched[request.path];
    EXPECT_EQ(fetched, (std::map<std::string, int>{{kBase + "/getfiles/P100/lang/DEU", 1},
                                                   {kBase + "/getfiles/P300/lang/ENU", 1}}));
}

TEST_F(ExperimentDownloadTest, DeletesOnlyTheTemplatesOfTheProductNumber)
{
    serveFiles("P100", "DEU", filesAnswer({pdfElement("DEU")}));
    serveFiles("P300", "DEU", filesAnswer({pdfElement("DEU")}));
    CExperimentDownloader downloader(db, server.url());
    ASSERT_TRUE(downloader.downloadFiles("P100", "DEU", ""));
    ASSERT_TRUE(downloader.downloadFiles("P300", "DEU", ""));
    EXPECT_EQ(downloader.deleteTemplateProjects("P100"), 1);
    EXPECT_TRUE(templates("P100").empty());
    EXPECT_EQ(templates("P300").size(), 1u);
    EXPECT_EQ(count("files where project_id not in (select id from projects)"), 0);
}

}  // namespace
