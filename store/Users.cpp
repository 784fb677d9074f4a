// User operations of the project database.

#include "store/DBException.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"

#include <sqlite3.h>

#include <array>
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace {

// Columns a caller may set to a text of its choice. The password and the time
// stamps have operations of their own.
constexpr std::array<const char*, 6> kTextColumns = {"name", "lang", "classroom", "show_hints", "SSId",
                                                     "last_project"};
constexpr std::array<const char*, 2> kTimeColumns = {"last_login", "last_passwd_change"};

// Every column of every row into the map; a key already there keeps its value.
void fillRowMap(sqlite3_stmt* query, SQLiteDatabase::Row& row)
{
    while (sqlite3_step(query) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(query);
        for (int i = 0; i < columns; ++i)
            row.emplace(sqlite3_column_name(query, i), SQLiteDatabase::columnText(query, i));
    }
}

}  // namespace

int SQLiteDatabase::checkLogin(const std::string& name, const std::string& passwd)
{
    requireOpen();
    // Older databases may hold a name more than once; the login belongs to the
    // first row whose password matches.
    std::vector<std::pair<int, std::string>> candidates;
    {
        Prepared query(m_db, "select id, passwd from user where name=? order by id;");
        if (!query.ok())
            return -1;
        query.bind(1, name);
        while (sqlite3_step(query.get()) == SQLITE_ROW) {
            // A row without a password can never be logged in to.
            if (sqlite3_column_type(query.get(), 1) == SQLITE_NULL)
                continue;
            candidates.emplace_back(sqlite3_column_int(query.get(), 0), columnText(query.get(), 1));
        }
    }
    for (const auto& [id, stored] : candidates) {
        if (!database::PasswordHash::verify(passwd, stored))
            continue;
        if (!database::PasswordHash::isHash(stored)) {
            // Plain text of an older database: replace it by its hash, only if
            // nobody changed the row in the meantime.
            Prepared update(m_db, "update user set passwd=? where id=? and passwd=?;");
            if (update.ok()) {
                try {
                    update.bind(1, database::PasswordHash::hash(passwd, m_passwordCost)).bind(2, id).bind(3, stored);
                    std::lock_guard write(m_writeMutex);
                    update.run();
                } catch (const std::exception& e) {
                    // The login stands; the hash is written at the next one.
                    std::cout << "password of user " << id << " not rehashed: " << e.what() << std::endl;
                }
            }
        }
        return id;
    }
    return -1;
}

bool SQLiteDatabase::getUser(const std::string& name, const std::string& passwd, Row& row)
{
    requireOpen();
    try {
        const int id = checkLogin(name, passwd);
        return id > 0 && getUserById(id, row);
    } catch (const std::exception&) {
        return false;
    }
}

bool SQLiteDatabase::getLastUser(Row& row)
{
    requireOpen();
    try {
        Prepared query(m_db, "SELECT * FROM user WHERE id=(SELECT max(id) FROM user);");
        if (query.ok())
            fillRowMap(query.get(), row);
    } catch (const std::exception&) {
        return false;
    }
    return !row.empty();
}

bool SQLiteDatabase::getUserById(int id, Row& row)
{
    requireOpen();
    Prepared query(m_db, "select * from user where id=?;");
    if (query.ok())
        fillRowMap(query.bind(1, id).get(), row);
    return !row.empty();
}

int SQLiteDatabase::getUserIdByName(const std::string& name)
{
    requireOpen();
    return firstId("select id from user where name=? order by id;", [&](Prepared& query) { query.bind(1, name); });
}

int SQLiteDatabase::createUser(const std::string& name, const std::string& passwd, const std::string& lang)
{
    requireOpen();
    // The cheap look-up first, so that logging in to an existing account does
    // not pay for a hash.
    if (getUserIdByName(name) > 0)
        return -2;
    // The slow hash is made before the write lock, which other sessions' writes wait for.
    const std::string hashed = database::PasswordHash::hash(passwd, m_passwordCost);
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    // Test and insert are one statement, so two sessions creating the same
    // name at once still leave one row.
    Prepared insert(m_db,
                 "insert into user(name,passwd,last_login,last_passwd_change,lang) "
                 "select ?1,?2,datetime('now'),datetime('now'),?3 "
                 "where not exists (select 1 from user where name=?1) returning id;");
    if (!insert.ok())
        return -1;
    insert.bind(1, name).bind(2, hashed).bind(3, lang);
    int id = -2;
    int result;
    while ((result = step(insert.get())) == SQLITE_ROW)
        id = sqlite3_column_int(insert.get(), 0);
    if (result != SQLITE_DONE)
        throw sqliteError(m_db);
    return id;
}

void SQLiteDatabase::updateUser(int id, const std::string& column, const std::string& value)
{
    requireOpen();
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    if (!isOneOf(kTextColumns, column))
        throw std::runtime_error(column + " change failed");
    if (column == "name") {
        // Names identify accounts: a name held by another row is refused.
        Prepared query(m_db, "update user set name=?1 where id=?2 and not exists "
                          "(select 1 from user where name=?1 and id<>?2);");
        if (!query.ok())
            throw std::runtime_error(column + " change failed");
        query.bind(1, value).bind(2, id).run();
        if (query.changes() == 0) {
            const int holder = getUserIdByName(value);
            if (holder > 0 && holder != id)
                throw std::runtime_error(column + " change failed");
        }
        return;
    }
    // The column name comes from the list above, the value is bound.
    Prepared query(m_db, "update user set \"" + column + "\"=? where id=?;");
    if (!query.ok())
        throw std::runtime_error(column + " change failed");
    query.bind(1, value).bind(2, id).run();
}

void SQLiteDatabase::stampUser(int id, const std::string& column)
{
    requireOpen();
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    if (!isOneOf(kTimeColumns, column))
        throw std::runtime_error(column + " change failed");
    Prepared query(m_db, "update user set \"" + column + "\"=datetime('now') where id=?;");
    if (!query.ok())
        throw std::runtime_error(column + " change failed");
    query.bind(1, id).run();
}

void SQLiteDatabase::setUserPassword(int id, const std::string& passwd)
{
    requireOpen();
    const std::string hashed = database::PasswordHash::hash(passwd, m_passwordCost);
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    Prepared query(m_db, "update user set passwd=?, last_passwd_change=datetime('now') where id=?;");
    if (!query.ok())
        throw std::runtime_error("passwd change failed");
    query.bind(1, hashed).bind(2, id).run();
}
