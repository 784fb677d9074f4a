#pragma once

#include "common/ConfigFile.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/TestSupport.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

namespace teststore {

// Settings in a folder of their own, so that tests never touch the
// installation's zeldim.ini; without a [User] section.
inline CConfigFile& plainSettings()
{
    static testsupport::TempDir folder;
    static CConfigFile settings(folder.path());
    return settings;
}

// Opens with the cheapest password hashes.
inline bool openCheap(SQLiteDatabase& db, const std::string& path, CConfigFile& settings = plainSettings())
{
    db.setPasswordCost(database::PasswordHash::cheapest());
    return db.open(path, settings);
}

// The process-wide database, opened once in a folder of its own with the
// cheapest password hashes.
inline bool openProcessDatabase()
{
    static testsupport::TempDir folder;
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    db.setPasswordCost(database::PasswordHash::cheapest());
    return db.isOpen() || openCheap(db, (folder.path() / "Ondara.db").string());
}

// Another program's connection to a database file that holds it locked
// until released: reading (a read transaction) or writing (a write
// transaction that has not committed).
class OutsideLock {
public:
    enum Kind { kReading, kWriting };
    OutsideLock(const std::string& path, Kind kind)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            return;
        const char* sql = kind == kReading ? "begin; select count(*) from user;" : "begin immediate;";
        m_held = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~OutsideLock()
    {
        release();
        sqlite3_close(m_db);
    }
    OutsideLock(const OutsideLock&) = delete;
    OutsideLock& operator=(const OutsideLock&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            sqlite3_exec(m_db, "rollback;", nullptr, nullptr, nullptr);
        m_held = false;
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

// Waits until a statement of the database has found the file locked more
// often than `before` times; false after the bound.
inline bool waitForBusyWait(const SQLiteDatabase& db, std::uint64_t before,
                            std::chrono::seconds bound = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (db.getBusyWaits() <= before) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace teststore
