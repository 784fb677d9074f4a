#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Runs SQL on a database file directly, as another program would; the rows
// of its result with every column as its bytes, "NULL" for a null.
inline std::vector<std::vector<std::string>> query(const std::filesystem::path& path, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const void* bytes = sqlite3_column_blob(statement, i);
                if (sqlite3_column_type(statement, i) == SQLITE_NULL)
                    row.emplace_back("NULL");
                else
                    row.emplace_back(static_cast<const char*>(bytes), bytes ? sqlite3_column_bytes(statement, i) : 0);
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

}  // namespace testsupport
