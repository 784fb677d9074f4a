#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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
    // False when already open or SQLite cannot open the file.
    bool open(const std::string& path);
    bool isOpen() const { return m_open != 0; }

    // Runs a statement that changes data; throws database::DBException on failure.
    void exec(const std::string& sql);
    // key -> value of every dbinfo row; the first value of a key wins.
    void readDbInfo(std::unordered_map<std::string, std::string>& info);
    long long lastInsertId();

    // Text of a result column; SQL NULL reads as "NULL".
    static std::string columnText(sqlite3_stmt* statement, int column);

    static constexpr const char* kNewestVersion = "0.0.8";

private:
    void requireOpen() const;
    void createTables();
    void migrate();
    void cleanupTemporaryProjects();
    // Runs the statements as one transaction.
    void execAll(const std::vector<std::string>& statements);
    std::vector<long long> queryIds(const std::string& sql, long long parameter, bool bind);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    int m_open = 0;
};
