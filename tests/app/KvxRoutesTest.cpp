// The exchange-text upload routes for a logged-in tab.
#include "app/ProcessRequest.h"

#include "database/DBFile.h"
#include "database/DataPool.h"
#include "store/KvxExchange.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Segments = CProcessRequest::Segments;

// Reads the exchange fixture, which holds two documents named Temperature and "Diagram | cooling";
// uploads send it after a "name|" prefix.
std::string fixtureText()
{
    return testsupport::readFile(std::string(ONDARA_TEST_DATA_DIR) + "/exchange/two-documents.kvx");
}

// Each test runs with a session logged in as the user "kvx" and with the routes bound to that
// session; the last test shows the routes refuse to act without such a session.
class KvxRoutesTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        userId = testsupport::logInSession(*session, "kvx");
        // Every later owner check and lookup uses this id, so a failed login stops the test here.
        ASSERT_GT(userId, 0);
        routes.setSession(session);
    }

    // A stored project of the user with the documents of the exchange fixture.
    database::DBProjectFile storeProject(const std::string& extId, int owner, bool withDocuments = true)
    {
        database::DBProjectFile project;
        project.setProjectId(extId);
        project.setName(extId);
        project.setUserId(owner);
        // Without documents the project is an empty working copy, as the fallback test needs; with
        // them it gets one stored file per fixture document.
        if (withDocuments)
            for (const auto& document : kvx::readText(fixtureText()).documents)
                project.addFile(std::shared_ptr<database::DBFile>(kvx::makeDocument(document)));
        // EXPECT rather than ASSERT, since ASSERT macros only compile in functions that return
        // void.
        EXPECT_TRUE(db.saveProject(project));
        return project;
    }

    // The user's projects with that external id, documents loaded.
    SQLiteDatabase::Projects projectsOf(const std::string& extId, int owner)
    {
        SQLiteDatabase::Projects found;
        db.getProjectsByExtId(extId, owner, found);
        SQLiteDatabase::Projects own;
        // The lookup result is filtered by owner again, so a project of the same external id that
        // belongs to another user never reaches the checks; only kept projects get their files
        // loaded.
        for (auto& project : found)
            if (project.getUserId() == owner) {
                db.loadProjectFiles(project, database::kFileAllTypes);
                own.push_back(project);
            }
        return own;
    }

    // Keeps the stored order, so comparisons also check the order of the documents.
    std::vector<std::string> names(const database::DBProjectFile::Files& files)
    {
        std::vector<std::string> result;
        for (const auto& file : files)
            result.push_back(file->getName());
        return result;
    }

    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    CProcessRequest routes;
    int userId = -1;
};

TEST_F(KvxRoutesTest, ExportedProjectImportsAsTheSameDocuments)
{
    storeProject("lab", userId);
    // The third segment names the project by its external id; the export has one section per
    // stored document.
    const std::string text = routes.exportKvx({"export", "kvx", "lab"}, "", {});
    ASSERT_EQ(kvx::splitSections(text).size(), 2u);

    // The text before the bar becomes the new project's name and external id; an empty reply means
    // the import stored it.
    EXPECT_EQ(routes.importKvx({"import", "kvx"}, "lab copy.kvx|" + text, {}), "");
    const auto copies = projectsOf("lab copy.kvx", userId);
    ASSERT_EQ(copies.size(), 1u);
    const database::DBProjectFile& copy = copies.front();
    EXPECT_EQ(copy.getName(), "lab copy.kvx");
    EXPECT_EQ(copy.getDescription(), "KVX Import via project import of file: lab copy.kvx");
    EXPECT_EQ(copy.getAuthor(), session->getUserName());
    EXPECT_EQ(names(copy.getFiles()), (std::vector<std::string>{"Temperature", "Diagram | cooling"}));
    // Exporting the copy gives back the very same text, so an import and export round trip loses
    // nothing.
    EXPECT_EQ(routes.exportKvx({"export", "kvx", "lab copy.kvx"}, "", {}), text);

    // The first document is a data pool; its two samples keep their y values 0.5 and 2.5.
    auto pool = std::dynamic_pointer_cast<database::DataPool>(copy.getFiles().front());
    ASSERT_TRUE(pool);
    std::vector<float> x;
    std::vector<float> y;
    ASSERT_EQ(pool->getSamples(x, y), 2u);
    EXPECT_EQ(y, (std::vector<float>{0.5f, 2.5f}));
}

TEST_F(KvxRoutesTest, AnUnknownProjectFallsBackToTheUsersOwnWorkingCopy)
{
    // A second user gets an empty working copy of its own, which the first user's routes must
    // never use.
    auto otherTab = testsupport::openTab(sessions, endpoint);
    const int otherId = testsupport::logInSession(*otherTab.session, "kvx-other");
    storeProject(SQLiteDatabase::kPlaygroundExtId, otherId, false);

    // Without a working copy of its own the user gets none of another's.
    EXPECT_THROW(routes.importKvx({"import", "kvx", "nowhere"}, "a.kvx|" + fixtureText(), {}), std::runtime_error);
    EXPECT_EQ(routes.exportKvx({"export", "kvx", "nowhere"}, "", {}), "");

    storeProject(SQLiteDatabase::kPlaygroundExtId, userId, false);
    // With its own working copy the unknown project name now lands there, and an export with no
    // project segment reads the same copy.
    routes.importKvx({"import", "kvx", "nowhere"}, "a.kvx|" + fixtureText(), {});
    const auto own = projectsOf(SQLiteDatabase::kPlaygroundExtId, userId);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().getFiles().size(), 2u);
    EXPECT_EQ(kvx::splitSections(routes.exportKvx({"export", "kvx"}, "", {})).size(), 2u);
    const auto others = projectsOf(SQLiteDatabase::kPlaygroundExtId, otherId);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others.front().getFiles().empty());
    sessions.take(otherTab.handle);
}

TEST_F(KvxRoutesTest, ImportIntoTheOpenProjectShowsInTheSession)
{
    // The project is open in the session before the import names it.
    ASSERT_TRUE(session->openProject("open lab", "", true));
    routes.importKvx({"import", "kvx", "open lab"}, "b.kvx|" + fixtureText(), {});
    // The check runs through runAsCommand, and ran tells that the lambda ran at all, so a check
    // that never ran cannot pass.
    bool ran = session->runAsCommand([&] {
        EXPECT_EQ(names(session->getProject().getFiles()),
                  (std::vector<std::string>{"Temperature", "Diagram | cooling"}));
    });
    EXPECT_TRUE(ran);
}

TEST_F(KvxRoutesTest, UploadsThatStoreNothingAreRefused)
{
    struct Case {
        std::string body;
    };
    const std::string bad = "<!-- FILE:a-->{\"root\":{\"type\":6}}";
    // One body lacks the bar after the name; the others carry two documents of root type 6, one of
    // root type 3 with empty meta and src, no text at all, or only blank space and a divider.
    const Case cases[] = {
        {"refused.kvx " + fixtureText()},
        {"refused.kvx|" + bad + kvx::kDivider.data() + bad},
        {"refused.kvx|<!-- FILE:a-->{\"root\":{\"type\":3,\"meta\":{},\"src\":{}}}"},
        {"refused.kvx|"},
        {"refused.kvx| \n" + std::string(kvx::kDivider) + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(routes.importKvx({"import", "kvx"}, c.body, {}), std::runtime_error) << c.body;
    // A refused upload leaves no project behind.
    EXPECT_TRUE(projectsOf("refused.kvx", userId).empty());
}

// Uploads that would make a project of a name that is no file's, or that
// hold nothing, are refused with a failed progress and its reason; no
// project is made.
TEST_F(KvxRoutesTest, ReservedLongOrMissingNamesAndEmptyTextsAreRefusedWithTheirReason)
{
    // 300000 characters, far over the 256-character limit named in the reason.
    const std::string longName(300000, 'n');
    struct Case {
        std::string body;
        std::string reason;
        std::string extId;  // the project that must not be made
    };
    const Case cases[] = {
        {"zelvo_template|" + fixtureText(), "\"zelvo_template\" is a project id of the session's own", "zelvo_template"},
        {"mytemplate|" + fixtureText(), "\"mytemplate\" is a project id of the session's own", "mytemplate"},
        {"playground|" + fixtureText(), "\"playground\" is a project id of the session's own", "playground"},
        {longName + ".kvx|" + fixtureText(), "longer than 256 characters", longName + ".kvx"},
        {"|" + fixtureText(), "names no file", ""},
        {"|", "names no file", ""},
        {"empty.kvx|", "holds no document", "empty.kvx"},
        {"dividers.kvx|" + std::string(kvx::kDivider) + "\n" + std::string(kvx::kDivider), "holds no document",
         "dividers.kvx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        UploadRequest request;
        request.resource = "/ID/import/kvx";
        // The idprogressbar header names the progress event to which the failure is reported.
        request.headers["idprogressbar"] = "kvx-bar";
        EXPECT_THROW(routes.dispatch(request.resource, c.body, request), std::runtime_error);
        const auto frames = pushes();
        // The last pushed frame is the failure: code 30, the bar's event name, percent -100 and a
        // reason that contains the case's text.
        ASSERT_FALSE(frames.empty());
        const auto last = testsupport::parseJson(frames.back().payload);
        EXPECT_EQ(frames.back().code, 30);
        EXPECT_EQ(last.get<std::string>("event"), "kvx-bar");
        EXPECT_EQ(last.get<float>("percent"), -100.0f);
        EXPECT_NE(last.get<std::string>("reason").find(c.reason), std::string::npos) << last.get<std::string>("reason");
        // For a missing name the external id is empty, so no project with an empty id may exist
        // either.
        EXPECT_TRUE(projectsOf(c.extId, userId).empty());
    }
    // The same names are fine as a part of a file name.
    EXPECT_EQ(routes.importKvx({"import", "kvx"}, "playground.kvx|" + fixtureText(), {}), "");
    // Reserved names are refused only as the whole name: playground.kvx makes one project.
    EXPECT_EQ(projectsOf("playground.kvx", userId).size(), 1u);
}

TEST_F(KvxRoutesTest, RoutesActOnlyForALoggedInUser)
{
    // A route object that was never given a session throws for both routes.
    CProcessRequest withoutSession;
    EXPECT_THROW(withoutSession.exportKvx({"export", "kvx"}, "", {}), std::runtime_error);
    EXPECT_THROW(withoutSession.importKvx({"import", "kvx"}, "c.kvx|" + fixtureText(), {}), std::runtime_error);

    // A tab that has a session but never logged in is refused just the same; the tab is taken back
    // out of sessions afterwards.
    auto anonymous = testsupport::openTab(sessions, endpoint);
    CProcessRequest notLoggedIn;
    notLoggedIn.setSession(anonymous.session);
    EXPECT_THROW(notLoggedIn.exportKvx({"export", "kvx"}, "", {}), std::runtime_error);
    EXPECT_THROW(notLoggedIn.importKvx({"import", "kvx"}, "c.kvx|" + fixtureText(), {}), std::runtime_error);
    sessions.take(anonymous.handle);
}

}  // namespace
