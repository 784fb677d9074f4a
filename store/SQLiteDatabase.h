#pragma once

#include "store/PasswordHash.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class CConfigFile;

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

    // Runs a statement that changes data; throws database::DBException on failure.
    void exec(const std::string& sql);
    // key -> value of every dbinfo row; the first value of a key wins.
    void readDbInfo(std::unordered_map<std::string, std::string>& info);
    long long lastInsertId();

    // Text of a result column; SQL NULL reads as "NULL".
    static std::string columnText(sqlite3_stmt* statement, int column);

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

private:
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

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    int m_open = 0;
    database::PasswordHash::Cost m_passwordCost = database::PasswordHash::interactive();
};
