// Copies of whole projects inside the database: a new project from a
// template, and a user's project kept under a title of its own.

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "database/DBFile.h"
#include "database/VisualElement.h"
#include "store/DBException.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/json_parser.hpp>
#include <sqlite3.h>

#include <iostream>
#include <map>
#include <sstream>

using database::DBProjectFile;

namespace {

using IdMap = std::map<int, int>;

// Yields the mapped id only when the whole text parses as an int that is a key of the map;
// anything else comes back unchanged. With {12→40}, "12" gives "40", while "12a" stops after two
// characters and stays, and "7" (no key) stays. std::stoi throws on an empty or non-numeric text
// or on overflow, and those cases fall through to the unchanged return.
std::string mapId(const std::string& text, const IdMap& ids)
{
    try {
        std::size_t used = 0;
        const int id = std::stoi(text, &used);
        auto found = ids.find(id);
        if (used == text.size() && found != ids.end())
            return std::to_string(found->second);
    } catch (const std::exception&) {
        // Not a number: not a data-file id.
    }
    return text;
}

// Maps every item of a comma-separated id list; the separators stay.
std::string mapIdList(const std::string& list, const IdMap& ids)
{
    // Each item between the commas goes through mapId, so an item that is not a known data-file id
    // keeps its exact text.
    return mapItems(list, ',', [&ids](const std::string& item) { return mapId(item, ids); });
}

// Points the data-file bindings of a copied element at the copied data
// files; diagrams also carry the ids in their axis-id texts. True when
// anything changed.
bool remapElement(database::CVisualElement& element, const IdMap& ids)
{
    // Only diagrams and tables carry data-file bindings here; any other element type is reported
    // unchanged, so the caller does not save it.
    const auto type = element.getType();
    if (type != database::kElementDiagram && type != database::kElementTable)
        return false;
    bool changed = false;
    for (auto& dataset : element.getDatasets()) {
        // A data set bound to a file outside the copied set keeps its old file id.
        auto found = ids.find(dataset.fileId);
        if (found != ids.end()) {
            dataset.fileId = found->second;
            changed = true;
        }
        // Tables stop after the file id; only diagrams also carry ids inside their axis-id texts.
        if (type != database::kElementDiagram)
            continue;
        // The y axis holds a comma-separated list, while the x axis holds a single id. Comparing
        // the old and new text sets changed only on a real difference, so an element with no
        // copied ids is not written again.
        const std::string yIds = mapIdList(dataset.getYAxisIds(), ids);
        if (yIds != dataset.getYAxisIds()) {
            dataset.setYAxisIds(yIds);
            changed = true;
        }
        const std::string xIds = mapId(dataset.getXAxisIds(), ids);
        if (xIds != dataset.getXAxisIds()) {
            dataset.setXAxisIds(xIds);
            changed = true;
        }
    }
    return changed;
}

}  // namespace

// Lists the source project's files, except those of type skipType, in id order. It then copies
// each row into toProject and returns (source id, copy id) pairs in that same order. A project
// with no matching files yields an empty vector.
std::vector<std::pair<int, int>> SQLiteDatabase::copyFiles(int fromProject, int toProject, int skipType)
{
    std::vector<int> sources;
    {
        // The block finishes and releases this select before the first insert, so the inserts into
        // files never run while a read of the same table is still stepping.
        Prepared query(m_db, "select id from files where project_id=? and file_type!=? order by id;");
        query.require().bind(1, fromProject).bind(2, skipType);
        while (query.next())
            sources.push_back(sqlite3_column_int(query.get(), 0));
    }
    // One row at a time, so that each copy's new id is known exactly.
    std::vector<std::pair<int, int>> copies;
    for (int source : sources) {
        // The insert copies every stored column of the source row and only replaces project_id.
        // The returning clause hands back the new row's id for the pair.
        Prepared insert(m_db,
                        "insert into files (project_id, meta_data, file_name, file_type, file, creation_date, "
                        "modify_date) select ?, meta_data, file_name, file_type, file, creation_date, modify_date "
                        "from files where id=? returning id;");
        insert.require().bind(1, toProject).bind(2, source);
        const int copy = insert.insertedId();
        copies.emplace_back(source, copy);
    }
    return copies;
}

// Creates the project row through the caller's SQL and binder, then copies its files into that
// row, all within one transaction that is committed only after both steps succeed. Any exception
// is printed with the caller's failure text and gives nullopt, so callers never see a partly
// reported copy.
std::optional<SQLiteDatabase::ProjectCopy> SQLiteDatabase::copyProject(const std::string& insertSql,
                                                                       const Binder& bind, int sourceRow,
                                                                       int skipType, const std::string& failure)
{
    ProjectCopy copy;
    try {
        Transaction transaction(*this);
        Prepared insert(m_db, insertSql);
        bind(insert.require());
        copy.row = insert.insertedId();
        // The ids come from distinct file rows, so each source id is a new key of the map.
        for (const auto& [source, file] : copyFiles(sourceRow, copy.row, skipType))
            copy.files.emplace(source, file);
        transaction.commit();
    } catch (const std::exception& e) {
        std::cout << failure << ": " << e.what() << std::endl;
        return std::nullopt;
    }
    return copy;
}

DBProjectFile SQLiteDatabase::createProjectFromTemplate(int userId, const std::string& extId,
                                                        const std::string& templateExtId, const std::string& name)
{
    // This returns a result carrying user, name and ext id but no database id in three cases: when
    // the project already exists, when no template row matches, or when the copy fails.
    requireOpen();
    DBProjectFile result;
    result.setUserId(userId);
    result.setName(name);
    result.setProjectId(extId);
    if (projectExists(userId, extId))
        return result;

    // A template is a row with an empty template id: one of the user's own
    // projects, never another user's. (A shared template carries its product
    // number as template id; it is opened into the working copy instead.)
    const int templateRow = firstId(
        "select id from projects where ext_project_id=? and length(template_project_id)=0 and userid=? "
        "order by id limit 1;",
        [&](Prepared& query) { query.bind(1, templateExtId).bind(2, userId); });
    // A negative row means no template of this user has that ext id.
    if (templateRow < 0)
        return result;

    // The new row takes the template's other columns but gets the new ext id, the caller's user
    // and the template's ext id as its template id. A skipType of -1 is passed for the file copy.
    const auto copy = copyProject(
        "insert into projects (ext_project_id, pgroup, name, author, userid, creation_date, modify_date, "
        "description, template_project_id) select ?, pgroup, name, author, ?, creation_date, modify_date, "
        "description, ? from projects where id=? returning id;",
        [&](Prepared& insert) { insert.bind(1, extId).bind(2, userId).bind(3, templateExtId).bind(4, templateRow); },
        templateRow, -1, "project " + extId + " not created from " + templateExtId);
    if (!copy)
        return result;
    const int newRow = copy->row;
    const IdMap& copies = copy->files;

    // Older diagrams name the data pool they show in their meta text.
    try {
        // Ids and meta texts are read completely before any update, so the updates do not run
        // while this select on files is still open.
        std::vector<std::pair<int, std::string>> legacy;
        {
            Prepared query(m_db, "select id, meta_data from files where project_id=? and file_type=?;");
            query.bind(1, newRow).bind(2, static_cast<int>(database::kFileVisualElement));
            while (query.next())
                legacy.emplace_back(sqlite3_column_int(query.get(), 0), columnText(query.get(), 1));
        }
        for (const auto& [id, meta] : legacy) {
            boost::property_tree::ptree tree;
            // A meta text that is not valid JSON skips only that element.
            try {
                tree = inputLimits::readJson(meta);
            } catch (const boost::property_tree::ptree_error&) {
                continue;
            }
            if (ptreeExtension::getString(tree, "type") != "diagram" ||
                ptreeExtension::getString(tree, "options.bindtype") != "dataset")
                continue;
            // Only a data pool that was copied along is rebound; any other id stays as stored.
            auto found = copies.find(ptreeExtension::getInt(tree, "options.binddatapoolfile"));
            if (found == copies.end())
                continue;
            tree.put("options.binddatapoolfile", found->second);
            std::ostringstream out;
            boost::property_tree::write_json(out, tree, true);
            std::lock_guard lock(m_writeMutex);
            Prepared update(m_db, "update files set meta_data=? where id=?;");
            // Each update takes the write lock on its own, so no write lands inside another
            // thread's open transaction.
            update.bind(1, out.str()).bind(2, id).run();
        }
    } catch (const std::exception& e) {
        // A failure stops the remaining rebinds, but the project and its copied files stay created
        // and are still returned.
        std::cout << "data pools of project " << extId << " not rebound: " << e.what() << std::endl;
    }

    // The stored row: the template's description and author stay with the
    // project when it is saved again.
    if (auto stored = getProjectById(newRow, userId))
        result = std::move(*stored);
    // The insert copied the template's name into the row, so the requested name is put back on the
    // returned object.
    result.setName(name);
    loadProjectFiles(result, database::kFileAllTypes);
    return result;
}

DBProjectFile SQLiteDatabase::copyProjectAsTemplate(int userId, const std::string& title,
                                                    const std::string& sourceExtId, bool withPdf)
{
    requireOpen();
    DBProjectFile result;
    Row user;
    getUserById(userId, user);
    // When the user row is missing or has no name, the copy gets an empty author.
    const std::string author = user.count("name") ? user["name"] : std::string();

    // Only a project of the user is copied.
    const int sourceRow =
        firstId("select id from projects where ext_project_id=? and userid=? order by id limit 1;",
                [&](Prepared& query) { query.bind(1, sourceExtId).bind(2, userId); });
    if (sourceRow < 0)
        return result;

    const auto copy = copyProject(
        "insert into projects (ext_project_id, pgroup, name, author, userid, creation_date, modify_date, "
        "description) select ?, pgroup, ?, ?, ?, creation_date, modify_date, description from projects where id=? "
        "returning id;",
        [&](Prepared& insert) {
            // The title is bound as both the ext id and the name, and the author comes from the
            // copying user rather than from the source.
            insert.bind(1, title).bind(2, title).bind(3, author).bind(4, userId).bind(5, sourceRow);
        },
        sourceRow, withPdf ? -1 : database::kFilePdf, "project " + sourceExtId + " not copied");
    if (!copy)
        return result;
    const IdMap& copies = copy->files;

    // The id of the new row is all that loadProjectFiles needs. User, name and project id are set
    // afterwards.
    result.setId(copy->row);
    loadProjectFiles(result, database::kFileAllTypes);
    try {
        for (const auto& file : result.getFilesByType(database::kFileVisualElement)) {
            auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
            // Only elements whose bindings actually changed are marked modified and saved. An
            // exception stops the loop, but elements saved before it keep their new bindings.
            if (element && remapElement(*element, copies)) {
                element->setModified(true);
                saveFile(*element);
            }
        }
    } catch (const std::exception& e) {
        std::cout << "bindings of project " << title << " not remapped: " << e.what() << std::endl;
    }
    result.setUserId(userId);
    // The returned name is the user id's digits directly followed by the title: user 7 with title
    // "Lab" gives "7Lab". This name and the "mytemplate" project id are set on the returned object
    // only, not written to the row here.
    result.setName(std::to_string(userId) + title);
    result.setProjectId("mytemplate");
    return result;
}
