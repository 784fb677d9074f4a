// The session's open project: opening, creating and copying projects into the
// user's working copy, deleting projects, and the project settings document.
#include "session/ZelDIMSessionInfo.h"

#include "common/TextHelpers.h"
#include "core/containers/DataContainer.h"
#include "database/DBFile.h"
#include "database/ProjectSettings.h"
#include "database/VisualElement.h"
#include "store/SQLiteDatabase.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kPlayground = "playground";
const std::string kZelvoTemplate = "zelvo_template";
const std::string kClean = "clean";

using Projects = std::vector<database::DBProjectFile>;
using IdMap = std::map<std::string, std::string>;

// Ids from the front end resolve only among the user's own projects and the
// built-in templates; another user's project stays invisible.
Projects visibleProjects(const std::string& extId, int userId)
{
    Projects found;
    SQLiteDatabase::getInstance().getProjectsByExtId(extId, userId, found);
    // Without a user only the templates: rows of user -1 are other sessions' temporaries.
    Projects visible;
    for (auto& project : found)
        if (SQLiteDatabase::isVisibleTo(project, userId))
            visible.push_back(std::move(project));
    return visible;
}

// Maps every item of a comma-separated id list in one pass, so an id that
// was just written is never mapped a second time; separators stay as they were.
std::string mapIdList(const std::string& list, const IdMap& ids)
{
    return mapItems(list, ',', [&ids](const std::string& item) {
        auto it = ids.find(item);
        return it == ids.end() ? item : it->second;
    });
}

// Rewrites the "yaxisid" list and the exact "xaxisid" text; true when either changed.
bool rebindAxisIds(database::CChannelFileClass& binding, const IdMap& ids)
{
    bool changed = false;
    const std::string yIds = binding.getYAxisIds();
    const std::string mappedY = mapIdList(yIds, ids);
    if (mappedY != yIds) {
        binding.setYAxisIds(mappedY);
        changed = true;
    }
    auto x = ids.find(binding.getXAxisIds());
    if (x != ids.end()) {
        binding.setXAxisIds(x->second);
        changed = true;
    }
    return changed;
}

// Points the visual elements of the copy at the copied data pools. Data
// pools pair by their position in the two document lists. A user template
// also carries the ids in its virtual-channel bindings; the x/y pairings
// keep holding between the same bindings because every reference is mapped
// through the same table.
void rebindDataPools(const database::DBProjectFile& source, database::DBProjectFile& copy, bool withVirtualChannels)
{
    const auto oldPools = source.getFilesByType(database::kFileDataPool);
    const auto newPools = copy.getFilesByType(database::kFileDataPool);
    IdMap ids;
    std::map<int, int> fileIds;
    for (std::size_t i = 0; i < oldPools.size() && i < newPools.size(); ++i) {
        ids[std::to_string(oldPools[i]->getId())] = std::to_string(newPools[i]->getId());
        fileIds[oldPools[i]->getId()] = newPools[i]->getId();
    }
    if (ids.empty())
        return;

    for (const auto& file : copy.getFilesByType(database::kFileVisualElement)) {
        auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
        if (!element)
            continue;
        bool changed = false;
        for (auto& dataset : element->getDatasets()) {
            auto id = fileIds.find(dataset.fileId);
            if (id != fileIds.end()) {
                dataset.fileId = id->second;
                changed = true;
            }
            changed |= rebindAxisIds(dataset, ids);
        }
        if (withVirtualChannels)
            for (auto& channel : element->getVirtualChannels())
                changed |= rebindAxisIds(channel, ids);
        if (changed)
            element->setModified(true);
    }
}

}  // namespace

std::shared_ptr<database::CProjectSettings> CZelDIMSessionInfo::getProjectSettings()
{
    for (const auto& file : m_project.getFilesByType(database::kFileSettings))
        if (auto settings = std::dynamic_pointer_cast<database::CProjectSettings>(file))
            return settings;
    auto settings = std::make_shared<database::CProjectSettings>();
    m_project.addFile(settings);
    return settings;
}

void CZelDIMSessionInfo::dropDatasetContainers()
{
    for (const auto& set : {m_measurementManager.getDataContainerSet(), m_measurementManager.getVirtualContainers()})
        for (const auto& container : set)
            if (core::CDataContainer::isDataContainer(container.get()))
                m_measurementManager.removeContainer(container);
}

void CZelDIMSessionInfo::replaceProject(const database::DBProjectFile& project, bool cloneDocuments)
{
    // Containers over data sets belong to the project that is left.
    dropDatasetContainers();
    // Assignment clones every document as a new, unstored one; a loaded
    // project keeps its stored documents instead, or the next save would
    // write them all a second time.
    m_project = project;
    if (!cloneDocuments)
        m_project.setFiles(project.getFiles());
    // The descriptions are read from the new project's settings when first needed.
    m_virtualChannels.reset();
}

bool CZelDIMSessionInfo::copyIntoPlayground(database::DBProjectFile source, int userId, bool userTemplate)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    db.loadProjectFiles(source, database::kFileAllTypes);
    replaceProject(source, true);

    // The user's own working copy is reused; another user's never is.
    Projects playgrounds = visibleProjects(kPlayground, userId);
    if (!playgrounds.empty()) {
        if (!db.deleteProjectFiles(playgrounds.front().getId()))
            return false;
        m_project.setId(playgrounds.front().getId());
    } else {
        m_project.setId(-1);
    }
    m_project.setUserId(userId);
    m_project.setTemplateProjectId("");
    m_project.setProjectId(kPlayground);
    if (!db.saveProject(m_project))
        return false;
    rebindDataPools(source, m_project, userTemplate);
    return db.saveProject(m_project);
}

bool CZelDIMSessionInfo::openProject(const std::string& extId, const std::string& templateId, bool create)
{
    if (extId != kPlayground && extId != kZelvoTemplate && extId == m_project.getProjectId())
        return true;
    // Every path below reads or writes projects of the user.
    const int userId = getUserId();
    if (userId < 0)
        return false;
    SQLiteDatabase& db = SQLiteDatabase::getInstance();

    if (extId == kZelvoTemplate) {
        for (const auto& candidate : visibleProjects(kZelvoTemplate, userId))
            if (candidate.getTemplateProjectId() == templateId)
                return copyIntoPlayground(candidate, userId, false);
        return true;
    }

    Projects projects = visibleProjects(extId, userId);
    if (!projects.empty()) {
        replaceProject(projects.front());
        if (templateId == kClean) {
            m_project.setName("");
            m_project.setDescription("");
            return db.deleteProjectFiles(m_project.getId());
        }
        if (extId == kPlayground) {
            db.loadProjectFiles(m_project, database::kFileAllTypes);
            return true;
        }
        for (const auto& candidate : projects)
            if (candidate.getName() == extId)
                return copyIntoPlayground(candidate, userId, true);
        return true;
    }

    if (!create)
        return false;
    if (templateId.empty() || templateId == kClean) {
        if (templateId.empty() && db.projectExists(userId, extId))
            return true;
        database::DBProjectFile project;
        project.setUserId(userId);
        project.setName(templateId.empty() ? "new Project" : "temporary project");
        project.setProjectId(extId);
        replaceProject(project);
        return db.saveProject(m_project);
    }
    // A template id that names nothing gives a project with id -1, which the
    // front end is answered with.
    replaceProject(db.createProjectFromTemplate(userId, extId, templateId, "new Project"));
    return true;
}

bool CZelDIMSessionInfo::deleteProject(const std::string& extId, int rowId, bool withDerived)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    const int userId = getUserId();
    Projects targets = visibleProjects(extId, userId);

    if (targets.empty()) {
        if (!withDerived || rowId < 0)
            return true;
        // The row id, too, names only a project of the user or a template.
        if (!db.getProjectById(rowId, userId))
            return true;
        return db.deleteProjectById(rowId);
    }

    if (withDerived) {
        Projects derived;
        db.getProjectsByTemplateId(extId, derived);
        for (auto& project : derived)
            if (SQLiteDatabase::isVisibleTo(project, userId))
                targets.push_back(std::move(project));
    }
    // Row by row: the store's delete by external id would also reach other
    // users' projects that happen to carry the same external id.
    std::set<int> deleted;
    bool ok = true;
    for (const auto& project : targets)
        if (deleted.insert(project.getId()).second)
            ok = db.deleteProjectById(project.getId()) && ok;
    return ok;
}
