// Building documents from rows of the table files.

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "database/DBFile.h"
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

#include <boost/property_tree/json_parser.hpp>
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

using database::DBFile;

namespace {

// Columns of the table files.
enum FileColumn { kId, kProjectId, kMeta, kName, kCreation, kModify, kType, kBlob };

// The columns of files in that order, the series of data pools left out and
// their length in bytes as column kBlob + 1: a project opens without reading them.
const char* const kColumnsWithoutSeries =
    "select id, project_id, meta_data, file_name, creation_date, modify_date, file_type, "
    "case when file_type in (4, 6, 7) then null else file end, "
    "case when file_type in (4, 6, 7) then length(file) else 0 end from files";

// True for the three data pool kinds; only these may have their block left unread by readFileRow
// and get series summaries attached.
bool isDataPoolType(int fileType)
{
    return fileType == database::kFileDataPoolLegacy || fileType == database::kFileDataPool ||
           fileType == database::kFileDataPoolOther;
}

// How long a part reader waits while a writer commits.
constexpr int kPartsBusyMilliseconds = 500;
// The part readers map the file rather than copy each page they pass.
constexpr const char* kPartsMapSize = "pragma mmap_size=268435456;";

// An open blob of the part readers' connection, closed with it.
class StoredBlockParts : public database::BlockParts {
public:
    // Takes ownership of an open blob handle and reads its size once, so every later read is
    // checked against the length at opening.
    explicit StoredBlockParts(sqlite3_blob* blob)
        : m_blob(blob), m_size(static_cast<std::size_t>(sqlite3_blob_bytes(blob)))
    {
    }
    ~StoredBlockParts() override { sqlite3_blob_close(m_blob); }
    StoredBlockParts(const StoredBlockParts&) = delete;
    StoredBlockParts& operator=(const StoredBlockParts&) = delete;

    std::size_t size() const override { return m_size; }
    bool read(std::size_t offset, std::size_t bytes, char* out) override
    {
        return readBlob(m_blob, m_size, offset, bytes, out);
    }

    // Rejects ranges outside the blob without overflow: with size 100, offset 90 and bytes 20,
    // bytes exceeds size - offset = 10 and the read fails. An empty read succeeds, even at offset
    // == size, without calling SQLite.
    static bool readBlob(sqlite3_blob* blob, std::size_t size, std::size_t offset, std::size_t bytes, char* out)
    {
        if (offset > size || bytes > size - offset)
            return false;
        if (bytes == 0)
            return true;
        return sqlite3_blob_read(blob, out, static_cast<int>(bytes), static_cast<int>(offset)) == SQLITE_OK;
    }

private:
    sqlite3_blob* m_blob;
    std::size_t m_size;
};

// The row a shared blob stands on, read while the blob stays there.
class SharedBlockParts : public database::BlockParts {
public:
    // Remembers the move count of the shared blob at creation and takes the size now, while the
    // handle stands on this part's row.
    explicit SharedBlockParts(std::shared_ptr<SQLiteDatabase::SharedPartReads::Blob> blob)
        : m_blob(std::move(blob)), m_moves(m_blob->moves),
          m_size(static_cast<std::size_t>(sqlite3_blob_bytes(m_blob->handle)))
    {
    }

    std::size_t size() const override { return m_size; }
    bool read(std::size_t offset, std::size_t bytes, char* out) override
    {
        // Fails once ~SharedPartReads has closed the handle, or once a later opener call has moved
        // it to another row, since each move raises moves past the remembered count.
        if (!m_blob->handle || m_blob->moves != m_moves)
            return false;
        return StoredBlockParts::readBlob(m_blob->handle, m_size, offset, bytes, out);
    }

private:
    std::shared_ptr<SQLiteDatabase::SharedPartReads::Blob> m_blob;
    std::uint64_t m_moves;
    std::size_t m_size;
};

// The sharing reads of the calling thread, when it has any.
thread_local SQLiteDatabase::SharedPartReads* t_sharedPartReads = nullptr;

}  // namespace

// Chooses the document class by file type; visual elements also look at the integer "type" of the
// meta. Unknown file types, -1 included, throw rather than yield a generic document.
std::unique_ptr<DBFile> SQLiteDatabase::createFile(int fileType, const boost::property_tree::ptree& meta)
{
    switch (fileType) {
    // JPEG and BMP pictures are stored under their own numbers too.
    case database::kFileJpeg:
    case database::kFilePng:
    case database::kFileImage:
    case database::kFileBmp:
        return std::make_unique<database::CImageFile>();
    case database::kFileDataPoolLegacy:
    case database::kFileDataPool:
    case database::kFileDataPoolOther:
        return std::make_unique<database::DataPool>();
    case database::kFileSettings:
        return std::make_unique<database::CProjectSettings>();
    case database::kFileVirtualChannels:
        return std::make_unique<database::CVirtualChannels>();
    case database::kFilePdf:
        return std::make_unique<database::PDFFile>();
    case database::kFileVisualElement:
        // An element type without a class of its own still becomes a plain CVisualElement.
        if (auto element = createVisualElement(ptreeExtension::getInt(meta, "type")))
            return element;
        return std::make_unique<database::CVisualElement>();
    default:
        // -1 and numbers without a kind (foreign rows, uploaded exchange texts).
        throw std::runtime_error("DatabaseFile::undefined");
    }
}

// Null for element types without a dedicated class, which createFile turns into the generic
// element.
std::unique_ptr<database::CVisualElement> SQLiteDatabase::createVisualElement(int type)
{
    switch (type) {
    case database::kElementAnalogScale:
    case database::kElementDigitalScale:
        return std::make_unique<database::CDigitalAnalogScale>();
    case database::kElementDiagram:
        return std::make_unique<database::CDiagram>();
    case database::kElementTable:
        return std::make_unique<database::CTable>();
    case database::kElementScope:
        return std::make_unique<database::COszi>();
    default:
        return nullptr;
    }
}

std::unique_ptr<DBFile> SQLiteDatabase::createFileFromMeta(int fileType, const std::string& meta)
{
    // An empty meta column is read as the empty JSON object, so readJson never gets empty text.
    return createFile(fileType, inputLimits::readJson(meta.empty() ? std::string("{}") : meta));
}

// Expects the row's columns in FileColumn order; createFile's exception for an unknown type passes
// to the caller.
std::unique_ptr<DBFile> SQLiteDatabase::readFileRow(sqlite3_stmt* statement)
{
    const std::string meta = columnText(statement, kMeta);
    const int fileType = sqlite3_column_int(statement, kType);
    auto file = createFileFromMeta(fileType, meta);
    file->setId(sqlite3_column_int(statement, kId));
    // A document of no project is stored with NULL.
    file->setProjectId(sqlite3_column_type(statement, kProjectId) == SQLITE_NULL
                           ? -1
                           : sqlite3_column_int(statement, kProjectId));
    file->setMetaData(meta);
    file->setName(columnText(statement, kName));
    file->setCreationDate(columnText(statement, kCreation));
    file->setModifyDate(columnText(statement, kModify));
    file->setFileType(fileType);
    // Only a query with a column after kBlob, as kColumnsWithoutSeries adds, can defer. For a data
    // pool that column holds the block length, and a length above zero is loaded later through
    // blockReader instead of now.
    const int deferred = sqlite3_column_count(statement) > kBlob + 1 && isDataPoolType(fileType)
                             ? sqlite3_column_int(statement, kBlob + 1)
                             : 0;
    if (deferred > 0) {
        file->setDeferredData(deferred, blockReader(file->getId()));
        return file;
    }
    // A NULL or empty blob is recorded with length -1 and no data, not as a zero-length block.
    const void* blob = sqlite3_column_blob(statement, kBlob);
    const int size = sqlite3_column_bytes(statement, kBlob);
    if (blob && size > 0) {
        file->setDataLength(size);
        file->setData(static_cast<const char*>(blob), size);
    } else {
        file->setDataLength(-1);
        file->setData(nullptr, -1);
    }
    return file;
}

// Reads the row by id alone; null when the query cannot be prepared or no row has the id.
std::unique_ptr<DBFile> SQLiteDatabase::loadFile(int id)
{
    requireOpen();
    Prepared query(m_db, "select * from files where id=?;");
    if (!query.ok())
        return nullptr;
    query.bind(1, id);
    std::unique_ptr<DBFile> file;
    if (query.next())
        file = readFileRow(query.get());
    return file;
}

// Like loadFile(id), but only for a row whose project belongs to userId or that kSharedTemplateRow
// admits; the third placeholder, inside that condition, gets kTemplateExtId.
std::unique_ptr<DBFile> SQLiteDatabase::loadFile(int id, int userId)
{
    requireOpen();
    Prepared query(m_db, std::string("select files.* from files join projects on files.project_id=projects.id "
                                     "where files.id=? and (projects.userid=? or ") +
                             kSharedTemplateRow + ");");
    if (!query.ok())
        return nullptr;
    query.bind(1, id).bind(2, userId).bind(3, std::string(kTemplateExtId));
    std::unique_ptr<DBFile> file;
    if (query.next())
        file = readFileRow(query.get());
    return file;
}

// Adds the project's rows of one file type, or of all types for kFileAllTypes, in id order. Data
// pool blocks stay unread and are fetched later through the readers readFileRow sets up.
void SQLiteDatabase::loadProjectFiles(database::DBProjectFile& project, int fileType)
{
    requireOpen();
    const bool allTypes = fileType == database::kFileAllTypes;
    Prepared query(m_db, std::string(kColumnsWithoutSeries) + " where project_id=?" +
                             (allTypes ? "" : " and file_type=?") + " order by id;");
    if (!query.ok())
        return;
    query.bind(1, project.getId());
    if (!allTypes)
        query.bind(2, fileType);
    while (query.next()) {
        // Documents the project holds are neither replaced nor refreshed.
        if (project.getFileById(sqlite3_column_int(query.get(), kId)))
            continue;
        std::shared_ptr<DBFile> file = readFileRow(query.get());
        // A freshly read row starts with no unsaved changes.
        file->setModified(false);
        project.addFile(file);
    }
    // Summaries go to every deferred pool of the project, including pools loaded by earlier calls.
    if (allTypes || isDataPoolType(fileType))
        attachSeriesSummaries(project);
}

namespace {

constexpr const char* kSummaryColumns =
    "select file_id, block_length, sample_count, min_x, max_x, min_y, max_y, x_ordered from series_summaries";

// The summary a row of kSummaryColumns keeps, when it is complete and counts
// the whole samples of a block of `length` bytes.
std::optional<database::SeriesSummary> summaryOfRow(sqlite3_stmt* row, sqlite3_int64 length)
{
    // Any NULL among the eight columns makes the row unusable.
    for (int column = 0; column < 8; ++column)
        if (sqlite3_column_type(row, column) == SQLITE_NULL)
            return std::nullopt;
    const sqlite3_int64 count = sqlite3_column_int64(row, 2);
    // The row must describe the current block at eight bytes per sample: a block of 800 bytes
    // matches only block_length 800 with sample_count 100; a count of 99 or a stale length rejects
    // the row.
    if (sqlite3_column_int64(row, 1) != length || count < 0 || count * 8 != length)
        return std::nullopt;
    database::SeriesSummary summary;
    summary.count = static_cast<std::uint32_t>(count);
    summary.minX = static_cast<float>(sqlite3_column_double(row, 3));
    summary.maxX = static_cast<float>(sqlite3_column_double(row, 4));
    summary.minY = static_cast<float>(sqlite3_column_double(row, 5));
    summary.maxY = static_cast<float>(sqlite3_column_double(row, 6));
    summary.xOrdered = sqlite3_column_int(row, 7) != 0;
    return summary;
}

}  // namespace

// Pairs each summary row of the project's files with a document that is a DataPool still waiting
// for its block; other documents and unknown ids are passed over.
void SQLiteDatabase::attachSeriesSummaries(database::DBProjectFile& project)
{
    // A store without the table keeps no summaries: the pools read their blocks whole.
    Prepared query(m_db, std::string(kSummaryColumns) +
                             " where file_id in (select id from files where project_id=?);");
    if (!query.ok())
        return;
    query.bind(1, project.getId());
    while (query.next()) {
        sqlite3_stmt* row = query.get();
        auto pool = std::dynamic_pointer_cast<database::DataPool>(project.getFileById(sqlite3_column_int(row, 0)));
        if (!pool || !pool->hasDeferredData())
            continue;
        // Without a valid summary the pool keeps reading its block whole through blockReader.
        if (const auto summary = summaryOfRow(row, pool->getDataLength()))
            pool->setStoredSeries(*summary, blockPartsOpener(pool->getId()));
    }
}

// Offers a saved pool's loaded block for release, so that later reads take parts from the store;
// true only when the pool accepts. The pool must be stored (id >= 0), unchanged and holding its
// block, and a summary must match its current length.
bool SQLiteDatabase::releaseSavedBlock(database::DataPool& pool, std::uint64_t generation)
{
    requireOpen();
    const int id = pool.getId();
    if (id < 0 || pool.isModified() || pool.hasDeferredData())
        return false;
    const int length = pool.getDataLength();
    std::optional<database::SeriesSummary> summary;
    {
        // Never inside another thread's transaction on the shared connection.
        std::lock_guard lock(m_writeMutex);
        Prepared query(m_db, std::string(kSummaryColumns) + " where file_id=?;");
        if (!query.ok())
            return false;
        query.bind(1, id);
        if (query.next())
            summary = summaryOfRow(query.get(), length);
    }
    // The summary is read under the lock, and the pool is called after the lock is dropped; the
    // generation is passed on for the pool to compare.
    return summary && pool.releaseStoredBlock(generation, blockReader(id), *summary, blockPartsOpener(id));
}

// Only the outermost instance on a thread shares: a nested one finds t_sharedPartReads already
// set, stays non-sharing, and its destructor does nothing.
SQLiteDatabase::SharedPartReads::SharedPartReads(SQLiteDatabase& db) : m_db(db)
{
    if (t_sharedPartReads)
        return;
    m_sharing = true;
    m_blob = std::make_shared<Blob>();
    t_sharedPartReads = this;
}

SQLiteDatabase::SharedPartReads::~SharedPartReads()
{
    if (!m_sharing)
        return;
    // The thread's slot is cleared first, so openers called later on this thread open their own
    // blobs.
    t_sharedPartReads = nullptr;
    // Ends the read: parts still held read nothing more.
    if (m_blob->handle)
        sqlite3_blob_close(m_blob->handle);
    m_blob->handle = nullptr;
}

// Opens the read-only connection for part readers once, under m_partsMutex; after a failed open it
// is not tried again, and null is returned from then on.
sqlite3* SQLiteDatabase::partsConnection()
{
    std::lock_guard lock(m_partsMutex);
    if (!m_partsDb && !m_partsTried) {
        m_partsTried = true;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
            // SQLite may hand back a handle even when opening fails, so the handle is closed here.
            sqlite3_close_v2(db);
            return nullptr;
        }
        sqlite3_busy_timeout(db, kPartsBusyMilliseconds);
        // Asks for a memory map of 256 MiB; the result is not checked.
        sqlite3_exec(db, kPartsMapSize, nullptr, nullptr, nullptr);
        m_partsDb = db;
    }
    return m_partsDb;
}

// Returns a factory of part readers for row id. Each call opens its own blob on the parts
// connection, unless the calling thread holds a SharedPartReads of this same database, in which
// case one shared blob is moved between rows.
std::function<std::unique_ptr<database::BlockParts>()> SQLiteDatabase::blockPartsOpener(int id)
{
    std::weak_ptr<char> alive = m_alive;
    return [this, alive, id]() -> std::unique_ptr<database::BlockParts> {
        // m_alive is held weakly, so an opener that outlives the database returns null instead of
        // using it.
        if (alive.expired() || !m_open)
            return nullptr;
        sqlite3* db = partsConnection();
        if (!db)
            return nullptr;
        SharedPartReads* shared = t_sharedPartReads;
        if (!shared || &shared->m_db != this) {
            sqlite3_blob* blob = nullptr;
            if (sqlite3_blob_open(db, "main", "files", "file", id, 0, &blob) != SQLITE_OK) {
                sqlite3_blob_close(blob);
                return nullptr;
            }
            return std::make_unique<StoredBlockParts>(blob);
        }
        SharedPartReads::Blob& blob = *shared->m_blob;
        // Raising moves before the blob changes rows invalidates every SharedBlockParts made from
        // it earlier, since those would otherwise read the new row.
        ++blob.moves;
        // A blob that cannot move is of no further use: a new one is opened.
        if (blob.handle && sqlite3_blob_reopen(blob.handle, id) != SQLITE_OK) {
            sqlite3_blob_close(blob.handle);
            blob.handle = nullptr;
        }
        // A closed or failed handle is replaced by a fresh open on the same connection; when that
        // fails too, the shared slot is left empty.
        if (!blob.handle && sqlite3_blob_open(db, "main", "files", "file", id, 0, &blob.handle) != SQLITE_OK) {
            sqlite3_blob_close(blob.handle);
            blob.handle = nullptr;
            return nullptr;
        }
        return std::make_unique<SharedBlockParts>(shared->m_blob);
    };
}

// Returns a loader that copies the whole block of row id from the main connection; false for a
// closed database, a missing row, a NULL or empty block, or any exception.
std::function<bool(std::unique_ptr<char[]>&, int&)> SQLiteDatabase::blockReader(int id)
{
    std::weak_ptr<char> alive = m_alive;
    return [this, alive, id](std::unique_ptr<char[]>& block, int& size) {
        if (alive.expired() || !m_open)
            return false;
        try {
            // Never inside another thread's transaction on the shared connection.
            std::lock_guard lock(m_writeMutex);
            if (!m_open || !m_db)
                return false;
            Prepared query(m_db, "select file from files where id=?;");
            if (!query.ok())
                return false;
            query.bind(1, id);
            if (!query.next())
                return false;
            const char* blob = static_cast<const char*>(sqlite3_column_blob(query.get(), 0));
            size = sqlite3_column_bytes(query.get(), 0);
            if (!blob || size <= 0)
                return false;
            // The buffer is one byte longer than the block; only size bytes are copied into it.
            block.reset(new char[static_cast<std::size_t>(size) + 1]);
            std::memcpy(block.get(), blob, static_cast<std::size_t>(size));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
}

// Runs one query per listed type; a type listed twice adds nothing, because documents the project
// already holds are skipped.
void SQLiteDatabase::loadProjectFilesOfTypes(database::DBProjectFile& project, const std::vector<int>& fileTypes)
{
    for (int fileType : fileTypes)
        loadProjectFiles(project, fileType);
}
