#include "store/DBException.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/StoreFixtures.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/SqlQuery.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using boost::property_tree::ptree;
using testsupport::query;
using Rows = std::vector<std::vector<std::string>>;

namespace {

std::time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

ptree row(const Fields& fields)
{
    ptree node;
    for (const auto& [key, value] : fields)
        node.push_back({key, ptree(value)});
    return node;
}

// The server's categories answer with these rows.
ptree hierarchyTree(const std::vector<Fields>& rows)
{
    ptree tree;
    for (const auto& fields : rows)
        tree.add_child("hirarchy.kategorieen-Zeile", row(fields));
    return tree;
}

Fields category(const std::string& name, const std::string& english, const std::string& key)
{
    return {{"Kategorie", name},     {"Kategorie_EN", english + " (en)"}, {"Kategorie_ENU", english},
            {"Typ", "0"},            {"Suchfilter", key},                 {"Kategoriecode", "K" + key}};
}

const std::vector<Fields> kCategories = {
    category("Mechanik", "Mechanics", "A;"),
    category("Elektrizität", "L'électricité", "A;B;"),
    category("Wärme", "Heat", "C;"),
};

ptree entry(const std::string& pnummer, const std::string& title, const std::string& timestamp,
            const std::vector<std::string>& categories = {"A;B", "A;;C;P1"}, const std::string& language = "DEU")
{
    ptree node;
    node.put("productNumber", pnummer);
    node.put("title", title);
    node.put("description", "about " + title);
    node.put("language", language);
    node.put("timestamp", timestamp);
    ptree list;
    for (const auto& path : categories)
        list.push_back({"categorie", ptree(path)});
    node.add_child("categories", list);
    return node;
}

ptree directory(const std::vector<ptree>& entries)
{
    ptree list;
    for (const auto& node : entries)
        list.push_back({"newerFiles", node});
    return list;
}

// The list a finished download merges: the product number and its flag.
ptree downloaded(const std::string& pnummer, const std::string& code)
{
    ptree node;
    node.put("productNumber", pnummer);
    node.put("pnummer", pnummer);
    node.put(code + ".download", true);
    return directory({node});
}

class Catalogue : public teststore::FreshDatabase {
protected:
    Rows rows(const std::string& sql) { return query(path, sql); }
    int count(const std::string& table) { return std::stoi(rows("select count(*) from " + table + ";")[0][0]); }
    std::string columns()
    {
        std::string names;
        for (const auto& column : rows("pragma table_info(hirarchy);"))
            names += (names.empty() ? "" : ",") + column[1];
        return names;
    }
    SQLiteDatabase::PossibleProjects catalogue()
    {
        SQLiteDatabase::PossibleProjects map;
        db.getPossibleProjects(map);
        return map;
    }
    // The texts of one language of a stored entry.
    std::string texts(const std::string& pnummer, const std::string& language)
    {
        const auto map = catalogue();
        const auto found = map.find(pnummer);
        if (found == map.end())
            return "<none>";
        const auto child = found->second.file.get_child_optional(language);
        if (!child)
            return "<no language>";
        return child->get<std::string>("title", "-") + "|" + child->get<std::string>("descr", "-") + "|" +
               child->get<std::string>("download", "-") + "|" + child->get<std::string>("timestamp", "-");
    }
};

}  // namespace

TEST(ParseTimestamp, ReadsServerTimesAsLocalTime)
{
    testsupport::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::time_t summer = utc(2020, 7, 10, 12, 47, 49);  // 14:47:49 CEST
    const struct {
        const char* text;
        std::time_t expected;
    } cases[] = {
        {"2020-07-10 14:47:49Z", summer},
        {"2020-07-10 14:47:49", summer},
        {"2020-07-10T14:47:49Z", summer},
        {" 2020-7-10   14:47:49Z", summer},
        // Daylight-saving time is that of the date, whatever today is.
        {"2020-01-10 14:47:49Z", utc(2020, 1, 10, 13, 47, 49)},
        {"2020-02-29 23:59:59Z", utc(2020, 2, 29, 22, 59, 59)},
        // Out-of-range fields carry over as mktime does.
        {"2021-02-29 00:00:00Z", utc(2021, 2, 28, 23, 0, 0)},
        {"2020-12-31 24:00:00Z", utc(2020, 12, 31, 23, 0, 0)},
        {"2038-01-19 04:14:08Z", utc(2038, 1, 19, 3, 14, 8)},
        // Fields that cannot be read count as 0.
        {"2020-07-10", utc(2020, 7, 9, 22, 0, 0)},
        {"2020-07-10 14h", utc(2020, 7, 10, 12, 0, 0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseTimestamp(c.text), c.expected) << c.text;

    const std::time_t zeros = parseTimestamp("0-0-0 0:0:0Z");
    for (const char* garbage : {"", "Z", "garbage", "-", "9999999999-01-01 00:00:00Z", "\x01\xff"})
        EXPECT_EQ(parseTimestamp(garbage), zeros) << garbage;
    EXPECT_EQ(parseTimestamp("2020/07/10 14:47:49Z"), parseTimestamp("2020-0-0 0:0:0"));
    EXPECT_EQ(parseTimestamp("2020-07-1x 14:47:49Z"), parseTimestamp("2020-07-01 00:00:00Z"));
}

TEST(ParseTimestamp, RetriesAFailedConversionAHundredYearsOn)
{
    testsupport::ScopedTimeZone zone("UTC0");
    EXPECT_EQ(parseTimestamp("1970-01-01 00:00:00Z"), 0);
    // mktime answers -1 for the last second of 1969; the year field then
    // becomes the year read + 100.
    EXPECT_EQ(parseTimestamp("1969-12-31 23:59:59Z"), utc(1969 + 100 + 1900, 12, 31, 23, 59, 59));
}

TEST(CatalogueClosed, EveryOperationThrows)
{
    SQLiteDatabase closed;
    SQLiteDatabase::Hierarchy hierarchy;
    SQLiteDatabase::PossibleProjects projects;
    EXPECT_THROW(closed.importHierarchy(hierarchyTree(kCategories), "ENU"), database::DBException);
    EXPECT_THROW(closed.getHierarchy("de", hierarchy), database::DBException);
    EXPECT_THROW(closed.getPossibleProjects(projects), database::DBException);
    EXPECT_THROW(closed.mergePossibleProjects(directory({entry("P1", "a", "2020-01-01 00:00:00Z")}), "DEU"),
                 database::DBException);
}

TEST_F(Catalogue, ImportAddsTheLanguageColumnAndReadsPerLanguage)
{
    SQLiteDatabase::Hierarchy empty;
    EXPECT_FALSE(db.getHierarchy("de", empty));
    EXPECT_TRUE(empty.empty());

    db.importHierarchy(hierarchyTree(kCategories), "enu");
    EXPECT_EQ(columns(), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode,kategorie_enu");
    EXPECT_EQ(rows("select kategorie, kategorie_en, typ, suchfilter, kategoriecode, kategorie_enu from hirarchy "
                   "order by id;"),
              (Rows{{"Mechanik", "Mechanics (en)", "0", "A;", "KA;", "Mechanics"},
                    {"Elektrizität", "L'électricité (en)", "0", "A;B;", "KA;B;", "L'électricité"},
                    {"Wärme", "Heat (en)", "0", "C;", "KC;", "Heat"}}));

    SQLiteDatabase::Hierarchy german;
    EXPECT_TRUE(db.getHierarchy("de", german));
    EXPECT_EQ(german.size(), 5u);
    EXPECT_EQ(german["kategorie"], (std::vector<std::string>{"Mechanik", "Elektrizität", "Wärme"}));
    EXPECT_EQ(german["suchfilter"], (std::vector<std::string>{"A;", "A;B;", "C;"}));
    EXPECT_EQ(german.count("kategorie_en"), 0u);

    SQLiteDatabase::Hierarchy english;
    EXPECT_TRUE(db.getHierarchy("enu", english));
    EXPECT_EQ(english["kategorie_enu"], (std::vector<std::string>{"Mechanics", "L'électricité", "Heat"}));
    for (const char* name : {"id", "typ", "suchfilter", "kategoriecode"})
        EXPECT_EQ(english[name].size(), 3u) << name;
    EXPECT_EQ(english.count("kategorie"), 0u);
    EXPECT_EQ(english.count("kategorie_en"), 0u);
    EXPECT_EQ(english.size(), 5u);

    SQLiteDatabase::Hierarchy all;
    EXPECT_TRUE(db.getHierarchy("", all));
    EXPECT_EQ(all.size(), 7u);
}

// The server's own rows name English categories only in Kategorie_ENU: the
// table's kategorie_en stays NULL, which must read as no name.
TEST_F(Catalogue, LanguageColumnsTheRowsLeaveOutReadAsEmpty)
{
    Fields fields = category("Mechanik", "Mechanics", "A;");
    fields.erase(fields.begin() + 1);  // no Kategorie_EN
    db.importHierarchy(hierarchyTree({fields}), "ENU");
    SQLiteDatabase::Hierarchy english;
    ASSERT_TRUE(db.getHierarchy("en", english));
    EXPECT_EQ(english["kategorie_en"], (std::vector<std::string>{""}));
    EXPECT_EQ(english["kategorie_enu"], (std::vector<std::string>{"Mechanics"}));
}

TEST_F(Catalogue, ReimportReplacesTheRows)
{
    db.importHierarchy(hierarchyTree(kCategories), "ENU");
    db.importHierarchy(hierarchyTree(kCategories), "ENU");  // no column to add
    db.importHierarchy(hierarchyTree(kCategories), "DEU");  // the rows carry no Kategorie_DEU
    EXPECT_EQ(count("hirarchy"), 3);
    EXPECT_EQ(columns(), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode,kategorie_enu");

    // Rows without the fields of every column still replace the stored ones.
    db.importHierarchy(hierarchyTree({{{"Kategorie", "Optik"}, {"Suchfilter", "D;"}}}), "ENU");
    EXPECT_EQ(rows("select kategorie, kategorie_en, suchfilter, kategorie_enu from hirarchy;"),
              (Rows{{"Optik", "NULL", "D;", "NULL"}}));

    // A tree without rows, or with nothing the table knows, keeps them.
    db.importHierarchy(ptree(), "ENU");
    db.importHierarchy(hierarchyTree({{{"Unbekannt", "x"}}}), "ENU");
    EXPECT_EQ(count("hirarchy"), 1);
}

TEST_F(Catalogue, HostileNamesAndTextsFromTheServer)
{
    const std::string injection = "x'); drop table user; --";
    Fields fields = category(injection, "Mechanics", "A;");
    fields.emplace_back("Kategorie_ENU text); drop table projects; --", "y");
    fields.erase(fields.begin() + 2);  // no plain Kategorie_ENU: the hostile name is the one found
    db.importHierarchy(hierarchyTree({fields}), "ENU");
    EXPECT_EQ(columns(), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode");
    EXPECT_EQ(rows("select kategorie from hirarchy;"), (Rows{{injection}}));
    EXPECT_EQ(count("user"), 1);
    EXPECT_EQ(count("projects"), 0);

    // Upper-case letters become lower case; digits and anything else are refused.
    for (const char* name : {"Kategorie_ENU1", "Kategorie_ENU\"", "Kategorie_ENU\n", "Kategorie_ENUé"}) {
        db.importHierarchy(hierarchyTree({{{"Kategorie", "k"}, {name, "v"}}}), "ENU");
        EXPECT_EQ(columns(), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode") << name;
    }
    // The row ids are the table's own.
    db.importHierarchy(hierarchyTree({{{"ID", "7"}, {"Kategorie", "a"}}, {{"ID", "7"}, {"Kategorie", "b"}}}), "ENU");
    EXPECT_EQ(rows("select kategorie from hirarchy order by id;"), (Rows{{"a"}, {"b"}}));

    db.importHierarchy(hierarchyTree({{{"Kategorie", "k"}, {"xKategorie_ENU_Neu", "v"}}}), "ENU");
    EXPECT_EQ(columns(), "id,kategorie,kategorie_en,typ,suchfilter,kategoriecode,xkategorie_enu_neu");
    EXPECT_EQ(rows("select kategorie, xkategorie_enu_neu from hirarchy;"), (Rows{{"k", "v"}}));
}

TEST_F(Catalogue, ImportBounds)
{
    db.importHierarchy(hierarchyTree(kCategories), "ENU");

    std::vector<Fields> many(SQLiteDatabase::kMaxCatalogueRows + 1, Fields{{"Kategorie", "k"}});
    db.importHierarchy(hierarchyTree(many), "ENU");
    EXPECT_EQ(count("hirarchy"), 3);
    many.pop_back();
    db.importHierarchy(hierarchyTree(many), "ENU");
    EXPECT_EQ(count("hirarchy"), static_cast<int>(SQLiteDatabase::kMaxCatalogueRows));

    db.importHierarchy(hierarchyTree(kCategories), "ENU");
    db.importHierarchy(hierarchyTree({{{"Kategorie", "Neu"}},
                                      {{"Kategorie", "Neu"},
                                       {"Anmerkung", std::string(SQLiteDatabase::kMaxCatalogueText + 1, 'x')}}}),
                       "ENU");
    EXPECT_EQ(count("hirarchy"), 3);

    // The table takes no more columns once it has the most it may have.
    for (std::size_t i = 7; i < SQLiteDatabase::kMaxHierarchyColumns; ++i)
        teststore::execRaw(path, "alter table hirarchy add column extra" + std::string(i - 6, 'a') + " text;");
    db.importHierarchy(hierarchyTree({{{"Kategorie", "k"}, {"Kategorie_FRA", "f"}}}), "FRA");
    EXPECT_EQ(rows("select count(*) from pragma_table_info('hirarchy');"),
              (Rows{{std::to_string(SQLiteDatabase::kMaxHierarchyColumns)}}));
    EXPECT_EQ(rows("select kategorie from hirarchy;"), (Rows{{"k"}}));
}

TEST_F(Catalogue, MergeInsertsAndReadsTheCatalogue)
{
    SQLiteDatabase::PossibleProjects map;
    EXPECT_FALSE(db.getPossibleProjects(map));
    EXPECT_TRUE(db.mergePossibleProjects(ptree(), "DEU"));

    const std::string apostrophe = "L'expérience'); drop table user; --";
    EXPECT_TRUE(db.mergePossibleProjects(
        directory({entry("P1", apostrophe, "2020-07-10 14:47:49Z"), entry("P2", "Zwei", "2020-07-10 14:47:49Z", {})}),
        "DEU"));
    EXPECT_EQ(count("user"), 1);
    ASSERT_TRUE(db.getPossibleProjects(map));
    ASSERT_EQ(map.size(), 2u);
    const PossibleProjectEntry& first = map.at("P1");
    EXPECT_EQ(first.pnummer, "P1");
    EXPECT_GT(first.id, 0);
    EXPECT_EQ(texts("P1", "DEU"), apostrophe + "|about " + apostrophe + "|false|2020-07-10 14:47:49Z");
    EXPECT_EQ(first.categories, (std::vector<std::vector<std::string>>{{"A", "B"}, {"A", "C", "P1"}}));
    ptree suchfilter;
    std::istringstream in(first.suchfilter);
    boost::property_tree::read_json(in, suchfilter);
    EXPECT_EQ(suchfilter.count("categorie"), 2u);
    EXPECT_TRUE(map.at("P2").categories.empty());

    // The first row of a product number wins.
    teststore::execRaw(path, "insert into possible_projects(pnummer, file, suchfilter) values ('P1', '{}', '');");
    SQLiteDatabase::PossibleProjects again;
    db.getPossibleProjects(again);
    EXPECT_EQ(again.at("P1").id, first.id);
}

TEST_F(Catalogue, RemergeUpdatesInsteadOfDuplicating)
{
    const ptree list = directory({entry("P1", "Eins", "2020-07-10 14:47:49Z"), entry("P2", "Zwei", "2020-07-10 14:47:49Z"),
                                  entry("P1", "Eins neu", "2020-07-11 00:00:00Z")});
    EXPECT_TRUE(db.mergePossibleProjects(list, "DEU"));
    EXPECT_TRUE(db.mergePossibleProjects(list, "DEU"));
    EXPECT_EQ(count("possible_projects"), 2);
    EXPECT_EQ(texts("P1", "DEU"), "Eins neu|about Eins neu|false|2020-07-11 00:00:00Z");

    // An older entry changes nothing; a newer one in a longer list replaces
    // the texts and categories of that language and keeps the others.
    EXPECT_TRUE(db.mergePossibleProjects(
        directory({entry("P1", "alt", "2019-01-01 00:00:00Z"), entry("P3", "Drei", "2020-01-01 00:00:00Z")}), "DEU"));
    EXPECT_EQ(texts("P1", "DEU"), "Eins neu|about Eins neu|false|2020-07-11 00:00:00Z");
    EXPECT_TRUE(db.mergePossibleProjects(directory({entry("P1", "One", "2020-07-12 00:00:00Z", {"E;F"}, "ENU"),
                                                    entry("P3", "Drei", "2020-01-01 00:00:00Z")}),
                                         "ENU"));
    EXPECT_EQ(texts("P1", "ENU"), "One|about One|false|2020-07-12 00:00:00Z");
    EXPECT_EQ(texts("P1", "DEU"), "Eins neu|about Eins neu|false|2020-07-11 00:00:00Z");
    EXPECT_EQ(catalogue().at("P1").categories, (std::vector<std::vector<std::string>>{{"E", "F"}}));

    // A single newer entry with the same flag stops the merge and writes nothing.
    const auto before = rows("select * from possible_projects order by id;");
    EXPECT_FALSE(db.mergePossibleProjects(directory({entry("P1", "Neu", "2021-01-01 00:00:00Z")}), "DEU"));
    EXPECT_EQ(rows("select * from possible_projects order by id;"), before);
}

TEST_F(Catalogue, DownloadFlagChangesOnlyTheFlag)
{
    EXPECT_TRUE(db.mergePossibleProjects(directory({entry("P1", "Eins", "2020-07-10 14:47:49Z")}), "DEU"));
    const std::string suchfilter = catalogue().at("P1").suchfilter;

    EXPECT_TRUE(db.mergePossibleProjects(downloaded("P1", "DEU"), "DEU"));
    EXPECT_EQ(texts("P1", "DEU"), "Eins|about Eins|true|2020-07-10 14:47:49Z");
    EXPECT_EQ(catalogue().at("P1").suchfilter, suchfilter);
    EXPECT_EQ(catalogue().at("P1").categories.size(), 2u);
    // A download in a language the entry has no texts for: the categories stay.
    EXPECT_TRUE(db.mergePossibleProjects(downloaded("P1", "ENU"), "ENU"));
    EXPECT_EQ(texts("P1", "ENU"), "||true|");
    EXPECT_EQ(texts("P1", "DEU"), "Eins|about Eins|true|2020-07-10 14:47:49Z");
    EXPECT_EQ(catalogue().at("P1").suchfilter, suchfilter);

    // A download of an experiment the catalogue does not list yet keeps its
    // flag under the language it was read with.
    EXPECT_TRUE(db.mergePossibleProjects(downloaded("P9", "DEU"), "DEU"));
    EXPECT_EQ(texts("P9", "DEU"), "||true|");
    EXPECT_TRUE(db.mergePossibleProjects(downloaded("P9", "DEU"), "DEU"));
    EXPECT_EQ(count("possible_projects"), 2);
}

TEST_F(Catalogue, MergeBounds)
{
    const std::string controlled = std::string("P5\n", 3);
    ptree overlong = entry("P2", std::string(SQLiteDatabase::kMaxCatalogueText + 1, 't'), "2020-01-01 00:00:00Z");
    ptree bigCategories = entry("P3", "Drei", "2020-01-01 00:00:00Z",
                                std::vector<std::string>(SQLiteDatabase::kMaxCatalogueText / 8, "A;B"));
    EXPECT_TRUE(db.mergePossibleProjects(directory({entry("", "leer", "2020-01-01 00:00:00Z"), overlong,
                                                    bigCategories, entry(controlled, "x", "2020-01-01 00:00:00Z"),
                                                    entry(std::string(300, 'P'), "x", "2020-01-01 00:00:00Z"),
                                                    entry("P1", "Eins", "2020-01-01 00:00:00Z")}),
                                         "DEU"));
    EXPECT_EQ(rows("select pnummer from possible_projects;"), (Rows{{"P1"}}));
    EXPECT_FALSE(db.mergePossibleProjects(directory({entry("P4", "Vier", "2020-01-01 00:00:00Z")}), "DE\x01"));

    std::vector<ptree> entries;
    for (std::size_t i = 0; i <= SQLiteDatabase::kMaxCatalogueRows; ++i)
        entries.push_back(entry("P" + std::to_string(1000 + i), "t", "2020-01-01 00:00:00Z", {}));
    EXPECT_FALSE(db.mergePossibleProjects(directory(entries), "DEU"));
    EXPECT_EQ(count("possible_projects"), 1);
    // The table takes as many experiments as the bound, and no more.
    entries.pop_back();
    EXPECT_TRUE(db.mergePossibleProjects(directory(entries), "DEU"));
    EXPECT_EQ(count("possible_projects"), static_cast<int>(SQLiteDatabase::kMaxCatalogueRows));
    EXPECT_TRUE(db.mergePossibleProjects(directory({entry("P7", "Sieben", "2020-01-01 00:00:00Z")}), "DEU"));
    EXPECT_EQ(rows("select count(*) from possible_projects where pnummer = 'P7';"), (Rows{{"0"}}));
    EXPECT_EQ(catalogue().size(), SQLiteDatabase::kMaxCatalogueRows);
}

// Texts are stored in a JSON document, which is read as UTF-8: broken
// sequences are stored as U+FFFD, so that the entry keeps its texts.
TEST_F(Catalogue, BrokenUtf8TextsAreStoredAsReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string pnummer, title, stored;
    };
    const std::vector<Case> cases = {
        {"P1", "a\xC3\x28z", "a" + r + "(z"},                   // lead byte without its continuation
        {"P2", "\xF8\x88\x80\x80\x80", r + r + r + r + r},    // five-byte form
        {"P3", "Preis \xE2\x82", "Preis " + r},                  // cut short at the end
    };
    std::vector<ptree> entries;
    for (const auto& c : cases)
        entries.push_back(entry(c.pnummer, c.title, "2020-01-01 00:00:00Z"));
    ASSERT_TRUE(db.mergePossibleProjects(directory(entries), "DEU"));
    for (const auto& c : cases)
        EXPECT_EQ(texts(c.pnummer, "DEU"), c.stored + "|about " + c.stored + "|false|2020-01-01 00:00:00Z")
            << c.pnummer;

    // Read back unchanged: the next merge has nothing to write.
    const auto before = rows("select * from possible_projects order by id;");
    ASSERT_TRUE(db.mergePossibleProjects(directory(entries), "DEU"));
    EXPECT_EQ(rows("select * from possible_projects order by id;"), before);

    // The entry's own language names its object in the stored text.
    ASSERT_TRUE(
        db.mergePossibleProjects(directory({entry("P4", "Vier", "2020-01-01 00:00:00Z", {}, "EN\xE2\x82")}), "DEU"));
    EXPECT_EQ(texts("P4", "EN" + r), "Vier|about Vier|false|2020-01-01 00:00:00Z");
}

TEST_F(Catalogue, UnreadableStoredTextsDoNotBlockTheCatalogue)
{
    teststore::execRaw(path, "insert into possible_projects(pnummer, file, suchfilter) values ('P1', 'kein json', "
                             "'{\"categorie\": ');"
                             "insert into possible_projects(pnummer, file, suchfilter) values ('P2', null, null);");
    const auto map = catalogue();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.at("P1").file.empty());
    EXPECT_TRUE(map.at("P1").categories.empty());
    EXPECT_EQ(map.at("P2").suchfilter, "NULL");

    // The next merge writes the entry's texts again.
    EXPECT_TRUE(db.mergePossibleProjects(directory({entry("P1", "Eins", "2020-01-01 00:00:00Z")}), "DEU"));
    EXPECT_EQ(texts("P1", "DEU"), "Eins|about Eins|false|2020-01-01 00:00:00Z");
    EXPECT_EQ(count("possible_projects"), 2);
}
