// The project commands and the project document commands, run through the
// request processor against a project database of the test's own.
#include "app/Request.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/FileDocuments.h"
#include "database/ProjectSettings.h"
#include "session/FrontendMessage.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::parseJson;

namespace {

// Gives each call a new name, so rows from one test never match the lookups of another in the
// shared database.
std::string uniqueName(const std::string& stem)
{
    // The counter is static, so it keeps counting across every test in the process, and atomic, so
    // concurrent calls cannot hand out the same number.
    static std::atomic<int> counter{0};
    return stem + std::to_string(counter++);
}

class ProjectCommandsTest : public testsupport::SessionTestBase {
protected:
    // Every test uses the same SQLiteDatabase instance, so rows left by earlier tests stay
    // visible; this is why names come from uniqueName and template rows get cleared first.
    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }

    std::shared_ptr<CZelDIMSessionInfo> newSession(bool login = true)
    {
        // The session keeps the address of map_; map_ is declared before sessions_, so the
        // sessions are destroyed first and never outlive the map.
        auto session = std::make_shared<CZelDIMSessionInfo>(&map_);
        if (login)
            testsupport::logInSession(*session, "user");
        // Keeping the session in sessions_ holds it alive until the fixture ends, even where a
        // test passes a temporary to run.
        sessions_.push_back(session);
        return session;
    }

    static testsupport::Frame run(const std::shared_ptr<CZelDIMSessionInfo>& session, int type,
                                  const std::string& context)
    {
        return testsupport::runCommand(session, type, context);
    }

    // The kind argument names the JSON key that must read "true", for example "error" or
    // "answere"; it is not frame.kind, which is always expected to be 2.
    static void expectReply(const testsupport::Frame& frame, const char* kind, int code, const std::string& reason)
    {
        EXPECT_EQ(frame.kind, 2);
        EXPECT_EQ(frame.code, code);
        auto payload = parseJson(frame.payload);
        EXPECT_EQ(payload.get<std::string>(kind, ""), "true") << frame.payload;
        EXPECT_EQ(payload.get<std::string>("reason", ""), reason) << frame.payload;
    }

    // getProjectsByExtId returns the rows of every user; keeping only those of userId lets a test
    // tell its own user's rows from another user's rows with the same external id.
    static SQLiteDatabase::Projects projectsOf(const std::string& extId, int userId)
    {
        SQLiteDatabase::Projects all, list;
        db().getProjectsByExtId(extId, all);
        for (auto& project : all)
            if (project.getUserId() == userId)
                list.push_back(std::move(project));
        return list;
    }

    // Stored documents of one type; loaded into the query's own project,
    // since copies of a project clone its documents as unstored ones.
    static std::size_t storedCount(database::DBProjectFile project, int type)
    {
        db().loadProjectFiles(project, database::kFileAllTypes);
        return project.getFilesByType(type).size();
    }

    // Makes an image document of the given file type from raw bytes; the tests use it for both PNG
    // and BMP documents.
    static std::shared_ptr<database::CImageFile> picture(int type, const std::string& bytes)
    {
        auto file = std::make_shared<database::CImageFile>();
        file->setFileType(type);
        file->setData(bytes.data(), static_cast<int>(bytes.size()));
        return file;
    }

    CSessionMap map_;
    std::vector<std::shared_ptr<CZelDIMSessionInfo>> sessions_;
};

}  // namespace

TEST_F(ProjectCommandsTest, LoginIsRequiredWhereTheCommandsAskForIt)
{
    auto anonymous = newSession(false);
    // Each pair is a command type and its context, and every one must get code 1 "Not Logged In",
    // whatever its context holds.
    for (auto [type, context] : std::vector<std::pair<int, std::string>>{
             {3, R"({"c":{"params":{"projectid":"x"}}})"}, {4, "{}"}, {77, R"({"pnummer":"P1"})"}, {21, "{}"},
             {9, R"({"projectid":"x"})"}}) {
        SCOPED_TRACE(type);
        expectReply(run(anonymous, type, context), "error", 1, "Not Logged In");
    }
}

TEST_F(ProjectCommandsTest, CreateStoresOncePerUser)
{
    auto session = newSession();
    const std::string extId = uniqueName("lab");
    const std::string context = R"({"c":{"params":{"name":"Lab","author":"Ann","description":"d","projectid":")" +
                                extId + R"("}}})";
    // Command 3 stores a new project but does not open it, as the check on getProject below shows.
    auto frame = run(session, 3, context);
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -1);
    // The payload uses single quotes and an unquoted id, so it is compared as exact text instead
    // of being parsed as JSON.
    EXPECT_EQ(frame.payload, "{ 'project' : { 'id' :" + extId + "}}");
    auto stored = projectsOf(extId, session->getUserId());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].getName(), "Lab");
    EXPECT_EQ(stored[0].getAuthor(), "Ann");
    // Creating a project also stores one settings document with it.
    EXPECT_EQ(storedCount(stored[0], database::kFileSettings), 1u);
    // Not the open project.
    EXPECT_EQ(session->getProject().getId(), -1);

    // A second create with the same external id is refused with code 4 for the same user, while
    // another user gets a row of their own.
    expectReply(run(session, 3, context), "error", 4, "Project exists");
    auto other = newSession();
    EXPECT_EQ(run(other, 3, context).code, -1);
    EXPECT_EQ(projectsOf(extId, other->getUserId()).size(), 1u);

    // Text from outside is escaped inside the reply.
    frame = run(session, 3, R"({"c":{"params":{"projectid":"a\"b"}}})");
    // The JSON escape makes the id a"b; the reply writes it escaped again as a\"b.
    EXPECT_EQ(frame.payload, R"({ 'project' : { 'id' :a\"b}})");
}

TEST_F(ProjectCommandsTest, NamesAndIdsWithControlCharactersAreRefused)
{
    auto session = newSession();
    struct Case {
        std::string name, author, extId;
    } cases[] = {
        {R"(a\u0000b)", "Ann", uniqueName("nul")},
        {"Lab", R"(A\tnn)", uniqueName("tab")},
        {"Lab", "Ann", uniqueName("line") + R"(\n)"},
        {R"(del\u007f)", "Ann", uniqueName("del")},
    };
    for (const auto& c : cases) {
        const std::string context = R"({"c":{"params":{"name":")" + c.name + R"(","author":")" + c.author +
                                    R"(","description":"d","projectid":")" + c.extId + R"("}}})";
        expectReply(run(session, 3, context), "error", -1, "id or name holds a control character");
        // The stem cuts the id at its backslash; for example "line7\n" gives "line7". The check
        // then proves that neither the stem nor the stem with a real newline was stored. Ids
        // without a backslash stay whole, since find returns npos.
        const std::string stem = c.extId.substr(0, c.extId.find('\\'));
        EXPECT_TRUE(projectsOf(stem, session->getUserId()).empty()) << c.extId;
        EXPECT_TRUE(projectsOf(stem + "\n", session->getUserId()).empty()) << c.extId;
    }
    // A description is no name: its line breaks stay.
    const std::string extId = uniqueName("described");
    // The same control-character check does not refuse a newline in the description.
    EXPECT_EQ(run(session, 3,
                  R"({"c":{"params":{"name":"Lab","author":"Ann","description":"one\ntwo","projectid":")" + extId +
                      R"("}}})")
                  .code,
              -1);
    const auto stored = projectsOf(extId, session->getUserId());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].getDescription(), "one\ntwo");
}

TEST_F(ProjectCommandsTest, ListsOwnProjectsAndTemplates)
{
    // Clears every template row, so the template list below holds only the one this test saves.
    db().deleteProject("zelvo_template", false);
    auto session = newSession();
    auto frame = run(session, 4, "{}");
    EXPECT_EQ(frame.kind, 5);
    // Without an open project, command 4 answers kind 5 with an empty payload and no lists.
    EXPECT_EQ(frame.payload, "");

    ASSERT_TRUE(session->openProject("playground", "", true));
    frame = run(session, 4, "{}");
    auto tree = parseJson(frame.payload);
    // Once a project is open, both lists are present but empty.
    EXPECT_EQ(tree.get<std::string>("projects.myproject"), "");
    EXPECT_EQ(tree.get<std::string>("projects.zelproject"), "");

    database::DBProjectFile experiment;
    experiment.setProjectId("zelvo_template");
    experiment.setTemplateProjectId(uniqueName("P"));
    experiment.setName("Pendulum");
    ASSERT_TRUE(db().saveProject(experiment));
    run(session, 3, R"({"c":{"params":{"name":"Mine","projectid":"mine"}}})");
    // A project of another session with another user must not appear in this user's list.
    run(newSession(), 3, R"({"c":{"params":{"name":"Theirs","projectid":"theirs"}}})");

    tree = parseJson(run(session, 4, "{}").payload);
    // Only the user's own "Mine" is listed as their project, and the saved template is the only
    // shared one.
    ASSERT_EQ(tree.get_child("projects.myproject").size(), 1u);
    EXPECT_EQ(tree.get_child("projects.myproject").front().second.get<std::string>("name"), "Mine");
    ASSERT_EQ(tree.get_child("projects.zelproject").size(), 1u);
    EXPECT_EQ(tree.get_child("projects.zelproject").front().second.get<std::string>("name"), "Pendulum");
}

// A row with the template external id but no product number (an import of
// older versions planted such rows) is its owner's alone: another user's
// list and opening of templates do not offer it.
TEST_F(ProjectCommandsTest, ARowWithOnlyTheTemplateIdIsNoSharedTemplate)
{
    auto planter = newSession();
    // The planted row has the template external id and an owner, but no template project id.
    database::DBProjectFile planted;
    planted.setProjectId("zelvo_template");
    planted.setUserId(planter->getUserId());
    const std::string plantedName = uniqueName("Planted");
    planted.setName(plantedName);
    auto diagram = std::make_shared<database::CDiagram>();
    diagram->setName("planted diagram");
    planted.addFile(diagram);
    ASSERT_TRUE(db().saveProject(planted));

    database::DBProjectFile experiment;
    experiment.setProjectId("zelvo_template");
    const std::string number = uniqueName("P");
    experiment.setTemplateProjectId(number);
    // The shipped row belongs to user 1 and carries a template project id.
    experiment.setUserId(1);
    const std::string shippedName = uniqueName("Pendulum");
    experiment.setName(shippedName);
    experiment.addFile(std::make_shared<database::CDiagram>());
    ASSERT_TRUE(db().saveProject(experiment));

    auto other = newSession();
    ASSERT_TRUE(other->openProject("playground", "", true));
    // The other user's template list offers the shipped row but not the planted one.
    const auto listed = parseJson(run(other, 4, "{}").payload).get_child("projects.zelproject");
    std::vector<std::string> names;
    for (const auto& entry : listed)
        names.push_back(entry.second.get<std::string>("name"));
    EXPECT_EQ(std::count(names.begin(), names.end(), plantedName), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), shippedName), 1);

    // The stored diagrams of the other user's open project.
    const auto diagrams = [&] {
        // Reloads the other user's open project from the database and counts its stored diagrams,
        // giving 0 if the row is missing.
        auto row = db().getProjectById(other->getProject().getId(), other->getUserId());
        return row ? storedCount(*row, database::kFileVisualElement) : 0u;
    };
    // Opening the template with the planted row's empty template id copies nothing.
    run(other, 9, R"({"projectid":"zelvo_template","templateid":""})");
    EXPECT_EQ(diagrams(), 0u);
    // The shipped one is copied into the working copy.
    run(other, 9, R"({"projectid":"zelvo_template","templateid":")" + number + R"("})");
    EXPECT_EQ(other->getProject().getProjectId(), "playground");
    EXPECT_EQ(diagrams(), 1u);
    // A new project from the planted row as template copies nothing either.
    run(other, 9, R"({"projectid":"from planted","templateid":"zelvo_template"})");
    EXPECT_EQ(diagrams(), 0u);

    // Its owner still has it.
    EXPECT_EQ(projectsOf("zelvo_template", planter->getUserId()).size(), 1u);
}

TEST_F(ProjectCommandsTest, OpenAnswersTheOpenProjectAndDeleteStaysWithTheUser)
{
    auto owner = newSession();
    const std::string extId = uniqueName("mine");
    // Command 9 with an external id not stored yet opens a project and answers its row id and
    // external id.
    auto tree = parseJson(run(owner, 9, R"({"projectid":")" + extId + R"("})").payload);
    const int id = owner->getProject().getId();
    EXPECT_GE(id, 0);
    EXPECT_EQ(tree.get<int>("project.id"), id);
    EXPECT_EQ(tree.get<std::string>("project.extid"), extId);

    auto intruder = newSession();
    // This context names the project by row id, with "none" as its external id.
    const std::string byRow = R"({"projectid":"none","id":")" + std::to_string(id) + R"(","deletechilds":"true"})";
    // The intruder's deletes, by external id, by row and through command 24, each answer code 0
    // "Ok", yet the owner's row remains afterwards.
    expectReply(run(intruder, 13, R"({"projectid":")" + extId + R"("})"), "answere", 0, "Ok");
    expectReply(run(intruder, 13, byRow), "answere", 0, "Ok");
    expectReply(run(intruder, 24, R"({"dbid":")" + extId + R"("})"), "answere", 0, "Ok");
    EXPECT_EQ(projectsOf(extId, owner->getUserId()).size(), 1u);

    // The same row-id delete succeeds for the owner.
    expectReply(run(owner, 13, byRow), "answere", 0, "Ok");
    EXPECT_TRUE(projectsOf(extId, owner->getUserId()).empty());
}

TEST_F(ProjectCommandsTest, CopyAsTemplateWithOrWithoutPdf)
{
    auto session = newSession();
    const std::string source = uniqueName("source");
    database::DBProjectFile project;
    project.setProjectId(source);
    project.setUserId(session->getUserId());
    auto pdf = std::make_shared<database::PDFFile>();
    pdf->setMetaData(R"({"version":"0.0.3"})");
    pdf->setData("%PDF", -1);
    project.addFile(pdf);
    project.addFile(picture(database::kFilePng, "png"));
    ASSERT_TRUE(db().saveProject(project));

    struct Case {
        std::string action;
        std::size_t pdfs;
    } cases[] = {{"discard", 0u}, {"keep", 1u}};
    for (const auto& c : cases) {
        const std::string title = uniqueName("copy");
        auto frame = run(session, 55,
                         R"({"title":")" + title + R"(","projecttocopy":")" + source + R"(","pdfaction":")" + c.action +
                             R"("})");
        // A successful copy answers kind 5 with an empty payload and is stored under the title as
        // its external id.
        EXPECT_EQ(frame.kind, 5);
        EXPECT_EQ(frame.payload, "");
        auto copies = projectsOf(title, session->getUserId());
        ASSERT_EQ(copies.size(), 1u) << c.action;
        EXPECT_EQ(storedCount(copies[0], database::kFilePdf), c.pdfs) << c.action;
        EXPECT_EQ(storedCount(copies[0], database::kFilePng), 1u) << c.action;
    }

    // Another user's project is not there to copy.
    auto intruder = newSession();
    const std::string title = uniqueName("stolen");
    // The copy looks up the source among the intruder's own projects, so no copy is stored under
    // the intruder's title.
    run(intruder, 55, R"({"title":")" + title + R"(","projecttocopy":")" + source + R"("})");
    EXPECT_TRUE(projectsOf(title, intruder->getUserId()).empty());
}

TEST_F(ProjectCommandsTest, TemplatePictureIsTheBitmapInBase64Lines)
{
    auto session = newSession();
    const std::string number = uniqueName("EXP");
    database::DBProjectFile experiment;
    experiment.setProjectId("zelvo_template");
    experiment.setTemplateProjectId(number);
    experiment.setUserId(1);
    experiment.addFile(picture(database::kFilePng, "png bytes"));
    // Sixty identical bytes make twenty identical four-character groups. Eighteen groups (72
    // characters) fill the first line before "\r\n", and the remaining two follow.
    const std::string bitmap(60, 'B');  // 80 base64 characters: one full line and a rest
    experiment.addFile(picture(database::kFileBmp, bitmap));
    ASSERT_TRUE(db().saveProject(experiment));

    // The number is sent in lower case, and the template is still found, so the lookup does not
    // depend on case.
    std::string lower = number;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto frame = run(session, 77, R"({"pnummer":")" + lower + R"("})");
    // The template holds both a PNG and a BMP, and the payload is the BMP.
    EXPECT_EQ(frame.kind, 1);
    const std::string line = "QkJC";
    std::string expected;
    for (int i = 0; i < 18; ++i)
        expected += line;
    expected += "\r\n";
    for (int i = 0; i < 2; ++i)
        expected += line;
    EXPECT_EQ(frame.payload, expected);

    // An unknown number answers kind 4 with "true" as its payload.
    frame = run(session, 77, R"({"pnummer":"unknown-number"})");
    EXPECT_EQ(frame.kind, 4);
    EXPECT_EQ(frame.payload, "true");

    // A template without pictures answers the default message.
    const std::string bare = uniqueName("BARE");
    database::DBProjectFile plain;
    plain.setProjectId("zelvo_template");
    plain.setTemplateProjectId(bare);
    ASSERT_TRUE(db().saveProject(plain));
    // A template that exists but has no pictures answers kind 5 with an empty payload.
    frame = run(session, 77, R"({"pnummer":")" + bare + R"("})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");
}

TEST_F(ProjectCommandsTest, PayloadIsStoredInOneDocumentAndReadBack)
{
    auto session = newSession();
    // Command 21 needs an open project and answers code 5 when none is open.
    expectReply(run(session, 21, "{}"), "error", 5, "Project Not Open");
    ASSERT_TRUE(session->openProject(uniqueName("payload"), "", true));

    auto tree = parseJson(run(session, 22, "{}").payload);
    // A fresh project has an empty briefcase, and command 21 then answers kind 5.
    EXPECT_EQ(tree.get<std::string>("briefcase"), "");
    EXPECT_EQ(run(session, 21, "{}").kind, 5);

    expectReply(run(session, 23, R"({"c":{"params":{"payload":"first"}}})"), "answere", 0, "Ok");
    expectReply(run(session, 23, R"({"c":{"params":{"payload":"second \"text\""}}})"), "answere", 0, "Ok");
    // Two saves leave a single PNG-typed document named storageData, so the second save replaces
    // the first instead of adding a document; its id of zero or more shows it was stored.
    const auto documents = session->getProject().getFilesByType(database::kFilePng);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0]->getName(), "storageData");
    EXPECT_GE(documents[0]->getId(), 0);

    tree = parseJson(run(session, 21, "{}").payload);
    // Reading back returns the latest payload with its quotes intact.
    EXPECT_EQ(tree.get<std::string>("c.params.payload"), "second \"text\"");
    tree = parseJson(run(session, 22, "{}").payload);
    EXPECT_EQ(tree.get<int>("briefcase.file.fileid"), documents[0]->getId());
    EXPECT_FALSE(tree.get<std::string>("briefcase.file.creationdate").empty());
}

TEST_F(ProjectCommandsTest, DeletingADocumentOfTheOpenProject)
{
    auto session = newSession();
    ASSERT_TRUE(session->openProject(uniqueName("docs"), "", true));
    auto& project = session->getProject();
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    const float values[2] = {1.0f, 2.0f};
    pool->setData(values, values, sizeof values);
    auto kept = std::make_shared<database::CDiagram>();
    auto shared = std::make_shared<database::CDiagram>();
    auto alone = std::make_shared<database::CDiagram>();
    for (const std::shared_ptr<database::DBFile>& file :
         std::vector<std::shared_ptr<database::DBFile>>{pool, kept, shared, alone})
        project.addFile(file);
    ASSERT_TRUE(db().saveProject(project));

    // One calculated channel feeds two elements, another only the deleted one.
    auto& manager = session->getMeasurementManager();
    // The common container feeds kept and shared, while own feeds only shared; deleting shared
    // must therefore remove own but keep common.
    auto common = std::make_shared<core::CVirtualDeviceContainer>("calculatedchannel2561");
    auto own = std::make_shared<core::CVirtualDeviceContainer>("calculatedchannel2562");
    manager.addVirtualContainer(common);
    manager.addVirtualContainer(own);
    common->addVisualElement(kept);
    common->addVisualElement(shared);
    own->addVisualElement(shared);
    database::VEVirtualChannel viaCommon, viaOwn;
    viaCommon.container = common;
    viaOwn.container = own;
    shared->getVirtualChannels() = {viaCommon, viaOwn};

    // Deleting a diagram fed by calculated channels answers code 7. The diagram is then gone from
    // the open project and from the database.
    expectReply(run(session, 24, R"({"dbid":")" + std::to_string(shared->getId()) + R"("})"), "answere", 7, "Ok");
    EXPECT_TRUE(manager.getContainer("calculatedchannel2561", true));
    EXPECT_FALSE(manager.getContainer("calculatedchannel2562", true));
    // The common container stays but drops the deleted element, keeping only kept.
    EXPECT_EQ(common->getVisualElements(), std::vector<database::CVisualElement*>{kept.get()});
    EXPECT_FALSE(project.getFileById(shared->getId()));
    EXPECT_FALSE(db().loadFile(shared->getId()));

    // Deleting a document without channels, here the data pool, answers code 0.
    expectReply(run(session, 24, R"({"dbid":")" + std::to_string(pool->getId()) + R"("})"), "answere", 0, "Ok");
    EXPECT_FALSE(db().loadFile(pool->getId()));

    // A document of another user's project is not reached.
    auto other = newSession();
    ASSERT_TRUE(other->openProject(uniqueName("theirs"), "", true));
    // The other user's delete still answers "Ok", but the document, which belongs to the first
    // user's project, stays stored.
    expectReply(run(other, 24, R"({"dbid":")" + std::to_string(alone->getId()) + R"("})"), "answere", 0, "Ok");
    EXPECT_TRUE(db().loadFile(alone->getId()));
}

TEST_F(ProjectCommandsTest, TriggerSettingsAreSavedInTheSettingsDocument)
{
    auto session = newSession();
    ASSERT_TRUE(session->openProject(uniqueName("trigger"), "", true));
    // Command 52 stores trigger settings and answers kind 5 with an empty payload.
    auto frame = run(session, 52, R"({"mode":"edge","level":"2.5"})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "");
    auto settings = session->getProjectSettings();
    ASSERT_GE(settings->getId(), 0);
    // Loading the document anew from the database shows that the level was stored, not only
    // changed in memory.
    auto stored = std::dynamic_pointer_cast<database::CProjectSettings>(
        std::shared_ptr<database::DBFile>(db().loadFile(settings->getId())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getTriggerSettings().get<std::string>("level"), "2.5");
}

TEST_F(ProjectCommandsTest, SettingsTooLargeToStoreAreRefused)
{
    auto session = newSession();
    ASSERT_TRUE(session->openProject(uniqueName("huge"), "", true));
    // First stores level 1 as the known value that the refused request must leave in place.
    ASSERT_EQ(run(session, 52, R"({"level":"1"})").payload, "");
    // 40 kB of text that, stored as indented JSON, would take more than 4 MB.
    auto frame = run(session, 52, R"({"level":"2","x":)" + testsupport::wideNestedJson(60, 20000) + "}");
    expectReply(frame, "error", -1, "request too large: more than 4 MB as JSON text");
    // The refusal leaves the settings as they were, with no partial update of level.
    EXPECT_EQ(session->getProjectSettings()->getTriggerSettings().get<std::string>("level"), "1");
}

TEST_F(ProjectCommandsTest, ATabThatNeverLoggedInCannotDeleteTheTemplates)
{
    // Starts from no template rows, so the count taken below is known to include the one saved
    // here.
    db().deleteProject("zelvo_template", false);
    database::DBProjectFile experiment;
    experiment.setProjectId("zelvo_template");
    experiment.setTemplateProjectId(uniqueName("P"));
    experiment.setName("Pendulum");
    ASSERT_TRUE(db().saveProject(experiment));
    const std::string row = std::to_string(experiment.getId());
    const std::size_t templates = db().getTemplateProjects().size();
    ASSERT_GE(templates, 1u);

    auto anonymous = newSession(false);
    // The template is attacked three ways: a delete by its external id, a document delete by that
    // id, and a delete by row id. Each must be refused before anything is removed.
    for (auto [type, context] : std::vector<std::pair<int, std::string>>{
             {13, R"({"projectid":"zelvo_template","deletechilds":true})"},
             {24, R"({"dbid":"zelvo_template"})"},
             {13, R"({"projectid":"none","id":")" + row + R"(","deletechilds":true})"},
         }) {
        SCOPED_TRACE(context);
        expectReply(run(anonymous, type, context), "error", 1, "Not Logged In");
        // The template count is checked after every attempt, so a single successful delete would
        // show at once.
        EXPECT_EQ(db().getTemplateProjects().size(), templates);
    }
}

TEST_F(ProjectCommandsTest, StoredExchangeDocumentsBecomeTheProjectsDocuments)
{
    auto session = newSession();
    ASSERT_TRUE(session->openProject(uniqueName("exchange"), "", true));
    // This diagram exists before the import, and the count of files below shows it does not
    // survive.
    session->getProject().addFile(std::make_shared<database::CDiagram>());

    const std::string settings = "<root><type>5</type><meta></meta><src><settings><rateinhz>20</rateinhz>"
                                 "<language>de</language></settings></src></root>";
    const std::string diagram = "<root><type>9</type><meta><name>Chart</name><type>2</type><positionIndex><index>1</index>"
                                "</positionIndex></meta>"
                                "<src><options><shared>true</shared></options></src></root>";
    // Three names and three contents; the text file's content is "ignored" and adds no document.
    const std::string context = R"({"files":["Settings.xml","Diagram1.xml","Notes.txt"],"content":[")" +
                                settings + R"(",")" + diagram + R"(","ignored"]})";
    // The import answers code 32 with "Ok".
    expectReply(run(session, 79, context), "answere", 32, "Ok");

    const auto files = session->getProject().getFiles();
    // The import replaces the project's documents: only the settings and the diagram remain, in
    // the order their names were given.
    ASSERT_EQ(files.size(), 2u);
    auto storedSettings = std::dynamic_pointer_cast<database::CProjectSettings>(files[0]);
    ASSERT_TRUE(storedSettings);
    EXPECT_FLOAT_EQ(storedSettings->getRateInHz(), 20.0f);
    EXPECT_GE(storedSettings->getId(), 0);
    auto chart = std::dynamic_pointer_cast<database::CDiagram>(files[1]);
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->getElementName(), "Chart");
    // The imported diagram is tied to the open project's row id.
    EXPECT_EQ(chart->getProjectId(), session->getProject().getId());

    // Fewer contents than names: the names without content are skipped.
    expectReply(run(session, 79, R"({"files":["Settings.xml","Diagram2.xml"],"content":[")" + settings + R"("]})"),
                "answere", 32, "Ok");
    // With only one content for two names, just the settings document is made, and it again
    // replaces the documents before it.
    EXPECT_EQ(session->getProject().getFiles().size(), 1u);
}
