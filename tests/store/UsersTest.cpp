#include "common/ConfigFile.h"
#include "session/User.h"
#include "store/DBException.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/StoreFixtures.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

using database::PasswordHash;
using testsupport::TempDir;

namespace {

std::string queryText(const std::filesystem::path& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string text = "<no row>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        text = SQLiteDatabase::columnText(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return text;
}

class Users : public teststore::FreshDatabase {
protected:
    std::string passwdOf(const std::string& name)
    {
        return queryText(path, "select passwd from user where name='" + name + "';");
    }
    int userCount() { return std::stoi(queryText(path, "select count(*) from user;")); }
};

}  // namespace

TEST(PasswordHash, HashesAreSaltedAndVerified)
{
    const auto cost = PasswordHash::cheapest();
    const std::string first = PasswordHash::hash("geheim", cost);
    EXPECT_TRUE(PasswordHash::isHash(first));
    EXPECT_NE(first, PasswordHash::hash("geheim", cost));  // fresh salt each time
    EXPECT_EQ(first.find("geheim"), std::string::npos);
    EXPECT_TRUE(PasswordHash::verify("geheim", first));
    EXPECT_FALSE(PasswordHash::verify("Geheim", first));
    EXPECT_FALSE(PasswordHash::verify("", first));
    EXPECT_FALSE(PasswordHash::verify("geheim", "$argon2id$damaged"));
    // Plain texts of older databases.
    EXPECT_TRUE(PasswordHash::verify("alt", "alt"));
    EXPECT_FALSE(PasswordHash::verify("alt", "alt "));
    EXPECT_FALSE(PasswordHash::verify("", "x"));
}

TEST_F(Users, CreateStoresAHashAndTheDefaults)
{
    const int id = db.createUser("anna", "pw", "en");
    EXPECT_GT(id, 1);  // the default account is row 1
    EXPECT_EQ(db.createUser("anna", "other", "de"), -2);
    EXPECT_EQ(std::stoi(queryText(path, "select count(*) from user where name='anna';")), 1);

    SQLiteDatabase::Row row;
    ASSERT_TRUE(db.getUserById(id, row));
    EXPECT_TRUE(PasswordHash::isHash(row.at("passwd")));
    EXPECT_TRUE(PasswordHash::verify("pw", row.at("passwd")));
    EXPECT_EQ(row.at("name"), "anna");
    EXPECT_EQ(row.at("lang"), "en");
    EXPECT_EQ(row.at("id"), std::to_string(id));
    EXPECT_EQ(row.at("SSId"), "NULL");
    EXPECT_EQ(row.at("last_project"), "NULL");
    EXPECT_EQ(row.at("classroom"), "none");
    EXPECT_EQ(row.at("show_hints"), "1");
    EXPECT_EQ(row.at("last_login"), row.at("last_passwd_change"));
    // Written by SQLite in UTC, read back as UTC.
    EXPECT_LE(std::llabs(CUser::timeFromUtcString(row.at("last_login")) - std::time(nullptr)), 60);

    SQLiteDatabase::Row last;
    ASSERT_TRUE(db.getLastUser(last));
    EXPECT_EQ(last.at("id"), std::to_string(id));
}

TEST_F(Users, LoginChecksThePassword)
{
    const int id = db.createUser("anna", "pw", "de");
    db.createUser("bert", "", "de");

    EXPECT_EQ(db.checkLogin("anna", "pw"), id);
    SQLiteDatabase::Row row;
    EXPECT_TRUE(db.getUser("anna", "pw", row));
    EXPECT_EQ(row.at("id"), std::to_string(id));

    SQLiteDatabase::Row none;
    EXPECT_FALSE(db.getUser("anna", "PW", none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(db.checkLogin("anna", ""), -1);  // an empty password is no look-up by name
    EXPECT_EQ(db.checkLogin("Anna", "pw"), -1);  // names are case-sensitive
    EXPECT_EQ(db.checkLogin("nobody", "pw"), -1);
    EXPECT_GT(db.checkLogin("bert", ""), 0);  // an account created without a password
    EXPECT_EQ(db.getUserIdByName("anna"), id);
    EXPECT_EQ(db.getUserIdByName("nobody"), -1);

    db.setUserPassword(id, "neu");
    EXPECT_EQ(db.checkLogin("anna", "pw"), -1);
    EXPECT_EQ(db.checkLogin("anna", "neu"), id);
}

TEST_F(Users, PlainTextPasswordOfAnOlderDatabaseIsHashedAtItsFirstLogin)
{
    db.exec("insert into user(name,passwd) values ('alt','klartext');");
    db.exec("insert into user(name,passwd) values ('leer',NULL);");
    const int id = db.getUserIdByName("alt");

    EXPECT_EQ(db.checkLogin("alt", "falsch"), -1);
    EXPECT_EQ(passwdOf("alt"), "klartext");  // a failed check changes nothing

    EXPECT_EQ(db.checkLogin("alt", "klartext"), id);
    EXPECT_TRUE(PasswordHash::isHash(passwdOf("alt")));
    EXPECT_EQ(db.checkLogin("alt", "klartext"), id);  // now against the hash
    EXPECT_EQ(db.checkLogin("alt", "falsch"), -1);

    // A NULL password reads as "NULL" but never lets anybody in.
    EXPECT_EQ(db.checkLogin("leer", "NULL"), -1);
    EXPECT_EQ(db.checkLogin("leer", ""), -1);
}

TEST_F(Users, LoginOfADuplicatedNameIsTheRowWhosePasswordMatched)
{
    // Older databases could hold a name twice.
    db.exec("insert into user(name,passwd) values ('doppelt','eins');");
    db.exec("insert into user(name,passwd) values ('doppelt','zwei');");
    const std::string second = queryText(path, "select max(id) from user where name='doppelt';");

    SQLiteDatabase::Row row;
    ASSERT_TRUE(db.getUser("doppelt", "zwei", row));
    EXPECT_EQ(row.at("id"), second);
    EXPECT_EQ(std::to_string(db.checkLogin("doppelt", "zwei")), second);
}

TEST_F(Users, TextsFromOutsideNeverBecomeSql)
{
    const char* names[] = {"O'Brien", "x'); drop table user; --", "' or '1'='1", "a\"b", "%Q %s ?1"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const int id = db.createUser(name, name, "de'");
        ASSERT_GT(id, 0);
        EXPECT_EQ(db.getUserIdByName(name), id);
        EXPECT_EQ(db.checkLogin(name, name), id);
        SQLiteDatabase::Row row;
        ASSERT_TRUE(db.getUserById(id, row));
        EXPECT_EQ(row.at("name"), name);
        EXPECT_EQ(row.at("lang"), "de'");
    }
    EXPECT_EQ(db.checkLogin("anna' or '1'='1", "' or '1'='1"), -1);
    EXPECT_EQ(db.checkLogin("ZELVO Systeme", "' or '1'='1"), -1);

    // Values of an update are texts, not SQL.
    const int id = db.getUserIdByName("O'Brien");
    for (const char* value : {"datetime('now')", "'en'", "x'; drop table user; --"}) {
        db.updateUser(id, "classroom", value);
        SQLiteDatabase::Row row;
        ASSERT_TRUE(db.getUserById(id, row));
        EXPECT_EQ(row.at("classroom"), value);
    }
    EXPECT_EQ(userCount(), 6);
}

TEST_F(Users, UpdateTakesOnlyKnownColumnsAndFreeNames)
{
    const int anna = db.createUser("anna", "pw", "de");
    const int bert = db.createUser("bert", "pw", "de");
    for (const char* column : {"passwd", "id", "last_login", "name=name; drop table user; --", "\"classroom\""}) {
        SCOPED_TRACE(column);
        try {
            db.updateUser(anna, column, "x");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string(column) + " change failed");
        }
    }
    EXPECT_TRUE(PasswordHash::verify("pw", passwdOf("anna")));
    EXPECT_THROW(db.stampUser(anna, "passwd"), std::runtime_error);

    EXPECT_THROW(db.updateUser(bert, "name", "anna"), std::runtime_error);
    EXPECT_EQ(db.getUserIdByName("bert"), bert);
    db.updateUser(bert, "name", "bert");  // keeping one's own name is fine
    db.updateUser(bert, "name", "berta");
    EXPECT_EQ(db.getUserIdByName("berta"), bert);

    db.updateUser(anna, "show_hints", "0");
    db.exec("update user set last_login='2000-01-01 00:00:00' where id=" + std::to_string(anna) + ";");
    db.stampUser(anna, "last_login");
    SQLiteDatabase::Row row;
    ASSERT_TRUE(db.getUserById(anna, row));
    EXPECT_EQ(row.at("show_hints"), "0");
    EXPECT_NE(row.at("last_login"), "2000-01-01 00:00:00");
}

TEST(UsersDefaultAccount, ComesFromTheSettingsAndIsStoredHashed)
{
    TempDir dir;
    SQLiteDatabase plain;
    ASSERT_TRUE(teststore::openCheap(plain, (dir.path() / "plain.db").string()));
    EXPECT_EQ(plain.checkLogin("ZELVO Systeme", "__ruxal__"), 1);
    EXPECT_TRUE(PasswordHash::isHash(queryText(dir.path() / "plain.db", "select passwd from user where id=1;")));

    CConfigFile settings(dir.path() / "settings");
    settings.setString("User", "defaultName", "Lehrer O'Neil");
    settings.setString("User", "defaultPassword", "s3cret'; --");
    SQLiteDatabase configured;
    ASSERT_TRUE(teststore::openCheap(configured, (dir.path() / "configured.db").string(), settings));
    EXPECT_EQ(configured.checkLogin("Lehrer O'Neil", "s3cret'; --"), 1);
    EXPECT_EQ(configured.checkLogin("ZELVO Systeme", "__ruxal__"), -1);

    // A 0.0.2 file gets the configured account, and projects without a user go to it.
    const auto v2 = dir.path() / "v2.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(v2.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "create table projects (id integer primary key asc autoincrement, ext_project_id text, "
                           "pgroup integer, name text, author text, creation_date text, modify_date text, "
                           "template_project_id text, description text, username text, password text);"
                           "create table files (id integer primary key asc autoincrement, project_id integer, "
                           "meta_data text, file_name text, creation_date text, modify_date text, file_type "
                           "integer, file blob);"
                           "create table dbinfo (id integer primary key asc autoincrement, key text, value text);"
                           "insert into dbinfo (key, value) values('version', '0.0.2');"
                           "insert into projects(name, username, password) values ('Anon', '', '');"
                           "insert into projects(name, username, password) values ('Mine', 'eva', 'evapw');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    SQLiteDatabase migrated;
    ASSERT_TRUE(teststore::openCheap(migrated, v2.string(), settings));
    EXPECT_EQ(queryText(v2, "select u.name from projects p join user u on u.id=p.userid where p.name='Anon';"),
              "Lehrer O'Neil");
    const int eva = migrated.checkLogin("eva", "evapw");  // carried over as plain text, hashed now
    EXPECT_GT(eva, 0);
    EXPECT_EQ(queryText(v2, "select userid from projects where name='Mine';"), std::to_string(eva));
    EXPECT_TRUE(PasswordHash::isHash(queryText(v2, "select passwd from user where name='eva';")));
}

TEST(UsersClosed, EveryOperationReportsTheClosedDatabase)
{
    SQLiteDatabase closed;
    SQLiteDatabase::Row row;
    EXPECT_THROW(closed.getUser("a", "b", row), database::DBException);
    EXPECT_THROW(closed.getLastUser(row), database::DBException);
    EXPECT_THROW(closed.getUserById(1, row), database::DBException);
    EXPECT_THROW(closed.createUser("a", "b", "de"), database::DBException);
    EXPECT_THROW(closed.updateUser(1, "lang", "de"), database::DBException);
    EXPECT_THROW(closed.setUserPassword(1, "x"), database::DBException);
}

// ---- The session's user account over the process-wide database -------------

namespace {

class Account : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }
    SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
    std::string column(int id, const char* name)
    {
        SQLiteDatabase::Row row;
        db().getUserById(id, row);
        return row.at(name);
    }
};

}  // namespace

TEST_F(Account, NewNameIsCreatedKnownNameNeedsItsPassword)
{
    CUser created("carla", "pw'1", true, "english");
    const int id = created.getId();
    EXPECT_EQ(created.getName(), "carla");
    EXPECT_EQ(created.getLanguage(), "english");  // stored as given when the row is new
    EXPECT_LE(std::llabs(created.getLastLogin() - std::time(nullptr)), 60);

    CUser again("carla", "pw'1", false, "de");
    EXPECT_EQ(again.getId(), id);
    EXPECT_TRUE(again.hasLogin("carla", "pw'1"));
    EXPECT_FALSE(again.hasLogin("carla", "pw"));
    EXPECT_FALSE(again.hasLogin("Carla", "pw'1"));
    EXPECT_EQ(CUser::findIdByName("carla"), id);
    EXPECT_EQ(CUser::findIdByName("nobody"), -1);

    for (const char* wrong : {"pw", ""}) {
        try {
            CUser intruder("carla", wrong, false, "de");
            ADD_FAILURE() << "logged in with '" << wrong << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "user not present");
        }
    }
    EXPECT_EQ(CUser(id).getName(), "carla");
    EXPECT_THROW(CUser(987654), std::runtime_error);
}

TEST_F(Account, MissingLanguageIsFilledIn)
{
    db().exec("insert into user(name,passwd) values ('ohne','pw');");
    CUser byLogin("ohne", "pw", false, "english");
    EXPECT_EQ(byLogin.getLanguage(), "en");
    EXPECT_EQ(column(byLogin.getId(), "lang"), "en");

    db().exec("insert into user(name,passwd) values ('zuletzt','pw');");
    CUser last("lastUserEntry");
    EXPECT_EQ(last.getName(), "zuletzt");
    EXPECT_EQ(last.getLanguage(), "de");
}

TEST_F(Account, SettersWriteTheRow)
{
    CUser user("dora", "alt", true, "de");
    const int id = user.getId();

    struct Case {
        const char* given;
        const char* stored;
    };
    for (const Case& c : {Case{"deutsch", "de"}, Case{"english", "en"}, Case{"en-de", "de"}, Case{"fr-FR", "fr"},
                          Case{"Spanish", "Spanish"}, Case{"xy", "xy"}, Case{"", ""}}) {
        user.setLanguage(c.given);
        EXPECT_EQ(user.getLanguage(), c.stored) << c.given;
        EXPECT_EQ(column(id, "lang"), c.stored) << c.given;
    }
    for (const Case& c : {Case{"false", "0"}, Case{"0", "1"}, Case{"true", "1"}, Case{"", "1"}}) {
        user.setShowHints(c.given);
        EXPECT_EQ(column(id, "show_hints"), c.stored) << c.given;
        EXPECT_EQ(user.toPtree().get<std::string>("user.showHints"), std::string(c.stored) == "1" ? "true" : "false");
    }

    user.setClassroom("7b'");
    user.setName("Dora O'Hara");
    const auto tree = user.toPtree();
    EXPECT_EQ(tree.get<std::string>("user.userID"), std::to_string(id));
    EXPECT_EQ(tree.get<std::string>("user.userName"), "Dora O'Hara");
    EXPECT_EQ(tree.get<std::string>("user.userClassroom"), "7b'");

    CUser("emil", "x", true, "de");
    EXPECT_THROW(user.setName("emil"), std::runtime_error);
    EXPECT_EQ(user.getName(), "Dora O'Hara");

    user.setPassword("neu");
    EXPECT_TRUE(PasswordHash::isHash(column(id, "passwd")));
    EXPECT_EQ(CUser("Dora O'Hara", "neu", false, "de").getId(), id);
    EXPECT_THROW(CUser("Dora O'Hara", "alt", false, "de"), std::runtime_error);

    user.setState(1);
    EXPECT_THROW(user.getId(), std::runtime_error);
    EXPECT_THROW(user.setPassword("x"), std::runtime_error);
    EXPECT_THROW(user.setLanguage("de"), std::runtime_error);
    EXPECT_THROW(user.getLastProject(), std::runtime_error);
}

TEST(UserTime, DatabaseTimesAreUtc)
{
    testsupport::ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(CUser::timeFromUtcString("2021-03-04 05:06:07"), 1614834367);
    EXPECT_EQ(CUser::timeFromUtcString("2021-07-04 05:06:07"), 1625375167);
    EXPECT_EQ(CUser::timeFromUtcString("NULL"), 0);
}
