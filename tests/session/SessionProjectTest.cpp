// Opening, copying, creating and deleting projects through the session, over
// a project database of the test's own.
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/ProjectSettings.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Appends a process-wide counter to the stem, so the first call with "user" gives "user0", the
// next "user1", and so on. Tests therefore get names that no row left in the shared store by
// another test already uses. The counter is atomic, so concurrent calls still get distinct
// numbers.
std::string uniqueName(const std::string& stem)
{
    static std::atomic<int> counter{0};
    return stem + std::to_string(counter++);
}

// Builds an unstored data pool of two points, x 0 and 1, both with y equal to value. The byte
// count passed is sizeof x, which is two floats or 8 bytes.
std::shared_ptr<database::DataPool> dataPool(float value)
{
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    const float x[2] = {0.0f, 1.0f};
    const float y[2] = {value, value};
    pool->setData(x, y, sizeof x);
    return pool;
}

// Fixture for project tests. It owns the session map the sessions register in and keeps each
// session it makes alive until the test ends.
class SessionProjectTest : public testsupport::SessionTestBase {
protected:
    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }

    // Makes a session bound to map_ and logs it in under a fresh user name with language "en". The
    // login result is not checked; tests read the user back through getUserId. The session is kept
    // in sessions_ so it outlives the call.
    std::shared_ptr<CZelDIMSessionInfo> loggedIn(const std::string& stem = "user")
    {
        auto session = std::make_shared<CZelDIMSessionInfo>(&map_);
        session->login(uniqueName(stem), "pw", true, "en");
        sessions_.push_back(session);
        return session;
    }

    // Every stored project with this external id, whatever its user.
    static SQLiteDatabase::Projects projects(const std::string& extId)
    {
        SQLiteDatabase::Projects list;
        db().getProjectsByExtId(extId, list);
        return list;
    }

    // Filters the rows of projects(extId) to one user. The list is a local copy, so its entries
    // can be moved out.
    static SQLiteDatabase::Projects projectsOf(const std::string& extId, int userId)
    {
        SQLiteDatabase::Projects list;
        for (auto& project : projects(extId))
            if (project.getUserId() == userId)
                list.push_back(std::move(project));
        return list;
    }

    // Copies of a project clone its documents as unstored ones, so stored
    // documents are only ever looked at in the project they were loaded into.
    static void loadAll(database::DBProjectFile& project)
    {
        // Clears the in-memory documents first, so the project afterwards holds exactly what the
        // store has for it and nothing loaded earlier is counted twice.
        project.setFiles({});
        db().loadProjectFiles(project, database::kFileAllTypes);
    }
    // Takes the project by value, so loading documents into it leaves the caller's project
    // unchanged.
    static std::size_t storedFileCount(database::DBProjectFile project)
    {
        loadAll(project);
        return project.getFiles().size();
    }

    // A stored project with two data pools and a diagram that shows them as
    // an x/y pair: pool 1 on the x axis, pool 2 against it.
    static int storeTemplate(const std::string& extId, const std::string& templateId, const std::string& name,
                             int userId, float value)
    {
        // The project is saved twice. The first save gives the two pools their ids, which the
        // diagram's bindings must name; the second save stores the diagram. The returned value is
        // the project's row id.
        database::DBProjectFile project;
        project.setProjectId(extId);
        project.setTemplateProjectId(templateId);
        project.setName(name);
        project.setUserId(userId);
        auto x = dataPool(value);
        auto y = dataPool(value + 1);
        project.addFile(x);
        project.addFile(y);
        EXPECT_TRUE(db().saveProject(project));

        auto diagram = std::make_shared<database::CDiagram>();
        diagram->setElementName("chart");
        diagram->setType(database::kElementDiagram);
        // With pool ids 10 and 11, this binding gets fileId 10 and yAxisIds "11,", and the y
        // binding below gets fileId 11 and xAxisIds "10". The copy tests compare against exactly
        // this shape.
        database::VEDataset xBinding;
        xBinding.fileId = x->getId();
        xBinding.onXAxis = true;
        xBinding.yAxisIds = std::to_string(y->getId()) + ",";
        database::VEDataset yBinding;
        yBinding.fileId = y->getId();
        yBinding.xAxisIds = std::to_string(x->getId());
        diagram->getDatasets() = {xBinding, yBinding};
        project.addFile(diagram);
        EXPECT_TRUE(db().saveProject(project));
        return project.getId();
    }

    // The data-pool ids of the project, and the ids its diagram's bindings name.
    struct Bindings {
        std::vector<int> pools;
        std::vector<int> fileIds;
        std::vector<std::string> yIds;
        std::vector<std::string> xIds;
    };
    // Takes the project by value for the same reason as storedFileCount. Bindings are collected in
    // the order of the diagram's datasets, x binding first.
    static Bindings storedBindings(database::DBProjectFile project)
    {
        loadAll(project);
        Bindings b;
        for (const auto& pool : project.getFilesByType(database::kFileDataPool))
            b.pools.push_back(pool->getId());
        for (const auto& file : project.getFilesByType(database::kFileVisualElement)) {
            auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
            for (const auto& binding : element->getDatasets()) {
                b.fileIds.push_back(binding.fileId);
                b.yIds.push_back(binding.yAxisIds);
                b.xIds.push_back(binding.xAxisIds);
            }
        }
        return b;
    }

    // map_ is declared before sessions_, so the sessions, which hold a pointer to it, are
    // destroyed before the map is.
    CSessionMap map_;
    std::vector<std::shared_ptr<CZelDIMSessionInfo>> sessions_;
};

}  // namespace

TEST_F(SessionProjectTest, SettingsDocumentIsCreatedOnceAndNotSaved)
{
    auto session = loggedIn();
    auto settings = session->getProjectSettings();
    ASSERT_TRUE(settings);
    // An id of -1 means the settings document was never saved; asking again returns the same
    // object instead of a second one.
    EXPECT_EQ(settings->getId(), -1);
    EXPECT_EQ(session->getProjectSettings(), settings);
    EXPECT_EQ(session->getProject().getFilesByType(database::kFileSettings).size(), 1u);
}

TEST_F(SessionProjectTest, CreatingOpeningAndTheShortcut)
{
    auto session = loggedIn();
    const std::string extId = uniqueName("project");

    // Without the create flag nothing changes.
    EXPECT_FALSE(session->openProject(extId, "", false));
    // A project id of -1 means no stored project is open.
    EXPECT_EQ(session->getProject().getId(), -1);

    ASSERT_TRUE(session->openProject(extId, "", true));
    const int created = session->getProject().getId();
    EXPECT_GE(created, 0);
    EXPECT_EQ(session->getProject().getName(), "new Project");
    EXPECT_EQ(session->getProject().getUserId(), session->getUserId());
    ASSERT_EQ(projectsOf(extId, session->getUserId()).size(), 1u);

    // The open project's own id returns at once: nothing is reloaded.
    session->getProject().addFile(std::make_shared<database::CProjectSettings>());
    // The settings document added just above is still the only file afterwards, which shows that
    // nothing was loaded from the store.
    EXPECT_TRUE(session->openProject(extId, "", true));
    EXPECT_EQ(session->getProject().getFiles().size(), 1u);

    // Another new project leaves the first one's row and documents alone.
    ASSERT_TRUE(session->openProject(uniqueName("other"), "clean", true));
    // With the template id "clean", the new project gets the name "temporary project" instead of
    // "new Project".
    EXPECT_EQ(session->getProject().getName(), "temporary project");
    EXPECT_NE(session->getProject().getId(), created);
    EXPECT_EQ(projectsOf(extId, session->getUserId()).size(), 1u);
}

TEST_F(SessionProjectTest, WithoutUserNothingIsOpenedOrCreated)
{
    // This session never logs in, so it has no user id under which to create a row.
    auto session = std::make_shared<CZelDIMSessionInfo>(&map_);
    sessions_.push_back(session);
    const std::string extId = uniqueName("anonymous");
    EXPECT_FALSE(session->openProject(extId, "", true));
    EXPECT_TRUE(projects(extId).empty());
}

TEST_F(SessionProjectTest, TemplatesAreCopiedIntoOnePlaygroundWithRewiredBindings)
{
    auto session = loggedIn();
    const std::string first = uniqueName("P");
    const std::string second = uniqueName("P");
    storeTemplate("zelvo_template", first, "Experiment A", 1, 1.0f);
    storeTemplate("zelvo_template", second, "Experiment B", 1, 5.0f);

    // An unknown template id leaves the open project as it was.
    EXPECT_TRUE(session->openProject("zelvo_template", "no such template", true));
    // The call reports success, yet no project is opened or created.
    EXPECT_EQ(session->getProject().getId(), -1);

    ASSERT_TRUE(session->openProject("zelvo_template", first, true));
    const int playground = session->getProject().getId();
    EXPECT_EQ(session->getProject().getProjectId(), "playground");
    EXPECT_EQ(session->getProject().getTemplateProjectId(), "");
    EXPECT_EQ(session->getProject().getUserId(), session->getUserId());

    ASSERT_TRUE(session->openProject("zelvo_template", second, true));
    // A second template is copied into the same playground row instead of into a new one.
    EXPECT_EQ(session->getProject().getId(), playground);

    auto stored = projectsOf("playground", session->getUserId());
    ASSERT_EQ(stored.size(), 1u);
    SQLiteDatabase::Projects templates;
    db().getProjectsByTemplateId(second, templates);
    ASSERT_EQ(templates.size(), 1u);
    const Bindings copy = storedBindings(stored.front());
    const Bindings source = storedBindings(templates.front());
    ASSERT_EQ(copy.pools.size(), 2u);
    ASSERT_EQ(copy.fileIds.size(), 2u);
    // Each copied pool has a new id; none of them equals an id in the source template.
    for (int id : copy.pools)
        EXPECT_EQ(std::count(source.pools.begin(), source.pools.end(), id), 0);
    // Same pairing as in the template, with the copied pools' ids.
    EXPECT_EQ(copy.fileIds, copy.pools);
    EXPECT_EQ(copy.yIds[0], std::to_string(copy.pools[1]) + ",");
    EXPECT_EQ(copy.xIds[1], std::to_string(copy.pools[0]));
    // The data are the second template's.
    auto pool = std::dynamic_pointer_cast<database::DataPool>(
        std::shared_ptr<database::DBFile>(db().loadFile(copy.pools[0])));
    ASSERT_TRUE(pool);
    const float* values = reinterpret_cast<const float*>(pool->getData());
    ASSERT_NE(values, nullptr);
    // The loaded data hold the two x values first, so index 2 is the first y value. That is 5,
    // from the second template's x pool; the first template would give 1.
    EXPECT_FLOAT_EQ(values[2], 5.0f);
    // The test frees the buffer that getData returned.
    delete[] values;
}

TEST_F(SessionProjectTest, UserTemplateIsCopiedWithItsPairing)
{
    auto session = loggedIn();
    const std::string title = uniqueName("My template");
    storeTemplate(title, "", title, session->getUserId(), 2.0f);

    ASSERT_TRUE(session->openProject(title, "", true));
    EXPECT_EQ(session->getProject().getProjectId(), "playground");
    const Bindings copy = storedBindings(projectsOf("playground", session->getUserId()).front());
    ASSERT_EQ(copy.pools.size(), 2u);
    EXPECT_EQ(copy.fileIds, copy.pools);
    EXPECT_EQ(copy.yIds[0], std::to_string(copy.pools[1]) + ",");
    EXPECT_EQ(copy.xIds[1], std::to_string(copy.pools[0]));
}

TEST_F(SessionProjectTest, PlaygroundLoadsItsDocumentsOrIsCleaned)
{
    auto session = loggedIn();
    storeTemplate("playground", "", "work", session->getUserId(), 3.0f);

    ASSERT_TRUE(session->openProject("playground", "", true));
    // Two data pools and the diagram make three documents.
    EXPECT_EQ(session->getProject().getFiles().size(), 3u);

    ASSERT_TRUE(session->openProject("playground", "clean", true));
    // "clean" empties the open project's name and description as well as its stored documents.
    EXPECT_EQ(session->getProject().getName(), "");
    EXPECT_EQ(session->getProject().getDescription(), "");
    EXPECT_EQ(storedFileCount(projectsOf("playground", session->getUserId()).front()), 0u);
    EXPECT_EQ(projectsOf("playground", session->getUserId()).front().getName(), "work");  // in memory only
}

TEST_F(SessionProjectTest, AnotherUsersProjectCanNeitherBeOpenedNorDeleted)
{
    auto owner = loggedIn("owner");
    auto intruder = loggedIn("intruder");
    const std::string extId = uniqueName("secret");
    const int rowId = storeTemplate(extId, "", "secret work", owner->getUserId(), 4.0f);

    EXPECT_FALSE(intruder->openProject(extId, "", false));
    EXPECT_EQ(intruder->getProject().getId(), -1);
    // Creating under the same external id makes the intruder a project of its own.
    ASSERT_TRUE(intruder->openProject(extId, "", true));
    // The intruder's new row is separate from the owner's and starts without documents.
    EXPECT_NE(intruder->getProject().getId(), rowId);
    EXPECT_TRUE(intruder->getProject().getFiles().empty());

    // Both deletions report success, yet none of the owner's rows or documents go.
    EXPECT_TRUE(intruder->deleteProject(extId, rowId, true));
    EXPECT_TRUE(intruder->deleteProject(uniqueName("nothing"), rowId, true));
    ASSERT_EQ(projectsOf(extId, owner->getUserId()).size(), 1u);
    EXPECT_EQ(storedFileCount(projectsOf(extId, owner->getUserId()).front()), 3u);
    EXPECT_TRUE(projectsOf(extId, intruder->getUserId()).empty());
}

TEST_F(SessionProjectTest, DeletingByExternalIdOrRowId)
{
    auto session = loggedIn();
    const std::string parent = uniqueName("parent");
    storeTemplate(parent, "", "parent", session->getUserId(), 1.0f);
    storeTemplate(uniqueName("child"), parent, "child", session->getUserId(), 1.0f);
    const std::string lone = uniqueName("lone");
    const int loneRow = storeTemplate(lone, "", "lone", session->getUserId(), 1.0f);

    // An unknown external id without the derived flag deletes nothing, even with a real row id.
    EXPECT_TRUE(session->deleteProject(uniqueName("unknown"), loneRow, false));
    EXPECT_EQ(projectsOf(lone, session->getUserId()).size(), 1u);
    // With the flag the row id is used.
    EXPECT_TRUE(session->deleteProject(uniqueName("unknown"), loneRow, true));
    EXPECT_TRUE(projectsOf(lone, session->getUserId()).empty());

    // Deleting the parent by external id also removes the project stored with the parent as its
    // template id.
    EXPECT_TRUE(session->deleteProject(parent, -1, true));
    EXPECT_TRUE(projects(parent).empty());
    SQLiteDatabase::Projects children;
    db().getProjectsByTemplateId(parent, children);
    EXPECT_TRUE(children.empty());
}

// Opening leaves the series in the store; a data set shown afterwards reads its own.
TEST_F(SessionProjectTest, AnOpenedProjectsSeriesAreReadWhenShown)
{
    auto session = loggedIn();
    storeTemplate("playground", "", "work", session->getUserId(), 3.0f);
    ASSERT_TRUE(session->openProject("playground", "", true));
    // Opening gives the pools without loading their series; hasDeferredData is true for each.
    const auto pools = session->getProject().getFilesByType(database::kFileDataPool);
    ASSERT_EQ(pools.size(), 2u);
    for (const auto& pool : pools)
        EXPECT_TRUE(pool->hasDeferredData());

    auto shown = session->getMeasurementManager().createDataContainer(
        core::CDataContainer::nameFor(pools[1]->getId()), pools[1]);
    ASSERT_TRUE(shown);
    auto diagram = std::make_shared<database::CVisualElement>();
    diagram->setType(database::kElementDiagram);
    const std::string slice = shown->getDataSlice(1, diagram, 0.0f, 1.0f, 0.0f, 0.0f, 100.0f);
    // pools[1] is the y pool, built with value 3 + 1, so both of its y values are 4.
    EXPECT_NE(slice.find("\"maxY\":4,"), std::string::npos) << slice;  // the y pool holds 3 + 1
    EXPECT_NE(slice.find("\"count\":2}"), std::string::npos) << slice;
    // Showing one pool reads only that pool's series; the x pool stays deferred.
    EXPECT_FALSE(pools[1]->hasDeferredData());
    EXPECT_TRUE(pools[0]->hasDeferredData());
}

TEST_F(SessionProjectTest, DatasetContainersGoWhenTheOpenProjectChanges)
{
    auto session = loggedIn();
    auto pool = dataPool(1.0f);
    pool->setId(77);
    auto& manager = session->getMeasurementManager();
    // The container is named after pool id 77, which the lookup below finds as "dataset77".
    manager.addVirtualContainer(std::make_shared<core::CDataContainer>(core::CDataContainer::nameFor(77), pool));
    ASSERT_TRUE(manager.getContainer("dataset77", true));

    // Opening another project drops the dataset containers of the previous one.
    ASSERT_TRUE(session->openProject(uniqueName("next"), "", true));
    EXPECT_FALSE(manager.getContainer("dataset77", true));
    // The session's time container, named after its session number, stays.
    EXPECT_TRUE(manager.getContainer("time" + std::to_string(session->getSessionNumber()), true));
}

TEST_F(SessionProjectTest, ProjectFromTemplateKeepsItsStoredDocuments)
{
    auto session = loggedIn();
    const std::string source = uniqueName("source");
    storeTemplate(source, "", "source", session->getUserId(), 1.0f);
    const std::string extId = uniqueName("derived");

    // Opening under a new external id with an existing project as template id keeps the external
    // id and loads the template's three documents.
    ASSERT_TRUE(session->openProject(extId, source, true));
    EXPECT_EQ(session->getProject().getProjectId(), extId);
    ASSERT_EQ(session->getProject().getFiles().size(), 3u);
    // The documents keep stored ids, 0 or above, unlike the unstored clones a copy gets, so saving
    // the project stores three documents for it.
    for (const auto& file : session->getProject().getFiles())
        EXPECT_GE(file->getId(), 0);
    ASSERT_TRUE(db().saveProject(session->getProject()));
    EXPECT_EQ(storedFileCount(projectsOf(extId, session->getUserId()).front()), 3u);

    // A template id that names nothing gives an unstored project.
    const std::string orphan = uniqueName("orphan");
    // The call still succeeds, but the open project has no stored row.
    EXPECT_TRUE(session->openProject(orphan, "previous", true));
    EXPECT_EQ(session->getProject().getId(), -1);
    EXPECT_TRUE(projectsOf(orphan, session->getUserId()).empty());
}
