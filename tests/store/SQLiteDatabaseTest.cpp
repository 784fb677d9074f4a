/*
 * Checks that SQLiteDatabase creates, migrates and tidies its store file, with every test working
 * on files inside its own TempDir. Files are set up with raw SQL through execRaw and opened
 * through teststore::openCheap. They are then read back with separate queries through
 * testsupport::query, so the checks see what reached the file rather than the object's own view.
 * kSchema003 rebuilds a file as it was at version 0.0.3, and expectNewestSchema compares each
 * table's columns and the stored version with the newest schema, 0.0.8.
 */
#include "store/DBException.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/StoreFixtures.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/SqlQuery.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

using testsupport::query;
using teststore::execRaw;
using testsupport::TempDir;

namespace {

std::string columns(const std::filesystem::path& path, const std::string& table)
{
    std::string names;
    for (const auto& row : query(path, "pragma table_info(" + table + ");"))
        names += (names.empty() ? "" : ",") + row[1];
    return names;
}

// Reads the first field of the first row as an integer; -1 stands for no rows, so a missing result
// fails any check against a count; a non-numeric field makes std::stoi throw.
int count(const std::filesystem::path& path, const std::string& sql)
{
    auto rows = query(path, sql);
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
}

// A version 0.0.3 file: users sit in their own table and dbinfo holds version '0.0.3'; the
// hirarchy and possible_projects tables and the columns fileVersion, categories, classroom and
// show_hints are absent, so the migrations must add them.
const char* kSchema003 =
    "create table projects (id integer primary key asc autoincrement, ext_project_id text, pgroup integer, "
    "name text, author text, creation_date text, modify_date text, template_project_id text, description "
    "text,userid integer);"
    "create table files (id integer primary key asc autoincrement, project_id integer references projects(id), "
    "meta_data text, file_name text, creation_date text, modify_date text, file_type integer, file blob);"
    "create table user(id integer primary key asc autoincrement, name text,passwd text,SSId text,last_login "
    "text, last_passwd_change text,lang text,last_project int);"
    "insert into user(name,passwd) values ('ZELVO Systeme','__ruxal__');"
    "create table dbinfo (id integer primary key asc autoincrement, key text, value text);"
    "insert into dbinfo (key, value) values('version', '0.0.3');"
    "insert into dbinfo (key, value) values('date created', datetime('now'));"
    "create unique index idinex on files(id asc);";

// Columns are compared as one ordered string, so a migration that adds a column at another
// position fails here as well as one that leaves it out.
void expectNewestSchema(const std::filesystem::path& path)
{
    EXPECT_EQ(columns(path, "projects"),
              "id,ext_project_id,pgroup,name,author,creation_date,modify_date,template_project_id,description,"
              "userid,fileVersion,categories");
    EXPECT_EQ(columns(path, "files"), "id,project_id,meta_data,file_name,creation_date,modify_date,file_type,file");
    EXPECT_EQ(columns(path, "user"),
              "id,name,passwd,SSId,last_login,last_passwd_change,lang,last_project,classroom,show_hints");
    EXPECT_EQ(columns(path, "dbinfo"), "id,key,value");
    EXPECT_EQ(columns(path, "hirarchy"), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode");
    EXPECT_EQ(columns(path, "possible_projects"), "id,pnummer,file,suchfilter");
    EXPECT_EQ(query(path, "select value from dbinfo where key='version';"),
              (std::vector<std::vector<std::string>>{{"0.0.8"}}));
}

}  // namespace

TEST(SQLiteDatabase, NewFileIsCreatedAtTheNewestSchema)
{
    TempDir dir;
    // Neither folder exists yet, so opening must create the parent directories before the file.
    const auto path = dir.path() / "sub" / "folder" / "Ondara.db";
    SQLiteDatabase db;
    ASSERT_TRUE(teststore::openCheap(db, path.string()));
    expectNewestSchema(path);
    EXPECT_EQ(count(path, "select count(*) from dbinfo where key='date created';"), 1);
    // A new file and a 0.0.3 file both end with four of these entries, and a 0.0.2 file with five.
    EXPECT_EQ(count(path, "select count(*) from dbinfo where key='last_version_update';"), 4);
    EXPECT_EQ(count(path, "select count(*) from user where name='ZELVO Systeme';"), 1);
    // The query helper renders SQL NULL as the text "NULL": a new user has no SSId and show_hints
    // starts at 1.
    EXPECT_EQ(query(path, "select SSId, show_hints from user;")[0], (std::vector<std::string>{"NULL", "1"}));

    // Masking with perms::all keeps only the nine permission bits, so the file must be readable
    // and writable by its owner and by nobody else.
    const auto perms = std::filesystem::status(path).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The file is already at 0.0.8, so the second open reports false and the count of update
    // entries stays at four.
    EXPECT_FALSE(teststore::openCheap(db, path.string()));  // a second open changes nothing
    EXPECT_EQ(count(path, "select count(*) from dbinfo where key='last_version_update';"), 4);
}

TEST(SQLiteDatabase, OlderFilesAreMigratedStepByStep)
{
    TempDir dir;
    const auto v3 = dir.path() / "v3.db";
    execRaw(v3, kSchema003);
    execRaw(v3, "insert into projects(ext_project_id, name, userid) values ('p1', 'Kept', 1);");
    {
        SQLiteDatabase db;
        ASSERT_TRUE(teststore::openCheap(db, v3.string()));
    }
    expectNewestSchema(v3);
    EXPECT_EQ(count(v3, "select count(*) from dbinfo where key='last_version_update';"), 4);
    // The project row written at 0.0.3 must survive every step.
    EXPECT_EQ(query(v3, "select name from projects;"), (std::vector<std::vector<std::string>>{{"Kept"}}));

    // 0.0.2 kept users inside the projects table.
    const auto v2 = dir.path() / "v2.db";
    // At 0.0.2 the login fields username and password sit in projects, and there is no user table.
    execRaw(v2,
            "create table projects (id integer primary key asc autoincrement, ext_project_id text, pgroup integer, "
            "name text, author text, creation_date text, modify_date text, template_project_id text, description "
            "text, username text, password text);"
            "create table files (id integer primary key asc autoincrement, project_id integer, meta_data text, "
            "file_name text, creation_date text, modify_date text, file_type integer, file blob);"
            "create table dbinfo (id integer primary key asc autoincrement, key text, value text);"
            "insert into dbinfo (key, value) values('version', '0.0.2');"
            "insert into projects(ext_project_id, name, username, password) values ('a', 'Anna1', 'anna', 'pw');"
            "insert into projects(ext_project_id, name, username, password) values ('b', 'Guest', '', '');");
    {
        SQLiteDatabase db;
        ASSERT_TRUE(teststore::openCheap(db, v2.string()));
    }
    expectNewestSchema(v2);
    EXPECT_EQ(count(v2, "select count(*) from dbinfo where key='last_version_update';"), 5);
    // A project with username 'anna' ends up linked to a user named anna, while the project with
    // an empty username falls to the 'ZELVO Systeme' user.
    EXPECT_EQ(query(v2, "select p.name, u.name from projects p join user u on u.id = p.userid order by p.id;"),
              (std::vector<std::vector<std::string>>{{"Anna1", "anna"}, {"Guest", "ZELVO Systeme"}}));
}

TEST(SQLiteDatabase, StartCleansUpTemporaryProjects)
{
    TempDir dir;
    const auto path = dir.path() / "Ondara.db";
    {
        SQLiteDatabase db;
        ASSERT_TRUE(teststore::openCheap(db, path.string()));
    }
    // Four projects: 1 belongs to userid -1 and has a file; 2 is a template without files; 3 is a
    // template with a file; 4 belongs to userid 1. The next open must delete 1 and its file and 2,
    // and keep 3 and 4.
    execRaw(path,
            "insert into projects(id, ext_project_id, userid) values (1, 'tmp', -1);"
            "insert into files(project_id, file_type) values (1, 6);"
            "insert into projects(id, ext_project_id, template_project_id, userid) values (2, 'zelvo_template', "
            "'T1', 0);"
            "insert into projects(id, ext_project_id, template_project_id, userid) values (3, 'zelvo_template', "
            "'T2', 0);"
            "insert into files(project_id, file_type) values (3, 9);"
            "insert into projects(id, ext_project_id, userid) values (4, 'mine', 1);");
    SQLiteDatabase db;
    ASSERT_TRUE(teststore::openCheap(db, path.string()));
    EXPECT_EQ(query(path, "select id from projects order by id;"),
              (std::vector<std::vector<std::string>>{{"3"}, {"4"}}));
    EXPECT_EQ(count(path, "select count(*) from files where project_id=1;"), 0);
}

// A step that throws must be rolled back whole: the version stays 0.0.3 and no update entry is
// written.
TEST(SQLiteDatabase, FailedMigrationStepLeavesTheStepUndone)
{
    TempDir dir;
    const auto path = dir.path() / "broken.db";
    execRaw(path, kSchema003);
    execRaw(path, "create table hirarchy (id integer);");  // the step to 0.0.4 cannot create it
    SQLiteDatabase db;
    EXPECT_THROW(teststore::openCheap(db, path.string()), database::DBException);
    EXPECT_EQ(query(path, "select value from dbinfo where key='version';"),
              (std::vector<std::vector<std::string>>{{"0.0.3"}}));
    EXPECT_EQ(count(path, "select count(*) from dbinfo where key='last_version_update';"), 0);
}

// dbinfo has no version row, so no migration runs, yet the open still reports true and the
// database stays open.
TEST(SQLiteDatabase, FileWithoutVersionIsLeftAsItIs)
{
    TempDir dir;
    const auto path = dir.path() / "noversion.db";
    execRaw(path, "create table projects (id integer primary key, userid integer);"
                  "create table dbinfo (id integer primary key, key text, value text);");
    SQLiteDatabase db;
    EXPECT_TRUE(teststore::openCheap(db, path.string()));
    EXPECT_TRUE(db.isOpen());
}

// Messages start with "Exception: "; SQLite errors add "SQLite Error: " and the engine's text with
// a trailing line break.
TEST(SQLiteDatabase, ClosedDatabaseAndStatementErrors)
{
    SQLiteDatabase closed;
    std::unordered_map<std::string, std::string> info;
    try {
        closed.readDbInfo(info);
        FAIL();
    } catch (const database::DBException& e) {
        EXPECT_STREQ(e.what(), "Exception: The Database is closed");
    }

    TempDir dir;
    SQLiteDatabase db;
    ASSERT_TRUE(teststore::openCheap(db, (dir.path() / "x.db").string()));
    try {
        db.exec("insert into nowhere values (1);");
        FAIL();
    } catch (const database::DBException& e) {
        EXPECT_STREQ(e.what(), "Exception: SQLite Error: no such table: nowhere\n");
    }
    db.exec("insert into projects(name) values ('x');");
    // projects is empty on a new file, so the first insert gets id 1.
    EXPECT_EQ(db.lastInsertId(), 1);
}

TEST(SQLiteDatabase, UnopenableFileReportsFalse)
{
    TempDir dir;
    // A directory with the file's name cannot be opened as a database; the open reports false
    // instead of throwing and leaves db closed.
    std::filesystem::create_directory(dir.path() / "adir.db");
    SQLiteDatabase db;
    EXPECT_FALSE(teststore::openCheap(db, (dir.path() / "adir.db").string()));
    EXPECT_FALSE(db.isOpen());
}
