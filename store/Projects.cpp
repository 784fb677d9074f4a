// Projects and their documents: saving, queries and deletion.

#include "common/TextHelpers.h"
#include "database/DBFile.h"
#include "database/DataPool.h"
#include "store/DBException.h"
#include "store/SQLiteDatabase.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>

using database::DBFile;
using database::DBProjectFile;

namespace {

// Columns of the table projects.
enum ProjectColumn {
    // Positions of the columns as select * returns them, which readProjectRows reads by index;
    // fileVersion (10) and categories (11) come last, so a table without them is still read by
    // checking the column count first.
    kId,
    kExtId,
    kGroup,
    kName,
    kAuthor,
    kCreation,
    kModify,
    kTemplateId,
    kDescription,
    kUserId,
    kFileVersion,
    kCategories,
};

// Column names a query may be built with; values are always bound.
constexpr std::array<const char*, 5> kTextColumns = {"ext_project_id", "template_project_id", "name", "author",
                                                     "description"};
// getProjectsByColumn checks a requested column against one of these lists before putting its name
// into the SQL text, so only these names reach a query; a name from the other list, such as "name"
// with an int value, runs no query at all.
constexpr std::array<const char*, 3> kIntColumns = {"id", "userid", "pgroup"};

// The data block of a document for binding as a blob. A data pool hands out
// a copy that is ours to release; the other kinds lend their own block.
class DataBlock {
public:
    // Ownership depends only on the dynamic type: only a DataPool's block is freed later. A
    // negative length marks text, whose size is taken with strlen up to the first zero byte; for
    // example, a length of -1 over "abc" gives a size of 3. A null block keeps size 0, and
    // saveFile binds it as NULL.
    explicit DataBlock(DBFile& file)
    {
        m_owned = dynamic_cast<database::DataPool*>(&file) != nullptr;
        try {
            m_data = file.getData();
        } catch (const std::invalid_argument&) {
            // A data pool without samples.
            m_data = nullptr;
        }
        if (!m_data)
            return;
        const int length = file.getDataLength();
        m_size = length < 0 ? static_cast<int>(std::strlen(m_data)) : length;
    }
    // Only the pool's copy is freed with delete[]; a borrowed block stays with its file.
    ~DataBlock()
    {
        if (m_owned)
            delete[] m_data;
    }
    // Copying is removed because two owners would free the same pool copy twice.
    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

    const char* data() const { return m_data; }
    int size() const { return m_size; }

private:
    const char* m_data = nullptr;
    int m_size = 0;
    // This is set from the type before getData is called, so a throwing getData still leaves a
    // consistent null block.
    bool m_owned = false;
};

}  // namespace

// Appends one DBProjectFile per row to list without clearing it, so callers' counts include what
// list already held. Text columns go through columnText, which yields "NULL" for a null column, so
// a null modify_date fails utcTime and falls back to timeFromString. Rows are stepped with plain
// sqlite3_step, and the loop ends on the first result other than SQLITE_ROW, errors included.
void SQLiteDatabase::readProjectRows(sqlite3_stmt* statement, Projects& list)
{
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        DBProjectFile project;
        project.setId(sqlite3_column_int(statement, kId));
        project.setProjectId(columnText(statement, kExtId));
        project.setGroup(sqlite3_column_int(statement, kGroup));
        project.setName(columnText(statement, kName));
        project.setAuthor(columnText(statement, kAuthor));
        project.setCreationDate(columnText(statement, kCreation));
        // value_or evaluates timeFromString on every row, even when utcTime succeeds; the UTC
        // reading needs at least 3 parsed fields.
        const std::string modified = columnText(statement, kModify);
        // SQLite writes datetime('now') in UTC: read it as UTC, not as local time.
        project.setModifyDate(utcTime(modified, 3).value_or(DBFile::timeFromString(modified)));
        project.setTemplateProjectId(columnText(statement, kTemplateId));
        project.setDescription(columnText(statement, kDescription));
        project.setUserId(sqlite3_column_int(statement, kUserId));
        // kFileVersion is 10, so the column is read only when the row has at least 11 columns;
        // kCategories needs 12.
        if (columns > kFileVersion)
            project.setFileVersion(columnText(statement, kFileVersion));
        if (columns > kCategories)
            project.setCategoriesFromJson(columnText(statement, kCategories));
        list.push_back(std::move(project));
    }
}

// saveFile sets each file's id and clears its modified flag as its row is written. If the
// transaction is then given up, the rows are gone but the objects would still claim them, so their
// values are saved first. After restoring, a file that got id 7 in the failed run is -1 again and
// marked modified, so the next save inserts it anew. The exception is rethrown unchanged.
bool SQLiteDatabase::saveProject(DBProjectFile& project)
{
    requireOpen();
    // What the writes change in the objects, put back when they are undone.
    struct Saved {
        std::shared_ptr<DBFile> file;
        int id;
        int projectId;
        bool modified;
    };
    std::vector<Saved> before;
    for (const auto& file : project.getFiles())
        if (file)
            before.push_back({file, file->getId(), file->getProjectId(), file->isModified()});
    // A new project gets its id from the insert, and a rollback removes that row, so the id is put
    // back as well.
    const int projectId = project.getId();
    try {
        // One transaction: the project is stored whole or not at all, and a
        // file locked by another program is waited for once, not per document.
        Transaction transaction(*this);
        const bool allSaved = saveProjectRows(project);
        // commit throws when SQLite already rolled back, which reaches the catch below instead of
        // reporting success.
        transaction.commit();
        return allSaved;
    } catch (...) {
        if (project.getId() != projectId)
            project.setId(projectId);
        for (const auto& saved : before) {
            saved.file->setId(saved.id);
            saved.file->setProjectId(saved.projectId);
            saved.file->setModified(saved.modified);
        }
        throw;
    }
}

// Writes the project row and then every file inside the caller's transaction. A group of -1 is
// stored as 0. An id of -1 means a new row: the insert names its columns and returns the id SQLite
// assigns. A known id uses replace with positional values, so its placeholders follow the table
// order (id, ext_project_id, pgroup, name, author, creation_date, modify_date,
// template_project_id, description, userid, fileVersion, categories), unlike the insert. Both take
// modify_date from SQLite's clock, not from the object.
bool SQLiteDatabase::saveProjectRows(DBProjectFile& project)
{
    if (project.getGroup() == -1)
        project.setGroup(0);

    const int id = project.getId();
    if (id == -1) {
        Prepared insert(m_db,
                        "insert into projects (ext_project_id, pgroup, name, author, userid, creation_date, "
                        "modify_date, description, template_project_id, fileVersion, categories) "
                        "values(?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?) returning id;");
        insert.require()
            .bind(1, project.getProjectId())
            .bind(2, project.getGroup())
            .bind(3, project.getName())
            .bind(4, project.getAuthor())
            .bind(5, project.getUserId())
            .bind(6, timeToString(project.getCreationDate()))
            .bind(7, project.getDescription())
            .bind(8, project.getTemplateProjectId())
            .bind(9, project.getFileVersion())
            .bind(10, project.getCategoriesJson());
        const int newId = insert.insertedId();
        project.setId(newId);
    } else {
        Prepared replace(m_db, "replace into projects values(?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?, ?);");
        replace.require()
            .bind(1, id)
            .bind(2, project.getProjectId())
            .bind(3, project.getGroup())
            .bind(4, project.getName())
            .bind(5, project.getAuthor())
            .bind(6, timeToString(project.getCreationDate()))
            .bind(7, project.getTemplateProjectId())
            .bind(8, project.getDescription())
            .bind(9, project.getUserId())
            .bind(10, project.getFileVersion())
            .bind(11, project.getCategoriesJson())
            .run();
    }

    bool allSaved = true;
    // saveFile is called on the left of && so one failed file never skips the rest; the result
    // stays true only if every file saved. A file that throws is logged and counted as not saved.
    for (const auto& file : project.getFiles()) {
        try {
            allSaved = saveFile(file) && allSaved;
        } catch (const std::exception& e) {
            std::cout << "document " << file->getId() << " not saved: " << e.what() << std::endl;
            allSaved = false;
        }
        // A busy or full file can make SQLite give up the whole transaction.
        if (sqlite3_get_autocommit(m_db))
            throw sqliteError(m_db);
    }
    return allSaved;
}

// A null entry in a project's file list counts as not saved instead of throwing.
bool SQLiteDatabase::saveFile(const std::shared_ptr<DBFile>& file)
{
    return file ? saveFile(*file) : false;
}

// An unmodified file is skipped and reported saved. The SQL text depends on which ids are known:
// -1 becomes NULL, so SQLite assigns a new id or leaves project_id empty, and the later
// placeholders shift down. For id -1 and project id 4, index 1 takes 4, meta data 2 and the blob
// 7; with both ids known the blob is 8. The object's id and flag change only after the row and any
// summary are written, so a false return leaves it untouched.
bool SQLiteDatabase::saveFile(DBFile& file)
{
    requireOpen();
    if (!file.isModified())
        return true;
    std::lock_guard lock(m_writeMutex);
    const int id = file.getId();
    const int projectId = file.getProjectId();
    Prepared statement(m_db, std::string("replace into files (id, project_id, meta_data, creation_date, modify_date, "
                                         "file_name, file_type, file) values(") +
                                 (id == -1 ? "NULL" : "?") + ", " + (projectId == -1 ? "NULL" : "?") +
                                 ", ?, ?, ?, ?, ?, ?) returning id;");
    // A statement that cannot be prepared is reported as not saved, where saveProjectRows would
    // throw.
    if (!statement.ok())
        return false;
    int index = 1;
    if (id != -1)
        statement.bind(index++, id);
    if (projectId != -1)
        statement.bind(index++, projectId);
    statement.bind(index++, file.getMetaData());
    statement.bind(index++, timeToString(file.getCreationDate()));
    statement.bind(index++, timeToString(file.getModifyDate()));
    statement.bind(index++, file.getName());
    statement.bind(index++, file.getFileType());
    // bindBlob does not copy, so block must outlive the step below; it lives until the function
    // returns.
    DataBlock block(file);
    if (block.data())
        statement.bindBlob(index, block.data(), block.size());
    else
        statement.bindNull(index);

    // A series and its summary are written together.
    const bool series = block.data() && dynamic_cast<database::DataPool*>(&file);
    // A transaction opens here only when none is running; inside saveProject the summary joins the
    // caller's transaction.
    std::optional<Transaction> transaction;
    if (series && sqlite3_get_autocommit(m_db)) {
        try {
            transaction.emplace(*this);
        } catch (const database::DBException&) {
            // Written without its summary, as a store without the table does.
        }
    }
    // The returning clause yields the row's id, and a statement that ends without a row leaves -1,
    // which counts as failure. An early return here drops the optional transaction, and its
    // destructor rolls back.
    int rowId = -1;
    int result;
    while ((result = step(statement.get())) == SQLITE_ROW)
        rowId = sqlite3_column_int(statement.get(), 0);
    if (result != SQLITE_DONE || rowId < 0) {
        std::cout << "document not saved: " << sqlite3_errmsg(m_db) << std::endl;
        return false;
    }
    // The summary must follow the row write, because the insert trigger on files deletes any
    // summary with the same id.
    if (series)
        saveSeriesSummary(rowId, block.data(), block.size());
    if (transaction) {
        try {
            transaction->commit();
        } catch (const database::DBException& e) {
            std::cout << "document not saved: " << e.what() << std::endl;
            return false;
        }
    }
    if (id == -1)
        file.setId(rowId);
    file.setModified(false);
    return true;
}

// Stores the bounds of a series block under its file id, replacing an older summary of that file.
// A null block or a negative size writes nothing. Failures are only logged: the file row already
// written stays, and readers simply find no summary.
void SQLiteDatabase::saveSeriesSummary(int id, const char* block, int size)
{
    if (!block || size < 0)
        return;
    const database::SeriesSummary summary = database::DataPool::summarizeBlock(block, static_cast<std::size_t>(size));
    Prepared statement(m_db, "insert or replace into series_summaries (file_id, block_length, sample_count, min_x, "
                             "max_x, min_y, max_y, x_ordered) values (?, ?, ?, ?, ?, ?, ?, ?);");
    if (!statement.ok())
        return;
    statement.bind(1, id).bind(2, size).bind(3, static_cast<int>(summary.count));
    sqlite3_bind_double(statement.get(), 4, summary.minX);
    sqlite3_bind_double(statement.get(), 5, summary.maxX);
    sqlite3_bind_double(statement.get(), 6, summary.minY);
    sqlite3_bind_double(statement.get(), 7, summary.maxY);
    statement.bind(8, summary.xOrdered ? 1 : 0);
    if (step(statement.get()) != SQLITE_DONE)
        std::cout << "series summary not kept: " << sqlite3_errmsg(m_db) << std::endl;
}

// Returns list.size() after appending matches, so rows already in list are counted too. An unknown
// column name or a failed prepare runs nothing and leaves list as it was. Only the value is bound;
// the column name goes into the SQL text, which is why it must pass isOneOf first.
template <std::size_t N, class Value>
int SQLiteDatabase::getProjectsByColumn(const std::array<const char*, N>& columns, const std::string& column,
                                        const Value& value, Projects& list)
{
    requireOpen();
    if (!isOneOf(columns, column))
        return static_cast<int>(list.size());
    Prepared query(m_db, "select * from projects where " + column + "=? order by id;");
    if (query.ok()) {
        query.bind(1, value);
        readProjectRows(query.get(), list);
    }
    return static_cast<int>(list.size());
}

int SQLiteDatabase::getProjectsByTextColumn(const std::string& column, const std::string& value, Projects& list)
{
    return getProjectsByColumn(kTextColumns, column, value, list);
}

int SQLiteDatabase::getProjectsByIntColumn(const std::string& column, int value, Projects& list)
{
    return getProjectsByColumn(kIntColumns, column, value, list);
}

int SQLiteDatabase::getProjectsByTemplateId(const std::string& templateId, Projects& list)
{
    return getProjectsByTextColumn("template_project_id", templateId, list);
}

int SQLiteDatabase::getProjectsByExtId(const std::string& extId, Projects& list)
{
    return getProjectsByTextColumn("ext_project_id", extId, list);
}

int SQLiteDatabase::getProjectsByUserId(int userId, Projects& list)
{
    return getProjectsByIntColumn("userid", userId, list);
}

bool SQLiteDatabase::isReservedExtId(const std::string& extId)
{
    return extId == kTemplateExtId || extId == kPlaygroundExtId || extId == kUserTemplateExtId;
}

bool SQLiteDatabase::isSharedTemplate(const DBProjectFile& project)
{
    // Both conditions must hold: a row with the template ext id but an empty template_project_id
    // is not a shared template.
    return project.getProjectId() == kTemplateExtId && !project.getTemplateProjectId().empty();
}

bool SQLiteDatabase::isVisibleTo(const DBProjectFile& project, int userId)
{
    // A negative userId sees only shared templates, so a project with userid -1 is not visible to
    // a caller passing -1.
    return isSharedTemplate(project) || (userId >= 0 && project.getUserId() == userId);
}

SQLiteDatabase::Projects SQLiteDatabase::getTemplateProjects()
{
    requireOpen();
    Projects list;
    // The fragment's placeholder takes index 1, bound to kTemplateExtId.
    Prepared query(m_db, std::string("select * from projects where ") + kSharedTemplateRow + " order by id;");
    if (query.ok()) {
        query.bind(1, std::string(kTemplateExtId));
        readProjectRows(query.get(), list);
    }
    return list;
}

std::optional<DBProjectFile> SQLiteDatabase::getProjectById(int id, int userId)
{
    requireOpen();
    // The fragment supplies the third placeholder. A prepare failure and no matching row both give
    // nullopt.
    Prepared query(m_db, std::string("select * from projects where id=? and (userid=? or ") + kSharedTemplateRow +
                             ");");
    if (!query.ok())
        return std::nullopt;
    query.bind(1, id).bind(2, userId).bind(3, std::string(kTemplateExtId));
    Projects found;
    readProjectRows(query.get(), found);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

// Appends the rows with that ext id that userId owns or that are shared templates, ordered by id,
// and returns the size of list afterwards.
int SQLiteDatabase::getProjectsByExtId(const std::string& extId, int userId, Projects& list)
{
    requireOpen();
    Prepared query(m_db, std::string("select * from projects where ext_project_id=? and (userid=? or ") +
                             kSharedTemplateRow + ") order by id;");
    if (query.ok()) {
        query.bind(1, extId).bind(2, userId).bind(3, std::string(kTemplateExtId));
        readProjectRows(query.get(), list);
    }
    return static_cast<int>(list.size());
}

// The name argument is ignored: only ext id and exact owner are compared, so a shared template of
// another user does not count. Returns at the first row, and false when the statement cannot be
// prepared.
bool SQLiteDatabase::projectExists(int userId, const std::string& extId, const std::string& /*name*/)
{
    Prepared query(m_db, "select id from projects where ext_project_id=? and userid=?;");
    if (!query.ok())
        return false;
    query.bind(1, extId).bind(2, userId);
    return query.next();
}

// Returns false, without throwing, when the store is closed, no row has the ext id, or deleting
// fails. Example: rows 3 and 8 carry ext id "a" and rows 10 and 12 name "a" as their template;
// with withCopies, ids 8, 10 and 12 are deleted and 3 stays. All deletions share one transaction,
// so a failure on 12 also keeps 8 and 10.
bool SQLiteDatabase::deleteProject(const std::string& extId, bool withCopies)
{
    if (!m_open)
        return false;
    std::vector<int> ids;
    {
        Prepared query(m_db, "select id from projects where ext_project_id=? order by id;");
        if (!query.ok())
            return false;
        query.bind(1, extId);
        while (query.next())
            ids.push_back(sqlite3_column_int(query.get(), 0));
    }
    if (ids.empty())
        return false;
    // The last row with that external id, as every lookup by it takes.
    ids.erase(ids.begin(), ids.end() - 1);
    if (withCopies) {
        Prepared query(m_db, "select id from projects where template_project_id=? order by id;");
        if (query.ok()) {
            query.bind(1, extId);
            while (query.next())
                ids.push_back(sqlite3_column_int(query.get(), 0));
        }
    }
    try {
        Transaction transaction(*this);
        for (int id : ids)
            deleteProjectById(id);
        transaction.commit();
    } catch (const std::exception& e) {
        std::cout << "project " << extId << " not deleted: " << e.what() << std::endl;
        return false;
    }
    return true;
}

// Nests as a savepoint when deleteProject already holds a transaction. Every failure throws, so
// the result is always true.
bool SQLiteDatabase::deleteProjectById(int id)
{
    requireOpen();
    // Files first: a failure must never leave documents without their project.
    Transaction transaction(*this);
    runWithId("delete from files where project_id=?;", id);
    runWithId("delete from projects where id=?;", id);
    transaction.commit();
    return true;
}

// Runs without a transaction of its own; runWithId throws on errors, so true is the only return.
bool SQLiteDatabase::deleteProjectFiles(int projectId)
{
    runWithId("delete from files where project_id=?;", projectId);
    return true;
}

bool SQLiteDatabase::deleteFile(int id)
{
    runWithId("delete from files where id=?;", id);
    return true;
}

// Deletes the file only when its project belongs to userId or is a shared template. The write
// mutex is held across run and sqlite3_changes, so no other write taking the mutex can come
// between them; false means no such file or no right to it.
bool SQLiteDatabase::deleteFile(int id, int userId)
{
    requireOpen();
    std::lock_guard lock(m_writeMutex);
    Prepared file(m_db, std::string("delete from files where id=? and project_id in (select id from projects "
                                    "where userid=? or ") +
                            kSharedTemplateRow + ");");
    file.bind(1, id).bind(2, userId).bind(3, std::string(kTemplateExtId));
    file.run();
    return sqlite3_changes(m_db) > 0;
}
