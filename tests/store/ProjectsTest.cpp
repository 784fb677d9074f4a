/*
 * Tests of how the SQLite store saves, finds, loads, copies and deletes projects and the documents
 * filed under them, each against a fresh database file reached through `path`. Most tests build
 * projects with the local helpers, go through `SQLiteDatabase`, and check the result both through
 * its API and through raw SQL on the same file. Some tests first plant triggers or outside locks
 * with `execRaw` or `OutsideLock`, so that failures are checked along with the objects left
 * behind. Later tests cover data pools whose series are only read from their row when first asked
 * for, the summaries stored beside those series, shared part reads, and a database made under the
 * old schema.
 */
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/DigitalAnalogScale.h"
#include "database/FileDocuments.h"
#include "database/Oszi.h"
#include "database/ProjectSettings.h"
#include "database/Table.h"
#include "database/VirtualChannels.h"
#include "database/VisualElement.h"
#include "store/DBException.h"
#include "store/SQLiteDatabase.h"
#include "tests/database/Fixtures.h"
#include "tests/store/StoreFixtures.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/SqlQuery.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using database::DBFile;
using database::DBProjectFile;
using testsupport::query;
using teststore::execRaw;
using testsupport::TempDir;

namespace {

std::string scalar(const std::filesystem::path& path, const std::string& sql)
{
    auto rows = query(path, sql);
    return rows.empty() ? "<none>" : rows[0][0];
}

// Builds a data pool whose x values step by 0.5 from zero: for y {5, 6, 7} the x series is {0,
// 0.5, 1}, which later tests compare against after a deferred read.
std::shared_ptr<database::DataPool> samplePool(const std::string& name, std::vector<float> y)
{
    auto pool = std::make_shared<database::DataPool>();
    std::vector<float> x;
    for (std::size_t i = 0; i < y.size(); ++i)
        x.push_back(0.5f * static_cast<float>(i));
    pool->setSamples(x, y);
    pool->setName(name);
    pool->setFileType(database::kFileDataPool);
    return pool;
}

// A diagram showing one data file, on the y axis of that file.
std::shared_ptr<database::CDiagram> diagramOf(int fileId)
{
    // Binds one dataset to the given file id, and writes that id as text for both axes, so that a
    // later copy can be checked for whether the binding was remapped.
    auto diagram = std::make_shared<database::CDiagram>();
    diagram->setMetaTree(
        testsupport::parseJson(R"({"name":"D","type":"2","creator":"me","positionIndex":{"index":"1"}})"));
    database::VEDataset dataset;
    dataset.fileId = fileId;
    dataset.yAxisIds = std::to_string(fileId);
    dataset.xAxisIds = std::to_string(fileId);
    diagram->addDataset(dataset);
    return diagram;
}

// Fixture on a fresh database; `db` is the store under test and `path` its file, which the raw SQL
// helpers open alongside it.
class Store : public teststore::FreshDatabase {
protected:
    // Returns the id that `createUser` gives, so tests can own projects by real user ids.
    int addUser(const std::string& name) { return db.createUser(name, "pw", "de"); }

    // The external id also serves as the project's name; an empty template id marks a project that
    // was not made from a template.
    DBProjectFile newProject(const std::string& extId, int userId, const std::string& templateId = "")
    {
        DBProjectFile project;
        project.setProjectId(extId);
        project.setUserId(userId);
        project.setName(extId);
        project.setTemplateProjectId(templateId);
        return project;
    }
};

}  // namespace

TEST_F(Store, SavingANewProjectStoresItAndItsDocuments)
{
    DBProjectFile project = newProject("p1", 1);
    auto first = samplePool("a", {1, 2});
    auto second = samplePool("b", {3});
    project.addFile(first);
    project.addFile(second);
    // First save: the project row and both documents are inserted, which assigns ids and clears
    // each document's modified flag.
    ASSERT_TRUE(db.saveProject(project));

    const int id = project.getId();
    EXPECT_GT(id, 0);
    EXPECT_EQ(project.getGroup(), 0);
    EXPECT_EQ(scalar(path, "select pgroup from projects where id=" + std::to_string(id)), "0");
    EXPECT_EQ(first->getProjectId(), id);
    // Documents are inserted in the order they were added, so the second gets the next id.
    EXPECT_EQ(second->getId(), first->getId() + 1);
    EXPECT_FALSE(first->isModified());
    EXPECT_FALSE(second->isModified());

    // Saving again rewrites the row but no unchanged document.
    execRaw(path, "update files set file_name='touched' where id=" + std::to_string(first->getId()));
    // The project is now unchanged, so a second save must only rewrite the project row and keep
    // its id, as the count of one row and the kept 'touched' name show.
    ASSERT_TRUE(db.saveProject(project));
    EXPECT_EQ(project.getId(), id);
    EXPECT_EQ(scalar(path, "select count(*) from projects"), "1");
    EXPECT_EQ(scalar(path, "select file_name from files where id=" + std::to_string(first->getId())), "touched");

    DBProjectFile::Files loaded;
    SQLiteDatabase::Projects found;
    ASSERT_EQ(db.getProjectsByExtId("p1", found), 1);
    // A project found by external id carries no documents until they are loaded explicitly.
    db.loadProjectFiles(found[0], database::kFileAllTypes);
    ASSERT_EQ(found[0].getFiles().size(), 2u);
    std::vector<float> x, y;
    // The first loaded document is pool "a", whose samples must come back as stored.
    std::dynamic_pointer_cast<database::DataPool>(found[0].getFiles()[0])->getSamples(x, y);
    EXPECT_EQ(y, (std::vector<float>{1, 2}));
}

TEST_F(Store, TextsAreStoredUnchanged)
{
    // Quotes, semicolons and comment marks must travel as values, never as SQL text, both on
    // insert and on the rewrite that a second save does.
    const std::string hostile = "x'); drop table projects; --";
    DBProjectFile project = newProject(hostile, 1);
    project.setName("it's");
    project.setDescription("four''''");
    project.setAuthor("O'Brien");
    project.setCategories({"a;b'c", "d\"e"});
    ASSERT_TRUE(db.saveProject(project));
    ASSERT_TRUE(db.saveProject(project));  // the rewrite of the row, too

    SQLiteDatabase::Projects found;
    ASSERT_EQ(db.getProjectsByExtId(hostile, found), 1);
    EXPECT_EQ(found[0].getName(), "it's");
    EXPECT_EQ(found[0].getDescription(), "four''''");
    EXPECT_EQ(found[0].getAuthor(), "O'Brien");
    EXPECT_EQ(found[0].getCategories(), project.getCategories());
    // Existence is checked per user: the same external id under user 2 is not found.
    EXPECT_TRUE(db.projectExists(1, hostile));
    EXPECT_FALSE(db.projectExists(2, hostile));
}

TEST_F(Store, ListsCountEntriesAlreadyHeld)
{
    DBProjectFile project = newProject("p", 1);
    ASSERT_TRUE(db.saveProject(project));
    // The list starts with two default entries; lookups append to it and return its whole size.
    SQLiteDatabase::Projects list(2);
    // 2 held entries plus 1 found row gives 3. The second call asks for a column that is not on
    // the list, adds no row and so still returns 3.
    EXPECT_EQ(db.getProjectsByExtId("p", list), 3);
    // Column names outside the fixed list are never put into SQL.
    EXPECT_EQ(db.getProjectsByTextColumn("1=1 or name", "x", list), 3);
}

TEST_F(Store, ModifyDateWrittenInUtcIsReadAsUtc)
{
    SQLiteDatabase::Projects found;
    std::time_t now = 0;
    {
        // The save and the read both happen under a time zone far from UTC; if either side used
        // local time, the read date would be hours off, well past the 60 second margin.
        testsupport::ScopedTimeZone zone("America/New_York");
        DBProjectFile project = newProject("p", 1);
        ASSERT_TRUE(db.saveProject(project));
        db.getProjectsByExtId("p", found);
        now = std::time(nullptr);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_LE(std::abs(static_cast<long long>(found[0].getModifyDate() - now)), 60);
}

TEST_F(Store, FailedWritesAreReported)
{
    DBProjectFile project = newProject("p", 1);
    auto pool = samplePool("a", {1});
    project.addFile(pool);
    // Every insert into files now aborts, while the project row can still be written.
    execRaw(path, "create trigger refuse before insert on files begin select raise(abort, 'refused'); end;");
    EXPECT_FALSE(db.saveProject(project));
    // The project row got its id even though its document failed, so the pool keeps -1 and stays
    // modified, and saving it alone fails as well.
    EXPECT_GT(project.getId(), 0);
    EXPECT_EQ(pool->getId(), -1);
    EXPECT_TRUE(pool->isModified());
    EXPECT_FALSE(db.saveFile(pool));

    execRaw(path, "drop trigger refuse;");
    // With the trigger gone, the same objects save whole.
    ASSERT_TRUE(db.saveProject(project));
    // Deleting the project fails on its row: its files stay as well.
    execRaw(path, "create trigger keep before delete on projects begin select raise(abort, 'kept'); end;");
    EXPECT_FALSE(db.deleteProject("p", false));
    // The by-external-id delete reports the failure as false, while the by-id delete throws.
    EXPECT_THROW(db.deleteProjectById(project.getId()), database::DBException);
    EXPECT_EQ(scalar(path, "select count(*) from files"), "1");
    EXPECT_EQ(scalar(path, "select count(*) from projects"), "1");
}

TEST_F(Store, SaveWaitsWhileAnotherProgramHoldsTheFile)
{
    using teststore::OutsideLock;
    // Each pass runs once with an outside reader and once with an outside writer holding the file.
    for (auto kind : {OutsideLock::kReading, OutsideLock::kWriting}) {
        SCOPED_TRACE(kind == OutsideLock::kReading ? "reading" : "writing");
        // The timeout is long enough that the save can only end by the lock being released, not by
        // giving up.
        db.setBusyTimeout(std::chrono::minutes(1));  // far beyond the wait below
        // Each pass uses its own external id, so the two passes' projects do not collide.
        DBProjectFile project = newProject("waits" + std::to_string(kind), 1);
        auto pool = samplePool("a", {1, 2});
        project.addFile(pool);

        OutsideLock lock(path.string(), kind);
        ASSERT_TRUE(lock.held());
        const auto waits = db.getBusyWaits();
        // The save runs on another thread, while this one watches the store's busy wait counter
        // rise above its earlier value, which shows the save is waiting on the lock.
        auto saved = std::async(std::launch::async, [&] { return db.saveProject(project); });
        EXPECT_TRUE(teststore::waitForBusyWait(db, waits));
        lock.release();
        // After release the waiting save goes on and stores both the project and its document.
        EXPECT_TRUE(saved.get());
        EXPECT_GT(project.getId(), 0);
        EXPECT_FALSE(pool->isModified());
        EXPECT_EQ(scalar(path, "select count(*) from files where project_id=" + std::to_string(project.getId())),
                  "1");
    }
}

TEST_F(Store, SaveFailsWhenTheFileStaysLockedAndMarksNothingStored)
{
    using teststore::OutsideLock;
    // Each pass runs under a reading and then a writing outside lock; the 'fresh%' rows are
    // removed at the end, so both passes start alike.
    for (auto kind : {OutsideLock::kReading, OutsideLock::kWriting}) {
        SCOPED_TRACE(kind == OutsideLock::kReading ? "reading" : "writing");
        // A stored project with a changed document and a new one, and a new project.
        DBProjectFile stored = newProject("stored" + std::to_string(kind), 1);
        auto changed = samplePool("a", {1});
        stored.addFile(changed);
        // The project is stored once, then one document is changed and another added, so a failed
        // save could leave partial state in three ways.
        ASSERT_TRUE(db.saveProject(stored));
        const int storedId = stored.getId();
        const int changedId = changed->getId();
        changed->setName("renamed");
        auto added = samplePool("b", {2});
        stored.addFile(added);
        DBProjectFile fresh = newProject("fresh" + std::to_string(kind), 1);
        auto freshPool = samplePool("c", {3});
        fresh.addFile(freshPool);

        // A short busy timeout makes the locked save give up quickly instead of waiting.
        db.setBusyTimeout(std::chrono::milliseconds(20));
        {
            OutsideLock lock(path.string(), kind);
            ASSERT_TRUE(lock.held());
            for (DBProjectFile* project : {&stored, &fresh}) {
                try {
                    // Under the lock a save throws a DBException that names the locked database;
                    // it must not return normally.
                    db.saveProject(*project);
                    ADD_FAILURE() << "saved while locked";
                } catch (const database::DBException& e) {
                    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
                }
            }
            // A single document save reports the same lock as false rather than throwing.
            EXPECT_FALSE(db.saveFile(*added));
        }
        // Nothing counts as stored that was not.
        EXPECT_EQ(stored.getId(), storedId);
        EXPECT_EQ(changed->getId(), changedId);
        EXPECT_TRUE(changed->isModified());
        // The added document was already given the stored project's id by `addFile`, but no row
        // id.
        EXPECT_EQ(added->getId(), -1);
        EXPECT_TRUE(added->isModified());
        EXPECT_EQ(added->getProjectId(), storedId);
        // The new project got no id, its document no project id, and no row of it reached the
        // table.
        EXPECT_EQ(fresh.getId(), -1);
        EXPECT_EQ(freshPool->getId(), -1);
        EXPECT_EQ(freshPool->getProjectId(), -1);
        EXPECT_EQ(scalar(path, "select count(*) from projects where ext_project_id like 'fresh%'"), "0");

        // Once the file is free the same objects are stored whole.
        ASSERT_TRUE(db.saveProject(stored));
        ASSERT_TRUE(db.saveProject(fresh));
        // The retry writes the pending rename and the added document, and gives the new project
        // its rows.
        EXPECT_EQ(scalar(path, "select file_name from files where id=" + std::to_string(changedId)), "renamed");
        EXPECT_EQ(scalar(path, "select count(*) from files where project_id=" + std::to_string(storedId)), "2");
        EXPECT_EQ(scalar(path, "select count(*) from files where project_id=" + std::to_string(fresh.getId())),
                  "1");
        execRaw(path, "delete from projects where ext_project_id like 'fresh%';");
    }
}

TEST_F(Store, DeleteProjectWithCopies)
{
    DBProjectFile original = newProject("t", 1);
    original.addFile(samplePool("a", {1}));
    // This copy names "t" as its template, so deleting "t" with copies also removes it.
    DBProjectFile copy = newProject("c", 1, "t");
    copy.addFile(samplePool("b", {2}));
    DBProjectFile other = newProject("o", 1);
    other.addFile(samplePool("c", {3}));
    for (auto* project : {&original, &copy, &other})
        ASSERT_TRUE(db.saveProject(*project));

    // An unknown external id deletes nothing and reports false.
    EXPECT_FALSE(db.deleteProject("missing", true));
    EXPECT_EQ(scalar(path, "select count(*) from projects"), "3");
    // Original and copy go with their documents; only the unrelated project "o" and its one
    // document are left.
    EXPECT_TRUE(db.deleteProject("t", true));
    EXPECT_EQ(scalar(path, "select group_concat(ext_project_id) from projects"), "o");
    EXPECT_EQ(scalar(path, "select count(*) from files"), "1");
}

TEST_F(Store, LookupsForAUserSeeOnlyTheirsAndTemplates)
{
    const int alice = addUser("alice");
    const int bob = addUser("bob");
    DBProjectFile mine = newProject("playground", alice);
    auto pool = samplePool("a", {1});
    mine.addFile(pool);
    DBProjectFile theirs = newProject("playground", bob);
    // A project with the template external id, a template project id and a user id of -2 is a
    // shipped template visible to every user.
    DBProjectFile shipped = newProject(SQLiteDatabase::kTemplateExtId, -2, "P100");
    for (auto* project : {&mine, &theirs, &shipped})
        ASSERT_TRUE(db.saveProject(*project));

    // Each user sees only their own projects plus shared templates, not another user's project
    // with the same external id.
    EXPECT_TRUE(db.getProjectById(mine.getId(), alice));
    EXPECT_FALSE(db.getProjectById(theirs.getId(), alice));
    EXPECT_TRUE(db.getProjectById(shipped.getId(), alice));
    SQLiteDatabase::Projects found;
    // Two projects share the external id "playground", but alice's lookup finds only her own.
    ASSERT_EQ(db.getProjectsByExtId("playground", alice, found), 1);
    EXPECT_EQ(found[0].getId(), mine.getId());

    // Loading and deleting a document check who owns its project: bob can neither read nor delete
    // alice's pool.
    EXPECT_TRUE(db.loadFile(pool->getId(), alice));
    EXPECT_FALSE(db.loadFile(pool->getId(), bob));
    EXPECT_FALSE(db.deleteFile(pool->getId(), bob));
    EXPECT_TRUE(db.deleteFile(pool->getId(), alice));
    // After alice's delete the document is gone for any caller.
    EXPECT_FALSE(db.loadFile(pool->getId()));
}

// A row that has only the template external id (left by an import of older
// versions, or made by a user) is no shared template: it stays its owner's.
TEST_F(Store, OnlyTemplatesWithAProductNumberAreShared)
{
    const int alice = addUser("alice");
    const int bob = addUser("bob");
    // The template project id "P100" is what makes this row shared; the row below has the same
    // external id without one.
    DBProjectFile shipped = newProject(SQLiteDatabase::kTemplateExtId, 1, "P100");
    DBProjectFile planted = newProject(SQLiteDatabase::kTemplateExtId, bob);
    auto pool = samplePool("planted", {1});
    planted.addFile(pool);
    for (auto* project : {&shipped, &planted})
        ASSERT_TRUE(db.saveProject(*project));

    // Only the row with a template project id counts as a template.
    const auto templates = db.getTemplateProjects();
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0].getId(), shipped.getId());
    SQLiteDatabase::Projects found;
    // For alice the external id lookup finds only the shared template, not bob's row.
    ASSERT_EQ(db.getProjectsByExtId(SQLiteDatabase::kTemplateExtId, alice, found), 1);
    EXPECT_EQ(found[0].getId(), shipped.getId());
    EXPECT_FALSE(db.getProjectById(planted.getId(), alice));
    EXPECT_FALSE(db.loadFile(pool->getId(), alice));
    EXPECT_FALSE(db.deleteFile(pool->getId(), alice));
    // A row that is not shared cannot be used as a template by another user, so nothing is created
    // and the id stays -1.
    EXPECT_EQ(db.createProjectFromTemplate(alice, "copy", SQLiteDatabase::kTemplateExtId, "x").getId(), -1);
    // Its owner keeps it.
    EXPECT_TRUE(db.getProjectById(planted.getId(), bob));
    EXPECT_TRUE(db.loadFile(pool->getId(), bob));

    EXPECT_TRUE(SQLiteDatabase::isSharedTemplate(shipped));
    EXPECT_FALSE(SQLiteDatabase::isSharedTemplate(planted));
    EXPECT_TRUE(SQLiteDatabase::isVisibleTo(shipped, alice));
    // A shared template is visible even to user id -1.
    EXPECT_TRUE(SQLiteDatabase::isVisibleTo(shipped, -1));
    EXPECT_FALSE(SQLiteDatabase::isVisibleTo(planted, alice));
    EXPECT_TRUE(SQLiteDatabase::isVisibleTo(planted, bob));
    // Reserved ids match exactly: a change of case, a trailing space or any other text makes an id
    // unreserved.
    for (const char* id : {"zelvo_template", "playground", "mytemplate"})
        EXPECT_TRUE(SQLiteDatabase::isReservedExtId(id)) << id;
    // The empty id is also not reserved.
    for (const char* id : {"Playground", "zelvo_template ", "lab.kvx", ""})
        EXPECT_FALSE(SQLiteDatabase::isReservedExtId(id)) << id;
}

TEST_F(Store, FactoryBuildsTheKindOfTheRow)
{
    struct Case {
        int type;
        const char* meta;
        std::function<bool(DBFile*)> isKind;
    } cases[] = {
        {1, "", [](DBFile* f) { return dynamic_cast<database::CImageFile*>(f); }},
        {0, "", [](DBFile* f) { return dynamic_cast<database::CImageFile*>(f); }},
        {6, "{}", [](DBFile* f) { return dynamic_cast<database::DataPool*>(f); }},
        {5, "", [](DBFile* f) { return dynamic_cast<database::CProjectSettings*>(f); }},
        {12, "", [](DBFile* f) { return dynamic_cast<database::CVirtualChannels*>(f); }},
        {14, "", [](DBFile* f) { return dynamic_cast<database::PDFFile*>(f); }},
        {9, R"({"type":"3"})", [](DBFile* f) { return dynamic_cast<database::CTable*>(f); }},
        {9, R"({"type":"1"})", [](DBFile* f) { return dynamic_cast<database::CDigitalAnalogScale*>(f); }},
        {9, R"({"type":"5"})", [](DBFile* f) { return dynamic_cast<database::COszi*>(f); }},
        {9, R"({"type":"x"})", [](DBFile* f) { return typeid(*f) == typeid(database::CVisualElement); }},
        {9, "", [](DBFile* f) { return typeid(*f) == typeid(database::CVisualElement); }},
    };
    // Types 0 and 1 both build an image file; type 9 picks its subclass from the "type" in the
    // metadata and falls back to a plain visual element when that is unknown or absent.
    for (const auto& c : cases) {
        auto file = SQLiteDatabase::createFileFromMeta(c.type, c.meta);
        EXPECT_TRUE(c.isKind(file.get())) << c.type << " " << c.meta;
    }
    // Types outside the known set throw with the fixed message, whatever the metadata.
    for (int type : {-1, 2, 13}) {
        try {
            SQLiteDatabase::createFileFromMeta(type, "{}");
            ADD_FAILURE() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DatabaseFile::undefined");
        }
    }
    // An id with no row loads nothing.
    EXPECT_FALSE(db.loadFile(12345));
}

TEST_F(Store, LoadingAddsOnlyMissingDocumentsOfTheAskedTypes)
{
    DBProjectFile project = newProject("p", 1);
    project.addFile(diagramOf(1));
    project.addFile(samplePool("a", {1}));
    auto settings = std::make_shared<database::CProjectSettings>();
    project.addFile(settings);
    ASSERT_TRUE(db.saveProject(project));

    SQLiteDatabase::Projects found;
    db.getProjectsByExtId("p", found);
    DBProjectFile& loaded = found[0];
    // Only settings and visual elements are loaded: two documents, settings first, then the
    // diagram.
    db.loadProjectFilesOfTypes(loaded, {database::kFileSettings, database::kFileVisualElement});
    ASSERT_EQ(loaded.getFiles().size(), 2u);
    EXPECT_EQ(loaded.getFiles()[0]->getFileType(), database::kFileSettings);
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CDiagram>(loaded.getFiles()[1]));
    // Pointer kept to check that later loads do not replace documents already held.
    const auto heldSettings = loaded.getFiles()[0];
    db.loadProjectFiles(loaded, database::kFileAllTypes);
    // Two full loads add only the pool that was missing, once: three documents, the first still
    // the very settings object held before.
    db.loadProjectFiles(loaded, database::kFileAllTypes);
    ASSERT_EQ(loaded.getFiles().size(), 3u);
    EXPECT_EQ(loaded.getFiles()[0], heldSettings);
    EXPECT_TRUE(loaded.getFiles()[2]->isModified());  // stamped with the project id
}

// A project opens without the series of its data pools: each is read from
// its row when first asked for, also by a copy made before.
TEST_F(Store, SeriesAreReadWhenFirstAskedFor)
{
    DBProjectFile project = newProject("p", 1);
    for (const char* name : {"kept", "copied", "replaced", "gone"})
        project.addFile(samplePool(name, {5, 6, 7}));
    project.addFile(diagramOf(1));
    ASSERT_TRUE(db.saveProject(project));
    const std::string stored = scalar(path, "select hex(file) from files where file_name='kept'");

    SQLiteDatabase::Projects found;
    db.getProjectsByExtId("p", found);
    db.loadProjectFiles(found[0], database::kFileAllTypes);
    // The four pools come back in the order they were added: kept, copied, replaced, gone.
    const auto pools = found[0].getFilesByType(database::kFileDataPool);
    ASSERT_EQ(pools.size(), 4u);
    std::vector<std::shared_ptr<database::DataPool>> pool;
    for (const auto& file : pools) {
        pool.push_back(std::dynamic_pointer_cast<database::DataPool>(file));
        ASSERT_TRUE(pool.back());
        EXPECT_TRUE(pool.back()->hasDeferredData()) << file->getName();
        EXPECT_EQ(pool.back()->getSampleCount(), 3u);
        // Count and length are known before the series is read: 3 samples, each with an x and a y
        // of 4 bytes, gives 3 x 2 x 4 = 24.
        EXPECT_EQ(pool.back()->getDataLength(), 24);
    }
    // Cleared first to show below that a deferred read does not set the modified flag.
    pool[0]->setModified(false);
    // Cloned while still unread: the copy must be able to read the series itself.
    std::unique_ptr<database::DBFile> copy(pool[1]->clone());
    // Replacing the samples means the stored series of this pool is never needed.
    pool[2]->setSamples(std::vector<float>{1}, std::vector<float>{2});
    // The row of "gone" is removed behind the pool's back before its series is read.
    execRaw(path, "delete from files where file_name='gone'");

    std::vector<float> x, y;
    EXPECT_EQ(pool[0]->getSamples(x, y), 3u);
    EXPECT_EQ(x, (std::vector<float>{0, 0.5f, 1}));
    EXPECT_EQ(y, (std::vector<float>{5, 6, 7}));
    EXPECT_FALSE(pool[0]->hasDeferredData());
    EXPECT_FALSE(pool[0]->isModified());  // reading is no change
    static_cast<database::DataPool&>(*copy).getSamples(x, y);
    EXPECT_EQ(y, (std::vector<float>{5, 6, 7}));
    pool[2]->getSamples(x, y);
    EXPECT_EQ(y, (std::vector<float>{2}));  // the stored series is never read
    EXPECT_EQ(pool[3]->getSamples(x, y), 0u);  // its row went before it was read
    EXPECT_THROW(pool[3]->getData(), std::invalid_argument);

    // Saved again and copied into another project, the series keep their stored form.
    ASSERT_TRUE(db.saveProject(found[0]));
    EXPECT_EQ(scalar(path, "select hex(file) from files where file_name='kept'"), stored);
    EXPECT_EQ(scalar(path, "select hex(file) from files where file_name='replaced'"), "0000803F00000040");
    SQLiteDatabase::Projects again;
    db.getProjectsByExtId("p", again);
    db.loadProjectFiles(again[0], database::kFileAllTypes);
    // Id -1 and a new external id make this a new project, so every document, deferred series
    // included, is inserted again.
    DBProjectFile duplicate = again[0];
    duplicate.setId(-1);
    duplicate.setProjectId("q");
    ASSERT_TRUE(db.saveProject(duplicate));
    EXPECT_EQ(scalar(path, "select count(*) from files where file_name='kept'"), "2");
    // Both rows of "kept" hold identical bytes.
    EXPECT_EQ(scalar(path, "select count(distinct hex(file)) from files where file_name='kept'"), "1");
}

// A saved series keeps its summary with it: a project opens with it and
// reads the stored series in parts. Any change of the row drops it, also by
// a program that knows nothing of it, and a project saved without one opens
// as before.
TEST_F(Store, SeriesSummariesAreKeptWithTheirBlocks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    DBProjectFile project = newProject("p", 1);
    project.addFile(samplePool("plain", {5, -6, 7}));
    project.addFile(samplePool("gaps", {nan, 2, nan, -1}));
    project.addFile(samplePool("old", {1, 2, 3}));
    project.addFile(samplePool("changed", {1, 2, 3}));
    auto unordered = samplePool("unordered", {1, 2, 3});
    // Its x values {0, 2, 1} do not rise, so its summary must say the x series is unordered.
    unordered->setSamples(std::vector<float>{0, 2, 1}, std::vector<float>{1, 2, 3});
    project.addFile(unordered);
    ASSERT_TRUE(db.saveProject(project));
    // Saving five pools stores one summary for each.
    EXPECT_EQ(scalar(path, "select count(*) from series_summaries"), "5");
    // As a project saved before summaries were kept, and a row another program rewrote.
    execRaw(path, "delete from series_summaries where file_id=(select id from files where file_name='old')");
    execRaw(path, "update files set file=x'0000000000000000' where file_name='changed'");
    // One summary was deleted by hand and the rewrite of the file column dropped another, leaving
    // 3.
    EXPECT_EQ(scalar(path, "select count(*) from series_summaries"), "3");

    SQLiteDatabase::Projects found;
    db.getProjectsByExtId("p", found);
    db.loadProjectFiles(found[0], database::kFileAllTypes);
    for (const auto& file : found[0].getFilesByType(database::kFileDataPool)) {
        auto pool = std::dynamic_pointer_cast<database::DataPool>(file);
        ASSERT_TRUE(pool);
        const std::string name = pool->getName();
        // Summary and stored series are taken before `getSamples`, which reads the whole series,
        // so both are checked against the same samples.
        const auto summary = pool->getStoredSummary();
        auto series = pool->openStoredSeries();
        EXPECT_TRUE(pool->hasDeferredData()) << name;
        std::vector<float> x, y;
        pool->getSamples(x, y);
        // A pool with no summary opens no stored series either, yet still reads its samples in
        // full.
        if (name == "old" || name == "changed") {
            EXPECT_FALSE(summary) << name;
            EXPECT_FALSE(series) << name;
            continue;
        }
        ASSERT_TRUE(summary) << name;
        // The stored summary must equal one computed afresh from the read samples.
        EXPECT_EQ(*summary, database::DataPool::summarize(x.data(), y.data(), x.size())) << name;
        EXPECT_EQ(summary->xOrdered, name != "unordered");
        ASSERT_TRUE(series) << name;
        ASSERT_EQ(series->count(), x.size());
        std::vector<float> partX(x.size() - 1), partY(x.size() - 1);
        // Reads from index 1 for count - 1 samples, the whole series but its first; NaN values are
        // compared as matching.
        EXPECT_TRUE(series->readX(1, static_cast<std::uint32_t>(x.size()) - 1, partX.data()));
        EXPECT_TRUE(series->readValues(1, static_cast<std::uint32_t>(x.size()) - 1, partY.data()));
        EXPECT_EQ(partX, std::vector<float>(x.begin() + 1, x.end())) << name;
        for (std::size_t i = 0; i < partY.size(); ++i)
            EXPECT_TRUE(partY[i] == y[i + 1] || (std::isnan(partY[i]) && std::isnan(y[i + 1]))) << name << i;
        float past = 0;
        // A read starting at the count lies past the end and fails.
        EXPECT_FALSE(series->readValues(static_cast<std::uint32_t>(x.size()), 1, &past)) << name;
        series.reset();
        // A new block is no longer the one the summary describes.
        pool->setSamples(std::vector<float>{0}, std::vector<float>{1});
        EXPECT_FALSE(pool->getStoredSummary()) << name;
        EXPECT_FALSE(pool->openStoredSeries()) << name;
    }
    // Deleting a row drops its summary.
    execRaw(path, "delete from files where file_name='plain'");
    // Three summaries were left; removing the row of "plain" leaves 2.
    EXPECT_EQ(scalar(path, "select count(*) from series_summaries"), "2");
}

// The series read while a thread shares its part reads come from one read
// of the store, moved from row to row: each reads its own row, a series the
// read has moved away from reads nothing more, other threads read on their
// own, and the read ends with the sharing, so that a writer goes on at once.
TEST_F(Store, SharedPartReadsMoveOneReadFromSeriesToSeries)
{
    DBProjectFile project = newProject("p", 1);
    project.addFile(samplePool("a", {1, 2, 3}));
    project.addFile(samplePool("b", {4, 5, 6, 7}));
    ASSERT_TRUE(db.saveProject(project));
    SQLiteDatabase::Projects found;
    db.getProjectsByExtId("p", found);
    db.loadProjectFiles(found[0], database::kFileAllTypes);
    std::map<std::string, std::shared_ptr<database::DataPool>> pools;
    for (const auto& file : found[0].getFilesByType(database::kFileDataPool))
        if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
            pools[pool->getName()] = pool;
    ASSERT_EQ(pools.size(), 2u);
    // Reads the whole series, or gives an empty vector if the read fails.
    auto values = [](database::StoredSeries& series) {
        std::vector<float> y(series.count());
        return series.readValues(0, series.count(), y.data()) ? y : std::vector<float>{};
    };
    {
        // A second instance on the same store while the first is alive is also allowed.
        SQLiteDatabase::SharedPartReads reads(db);
        SQLiteDatabase::SharedPartReads nested(db);
        auto a = pools["a"]->openStoredSeries();
        ASSERT_TRUE(a);
        EXPECT_EQ(values(*a), (std::vector<float>{1, 2, 3}));
        auto b = pools["b"]->openStoredSeries();
        ASSERT_TRUE(b);
        EXPECT_EQ(values(*b), (std::vector<float>{4, 5, 6, 7}));
        float value = 0;
        // Opening "b" moved the shared read away from "a", so "a" now reads nothing.
        EXPECT_FALSE(a->readValues(0, 1, &value));
        // Opening "a" again moves the read back to its row.
        auto again = pools["a"]->openStoredSeries();
        ASSERT_TRUE(again);
        EXPECT_EQ(values(*again), (std::vector<float>{1, 2, 3}));
        // Another thread opens "b" with its own read, apart from the one shared here.
        auto elsewhere = std::async(std::launch::async, [&] {
            auto own = pools["b"]->openStoredSeries();
            return own ? values(*own) : std::vector<float>{};
        });
        EXPECT_EQ(elsewhere.get(), (std::vector<float>{4, 5, 6, 7}));
        // The other thread's read did not move the shared read off "a". Once this scope closes,
        // the raw update below needs no read of the store to be open.
        EXPECT_EQ(values(*again), (std::vector<float>{1, 2, 3}));
    }
    // Fails as busy while any read of the store is left open.
    execRaw(path, "update files set file_name='c' where file_name='b'");
}

// A pool whose store has gone reads nothing.
TEST(StoreLifetime, SeriesOfAStoreThatHasGoneAreNotRead)
{
    // The store is built and destroyed inside the block, while the pool outlives it.
    TempDir dir;
    std::shared_ptr<database::DataPool> pool;
    {
        SQLiteDatabase db;
        ASSERT_TRUE(teststore::openCheap(db, (dir.path() / "Ondara.db").string()));
        DBProjectFile project;
        project.setProjectId("p");
        project.setUserId(1);
        project.addFile(samplePool("a", {1, 2}));
        ASSERT_TRUE(db.saveProject(project));
        SQLiteDatabase::Projects found;
        db.getProjectsByExtId("p", found);
        db.loadProjectFiles(found[0], database::kFileAllTypes);
        pool = std::dynamic_pointer_cast<database::DataPool>(found[0].getFiles().at(0));
        ASSERT_TRUE(pool);
    }
    std::vector<float> x, y;
    // With its store gone, the deferred series cannot be read and no samples come back.
    EXPECT_EQ(pool->getSamples(x, y), 0u);
}

// Every kind survives store -> load -> store with the same row text.
TEST_F(Store, StoredFormsAreStableForEveryKind)
{
    using databasetest::frontendElement;
    // One document of every stored kind, each filled from fixtures or small inline data.
    std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> kinds;
    kinds.emplace_back("pool", samplePool("pool", {1.5f, -2.25f, 3}));
    auto settings = std::make_shared<database::CProjectSettings>();
    settings->setData(testsupport::parseJson(readDatabaseFixture("settings_full.json")));
    kinds.emplace_back("settings", settings);
    auto channels = std::make_shared<database::CVirtualChannels>();
    channels->setData(std::string(R"({"virtualchannels":[{"sensorid":"7","channel":"1"}]})"));
    kinds.emplace_back("virtual channels", channels);
    kinds.emplace_back("diagram", std::shared_ptr<DBFile>(frontendElement<database::CDiagram>(
                                      -1, R"({"name":"D","type":"2","positionIndex":{"index":"1"}})", "diagram_frontend_options.json")));
    kinds.emplace_back("table", std::shared_ptr<DBFile>(frontendElement<database::CTable>(
                                    -1, R"({"name":"T","type":"3","positionIndex":{"index":"2"}})", "table_frontend_options.json")));
    kinds.emplace_back("scope", std::shared_ptr<DBFile>(frontendElement<database::COszi>(
                                    -1, R"({"name":"O","type":"5","positionIndex":{"index":"3"}})", "oszi_frontend_options.json")));
    kinds.emplace_back("scale", std::shared_ptr<DBFile>(frontendElement<database::CDigitalAnalogScale>(
                                    -1, R"({"name":"S","type":"0","positionIndex":{"index":"4"}})", "scale_frontend_options.json")));
    kinds.emplace_back("element", std::shared_ptr<DBFile>(frontendElement<database::CVisualElement>(
                                      -1, readDatabaseFixture("visualelement_meta.json"),
                                      "visualelement_options.json")));
    auto picture = std::make_shared<database::CImageFile>();
    picture->setMetaData(R"({"file":{"version":"1","width":"2","height":"3","description":"pic"}})");
    // The length argument keeps the embedded zero byte, so binary data with a NUL inside must
    // survive: 9 bytes here, 6 for the PDF below.
    picture->setData(std::string("\x89PNG\0data", 9));
    kinds.emplace_back("picture", picture);
    auto pdf = std::make_shared<database::PDFFile>();
    pdf->setMetaData(R"({"version":"0.0.3","type":"14","name":"sheet"})");
    pdf->setData(std::string("%PDF\0x", 6));
    kinds.emplace_back("pdf", pdf);

    for (const auto& [kind, file] : kinds) {
        file->setProjectId(1);
        // Forced modified so that `saveFile` writes the row.
        file->setModified(true);
        ASSERT_TRUE(db.saveFile(file)) << kind;
        const std::string where = " from files where id=" + std::to_string(file->getId());
        // Row snapshot taken after the first save; modify_date is not compared.
        const auto first = query(path, "select meta_data, file_name, file_type, file, creation_date" + where);
        ASSERT_EQ(first.size(), 1u) << kind;

        auto loaded = db.loadFile(file->getId());
        ASSERT_TRUE(loaded) << kind;
        EXPECT_EQ(typeid(*loaded), typeid(*file)) << kind;
        loaded->setModified(true);
        // The loaded copy is saved again as modified: it must hit the same row and leave these
        // columns exactly as they were.
        ASSERT_TRUE(db.saveFile(*loaded)) << kind;
        EXPECT_EQ(loaded->getId(), file->getId());
        EXPECT_EQ(query(path, "select meta_data, file_name, file_type, file, creation_date" + where), first)
            << kind;
    }
    // One row per kind, so no resave inserted a new row.
    EXPECT_EQ(scalar(path, "select count(*) from files"), std::to_string(kinds.size()));
}

TEST_F(Store, ProjectFromTemplateCopiesRowAndDocuments)
{
    const int alice = addUser("alice");
    const int bob = addUser("bob");
    DBProjectFile lesson = newProject("lesson", alice);
    lesson.setDescription("about heat");
    auto first = samplePool("a", {1});
    lesson.addFile(first);
    lesson.addFile(samplePool("b", {2}));
    ASSERT_TRUE(db.saveProject(lesson));
    // The diagram is bound to the first pool's row id, which only exists after the first save.
    auto diagram = diagramOf(first->getId());
    lesson.addFile(diagram);
    ASSERT_TRUE(db.saveProject(lesson));

    // A new project "new" for alice from her own "lesson": the description is copied, the name and
    // template link are set from the arguments.
    DBProjectFile made = db.createProjectFromTemplate(alice, "new", "lesson", "My lesson");
    ASSERT_GT(made.getId(), lesson.getId());
    EXPECT_EQ(made.getName(), "My lesson");
    EXPECT_EQ(made.getUserId(), alice);
    EXPECT_EQ(made.getDescription(), "about heat");
    EXPECT_EQ(made.getTemplateProjectId(), "lesson");
    ASSERT_EQ(made.getFiles().size(), 3u);
    // The copied documents are new rows, so their ids are above every id of the original.
    EXPECT_GT(made.getFiles()[0]->getId(), diagram->getId());
    // 3 original documents plus 3 copies gives 6.
    EXPECT_EQ(scalar(path, "select count(*) from files"), "6");

    // The user has it already: nothing is copied.
    EXPECT_EQ(db.createProjectFromTemplate(alice, "new", "lesson", "again").getId(), -1);
    // Another user's project is no template for bob.
    EXPECT_EQ(db.createProjectFromTemplate(bob, "bobs", "lesson", "x").getId(), -1);
    EXPECT_EQ(scalar(path, "select count(*) from files"), "6");
}

TEST_F(Store, CopyAsTemplateRemapsBindingsWithinTheUsersOwnCopy)
{
    const int alice = addUser("alice");
    const int bob = addUser("bob");
    // Bob's working copy comes first and has the same external id.
    DBProjectFile bobs = newProject("playground", bob);
    // Bob's project is saved first and has the lower id, so a lookup that ignored the user would
    // find his.
    bobs.addFile(samplePool("b", {9}));
    ASSERT_TRUE(db.saveProject(bobs));

    DBProjectFile playground = newProject("playground", alice);
    auto pool = samplePool("a", {1});
    playground.addFile(pool);
    auto pdf = std::make_shared<database::PDFFile>();
    pdf->setMetaData(R"({"version":"0.0.3"})");
    pdf->setData(std::string("%PDF"));
    playground.addFile(pdf);
    ASSERT_TRUE(db.saveProject(playground));
    // The diagram is bound to the pool's row id, so it can only be added after the first save.
    playground.addFile(diagramOf(pool->getId()));
    ASSERT_TRUE(db.saveProject(playground));

    // Copying alice's "playground" as a template yields external id "mytemplate" and leaves out
    // the PDF.
    DBProjectFile copy = db.copyProjectAsTemplate(alice, "Mine", "playground", false);
    ASSERT_GT(copy.getId(), 0);
    EXPECT_EQ(copy.getProjectId(), "mytemplate");
    ASSERT_EQ(copy.getFiles().size(), 2u);  // without the PDF
    const int copiedPool = copy.getFilesByType(database::kFileDataPool).at(0)->getId();
    EXPECT_NE(copiedPool, pool->getId());

    // The stored diagram of the copy is read back from its row, not from the object in memory.
    auto stored = db.loadFile(copy.getFilesByType(database::kFileVisualElement).at(0)->getId());
    auto* diagram = dynamic_cast<database::CDiagram*>(stored.get());
    ASSERT_TRUE(diagram);
    ASSERT_EQ(diagram->getDatasets().size(), 1u);
    // The dataset and both axis ids now point to the copied pool, not to the original.
    EXPECT_EQ(diagram->getDatasets()[0].fileId, copiedPool);
    EXPECT_EQ(diagram->getDatasets()[0].getYAxisIds(), std::to_string(copiedPool));
    EXPECT_EQ(diagram->getDatasets()[0].getXAxisIds(), std::to_string(copiedPool));
    // The author of the copy is set to alice's user name.
    EXPECT_EQ(scalar(path, "select author from projects where id=" + std::to_string(copy.getId())), "alice");

    // Bob has no project "lesson" of his own: nothing is copied for him.
    EXPECT_EQ(db.copyProjectAsTemplate(bob, "T", "lesson", true).getId(), -1);
}

TEST(StoreMigration, ProjectOfAnOldDatabaseLoadsAfterMigration)
{
    TempDir dir;
    const auto path = dir.path() / "Ondara.db";
    // Builds the old schema by hand: no categories, no summaries, and one pool row whose file blob
    // holds the series.
    execRaw(path,
            "create table projects (id integer primary key asc autoincrement, ext_project_id text, pgroup integer, "
            "name text, author text, creation_date text, modify_date text, template_project_id text, description "
            "text,userid integer);"
            "create table files (id integer primary key asc autoincrement, project_id integer references "
            "projects(id), meta_data text, file_name text, creation_date text, modify_date text, file_type "
            "integer, file blob);"
            "create table user(id integer primary key asc autoincrement, name text,passwd text,SSId text,"
            "last_login text, last_passwd_change text,lang text,last_project int);"
            "insert into user(name,passwd) values ('ZELVO Systeme','__ruxal__');"
            "create table dbinfo (id integer primary key asc autoincrement, key text, value text);"
            "insert into dbinfo (key, value) values('version', '0.0.3');"
            "create unique index idinex on files(id asc);"
            "insert into projects values (1, 'old', 0, 'Old', 'me', '2019-03-04 05:06:07', "
            "'2019-03-04 05:06:07', '', 'kept', 1);"
            // Two samples (x 1, 2; y 3, 1) as little-endian floats.
            "insert into files values (1, 1, '{\"version\":\"0.0.7\"}', 'series', '2019-03-04 05:06:07', "
            "'2019-03-04 05:06:07', 6, x'0000803F00000040000040400000803F');"
            "insert into files values (2, 1, '{\"name\":\"D\",\"type\":\"2\",\"positionIndex\":{}}', 'D', '2019-03-04 05:06:07', "
            "'2019-03-04 05:06:07', 9, NULL);");
    SQLiteDatabase db;
    // Opening the old file migrates it; the old project must still be found afterwards.
    ASSERT_TRUE(teststore::openCheap(db, path.string()));
    SQLiteDatabase::Projects found;
    ASSERT_EQ(db.getProjectsByExtId("old", found), 1);
    EXPECT_EQ(found[0].getDescription(), "kept");
    // The old row has no file version, which comes back as the text "NULL".
    EXPECT_EQ(found[0].getFileVersion(), "NULL");
    EXPECT_TRUE(found[0].getCategories().empty());
    db.loadProjectFiles(found[0], database::kFileAllTypes);
    ASSERT_EQ(found[0].getFiles().size(), 2u);
    auto pool = std::dynamic_pointer_cast<database::DataPool>(found[0].getFiles()[0]);
    ASSERT_TRUE(pool);
    std::vector<float> x, y;
    ASSERT_EQ(pool->getSamples(x, y), 2u);
    EXPECT_EQ(x, (std::vector<float>{1, 2}));
    EXPECT_EQ(y, (std::vector<float>{3, 1}));
    // A visual element row whose file column is NULL still loads as a diagram.
    EXPECT_TRUE(std::dynamic_pointer_cast<database::CDiagram>(found[0].getFiles()[1]));

    // And it saves again under the new schema.
    found[0].setCategories({"a"});
    // Categories need the migrated schema; they must save and read back unchanged.
    ASSERT_TRUE(db.saveProject(found[0]));
    SQLiteDatabase::Projects again;
    db.getProjectsByExtId("old", again);
    EXPECT_EQ(again.at(0).getCategories(), found[0].getCategories());
}
