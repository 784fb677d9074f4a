#pragma once

#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace teststore {

// Runs SQL on a file directly, as another program or an older engine would.
inline void execRaw(const std::filesystem::path& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A test on a new database file of its own, opened with the cheapest
// password hashes.
class FreshDatabase : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openCheap(db, path.string())); }

    testsupport::TempDir dir;
    std::filesystem::path path = dir.path() / "Ondara.db";
    SQLiteDatabase db;
};

}  // namespace teststore
