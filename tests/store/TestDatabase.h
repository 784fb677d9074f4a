#pragma once

#include "app/ConfigFile.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/TestSupport.h"

#include <string>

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

}  // namespace teststore
