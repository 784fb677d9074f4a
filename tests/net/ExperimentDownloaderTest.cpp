// The experiment server's client against a loopback HTTP server: the request
// shapes, what is stored, hostile answers, the probe and its stop.
#include "net/ExperimentDownloader.h"

#include "common/ConfigFile.h"
#include "common/SharedConstants.h"
#include "database/DBProjectFile.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <sstream>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using experiments::CExperimentDownloader;
using experiments::DownloaderOptions;
using experiments::UpdateEntry;
using testsupport::TestHttpServer;
using namespace std::chrono_literals;

namespace {

const std::string kBase = "/versucheladen/vers/v1";

std::string response(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse>" + inner + "</versucheladenResponse>";
}

const std::string kVersion = response(
    "<programVersions>"
    "<entry><os>Windows</os><version>9.9.9</version><date>2030-01-01</date><filename>win.exe</filename></entry>"
    "<entry><os>MacOS</os><version>3.6.0</version><date>2021-01-01</date><filename>old.dmg</filename></entry>"
    "<entry><os>MacOS 11</os><version>3.7.0 \"beta\"</version><date>2022-02-02</date>"
    "<filename>a&lt;/b&gt;\\c.dmg</filename></entry>"
    "</programVersions>");

const std::string kCategories = response(
    "<hirarchy>"
    "<kategorieen-Zeile><Kategorie>Wurzel</Kategorie><Kategorie_ENU>Root</Kategorie_ENU><Typ>0</Typ>"
    "<Suchfilter>R;</Suchfilter><Kategoriecode>KR</Kategoriecode></kategorieen-Zeile>"
    "<kategorieen-Zeile><Kategorie>Mechanik</Kategorie><Kategorie_ENU>Mechanics</Kategorie_ENU><Typ>0</Typ>"
    "<Suchfilter>A;</Suchfilter><Kategoriecode>KA</Kategoriecode></kategorieen-Zeile>"
    "</hirarchy>");

std::string newerFile(const std::string& pnummer, const std::string& title)
{
    return "<newerFiles><productNumber>" + pnummer + "</productNumber><title>" + title +
           "</title><description>about " + title +
           "</description><language>DEU</language><timestamp>2020-05-06 07:08:09</timestamp>"
           "<categories><categorie>A;" +
           pnummer + "</categorie></categories></newerFiles>";
}

const std::string kDirectory = response("<Files>" + newerFile("P100", "Pendel") + newerFile("P200", "Feder") + "</Files>");

const std::string kUpdates = response(
    "<Files>"
    "<file><productNumber>P100</productNumber><fileVersion>2</fileVersion><language>DEU</language></file>"
    "<file><productNumber>../../etc</productNumber><fileVersion>2</fileVersion><language>DEU</language></file>"
    "<file><productNumber>P200</productNumber><fileVersion>5</fileVersion><language>EN/U</language></file>"
    "<file><productNumber>P300</productNumber><fileVersion>1</fileVersion><language>ENU</language></file>"
    "</Files>");

// The probe's pauses under the test's control: each wait is recorded and
// lasts until the test releases it (or the wait is stopped).
class ManualWait : public experiments::StoppableWait {
public:
    bool wait(std::chrono::milliseconds d) override
    {
        std::unique_lock lock(m_mutex);
        m_durations.push_back(d);
        const std::size_t mine = m_durations.size();
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released >= mine || m_stopped; });
        return !m_stopped;
    }
    bool waitEntered(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_durations.size() >= n; });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_released;
        }
        m_changed.notify_all();
    }
    std::vector<std::chrono::milliseconds> durations()
    {
        std::lock_guard lock(m_mutex);
        return m_durations;
    }

private:
    std::vector<std::chrono::milliseconds> m_durations;
    std::size_t m_released = 0;
};

class ExperimentDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(teststore::openCheap(db, (dir.path() / "Ondara.db").string())); }

    void serve(const std::string& path, const std::string& xml, int status = 200)
    {
        server.setXml(kBase + path, xml, status);
    }

    // The requests but the probe's.
    std::vector<TestHttpServer::Request> requests() const
    {
        auto all = server.requests();
        all.erase(std::remove_if(all.begin(), all.end(), [](const auto& r) { return r.path == kBase; }), all.end());
        return all;
    }

    testsupport::TempDir dir;
    SQLiteDatabase db;
    TestHttpServer server;
};

TEST(ServerUrl, ReadsTheConfiguredAddressAndRefusesCredentials)
{
    struct Case {
        std::string url;
        std::string expected;  // "" = refused
    };
    const std::vector<Case> cases = {
        {"http://example.org", "http://example.org:8080/versucheladen/vers/v1"},
        {"http://example.org/", "http://example.org:8080/versucheladen/vers/v1"},
        {"https://example.org", "https://example.org:8080/versucheladen/vers/v1"},
        {"http://127.0.0.1:9000/other/base", "http://127.0.0.1:9000/other/base"},
        {"HTTP://Example.org:81", "http://example.org:81/versucheladen/vers/v1"},
        {"http://user:secret@example.org", ""},
        {"http://user@example.org", ""},
        {"ftp://example.org", ""},
        {"example.org", ""},
        {"http:///path", ""},
        {"http://exa mple.org", ""},
        {"http://example.org/#x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto address = experiments::parseServerUrl(c.url, 8080, kBase, &problem);
        EXPECT_EQ(address ? address->text() : "", c.expected) << c.url;
        EXPECT_EQ(problem.empty(), c.url.empty() || address.has_value()) << c.url << ": " << problem;
    }
    EXPECT_EQ(experiments::percentEncode("P1-a_b.c~"), "P1-a_b.c~");
    EXPECT_EQ(experiments::percentEncode("../a b/%"), "..%2Fa%20b%2F%25");
}

TEST(ServerSettings, WithoutASettingTheAnswerCapsAreTheEnginesOwn)
{
    testsupport::TempDir dir;
    CConfigFile config(dir.path());
    const auto settings = experiments::ServerSettings::fromConfig(config);
    EXPECT_EQ(settings.maxAnswerBytes, std::size_t{16} * 1024 * 1024);
    EXPECT_EQ(settings.maxFilesAnswerBytes, std::size_t{128} * 1024 * 1024);
    DownloaderOptions options;
    options.limits.maxBodyBytes = 1;
    options.maxFilesBytes = 1;
    settings.applyCaps(options);
    EXPECT_EQ(options.limits.maxBodyBytes, experiments::HttpLimits{}.maxBodyBytes);
    EXPECT_EQ(options.maxFilesBytes, DownloaderOptions{}.maxFilesBytes);
    EXPECT_EQ(options.limits.maxBodyBytes, std::size_t{16} * 1024 * 1024);
    EXPECT_EQ(options.maxFilesBytes, std::size_t{128} * 1024 * 1024);
}

TEST(ServerSettings, ConfiguredAnswerCapsAreReadInKiBWithinTheirBounds)
{
    struct Case {
        std::string text;
        std::size_t bytes;  // the cap either key gives; 0: the key's default
    };
    const std::vector<Case> cases = {
        {"64", 64 * 1024},
        {"1048576", std::size_t{1} << 30},
        {"16", 16 * 1024},
        {"15", 16 * 1024},
        {"0", 16 * 1024},
        {"-5", 16 * 1024},
        {"1048577", std::size_t{1} << 30},
        {"99999999999999999999", 0},  // too large for a number: the default
        {"64k", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::TempDir dir;
        CConfigFile config(dir.path());
        config.setString(zelvo::kExperimentServer, zelvo::kMaxAnswerKb, c.text);
        config.setString(zelvo::kExperimentServer, zelvo::kMaxFilesAnswerKb, c.text);
        const auto settings = experiments::ServerSettings::fromConfig(config);
        EXPECT_EQ(settings.maxAnswerBytes, c.bytes ? c.bytes : experiments::kMaxAnswerBytes);
        EXPECT_EQ(settings.maxFilesAnswerBytes, c.bytes ? c.bytes : experiments::kMaxFilesAnswerBytes);
    }
}

TEST_F(ExperimentDownloaderTest, WithoutAUsableAddressNothingIsRequested)
{
    for (const std::string& url : std::vector<std::string>{std::string(), "http://user:pw@127.0.0.1:" + std::to_string(server.port()),
                                  "file:///etc/passwd"}) {
        CExperimentDownloader downloader(db, url, "de");
        EXPECT_FALSE(downloader.hasServer()) << url;
        EXPECT_FALSE(downloader.waitOnline());
        CExperimentDownloader::CategoryMap map;
        EXPECT_EQ(downloader.fetchCategories("de", map), -1);
        EXPECT_FALSE(downloader.fetchDirectory("DEU"));
        EXPECT_FALSE(downloader.postAskUpdates("<x/>"));
        EXPECT_FALSE(downloader.fetchFiles("P1", "DEU"));
        EXPECT_EQ(downloader.getCurrentVersion().get<std::string>("newversion"), "internet failure");
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ExperimentDownloaderTest, ProgramVersionOfTheLastMacEntryEscapedInJson)
{
    serve("/getcurrentondaraversion", kVersion);
    CExperimentDownloader downloader(db, server.url());
    const ptree version = downloader.getCurrentVersion();

    const auto list = requests();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].method, "GET");
    EXPECT_EQ(list[0].version, "HTTP/1.1");
    EXPECT_EQ(list[0].target, server.url() + kBase + "/getcurrentondaraversion");

    std::vector<std::string> keys;
    for (const auto& child : version)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "date", "os", "filename"}));
    EXPECT_EQ(version.get<std::string>("version"), "3.7.0 \"beta\"");
    EXPECT_EQ(version.get<std::string>("filename"), "a</b>\\c.dmg");
    // Written by the JSON writer, the server's texts come back unchanged.
    std::stringstream json;
    boost::property_tree::write_json(json, version);
    ptree back;
    boost::property_tree::read_json(json, back);
    EXPECT_EQ(back, version);
}

TEST_F(ExperimentDownloaderTest, HostileAnswersAreRefusedAndNothingIsStored)
{
    using B = TestHttpServer::Behaviour;
    struct Case {
        const char* name;
        TestHttpServer::Answer answer;
    };
    auto xml = [](const std::string& body, int status = 200) {
        TestHttpServer::Answer a;
        a.status = status;
        a.body = body;
        return a;
    };
    auto behaving = [](B behaviour, std::size_t size = 0, bool chunked = false) {
        TestHttpServer::Answer a;
        a.behaviour = behaviour;
        a.size = size;
        a.chunked = chunked;
        return a;
    };
    const std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                            response("<Files>" + newerFile("P1", "&e;") + "</Files>");
    const std::vector<Case> cases = {
        {"404", xml(kDirectory, 404)},
        {"500", xml(kDirectory, 500)},
        {"302", xml(kDirectory, 302)},
        {"garbage", behaving(B::Garbage)},
        {"closed", behaving(B::Close)},
        {"silent", behaving(B::Silent)},
        {"slow body", behaving(B::SlowBody, 1000000)},
        {"headers dripped", behaving(B::SlowHead)},
        {"endless chunks", behaving(B::EndlessChunked)},
        {"huge", behaving(B::Huge, 4 * 1024 * 1024)},
        {"huge chunked", behaving(B::Huge, 4 * 1024 * 1024, true)},
        {"deep XML", xml(TestHttpServer::deepXml(200))},
        {"DTD", xml(dtd)},
        {"not XML", xml("{\"versucheladenResponse\": 1}")},
    };
    DownloaderOptions options;
    options.limits.connectTimeout = 5s;
    options.limits.sendTimeout = 5s;
    options.limits.receiveTimeout = 200ms;
    options.limits.deadline = 500ms;
    options.limits.maxBodyBytes = 256 * 1024;
    options.maxFilesBytes = 256 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setDefault(c.answer);
        CExperimentDownloader downloader(db, server.url(), options);
        ASSERT_TRUE(downloader.waitOnline());
        EXPECT_TRUE(downloader.getCurrentVersion().empty());
        EXPECT_FALSE(downloader.fetchDirectory("DEU"));
        EXPECT_FALSE(downloader.postAskUpdates("<x/>"));
        EXPECT_TRUE(downloader.takeUpdates().empty());
        EXPECT_FALSE(downloader.fetchFiles("P1", "DEU"));
        CExperimentDownloader::CategoryMap map;
        EXPECT_EQ(downloader.fetchCategories("de", map), -1);
    }
    SQLiteDatabase::PossibleProjects projects;
    db.getPossibleProjects(projects);
    EXPECT_TRUE(projects.empty());
    SQLiteDatabase::Hierarchy hierarchy;
    EXPECT_FALSE(db.getHierarchy("de", hierarchy));
}

TEST_F(ExperimentDownloaderTest, AValidAnswerOverTheCapIsRefused)
{
    // A version answer of some 100 KiB, sent with a length or in chunks.
    const std::string padded = response("<!--" + std::string(100 * 1024, 'x') + "-->" +
                                        kVersion.substr(kVersion.find("<programVersions>"),
                                                        kVersion.find("</versucheladenResponse>") -
                                                            kVersion.find("<programVersions>")));
    for (const bool chunked : {false, true}) {
        TestHttpServer::Answer answer;
        answer.body = padded;
        answer.chunked = chunked;
        server.set(kBase + "/getcurrentondaraversion", answer);
        for (const std::size_t cap : {std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
            DownloaderOptions options;
            options.limits.maxBodyBytes = cap;
            CExperimentDownloader downloader(db, server.url(), options);
            EXPECT_EQ(downloader.getCurrentVersion().get<std::string>("version", ""), cap > padded.size() ? "3.7.0 \"beta\"" : "")
                << "chunked " << chunked << ", cap " << cap;
        }
    }
}

TEST_F(ExperimentDownloaderTest, DirectoryIsMergedIntoTheCatalogue)
{
    serve("/getexperimentdirectory/lang/DEU/attribute/QN_VRIG/application/Ondara", kDirectory);
    serve("/getexperimentdirectory/lang/ENU/attribute/QN_VRIG/application/Ondara", response("<Files/>"));
    CExperimentDownloader downloader(db, server.url());

    // Without newerFiles: processed, nothing stored.
    EXPECT_TRUE(downloader.fetchDirectory("ENU"));
    SQLiteDatabase::PossibleProjects projects;
    db.getPossibleProjects(projects);
    EXPECT_TRUE(projects.empty());

    EXPECT_TRUE(downloader.fetchDirectory("DEU"));
    EXPECT_EQ(downloader.getDirectory().count("newerFiles"), 2u);
    db.getPossibleProjects(projects);
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects.at("P100").file.get<std::string>("DEU.title"), "Pendel");
    EXPECT_EQ(projects.at("P100").file.get<std::string>("DEU.descr"), "about Pendel");
    EXPECT_EQ(projects.at("P200").categories, (std::vector<std::vector<std::string>>{{"A", "P200"}}));

    // A code that could leave its path segment is never sent.
    EXPECT_FALSE(downloader.fetchDirectory("../DEU"));
    EXPECT_FALSE(downloader.fetchDirectory("D EU"));
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ExperimentDownloaderTest, CategoriesAreStoredOnceThenReadFromTheStore)
{
    serve("/getcategories", kCategories);
    CExperimentDownloader downloader(db, server.url());
    CExperimentDownloader::CategoryMap map;
    EXPECT_EQ(downloader.fetchCategories("de", map), -1);  // stored now, used from the next time
    EXPECT_TRUE(map.empty());

    EXPECT_EQ(downloader.fetchCategories("de", map), 0);
    EXPECT_EQ(map.at("kategorie"), (std::vector<std::string>{"Wurzel", "Mechanik"}));
    EXPECT_EQ(map.at("suchfilter"), (std::vector<std::string>{"R;", "A;"}));

    // A failing server falls back to the stored hierarchy.
    for (int status : {404, 500}) {
        serve("/getcategories", "<broken", status);
        CExperimentDownloader::CategoryMap again;
        EXPECT_EQ(downloader.fetchCategories("de", again), 0) << status;
        EXPECT_EQ(again.at("kategorie").size(), 2u);
    }
}

TEST_F(ExperimentDownloaderTest, UpdateQuestionSendsUtcTimesAndEachUpdateIsTakenOnce)
{
    testsupport::ScopedTimeZone zone("Europe/Berlin");
    // Named after its title, as a download names it: the question names the product number.
    database::DBProjectFile project;
    project.setName("Fadenpendel");
    project.setProjectId(SQLiteDatabase::kTemplateExtId);
    project.setTemplateProjectId("P100");
    project.setFileVersion("1");
    ASSERT_TRUE(db.saveProject(project));
    const auto stored = db.getTemplateProjects();
    ASSERT_EQ(stored.size(), 1u);
    const std::time_t modified = stored[0].getModifyDate();
    std::tm fields{};
    gmtime_r(&modified, &fields);
    char utc[32];
    std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &fields);
    serve("/askupdates", kUpdates);

    CExperimentDownloader downloader(db, server.url());
    downloader.askUpdates("DEU");
    const auto list = requests();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].method, "POST");
    EXPECT_EQ(list[0].version, "HTTP/1.0");
    EXPECT_EQ(list[0].header("Content-Type"), "text/xml");
    EXPECT_EQ(list[0].header("Content-Length"), std::to_string(list[0].body.size()));
    EXPECT_EQ(list[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenRequest><Files><requestedFile>"
              "<productNumber>P100</productNumber><timestamp>" +
                  std::string(utc) +
                  "</timestamp><language>DEU</language><fileVersion>1</fileVersion></requestedFile></Files></versucheladenRequest>");

    // Entries that could not go into a path are left out; a repeated answer
    // adds nothing twice.
    downloader.askUpdates("DEU");
    const std::vector<UpdateEntry> expected = {{"2", "DEU", "P100"}, {"1", "ENU", "P300"}};
    EXPECT_EQ(downloader.takeUpdates(), expected);
    EXPECT_TRUE(downloader.takeUpdates().empty());

    serve("/askupdates", kUpdates, 503);
    EXPECT_FALSE(downloader.postAskUpdates("<x/>"));
    EXPECT_TRUE(downloader.takeUpdates().empty());
}

TEST_F(ExperimentDownloaderTest, FilesRequestChecksAndEncodesItsPath)
{
    const std::string files =
        response("<filecollection><file><fileType>Experiment</fileType><data>UEsF</data></file></filecollection>");
    serve("/getfiles/P123/lang/DEU", files);
    serve("/getfiles/P124/lang/DEU", response("<filecollection/>"));
    CExperimentDownloader downloader(db, server.url());

    const auto answer = downloader.fetchFiles("P123", "DEU");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get<std::string>("versucheladenResponse.filecollection.file.data"), "UEsF");
    EXPECT_FALSE(downloader.fetchFiles("P124", "DEU"));  // no file element
    EXPECT_FALSE(downloader.fetchFiles("P999", "DEU"));  // 404
    for (const auto& [pnummer, code] : std::vector<std::pair<std::string, std::string>>{
             {"../P1", "DEU"}, {"P1/../x", "DEU"}, {"P", "DEU"}, {"X12", "DEU"}, {"P1", "DEU?x=1"}, {"P1", ""}})
        EXPECT_FALSE(downloader.fetchFiles(pnummer, code)) << pnummer << " " << code;
    const auto list = requests();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].target, server.url() + kBase + "/getfiles/P123/lang/DEU");
}

TEST_F(ExperimentDownloaderTest, WorkerAsksForUpdatesAndBothDirectoriesWhenTheHierarchyIsStored)
{
    // A stored hierarchy: the worker goes on to the update question and the directories.
    db.importHierarchy(experiments::readAnswerXml(kCategories).get_child("versucheladenResponse"), "ENU");
    serve("/getcategories", kCategories);
    serve("/askupdates", kUpdates);
    serve("/getexperimentdirectory/lang/ENU/attribute/QN_VRIG/application/Ondara", response("<Files/>"));
    serve("/getexperimentdirectory/lang/DEU/attribute/QN_VRIG/application/Ondara", kDirectory);
    {
        CExperimentDownloader downloader(db, server.url(), "de");
        ASSERT_TRUE(downloader.waitWorker());
        // The probe's request: the base URI itself. It only sends, on a
        // connection of its own, so it may be recorded after the worker's
        // four, even after the worker is done.
        ASSERT_TRUE(server.waitForRequests(5));
        const auto all = server.requests();
        EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                [&](const auto& r) { return r.target == server.url() + kBase; }));
    }
    std::vector<std::string> paths;
    for (const auto& r : requests())
        paths.push_back(r.path.substr(kBase.size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/getcategories", "/askupdates",
                                                "/getexperimentdirectory/lang/ENU/attribute/QN_VRIG/application/Ondara",
                                                "/getexperimentdirectory/lang/DEU/attribute/QN_VRIG/application/Ondara"}));
    SQLiteDatabase::PossibleProjects projects;
    db.getPossibleProjects(projects);
    EXPECT_EQ(projects.size(), 2u);
}

TEST_F(ExperimentDownloaderTest, FirstRunOnAStoreWithoutHierarchyStoresItAndStops)
{
    serve("/getcategories", kCategories);
    {
        CExperimentDownloader downloader(db, server.url(), "de");
        ASSERT_TRUE(downloader.waitWorker());
    }
    std::vector<std::string> paths;
    for (const auto& r : requests())
        paths.push_back(r.path.substr(kBase.size()));
    EXPECT_EQ(paths, std::vector<std::string>{"/getcategories"});
    SQLiteDatabase::Hierarchy hierarchy;
    EXPECT_TRUE(db.getHierarchy("de", hierarchy));
}

TEST(StoppableWaitTest, StopEndsAWaitAtOnce)
{
    experiments::StoppableWait wait;
    std::thread waiter([&] { EXPECT_FALSE(wait.wait(std::chrono::hours(1))); });
    wait.stop();
    waiter.join();
    EXPECT_FALSE(wait.wait(std::chrono::hours(1)));  // and every later one
}

TEST_F(ExperimentDownloaderTest, ProbeRetriesAfterAFailureAndFollowsEachResult)
{
    const std::uint16_t port = testsupport::freePort();
    auto manual = std::make_shared<ManualWait>();
    DownloaderOptions options;
    options.wait = manual;
    CExperimentDownloader downloader(db, "http://127.0.0.1:" + std::to_string(port), options);
    EXPECT_FALSE(downloader.waitOnline());
    EXPECT_EQ(downloader.getCurrentVersion().get<std::string>("newversion"), "internet failure");
    ASSERT_TRUE(manual->waitEntered(1));
    EXPECT_EQ(manual->durations().front(), 10s);

    auto up = std::make_unique<TestHttpServer>(port);
    manual->release();
    ASSERT_TRUE(manual->waitEntered(2));  // still probing after a failure
    EXPECT_TRUE(downloader.isOnline());
    EXPECT_TRUE(up->waitForRequests(1));  // the probe reached it

    up.reset();
    manual->release();
    ASSERT_TRUE(manual->waitEntered(3));
    EXPECT_FALSE(downloader.isOnline());
    // Destroyed while the probe waits: the wait is stopped and the probe joined.
}

TEST_F(ExperimentDownloaderTest, AFirstSuccessfulProbeEndsProbing)
{
    auto manual = std::make_shared<ManualWait>();
    DownloaderOptions options;
    options.wait = manual;
    {
        CExperimentDownloader downloader(db, server.url(), options);
        EXPECT_TRUE(downloader.waitOnline());
    }
    EXPECT_TRUE(manual->durations().empty());
}

TEST_F(ExperimentDownloaderTest, DestroyedWhileTheProbeWaitsItReturns)
{
    // An hour between probes: a destructor that did not cut the wait short
    // would hang the test.
    DownloaderOptions options;
    options.probeRetry = std::chrono::hours(1);
    auto downloader = std::make_unique<CExperimentDownloader>(
        db, "http://127.0.0.1:" + std::to_string(testsupport::freePort()), "de", options);
    EXPECT_FALSE(downloader->waitOnline());
    downloader.reset();
}

TEST_F(ExperimentDownloaderTest, DestroyedWhileTheProbeIsInADrippedTlsHandshakeItReturns)
{
    // The handshake gets a byte per 50 ms, and the probe's time-outs and
    // deadline are an hour: only the destructor's cancel can end it.
    server.dripTlsHandshake(50ms);
    DownloaderOptions options;
    options.probeTimeout = 1h;
    options.limits.deadline = 1h;
    auto downloader = std::make_unique<CExperimentDownloader>(
        db, "https://127.0.0.1:" + std::to_string(server.port()), "de", options);
    const bool inHandshake = server.waitForTlsOutcomes(1) && server.tlsHellos() == 1;
    auto destroyed = std::async(std::launch::async, [&] { downloader.reset(); });
    const bool returned = destroyed.wait_for(60s) == std::future_status::ready;
    if (!returned)
        server.stop();
    ASSERT_TRUE(returned) << "the destructor waited for the dripped handshake";
    EXPECT_TRUE(inHandshake);
}

TEST_F(ExperimentDownloaderTest, HttpsToAPlainServerCountsAsUnreachable)
{
    DownloaderOptions options;
    options.probeTimeout = 300ms;
    options.limits.receiveTimeout = 300ms;
    server.setDefault(TestHttpServer::Answer{});
    CExperimentDownloader downloader(db, "https://127.0.0.1:" + std::to_string(server.port()), options);
    const ptree version = downloader.getCurrentVersion();
    EXPECT_TRUE(version.empty() || version.get<std::string>("newversion", "") == "internet failure");
    EXPECT_FALSE(version.get_optional<std::string>("version"));
}

}  // namespace
