/*
 * Holds one SQLite connection for the process and all code that runs statements on it. Opening
 * creates the file, its tables and the default user when new; migrate then drops leftover
 * temporary projects and moves the dbinfo version forward step by step. Writes go through step,
 * which together with onBusy waits for a locked file within one shared time budget and retries
 * statements that SQLite refused outright. Transaction holds m_writeMutex for its whole life and
 * begins an immediate transaction, or a savepoint when one is already open, and rolls back in its
 * destructor unless commit ran. Prepared owns one statement handle with chainable binds, and its
 * run and insertedId throw DBException on failure.
 */
#include "store/SQLiteDatabase.h"

#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "store/DBException.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace {

// This has ten columns; migrate appends fileVersion and categories, and the 0.0.2 step rebuilds
// the table from this text, so every file ends with the twelve columns in the order
// readProjectRows and the positional replace expect.
const char* kCreateProjects =
    "create table projects (id integer primary key asc autoincrement, ext_project_id text, pgroup integer, "
    "name text, author text, creation_date text, modify_date text, template_project_id text, "
    "description text,userid integer); ";
const char* kCreateUser =
    "create table user(id integer primary key asc autoincrement, name text,passwd text,SSId text,"
    "last_login text, last_passwd_change text,lang text,last_project int);";
const char* kInsertDefaultUser = "insert into user(name,passwd) values (?,?);";
// This is an insert, not an update: each migration step adds another last_version_update row, and
// readDbInfo keeps one value per key.
const char* kLastVersionUpdate =
    "insert into dbinfo(key,value) VALUES ('last_version_update', datetime('now'));";

// Finalizes the handle when it leaves scope, also when an exception is thrown; finalizing a null
// handle does nothing.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

// Attempts after SQLite refused a statement at once because waiting could
// deadlock with the other connection.
constexpr int kBusyRetries = 3;

// The busy wait of the calling thread: the busy handler runs on the thread
// that steps the statement.
thread_local std::optional<std::chrono::steady_clock::time_point> t_stepStarted;
// Start of the current wait. The handler's first call sets it from the step's start time, so
// retries made by step after a refusal share one time-out instead of each getting a new one.
thread_local std::chrono::steady_clock::time_point t_busySince;
// Set when the handler gives up, so step does not retry a statement whose time-out is spent.
thread_local bool t_busyTimedOut = false;

// Compares only the low byte, which holds the primary code, so extended codes such as
// SQLITE_BUSY_SNAPSHOT also count as busy.
bool isBusy(int result)
{
    return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED;
}

// A statement refused as busy may run again from its start when it left no
// part of a transaction behind: outside a transaction, or a commit (which
// keeps the transaction open when it fails).
bool mayRetry(sqlite3_stmt* statement)
{
    // Outside a transaction a failed statement leaves nothing behind. The commit check matches the
    // lowercase text that exec prepares from "commit;"; a commit spelled differently is not
    // retried.
    if (sqlite3_get_autocommit(sqlite3_db_handle(statement)))
        return true;
    const char* sql = sqlite3_sql(statement);
    return sql && std::strncmp(sql, "commit", 6) == 0;
}

}  // namespace

// Closes each connection that is set; sqlite3_close_v2 defers the close while statements remain
// unfinalized.
SQLiteDatabase::~SQLiteDatabase()
{
    if (m_partsDb)
        sqlite3_close_v2(m_partsDb);
    if (m_db)
        sqlite3_close_v2(m_db);
}

// A function-local static, built on the first call with thread-safe initialisation, and kept until
// the program exits.
SQLiteDatabase& SQLiteDatabase::getInstance()
{
    static SQLiteDatabase instance;
    return instance;
}

// Throws instead of returning, so code after the call never runs on a closed store.
void SQLiteDatabase::requireOpen() const
{
    if (!m_open)
        throw database::DBException("The Database is closed");
}

SQLiteDatabase::DefaultAccount SQLiteDatabase::readDefaultAccount(CConfigFile& settings)
{
    // Missing or empty settings fall back to the account every installation had.
    DefaultAccount account{settings.getString(kUserSection, kDefaultNameKey),
                           settings.getString(kUserSection, kDefaultPasswordKey)};
    if (account.name.empty())
        account.name = kDefaultName;
    if (account.password.empty())
        account.password = kDefaultPassword;
    return account;
}

// Returns false when already open; otherwise the default account comes from the process-wide
// settings.
bool SQLiteDatabase::open(const std::string& path)
{
    if (m_open)
        return false;
    return open(path, CConfigFile::getInstance());
}

// SQLite calls this while another connection holds a lock, with attempt counted from 0 for each
// wait; returning 0 makes the step fail as busy, and 1 tries the lock again. m_busyWaits counts
// waits, not calls. The pause is 1, 2, 4, 8, 16 and 32 ms for attempts 0 to 5 and 50 ms after
// that, cut to the time left: with a 100 ms time-out and 90 ms waited, it sleeps 10 ms. For
// statements stepped outside step, t_stepStarted is unset and the wait counts from now.
int SQLiteDatabase::onBusy(void* self, int attempt)
{
    auto& db = *static_cast<SQLiteDatabase*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) {
        // One step waits at most the time-out in all, its retries included.
        t_busySince = t_stepStarted.value_or(now);
        ++db.m_busyWaits;
    }
    const auto timeout = std::chrono::milliseconds(db.m_busyTimeout.load());
    const auto waited = now - t_busySince;
    if (waited >= timeout) {
        t_busyTimedOut = true;
        return 0;
    }
    // Short sleeps first: a reader usually lets go within milliseconds.
    const auto pause = std::chrono::milliseconds(std::min(50, 1 << std::min(attempt, 6)));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, timeout - waited));
    return 1;
}

// A busy statement is retried only when the handler did not time out, fewer than 3 retries have
// run, and mayRetry allows it; this covers SQLite refusing at once without calling the handler.
// Each retry resets the statement and sleeps 5, 10, then 20 ms, so a statement is stepped at most
// four times. t_stepStarted is cleared afterwards so plain sqlite3_step calls on this thread start
// their own wait.
int SQLiteDatabase::step(sqlite3_stmt* statement)
{
    t_stepStarted = std::chrono::steady_clock::now();
    int result = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        t_busyTimedOut = false;
        result = sqlite3_step(statement);
        if (!isBusy(result) || t_busyTimedOut || attempt >= kBusyRetries || !mayRetry(statement))
            break;
        sqlite3_reset(statement);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    t_stepStarted.reset();
    return result;
}

// existed is read before sqlite3_open_v2, which creates a missing file, so only a new file gets
// tables and the default user. A failed open can still leave a handle, which is closed. The busy
// handler is installed before the first statement, createTables included. std::filesystem throws
// if it cannot set the permissions. m_open is set after createTables, which needs only m_db, and
// before migrate, whose helpers call requireOpen.
bool SQLiteDatabase::open(const std::string& path, CConfigFile& settings)
{
    if (m_open)
        return false;
    const DefaultAccount account = readDefaultAccount(settings);
    const bool existed = fileExists(path);
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder))
        std::filesystem::create_directories(folder);
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_busy_handler(m_db, &SQLiteDatabase::onBusy, this);
    m_path = path;
    // Projects and users are private to the person running the engine.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    if (!existed)
        createTables(account);
    m_open = 1;
    migrate(account);
    return true;
}

// The write mutex stays locked for the object's whole life, so other threads using this object
// wait here. begin immediate takes SQLite's write lock at once, so a busy file is waited for at
// the start rather than at the first write. Every nested level uses the same savepoint name;
// SQLite resolves a name to the most recent savepoint, so each level releases its own.
SQLiteDatabase::Transaction::Transaction(SQLiteDatabase& db) : m_db(db), m_lock(db.m_writeMutex)
{
    if (!m_db.m_db)
        throw database::DBException("The Database is closed");
    // A savepoint nests inside a transaction the same thread already holds.
    m_outermost = sqlite3_get_autocommit(m_db.m_db) != 0;
    m_db.exec(m_outermost ? "begin immediate;" : "savepoint store_transaction;");
    m_open = true;
}

// Runs only when commit did not. A savepoint needs rollback to and then release, because rollback
// to leaves it on the stack. The outermost transaction rolls back only if SQLite has not already
// done so. Errors are logged rather than thrown, because this may run during unwinding.
SQLiteDatabase::Transaction::~Transaction()
{
    if (!m_open)
        return;
    try {
        if (!m_outermost) {
            m_db.exec("rollback to store_transaction;");
            m_db.exec("release store_transaction;");
        } else if (!sqlite3_get_autocommit(m_db.m_db)) {
            // SQLite may have rolled it back already (a busy or full file).
            m_db.exec("rollback;");
        }
    } catch (const std::exception& e) {
        std::cout << "rollback failed: " << e.what() << std::endl;
    }
}

// If work throws, the destructor of transaction rolls back and the exception propagates.
void SQLiteDatabase::inTransaction(const std::function<void()>& work)
{
    requireOpen();
    Transaction transaction(*this);
    work();
    transaction.commit();
}

// An outermost transaction that SQLite already ended cannot be committed; throwing stops the
// caller from counting its writes as stored. If exec throws, m_open stays true and the destructor
// rolls back. Releasing a savepoint folds its changes into the outer transaction, which can still
// undo them.
void SQLiteDatabase::Transaction::commit()
{
    if (m_outermost && sqlite3_get_autocommit(m_db.m_db))
        throw database::DBException("SQLite Error: the transaction was rolled back\n");
    m_db.exec(m_outermost ? "commit;" : "release store_transaction;");
    m_open = false;
}

// A null db or a failed prepare leaves a null handle; require() turns that into a thrown error.
SQLiteDatabase::Prepared::Prepared(sqlite3* db, const std::string& sql) : m_db(db)
{
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &m_handle, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_handle);
        m_handle = nullptr;
    }
}

SQLiteDatabase::Prepared::~Prepared()
{
    sqlite3_finalize(m_handle);
}

SQLiteDatabase::Prepared& SQLiteDatabase::Prepared::require()
{
    if (!m_handle)
        throw sqliteError(m_db);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed.
SQLiteDatabase::Prepared& SQLiteDatabase::Prepared::bind(int index, const std::string& text)
{
    sqlite3_bind_text(m_handle, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

SQLiteDatabase::Prepared& SQLiteDatabase::Prepared::bind(int index, int value)
{
    sqlite3_bind_int(m_handle, index, value);
    return *this;
}

SQLiteDatabase::Prepared& SQLiteDatabase::Prepared::bindNull(int index)
{
    sqlite3_bind_null(m_handle, index);
    return *this;
}

// SQLITE_STATIC binds without copying, so data must stay valid until the statement has been
// stepped, finalized or rebound.
SQLiteDatabase::Prepared& SQLiteDatabase::Prepared::bindBlob(int index, const void* data, int size)
{
    sqlite3_bind_blob(m_handle, index, data, size, SQLITE_STATIC);
    return *this;
}

// Uses plain sqlite3_step rather than step, so a statement SQLite refuses outright is not retried;
// an error and the end of rows both return false.
bool SQLiteDatabase::Prepared::next()
{
    return m_handle && sqlite3_step(m_handle) == SQLITE_ROW;
}

// readTimeFields reports how many fields it filled, and fewer than minimumFields gives nullopt.
// timegm reads the fields as UTC, not local time.
std::optional<std::time_t> SQLiteDatabase::utcTime(const std::string& text, int minimumFields)
{
    std::tm fields{};
    if (readTimeFields(text, fields) < minimumFields)
        return std::nullopt;
    return timegm(&fields);
}

// Steps to SQLITE_DONE so the statement finishes, keeping the last id returned; an error or no row
// throws, and require() makes a failed prepare throw too.
int SQLiteDatabase::Prepared::insertedId()
{
    require();
    int id = -1;
    int result;
    while ((result = step(m_handle)) == SQLITE_ROW)
        id = sqlite3_column_int(m_handle, 0);
    if (result != SQLITE_DONE || id < 0)
        throw sqliteError(m_db);
    return id;
}

// Steps through and discards any rows; any result other than SQLITE_DONE throws.
void SQLiteDatabase::Prepared::run()
{
    require();
    int result;
    while ((result = step(m_handle)) == SQLITE_ROW) {
    }
    if (result != SQLITE_DONE)
        throw sqliteError(m_db);
}

// Counts the rows changed by the most recent finished statement on the whole connection, not only
// by this statement.
int SQLiteDatabase::Prepared::changes() const
{
    return sqlite3_changes(m_db);
}

// Rewinds the statement and clears its bindings so it can be bound and run again.
void SQLiteDatabase::Prepared::reset()
{
    sqlite3_reset(m_handle);
    sqlite3_clear_bindings(m_handle);
}

// Reads the connection's latest error message; the exception is returned for the caller to throw.
database::DBException SQLiteDatabase::sqliteError(sqlite3* db)
{
    return database::DBException("SQLite Error: " + std::string(sqlite3_errmsg(db)) + "\n");
}

// Returns -1 both when prepare fails and when no row matches; bind fills the placeholders before
// the first step.
int SQLiteDatabase::firstId(const std::string& sql, const Binder& bind)
{
    Prepared query(m_db, sql);
    if (!query.ok())
        return -1;
    bind(query);
    return query.next() ? sqlite3_column_int(query.get(), 0) : -1;
}

// Takes the write mutex so the write cannot interleave with another thread's Transaction; a closed
// store or a failed prepare throws.
void SQLiteDatabase::runWithId(const char* sql, int id)
{
    requireOpen();
    std::lock_guard lock(m_writeMutex);
    Prepared statement(m_db, sql);
    statement.bind(1, id).run();
}

// Prepares each statement in turn from the remaining tail, so single commands and multi-statement
// strings alike run through step. Text holding only whitespace or a comment yields a null handle
// with SQLITE_OK and is skipped. The first failure throws; statements before it stay applied
// unless a transaction surrounds the call.
void SQLiteDatabase::exec(const std::string& sql)
{
    std::lock_guard lock(m_writeMutex);
    if (!m_db)
        throw database::DBException("The Database is closed");
    // Statement by statement, so that a busy file is waited for and retried.
    const char* next = sql.c_str();
    while (next && *next) {
        Statement statement;
        const char* tail = nullptr;
        int result = sqlite3_prepare_v2(m_db, next, -1, &statement.handle, &tail);
        next = tail;
        if (result == SQLITE_OK && statement.handle) {
            while ((result = step(statement.handle)) == SQLITE_ROW) {
            }
        }
        if (result != SQLITE_OK && result != SQLITE_DONE)
            throw sqliteError(m_db);
    }
}

// Binds texts to placeholders 1 to n in order, copying each one; only the first statement of the
// text runs. A failed prepare or bind skips stepping and throws.
void SQLiteDatabase::execBound(const BoundSql& statement)
{
    std::lock_guard lock(m_writeMutex);
    if (!m_db)
        throw database::DBException("The Database is closed");
    Statement prepared;
    int result = sqlite3_prepare_v2(m_db, statement.sql.c_str(), -1, &prepared.handle, nullptr);
    for (std::size_t i = 0; result == SQLITE_OK && i < statement.texts.size(); ++i)
        result = sqlite3_bind_text(prepared.handle, static_cast<int>(i + 1), statement.texts[i].c_str(),
                                   static_cast<int>(statement.texts[i].size()), SQLITE_TRANSIENT);
    if (result == SQLITE_OK) {
        while ((result = step(prepared.handle)) == SQLITE_ROW) {
        }
    }
    if (result != SQLITE_OK && result != SQLITE_DONE)
        throw sqliteError(m_db);
}

// Entries without texts go to exec and may hold several statements; all entries commit together or
// none do.
void SQLiteDatabase::execAll(const std::vector<BoundSql>& statements)
{
    Transaction transaction(*this);
    for (const auto& statement : statements) {
        if (statement.texts.empty())
            exec(statement.sql);
        else
            execBound(statement);
    }
    transaction.commit();
}

// A new file starts at version 0.0.3, and migrate brings it forward in the same open. The default
// password is stored as a hash made with m_passwordCost.
void SQLiteDatabase::createTables(const DefaultAccount& account)
{
    execAll({
        kCreateProjects,
        "create table files (id integer primary key asc autoincrement, project_id integer references "
        "projects(id), meta_data text, file_name text, creation_date text, modify_date text, file_type integer, "
        "file blob);",
        kCreateUser,
        {kInsertDefaultUser, {account.name, database::PasswordHash::hash(account.password, m_passwordCost)}},
        "create table dbinfo (id integer primary key asc autoincrement, key text, value text);",
        "insert into dbinfo (key, value) values('version', '0.0.3');",
        "insert into dbinfo (key, value) values('date created', datetime('now'));",
        "create unique index idinex on files(id asc);",
    });
}

// Each step checks the version text and then advances it, so the checks run in order and a file at
// 0.0.2 passes through every step in one call. Each step is its own transaction: if one throws,
// the steps before it stay committed, dbinfo shows where it stopped, and the exception leaves
// open. Temporary projects are cleaned before the version check, so this also happens on a file
// without a version entry.
void SQLiteDatabase::migrate(const DefaultAccount& account)
{
    std::unordered_map<std::string, std::string> info;
    readDbInfo(info);
    cleanupTemporaryProjects();
    auto found = info.find("version");
    if (found == info.end()) {
        std::cout << "project database has no version entry; its schema is left as it is" << std::endl;
        return;
    }
    std::string& version = found->second;

    if (version == "0.0.2") {
        // The version entry is written, but the step to 0.0.4 looks at the old text.
        execAll({
            kCreateUser,
            {kInsertDefaultUser, {account.name, database::PasswordHash::hash(account.password, m_passwordCost)}},
            // Accounts kept inside the projects still carry plain-text
            // passwords; each is replaced by its hash at its first login.
            "insert into user(name,passwd) SELECT DISTINCT username,password FROM projects Where "
            "projects.username is not null and projects.username != '' ORDER BY username;",
            "alter table projects add column userid integer",
            {"update projects set userid = (Select id from user where (user.name = projects.username and "
             "user.passwd = projects.password) or (projects.username='' and user.name=? ));",
             {account.name}},
            "alter table projects rename to temp;",
            kCreateProjects,
            "insert into projects select id, ext_project_id, pgroup, name, author, creation_date, modify_date, "
            "template_project_id, description, userid from temp;",
            "drop table temp;",
            "update dbinfo set value='0.0.3' where key='version';",
            kLastVersionUpdate,
        });
    }
    if (version == "0.0.3" || version == "0.0.2") {
        execAll({
            "create table hirarchy (id integer primary key asc autoincrement,kategorie text, typ text, "
            "suchfilter text, kategoriecode text, last_modify_date text);",
            "update dbinfo set value='0.0.4' where key='version';",
            kLastVersionUpdate,
        });
        version = "0.0.4";
    }
    if (version == "0.0.4") {
        execAll({
            "alter table projects add column fileVersion text;",
            "update dbinfo set value='0.0.5' where key='version';",
            kLastVersionUpdate,
        });
        version = "0.0.5";
    }
    if (version == "0.0.5") {
        execAll({
            "alter table projects add column categories text;",
            "update dbinfo set value='0.0.6' where key='version';",
            kLastVersionUpdate,
        });
        version = "0.0.6";
    }
    if (version == "0.0.6") {
        execAll({
            "update dbinfo set value='0.0.7' where key='version';",
            "alter table user add column classroom text default none;",
            "alter table user add column show_hints BIT default 1 NOT NULL;",
        });
        version = "0.0.7";
    }
    if (version == "0.0.7") {
        execAll({
            "drop table hirarchy;",
            "create table hirarchy (id integer primary key asc autoincrement,kategorie text, kategorie_en text, "
            "typ text, suchfilter text, kategoriecode text) ;",
            "create table possible_projects (id integer primary key asc autoincrement,pnummer text,file text, "
            "suchfilter text) ;",
            "update dbinfo set value='0.0.8' where key='version';",
            kLastVersionUpdate,
        });
        version = "0.0.8";
    }
    // Optional in every version: what binding needs of a stored series,
    // dropped by any change of its row, whichever program makes it.
    try {
        // A failure here is only logged and opening goes on; saveSeriesSummary then logs each
        // summary it cannot write.
        execAll({
        "create table if not exists series_summaries (file_id integer primary key, block_length integer, "
        "sample_count integer, min_x real, max_x real, min_y real, max_y real, x_ordered integer);",
        "create trigger if not exists series_summaries_insert after insert on files begin "
        "delete from series_summaries where file_id=new.id; end;",
        "create trigger if not exists series_summaries_update after update on files begin "
        "delete from series_summaries where file_id=old.id or file_id=new.id; end;",
        "create trigger if not exists series_summaries_delete after delete on files begin "
        "delete from series_summaries where file_id=old.id; end;",
        });
    } catch (const database::DBException& e) {
        std::cout << "series summaries not kept: " << e.what() << std::endl;
    }
}

// A prepare failure returns an empty list, the same as no rows; bind decides whether parameter 1
// is set.
std::vector<long long> SQLiteDatabase::queryIds(const std::string& sql, long long parameter, bool bind)
{
    std::vector<long long> ids;
    Statement statement;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK)
        return ids;
    if (bind)
        sqlite3_bind_int64(statement.handle, 1, parameter);
    while (sqlite3_step(statement.handle) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(statement.handle, 0));
    return ids;
}

// The files of each temporary project are deleted before the projects, so no document is left
// pointing at a removed project. A template copy is dropped only when a one-row probe of files
// finds nothing. Each exec runs alone, outside a transaction.
void SQLiteDatabase::cleanupTemporaryProjects()
{
    requireOpen();
    // Projects of no user are left over from sessions that never logged in.
    const auto temporary = queryIds("select id from projects where userid=?;", -1, true);
    for (long long id : temporary)
        exec("delete from files where project_id=" + std::to_string(id) + ";");
    if (!temporary.empty())
        exec("delete from projects where userid=-1;");

    requireOpen();
    // Template copies that never received a document.
    const auto templates = queryIds(
        "select id from projects where ext_project_id = 'zelvo_template' and template_project_id!='';", 0, false);
    for (long long id : templates)
        if (queryIds("select id from files where project_id=? limit 1;", id, true).empty())
            exec("delete from projects where id=" + std::to_string(id) + ";");
}

// Reads key and value from columns 1 and 2, after the id. emplace keeps the first row seen for a
// key, so repeated last_version_update rows do not overwrite one another. A missing dbinfo table
// leaves info empty, and migrate then leaves the schema as it is.
void SQLiteDatabase::readDbInfo(std::unordered_map<std::string, std::string>& info)
{
    requireOpen();
    Statement statement;
    if (sqlite3_prepare_v2(m_db, "select * from dbinfo;", -1, &statement.handle, nullptr) != SQLITE_OK)
        return;
    while (sqlite3_step(statement.handle) == SQLITE_ROW)
        info.emplace(columnText(statement.handle, 1), columnText(statement.handle, 2));
}

// last_insert_rowid gives 0 when nothing was inserted on this connection; -1 comes only from a
// failed prepare.
long long SQLiteDatabase::lastInsertId()
{
    requireOpen();
    auto ids = queryIds("select last_insert_rowid();", 0, false);
    return ids.empty() ? -1 : ids.back();
}

// A null column becomes the text "NULL", not an empty string, so a project without a description
// reads back with the description "NULL".
std::string SQLiteDatabase::columnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "NULL";
}
