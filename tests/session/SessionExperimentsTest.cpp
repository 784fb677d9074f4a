// The session's experiment catalogue and downloads against a loopback
// experiment server: the catalogue at login, the tree from the store, checked
// product numbers, the bounded job queue and a session that ends while its
// download waits for the server.
#include "common/ConfigFile.h"
#include "common/SharedConstants.h"
#include "net/ExperimentAnswers.h"
#include "net/ExperimentDownloader.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/ExperimentServerFixture.h"
#include "tests/support/ExperimentServerScope.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/SqlQuery.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using testsupport::TestHttpServer;
namespace server = testsupport::experimentserver;

namespace {

// The session's downloaders wait as the test says, and as the engine does again afterwards.
class DownloadWaits {
public:
    explicit DownloadWaits(const experiments::DownloaderOptions& options)
    {
        CZelDIMSessionInfo::setExperimentDownloads(options);
    }
    ~DownloadWaits() { CZelDIMSessionInfo::setExperimentDownloads(CZelDIMSessionInfo::defaultExperimentDownloads()); }
    DownloadWaits(const DownloadWaits&) = delete;
    DownloadWaits& operator=(const DownloadWaits&) = delete;
};

// One code-27 push: "start", a catalogue text (a JSON text as reason) or a
// catalogue tree (an object as reason).
struct CataloguePush {
    enum Kind { Start, Text, Tree } kind;
    ptree catalogue;
};

class SessionExperimentsTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        // Every test starts without a stored catalogue.
        testsupport::query(db().getPath(), "delete from hirarchy; delete from possible_projects;");
        TabSessionTest::SetUp();
    }

    std::vector<CataloguePush> cataloguePushes()
    {
        std::vector<CataloguePush> found;
        for (const auto& frame : pushes()) {
            if (frame.code != 27)
                continue;
            const ptree message = testsupport::parseJson(frame.payload);
            const ptree& reason = message.get_child("reason");
            if (!reason.empty())
                found.push_back({CataloguePush::Tree, reason});
            else if (reason.data() == "start")
                found.push_back({CataloguePush::Start, {}});
            else
                found.push_back({CataloguePush::Text, testsupport::parseJson(reason.data())});
        }
        return found;
    }
    std::size_t count(CataloguePush::Kind kind)
    {
        std::size_t n = 0;
        for (const auto& push : cataloguePushes())
            n += push.kind == kind ? 1 : 0;
        return n;
    }
    std::optional<ptree> last(CataloguePush::Kind kind)
    {
        std::optional<ptree> found;
        for (const auto& push : cataloguePushes())
            if (push.kind == kind)
                found = push.catalogue;
        return found;
    }

    // The nested catalogue under the four levels of the language: P100 in
    // German, P200 in English (no German texts).
    static void expectCatalogue(const ptree& catalogue, const std::string& levels = server::kLevelsDe)
    {
        SCOPED_TRACE(testsupport::jsonText(catalogue));
        EXPECT_EQ(catalogue.get(levels + "P100.name", ""), "Fadenpendel");
        EXPECT_EQ(catalogue.get(levels + "P100.pnummer", ""), "P100");
        EXPECT_EQ(catalogue.get(levels + "P100.desc", ""), "about Fadenpendel");
        EXPECT_EQ(catalogue.get(levels + "P100.downloaded", ""), "false");
        EXPECT_EQ(catalogue.get(levels + "P200.name", ""), "Spring");
        EXPECT_EQ(catalogue.size(), 1u);
    }

    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
};

TEST_F(SessionExperimentsTest, LoginStoresTheHierarchyOnceThenTheTreeComesFromTheStore)
{
    TestHttpServer http;
    server::serveCatalogue(http);
    testsupport::ExperimentServerScope settings{http.url(), ""};
    testsupport::logInSession(*session);

    // The store holds no catalogue yet: the server's comes as a catalogue text.
    ASSERT_NE(session->loginLastUser(), nullptr);
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    EXPECT_EQ(count(CataloguePush::Start), 1u);
    const auto text = last(CataloguePush::Text);
    ASSERT_TRUE(text) << "no catalogue text";
    expectCatalogue(*text);
    EXPECT_EQ(testsupport::parseJson(session->getExperimentCatalogText()), *text);
    SQLiteDatabase::Hierarchy hierarchy;
    ASSERT_TRUE(db().getHierarchy("de", hierarchy));
    EXPECT_EQ(hierarchy.at("suchfilter"),
              (std::vector<std::string>{"R", "A", "A;B", "A;B;C", "A;B;C;D", "A;B;C;D;E"}));

    // Now from the store, as a tree, with no further question to the server.
    const std::size_t asked = server::requestsBut(http, server::kBase);
    ASSERT_NE(session->loginLastUser(), nullptr);
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    const auto tree = last(CataloguePush::Tree);
    ASSERT_TRUE(tree) << "no catalogue tree";
    expectCatalogue(*tree);
    EXPECT_EQ(server::requestsBut(http, server::kBase), asked);
    EXPECT_EQ(server::requestsTo(http, server::kBase + "/getcategories"), 2u);  // start-up and catalogue
    hierarchy.clear();
    ASSERT_TRUE(db().getHierarchy("de", hierarchy));
    EXPECT_EQ(hierarchy.at("suchfilter").size(), 6u);
}

// The server names English categories only in Kategorie_ENU: the table's
// kategorie_en column stays empty, and the names come from kategorie_enu.
TEST_F(SessionExperimentsTest, AnEnglishTabSeesTheEnglishCategoryNames)
{
    TestHttpServer http;
    server::serveCatalogue(http);
    testsupport::ExperimentServerScope settings{http.url(), ""};
    ASSERT_TRUE(teststore::openProcessDatabase());
    ASSERT_GE(session->login("english-tab", "pw", true, "de"), 0);
    // The session's downloader begins in German, whatever the account held
    // before: it stores the German and the English directory, so that the
    // store's catalogue is whole.
    session->setUserLanguage("de");
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    session->setUserLanguage("en");
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));

    // First the server's catalogue as text, then, once the store holds the
    // English hierarchy and the experiments, the tree from the store.
    const auto text = last(CataloguePush::Text);
    ASSERT_TRUE(text) << "no catalogue text";
    expectCatalogue(*text, server::kLevelsEn);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        SQLiteDatabase::Hierarchy hierarchy;
        SQLiteDatabase::PossibleProjects projects;
        return db().getHierarchy("en", hierarchy) && db().getPossibleProjects(projects) && projects.count("P200");
    }));
    ASSERT_NE(session->loginLastUser(), nullptr);
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    const auto tree = last(CataloguePush::Tree);
    ASSERT_TRUE(tree) << "no catalogue tree";
    expectCatalogue(*tree, server::kLevelsEn);
}

TEST_F(SessionExperimentsTest, WithoutServerTheStoredCatalogueIsSentAndNothingIsAsked)
{
    // A server that would answer, but whose address is not configured.
    TestHttpServer http;
    server::serveCatalogue(http);
    testsupport::ExperimentServerScope settings{"", ""};
    db().importHierarchy(experiments::readAnswerXml(server::kCategories).get_child("versucheladenResponse"), "de");
    // Also experiments under three and under five category names: the tree
    // leaves them out, the catalogue text lists them.
    const std::string otherDepths = server::response(
        "<Files>" + server::newerFile("P300", "Hebel", "DEU", "A;B;C;P300") +
        server::newerFile("P400", "Feder", "DEU", server::kLevelsKey + "E;P400") + "</Files>");
    for (const auto& [code, xml] : {std::pair{"DEU", server::kDirectoryDeu}, std::pair{"ENU", server::kDirectoryEnu},
                                    std::pair{"DEU", otherDepths}})
        ASSERT_TRUE(db().mergePossibleProjects(*experiments::readDirectoryFiles(experiments::readAnswerXml(xml)), code));
    testsupport::logInSession(*session);

    ASSERT_NE(session->loginLastUser(), nullptr);
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    ASSERT_EQ(count(CataloguePush::Tree), 1u);
    const ptree tree = *last(CataloguePush::Tree);
    expectCatalogue(tree);
    EXPECT_EQ(tree.get_child("Mechanik.Pendel.Schwingung").size(), 1u) << testsupport::jsonText(tree);
    EXPECT_EQ(tree.get_child(server::kLevelsDe.substr(0, server::kLevelsDe.size() - 1)).size(), 2u)
        << testsupport::jsonText(tree);

    // An experiment that cannot be downloaded still brings "start" and the tree.
    ASSERT_TRUE(session->updateExperimentTree("P100"));
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    const auto all = cataloguePushes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].kind, CataloguePush::Start);
    EXPECT_EQ(all[2].kind, CataloguePush::Tree);

    // A language change: "start", then the catalogue text from the store,
    // which lists the experiments at every depth.
    session->setUserLanguage("de");
    ASSERT_TRUE(session->waitExperimentJobs(testsupport::kRoadTimeout));
    const auto text = last(CataloguePush::Text);
    ASSERT_TRUE(text);
    SCOPED_TRACE(testsupport::jsonText(*text));
    EXPECT_EQ(text->get(server::kLevelsDe + "P100.name", ""), "Fadenpendel");
    EXPECT_EQ(text->get("Mechanik.Pendel.Schwingung.P300.name", ""), "Hebel");
    EXPECT_EQ(text->get(server::kLevelsDe + "Vertiefung.P400.name", ""), "Feder");
    EXPECT_EQ(http.requestCount(), 0u);
}

// The road tests give the engine small answer caps; without a setting the
// session's downloads read up to the engine's own.
TEST_F(SessionExperimentsTest, WithoutASettingDownloadsUseTheEnginesOwnAnswerCaps)
{
    testsupport::ExperimentServerScope settings{"", ""};
    ASSERT_FALSE(CConfigFile::getInstance().hasKey(zelvo::kExperimentServer, zelvo::kMaxAnswerKb));
    ASSERT_FALSE(CConfigFile::getInstance().hasKey(zelvo::kExperimentServer, zelvo::kMaxFilesAnswerKb));
    const experiments::DownloaderOptions options = CZelDIMSessionInfo::experimentDownloads();
    EXPECT_EQ(options.limits.maxBodyBytes, std::size_t{16} * 1024 * 1024);
    EXPECT_EQ(options.maxFilesBytes, std::size_t{128} * 1024 * 1024);
    // The waits stay the session's.
    const experiments::DownloaderOptions waits = CZelDIMSessionInfo::defaultExperimentDownloads();
    EXPECT_EQ(options.limits.connectTimeout, waits.limits.connectTimeout);
    EXPECT_EQ(options.limits.receiveTimeout, waits.limits.receiveTimeout);
    EXPECT_EQ(options.probeTimeout, waits.probeTimeout);
}

TEST_F(SessionExperimentsTest, ProductNumbersAreCheckedJobsAreBoundedAndAnEndingSessionCutsItsDownloadShort)
{
    TestHttpServer http;
    server::serveCatalogue(http);
    TestHttpServer::Answer silent;
    silent.behaviour = TestHttpServer::Behaviour::Silent;
    const std::string files = server::kBase + "/getfiles/P5/lang/DEU";
    http.set(files, silent);
    testsupport::ExperimentServerScope settings{http.url(), ""};
    // Only the cancel can end the wait for the silent server's answer.
    experiments::DownloaderOptions options = CZelDIMSessionInfo::defaultExperimentDownloads();
    options.limits.receiveTimeout = 24h;
    options.limits.deadline = 24h;
    DownloadWaits waits(options);
    testsupport::logInSession(*session);

    for (const char* refused : {"", "p5", "P", "P5 ", "../P5", "P5/../../x", "P5%2F", "P12345678901234567890123456789012345"})
        EXPECT_FALSE(session->updateExperimentTree(refused)) << refused;

    ASSERT_TRUE(session->updateExperimentTree("P5"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return server::requestsTo(http, files) == 1; }));
    // A tree build waits behind it; a second one is not queued.
    EXPECT_TRUE(session->startExperimentTree());
    EXPECT_FALSE(session->startExperimentTree());
    for (std::size_t i = 1; i < CZelDIMSessionInfo::kMaxExperimentJobs; ++i)
        EXPECT_TRUE(session->downloadExperiments()) << i;
    EXPECT_FALSE(session->downloadExperiments());
    EXPECT_FALSE(session->waitExperimentJobs(0ms));

    testsupport::runBounded("ending a session whose download waits", testsupport::kRoadTimeout, [&] {
        sessions.take(handle);
        session.reset();
    });
    // The refused numbers, and the jobs abandoned behind the download, asked nothing.
    std::size_t filesRequests = 0;
    for (const auto& request : http.requests())
        filesRequests += request.path.find("/getfiles/") != std::string::npos ? 1 : 0;
    EXPECT_EQ(filesRequests, 1u);
    SQLiteDatabase::Projects stored;
    db().getProjectsByTemplateId("P5", stored);
    EXPECT_TRUE(stored.empty());
}

}  // namespace
