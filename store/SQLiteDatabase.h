#pragma once

#include "database/DBProjectFile.h"
#include "store/PasswordHash.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;
class CConfigFile;

// One row of the experiment catalogue (table possible_projects).
struct PossibleProjectEntry {
    int id = -1;
    // The experiment's product number.
    std::string pnummer;
    // One object per language with the texts title, descr, download and timestamp.
    boost::property_tree::ptree file;
    // The server's categories as stored (JSON text).
    std::string suchfilter;
    // The category paths of the "categorie" texts of suchfilter, level by level.
    std::vector<std::vector<std::string>> categories;
};

// A time text of the experiment server, "year-month-day hour:minute:second"
// with an optional trailing Z (or T between date and time), as local time.
// Fields that cannot be read count as 0.
std::time_t parseTimestamp(const std::string& text);

namespace database {
class BlockParts;
class CVisualElement;
class DBException;
class DBFile;
class DataPool;
}

// The project database "Ondara.db": one SQLite connection shared by every
// thread of the process.
class SQLiteDatabase {
public:
    SQLiteDatabase() = default;
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    static SQLiteDatabase& getInstance();

    // Opens or creates the file and brings its schema to the newest version.
    // False when already open or SQLite cannot open the file. The account a
    // new file starts with comes from the settings ([User] defaultName and
    // defaultPassword); the first form reads the process-wide settings.
    bool open(const std::string& path);
    bool open(const std::string& path, CConfigFile& settings);
    bool isOpen() const { return m_open != 0; }
    // The file given to a successful open.
    const std::string& getPath() const { return m_path; }

    // Runs a statement that changes data; throws database::DBException on failure.
    void exec(const std::string& sql);
    // Runs `work` as one transaction (a savepoint inside another): its writes
    // are committed when it returns and undone when it throws, and the
    // exception passes on. Other threads' writes wait until it ends.
    void inTransaction(const std::function<void()>& work);

    // How long a statement waits while another connection (another program
    // reading the file, another engine) holds it locked; a statement that
    // still finds it locked fails with "database is locked".
    static constexpr std::chrono::milliseconds kBusyTimeout{3000};
    void setBusyTimeout(std::chrono::milliseconds timeout) { m_busyTimeout = timeout.count(); }
    // How often a statement found the file locked by another connection.
    std::uint64_t getBusyWaits() const { return m_busyWaits; }
    // Steps a statement of a connection opened by this object. A locked
    // file is waited for up to the busy time-out, and a statement that SQLite
    // refused at once is tried again a few times where that is safe (outside
    // a transaction, or a commit). The result of the last step.
    static int step(sqlite3_stmt* statement);
    // key -> value of every dbinfo row; the first value of a key wins.
    void readDbInfo(std::unordered_map<std::string, std::string>& info);
    long long lastInsertId();

    // Text of a result column; SQL NULL reads as "NULL".
    static std::string columnText(sqlite3_stmt* statement, int column);
    // A "year-month-day hour:minute:second" text that SQLite wrote in UTC
    // (datetime('now')), read as UTC; nothing when fewer than minimumFields
    // fields can be read. Fields missing after those count as 0.
    static std::optional<std::time_t> utcTime(const std::string& text, int minimumFields);

    static constexpr const char* kNewestVersion = "0.0.8";

    // ---- Users (Users.cpp) --------------------------------------------------
    // A user row as column name -> text; SQL NULL reads as "NULL".
    using Row = std::unordered_map<std::string, std::string>;

    // Cost of the password hashes written from now on (tests lower it).
    void setPasswordCost(const database::PasswordHash::Cost& cost) { m_passwordCost = cost; }
    const database::PasswordHash::Cost& getPasswordCost() const { return m_passwordCost; }

    // Id of the row with this name whose password is `passwd`, -1 when there
    // is none. A plain-text password of an older database that matches is
    // replaced by its hash.
    int checkLogin(const std::string& name, const std::string& passwd);
    // checkLogin, then that row into `row` (the first value of a key wins).
    // False on a wrong login or any failure.
    bool getUser(const std::string& name, const std::string& passwd, Row& row);
    // The row with the highest id.
    bool getLastUser(Row& row);
    bool getUserById(int id, Row& row);
    // Id of the first row with that name, -1 when there is none.
    int getUserIdByName(const std::string& name);
    // Inserts a user with a hashed password and both time stamps set to now.
    // The new id, -2 when the name is taken, -1 when the statement cannot be built.
    int createUser(const std::string& name, const std::string& passwd, const std::string& lang);
    // Sets one column of a row to a text. Only name, lang, classroom,
    // show_hints, SSId and last_project; anything else throws
    // std::runtime_error "<column> change failed", as does a name taken by
    // another row.
    void updateUser(int id, const std::string& column, const std::string& value);
    // Sets last_login or last_passwd_change to the current time (UTC).
    void stampUser(int id, const std::string& column);
    // Stores the hash of a new password and stamps last_passwd_change.
    void setUserPassword(int id, const std::string& passwd);

    static constexpr const char* kUserSection = "User";
    static constexpr const char* kDefaultNameKey = "defaultName";
    static constexpr const char* kDefaultPasswordKey = "defaultPassword";
    static constexpr const char* kDefaultName = "ZELVO Systeme";
    static constexpr const char* kDefaultPassword = "__ruxal__";

    // ---- Projects and project files (Projects.cpp) ----------------------------
    using Projects = std::vector<database::DBProjectFile>;

    static constexpr const char* kTemplateExtId = "zelvo_template";
    static constexpr const char* kPlaygroundExtId = "playground";
    static constexpr const char* kUserTemplateExtId = "mytemplate";

    // The external ids the session gives projects of its own ("zelvo_template",
    // "playground", "mytemplate"); no file or front-end name takes them.
    static bool isReservedExtId(const std::string& extId);
    // A template of the experiment download, which every user sees: the
    // external id "zelvo_template" with a product number as template id. A
    // row that has only the external id is its owner's alone.
    static bool isSharedTemplate(const database::DBProjectFile& project);
    // The user's own projects (none without a user) and the shared templates.
    static bool isVisibleTo(const database::DBProjectFile& project, int userId);

    // Writes the project row (a new one while the id is -1, which then gives
    // the project and its documents the new id) and every changed document.
    // A group of -1 is stored and set as 0. Throws database::DBException when
    // the row cannot be written; false when a document could not be written
    // (the others are still saved).
    bool saveProject(database::DBProjectFile& project);
    // Writes the document's row when it is marked modified; afterwards it
    // carries its row id and is no longer marked. True also when there was
    // nothing to write; false when the row could not be written.
    bool saveFile(database::DBFile& file);
    bool saveFile(const std::shared_ptr<database::DBFile>& file);
    // After a data pool was saved: the samples go back to the store, to be
    // read as those of a pool loaded without its block are, when the pool is
    // unchanged since its block had the generation given and the store keeps
    // a summary of the block as saved. False when the pool keeps its block.
    bool releaseSavedBlock(database::DataPool& pool, std::uint64_t generation);

    // Queries append projects without documents to `list` and return its
    // size afterwards. Only the columns ext_project_id, template_project_id,
    // name, author and description (text) and id, userid, pgroup (int) are
    // accepted; any other column appends nothing.
    int getProjectsByTextColumn(const std::string& column, const std::string& value, Projects& list);
    int getProjectsByIntColumn(const std::string& column, int value, Projects& list);
    int getProjectsByTemplateId(const std::string& templateId, Projects& list);
    int getProjectsByExtId(const std::string& extId, Projects& list);
    int getProjectsByUserId(int userId, Projects& list);
    // The shared templates.
    Projects getTemplateProjects();

    // Lookups for ids that come from a front end: only the projects of that
    // user and the shared templates are found.
    std::optional<database::DBProjectFile> getProjectById(int id, int userId);
    int getProjectsByExtId(const std::string& extId, int userId, Projects& list);
    // The document if it belongs to a project the user may see, else none.
    std::unique_ptr<database::DBFile> loadFile(int id, int userId);
    // False when the document is not one the user may see or was not deleted.
    bool deleteFile(int id, int userId);

    // True when the user has a project with that external id (the name
    // takes no part). False on a closed database.
    bool projectExists(int userId, const std::string& extId, const std::string& name = "");
    // Deletes the project with that external id (and, when asked, every
    // project made from it) with their documents, in one transaction. False
    // when no such project exists or the deletion failed (nothing deleted).
    bool deleteProject(const std::string& extId, bool withCopies);
    // The project's documents, then the project row, in one transaction.
    // Throws database::DBException when it fails (nothing is deleted).
    bool deleteProjectById(int id);
    bool deleteProjectFiles(int projectId);
    bool deleteFile(int id);

    // Appends one project per row of a "select * from projects" statement.
    static void readProjectRows(sqlite3_stmt* statement, Projects& list);

    // ---- Project file factory and loading (ProjectFiles.cpp) -----------------
    // A new document of the kind for the file type (visual elements by the
    // "type" of the meta tree). Throws std::runtime_error
    // "DatabaseFile::undefined" for -1 and for types without a kind.
    static std::unique_ptr<database::DBFile> createFile(int fileType, const boost::property_tree::ptree& meta);
    // The same from a meta text ("" counts as "{}"); JSON errors pass on.
    static std::unique_ptr<database::DBFile> createFileFromMeta(int fileType, const std::string& meta);
    // A new visual element of the kind numbered by `type` (analog or digital
    // scale, diagram, table, scope); none for any other number.
    static std::unique_ptr<database::CVisualElement> createVisualElement(int type);
    // The document of that row, or none.
    std::unique_ptr<database::DBFile> loadFile(int id);
    // Adds the project's stored documents of that type (13: all) that it does
    // not hold yet.
    void loadProjectFiles(database::DBProjectFile& project, int fileType);
    void loadProjectFilesOfTypes(database::DBProjectFile& project, const std::vector<int>& fileTypes);

    // ---- Template projects (Templates.cpp) -------------------------------------
    // Copies the template project `templateExtId` (a project of the user or a
    // "zelvo_template" row, with an empty template id) with its documents as
    // the user's project `extId`. The result carries the new row id, the
    // name and the loaded documents; id -1 when nothing was copied (the user
    // already has `extId`, or there is no such template).
    database::DBProjectFile createProjectFromTemplate(int userId, const std::string& extId,
                                                      const std::string& templateExtId, const std::string& name);
    // Copies the user's project `sourceExtId` with its documents (PDF
    // documents only when asked) as a project named and identified by
    // `title`, and points the copied diagrams and tables at the copied data
    // pools. Id -1 when the user has no such project.
    database::DBProjectFile copyProjectAsTemplate(int userId, const std::string& title, const std::string& sourceExtId,
                                                  bool withPdf);

    // ---- Experiment catalogue (Catalogue.cpp) ----------------------------------
    // Column name of the table hirarchy -> its texts, one per row in row order.
    using Hierarchy = std::unordered_map<std::string, std::vector<std::string>>;
    // Product number -> catalogue entry.
    using PossibleProjects = std::map<std::string, PossibleProjectEntry>;

    // Bounds on what the experiment server sends: hierarchy rows of one
    // import, entries of one directory and rows of possible_projects; bytes of
    // any one text; columns of the table hirarchy.
    static constexpr std::size_t kMaxCatalogueRows = 10000;
    static constexpr std::size_t kMaxCatalogueText = 64 * 1024;
    static constexpr std::size_t kMaxHierarchyColumns = 64;

    // Replaces the rows of the table hirarchy by the server's category rows
    // ("hirarchy.kategorieen-Zeile" in the tree), adding the column of the
    // language's category names when the rows carry one ("Kategorie_" + the
    // language in upper case) and the table lacks it. All in one transaction;
    // a tree without rows, with more rows than the bound or with an overlong
    // text leaves the stored rows as they are. A column name that is not
    // lower-case letters and underscores is refused.
    void importHierarchy(const boost::property_tree::ptree& tree, const std::string& language);
    // Appends the columns of the language ("de": kategorie; another language:
    // the columns whose name contains "kategorie_" + language; empty: all)
    // with id, typ, suchfilter and kategoriecode. True when more than four
    // columns were read.
    bool getHierarchy(const std::string& language, Hierarchy& map);
    // Adds every row of possible_projects (the first row of a product number
    // wins). True when the map then holds at least two entries.
    bool getPossibleProjects(PossibleProjects& map);
    // Merges the server's directory entries (the children of the list) into
    // possible_projects for the language, in one transaction: new product
    // numbers are inserted; known ones take the entry's texts when it is newer
    // or its download flag differs. False when the list is over the bound, or
    // when a single entry is newer than the stored one with the same flag
    // (nothing is written then).
    bool mergePossibleProjects(const boost::property_tree::ptree& list, const std::string& language);

    // Sets the suchfilter text and the category paths read from it.
    static void setEntryCategories(PossibleProjectEntry& entry, const std::string& suchfilter);
    // Replaces the language's object of a file document by these texts.
    static void putLanguageEntry(boost::property_tree::ptree& file, const std::string& language,
                                 const std::string& title, const std::string& descr, bool download,
                                 const std::string& timestamp);

    // While it lives, the part reads of stored series that its thread makes
    // through this store share one read of it: one read transaction and one
    // blob moved from row to row, in place of one of each per series. A
    // writer waits for that read, so it lives no longer than one request.
    // Nested on one thread, the outermost one shares.
    class SharedPartReads {
    public:
        explicit SharedPartReads(SQLiteDatabase& db);
        ~SharedPartReads();
        SharedPartReads(const SharedPartReads&) = delete;
        SharedPartReads& operator=(const SharedPartReads&) = delete;

        // The open blob, moved between rows; parts handed out read through it
        // only while it is still on their row.
        struct Blob {
            sqlite3_blob* handle = nullptr;
            std::uint64_t moves = 0;
        };

    private:
        friend class SQLiteDatabase;
        SQLiteDatabase& m_db;
        bool m_sharing = false;
        std::shared_ptr<Blob> m_blob;
    };

private:
    // The condition on a projects row of being a shared template; its one
    // parameter is bound to kTemplateExtId.
    static constexpr const char* kSharedTemplateRow = "(ext_project_id=? and length(template_project_id)>0)";

    // Holds the write lock and a savepoint: released on commit(), rolled
    // back otherwise. Nests; other threads' writes wait until it ends.
    class Transaction {
    public:
        explicit Transaction(SQLiteDatabase& db);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        SQLiteDatabase& m_db;
        std::unique_lock<std::recursive_mutex> m_lock;
        bool m_open = false;
        // The outermost transaction takes the write lock at its start, so
        // that it waits for other writers there rather than failing midway.
        bool m_outermost = false;
    };
    // Serialises transactions and writes on the shared connection, so that
    // no thread's statement falls into another thread's transaction.
    std::recursive_mutex m_writeMutex;

    // A compiled statement, finalised with the object; ok() is false when it
    // did not compile.
    class Prepared {
    public:
        Prepared(sqlite3* db, const std::string& sql);
        ~Prepared();
        Prepared(const Prepared&) = delete;
        Prepared& operator=(const Prepared&) = delete;
        bool ok() const { return m_handle != nullptr; }
        // Throws database::DBException when the statement did not compile.
        Prepared& require();
        sqlite3_stmt* get() const { return m_handle; }
        Prepared& bind(int index, const std::string& text);
        Prepared& bind(int index, int value);
        Prepared& bindNull(int index);
        // The bytes must stay valid until the statement has run.
        Prepared& bindBlob(int index, const void* data, int size);
        // True while a row comes back.
        bool next();
        // Steps to the end; throws database::DBException when it fails.
        void run();
        // Runs an insert with "returning id": the new row's id; throws like run.
        int insertedId();
        // Rows the connection changed with its latest statement.
        int changes() const;
        // Ready to run again, with no parameters bound.
        void reset();

    private:
        sqlite3* m_db;
        sqlite3_stmt* m_handle = nullptr;
    };

    // "SQLite Error: <the connection's last error>\n".
    static database::DBException sqliteError(sqlite3* db);
    // True when the column is one of the names a statement may be built with.
    template <std::size_t N>
    static bool isOneOf(const std::array<const char*, N>& names, const std::string& column)
    {
        return std::any_of(names.begin(), names.end(), [&](const char* name) { return column == name; });
    }
    using Binder = std::function<void(Prepared&)>;
    // The integer of the first row's first column; -1 when there is no row
    // or the statement does not compile.
    int firstId(const std::string& sql, const Binder& bind);
    // The query of getProjectsByTextColumn and getProjectsByIntColumn, for a
    // column among `columns`.
    template <std::size_t N, class Value>
    int getProjectsByColumn(const std::array<const char*, N>& columns, const std::string& column, const Value& value,
                            Projects& list);
    // Runs a write whose one parameter is the id, under the write lock;
    // throws database::DBException when it fails.
    void runWithId(const char* sql, int id);

    // The writes of saveProject, inside its transaction.
    bool saveProjectRows(database::DBProjectFile& project);
    std::unique_ptr<database::DBFile> readFileRow(sqlite3_stmt* statement);
    // Reads the block of the document of that id when a data pool loaded
    // without it is first asked for its samples; reads nothing once this
    // store has gone.
    std::function<bool(std::unique_ptr<char[]>&, int&)> blockReader(int id);
    // Opens the block of the document of that id for reading in parts,
    // through a read-only connection of its own; nothing once this store has gone.
    std::function<std::unique_ptr<database::BlockParts>()> blockPartsOpener(int id);
    // Hands the data pools of the project that were loaded without their
    // blocks the summaries kept of them (table series_summaries).
    void attachSeriesSummaries(database::DBProjectFile& project);
    // Keeps the summary of a data pool's block as just saved; a store
    // without the table keeps none.
    void saveSeriesSummary(int id, const char* block, int size);
    std::vector<std::pair<int, int>> copyFiles(int fromProject, int toProject, int skipType);
    // A new project row and its documents, source row id -> copy's row id.
    struct ProjectCopy {
        int row = -1;
        std::map<int, int> files;
    };
    // In one transaction: inserts a project row with `insertSql` (an insert
    // "returning id", parameters set by `bind`) and copies the documents of
    // `sourceRow` but those of `skipType` to it. Nothing when that fails: the
    // failure is logged as "<failure>: <error>" and nothing is stored.
    std::optional<ProjectCopy> copyProject(const std::string& insertSql, const Binder& bind, int sourceRow,
                                           int skipType, const std::string& failure);

    // One statement with text parameters bound in order.
    struct BoundSql {
        BoundSql(const char* text) : sql(text) {}
        BoundSql(std::string text) : sql(std::move(text)) {}
        BoundSql(std::string text, std::vector<std::string> parameters)
            : sql(std::move(text)), texts(std::move(parameters)) {}
        std::string sql;
        std::vector<std::string> texts;
    };
    struct DefaultAccount {
        std::string name;
        std::string password;
    };
    static DefaultAccount readDefaultAccount(CConfigFile& settings);

    void requireOpen() const;
    void createTables(const DefaultAccount& account);
    void migrate(const DefaultAccount& account);
    void cleanupTemporaryProjects();
    // Runs a statement with bound texts; throws database::DBException on failure.
    void execBound(const BoundSql& statement);
    // Runs the statements as one transaction.
    void execAll(const std::vector<BoundSql>& statements);
    std::vector<long long> queryIds(const std::string& sql, long long parameter, bool bind);

    static int onBusy(void* self, int attempt);

    // Serialises the hierarchy import and reads.
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    // The read-only connection of the part readers, opened when first
    // needed (under m_partsMutex); it serialises its calls itself.
    sqlite3* partsConnection();
    std::mutex m_partsMutex;
    sqlite3* m_partsDb = nullptr;
    bool m_partsTried = false;
    // Lives as long as this store: block readers hold it weakly.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
    int m_open = 0;
    std::string m_path;
    std::atomic<std::chrono::milliseconds::rep> m_busyTimeout{kBusyTimeout.count()};
    std::atomic<std::uint64_t> m_busyWaits{0};
    database::PasswordHash::Cost m_passwordCost = database::PasswordHash::interactive();
};
