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

// A compiled statement, finalised when it goes out of scope.
class Query {
public:
    Query(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_handle, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_handle);
            m_handle = nullptr;
        }
    }
    ~Query() { sqlite3_finalize(m_handle); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool ok() const { return m_handle != nullptr; }
    sqlite3_stmt* get() const { return m_handle; }

    Query& bind(int index, const std::string& text)
    {
        sqlite3_bind_text(m_handle, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& bind(int index, int value)
    {
        sqlite3_bind_int(m_handle, index, value);
        return *this;
    }

    // Steps a statement that changes data to its end; throws like exec.
    void run()
    {
        int result;
        while ((result = SQLiteDatabase::step(m_handle)) == SQLITE_ROW) {
        }
        if (result != SQLITE_DONE)
            throw database::DBException("SQLite Error: " + std::string(sqlite3_errmsg(m_db)) + "\n");
    }
    // Rows this connection changed with its latest statement.
    int changes() const { return sqlite3_changes(m_db); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_handle = nullptr;
};

// Columns a caller may set to a text of its choice. The password and the time
// stamps have operations of their own.
constexpr std::array<const char*, 6> kTextColumns = {"name", "lang", "classroom", "show_hints", "SSId",
                                                     "last_project"};
constexpr std::array<const char*, 2> kTimeColumns = {"last_login", "last_passwd_change"};

template <std::size_t N>
bool isOneOf(const std::array<const char*, N>& list, const std::string& column)
{
    return std::find_if(list.begin(), list.end(), [&](const char* name) { return column == name; }) != list.end();
}

// Every column of every row into the map; a key already there keeps its value.
void fillRowMap(Query& query, SQLiteDatabase::Row& row)
{
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        const int columns = sqlite3_column_count(query.get());
        for (int i = 0; i < columns; ++i)
            row.emplace(sqlite3_column_name(query.get(), i), SQLiteDatabase::columnText(query.get(), i));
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
        Query query(m_db, "select id, passwd from user where name=? order by id;");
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
            Query update(m_db, "update user set passwd=? where id=? and passwd=?;");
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
        Query query(m_db, "SELECT * FROM user WHERE id=(SELECT max(id) FROM user);");
        if (query.ok())
            fillRowMap(query, row);
    } catch (const std::exception&) {
        return false;
    }
    return !row.empty();
}

bool SQLiteDatabase::getUserById(int id, Row& row)
{
    requireOpen();
    Query query(m_db, "select * from user where id=?;");
    if (query.ok())
        fillRowMap(query.bind(1, id), row);
    return !row.empty();
}

int SQLiteDatabase::getUserIdByName(const std::string& name)
{
    requireOpen();
    Query query(m_db, "select id from user where name=? order by id;");
    if (!query.ok())
        return -1;
    query.bind(1, name);
    return sqlite3_step(query.get()) == SQLITE_ROW ? sqlite3_column_int(query.get(), 0) : -1;
}

int SQLiteDatabase::createUser(const std::string& name, const std::string& passwd, const std::string& lang)
{
    requireOpen();
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    // The cheap look-up first, so that logging in to an existing account does
    // not pay for a hash.
    if (getUserIdByName(name) > 0)
        return -2;
    // Test and insert are one statement, so two sessions creating the same
    // name at once still leave one row.
    Query insert(m_db,
                 "insert into user(name,passwd,last_login,last_passwd_change,lang) "
                 "select ?1,?2,datetime('now'),datetime('now'),?3 "
                 "where not exists (select 1 from user where name=?1) returning id;");
    if (!insert.ok())
        return -1;
    insert.bind(1, name).bind(2, database::PasswordHash::hash(passwd, m_passwordCost)).bind(3, lang);
    int id = -2;
    int result;
    while ((result = step(insert.get())) == SQLITE_ROW)
        id = sqlite3_column_int(insert.get(), 0);
    if (result != SQLITE_DONE)
        throw database::DBException("SQLite Error: " + std::string(sqlite3_errmsg(m_db)) + "\n");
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
        Query query(m_db, "update user set name=?1 where id=?2 and not exists "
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
    Query query(m_db, ("update user set \"" + column + "\"=? where id=?;").c_str());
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
    Query query(m_db, ("update user set \"" + column + "\"=datetime('now') where id=?;").c_str());
    if (!query.ok())
        throw std::runtime_error(column + " change failed");
    query.bind(1, id).run();
}

void SQLiteDatabase::setUserPassword(int id, const std::string& passwd)
{
    requireOpen();
    // Writes never land inside another thread's open transaction.
    std::lock_guard write(m_writeMutex);
    Query query(m_db, "update user set passwd=?, last_passwd_change=datetime('now') where id=?;");
    if (!query.ok())
        throw std::runtime_error("passwd change failed");
    query.bind(1, database::PasswordHash::hash(passwd, m_passwordCost)).bind(2, id).run();
}
