// The experiment catalogue for the front end: nesting along category paths,
// the language fallback, downloaded marks, hostile texts and bounds, and the
// catalogue built from the store with and without the server.
#include "net/ExperimentCatalogue.h"

#include "database/DBProjectFile.h"
#include "net/ExperimentAnswers.h"
#include "net/ExperimentDownloader.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using experiments::buildCatalogue;
using experiments::CatalogueInput;
using experiments::CExperimentDownloader;
using testsupport::TestHttpServer;
using Path = std::vector<std::string>;

namespace {

// Hierarchy rows: key, German, English and French display name.
struct Row {
    std::string key, de, en, fr;
};

SQLiteDatabase::Hierarchy hierarchy(const std::vector<Row>& rows)
{
    SQLiteDatabase::Hierarchy map;
    for (const auto& row : rows) {
        map["suchfilter"].push_back(row.key);
        map["kategorie"].push_back(row.de);
        map["kategorie_en"].push_back(row.en);
        map["kategorie_fr"].push_back(row.fr);
    }
    return map;
}

struct Texts {
    std::string code, title, descr;
    bool download = false;
};

PossibleProjectEntry experiment(const std::string& pnummer, const std::vector<Path>& paths,
                                const std::vector<Texts>& languages = {{"DEU", "Titel", "Text"}})
{
    PossibleProjectEntry entry;
    entry.pnummer = pnummer;
    entry.categories = paths;
    for (const auto& t : languages)
        SQLiteDatabase::putLanguageEntry(entry.file, t.code, t.title, t.descr, t.download, "2020-01-02 03:04:05");
    return entry;
}

ptree readCatalogue(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// Every experiment node of the catalogue as "level/level/...=pnummer".
void collect(const ptree& tree, const std::string& at, std::multiset<std::string>& found)
{
    for (const auto& [key, child] : tree) {
        const std::string path = at.empty() ? key : at + "/" + key;
        if (child.find("pnummer") != child.not_found() && !child.get<std::string>("pnummer").empty())
            found.insert(path + "=" + child.get<std::string>("pnummer"));
        collect(child, path, found);
    }
}

std::multiset<std::string> experimentsOf(const std::string& text)
{
    std::multiset<std::string> found;
    collect(readCatalogue(text), "", found);
    return found;
}

// The node at the levels (taken whole), or null.
const ptree* nodeAt(const ptree& tree, const Path& levels)
{
    const ptree* node = &tree;
    for (const auto& level : levels) {
        const auto found = node->find(level);
        if (found == node->not_found())
            return nullptr;
        node = &found->second;
    }
    return node;
}

const std::vector<Row> kRows = {
    {"R", "Wurzel", "Root", "Racine"},
    {"A", "Mechanik", "Mechanics", "Mécanique"},
    {"A;B", "Pendel", "Pendulum", "Pendule"},
    {"C", "Wärme", "Heat", "Chaleur"},
    {"D", "Ebene 1.2", "Level 1.2", "Niveau 1.2"},
    {"P5", "Sonder", "Special", "Spécial"},
    {"A;P1;N", "name", "name", "name"},
};

TEST(ExperimentCatalogue, ExperimentsAreNestedAlongTheirCategoryPaths)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<Path>>> experiments;
        std::multiset<std::string> expected;
    };
    const Path tooDeep(experiments::kMaxCataloguePathElements + 1, "P1");
    const Path deepest(experiments::kMaxCataloguePathElements, "P1");
    std::string deepestPath;
    for (std::size_t i = 0; i < deepest.size(); ++i)
        deepestPath += i ? "/P1" : "P1";
    const std::vector<Case> cases = {
        {"one level", {{"P1", {{"A", "P1"}}}}, {"Mechanik/P1=P1"}},
        {"two levels", {{"P1", {{"A", "B", "P1"}}}}, {"Mechanik/Pendel/P1=P1"}},
        {"two categories", {{"P1", {{"A", "B", "P1"}, {"C", "P1"}}}}, {"Mechanik/Pendel/P1=P1", "Wärme/P1=P1"}},
        {"a path without product number ends at its last category", {{"P1", {{"A", "B"}}}}, {"Mechanik/Pendel=P1"}},
        {"an unknown element adds no level", {{"P1", {{"A", "X", "P1"}}}}, {"Mechanik/P1=P1"}},
        {"the key is the elements so far", {{"P1", {{"X", "A", "P1"}}}}, {"P1=P1"}},
        {"row 0 never names a category", {{"P1", {{"R", "P1"}}}}, {"P1=P1"}},
        {"a path of no levels is skipped", {{"P1", {{"X", "Y"}}}}, {}},
        {"all digits of the product number kept", {{"P0123", {{"A", "P0123"}}}}, {"Mechanik/P0123=P0123"}},
        {"P with more than digits is no product number", {{"P1", {{"A", "P12a"}}}}, {"Mechanik=P1"}},
        {"a dot in a name stays one level", {{"P1", {{"D", "P1"}}}}, {"Ebene 1.2/P1=P1"}},
        {"a hierarchy key names even a product number", {{"P1", {{"P5"}}}}, {"Sonder=P1"}},
        {"a later experiment replaces one at the same place", {{"P1", {{"A"}}}, {"P2", {{"A"}}}}, {"Mechanik=P2"}},
        {"two experiments side by side", {{"P1", {{"A", "P1"}}}, {"P2", {{"A", "P2"}}}},
         {"Mechanik/P1=P1", "Mechanik/P2=P2"}},
        {"no categories", {{"P1", {}}}, {}},
        {"no category inside an experiment's text", {{"P1", {{"A", "P1"}, {"A", "P1", "N", "P1"}}}}, {"Mechanik/P1=P1"}},
        {"the deepest path", {{"P1", {deepest}}}, {deepestPath + "=P1"}},
        {"a deeper path is left out", {{"P1", {tooDeep}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueInput input;
        input.hierarchy = hierarchy(kRows);
        for (const auto& [pnummer, paths] : c.experiments)
            input.projects[pnummer] = experiment(pnummer, paths);
        EXPECT_EQ(experimentsOf(buildCatalogue(input, "de")), c.expected);
    }
}

TEST(ExperimentCatalogue, WithoutHierarchyOnlyProductNumbersNameLevels)
{
    CatalogueInput input;
    input.projects["P7"] = experiment("P7", {{"A", "B", "P7"}, {"A", "B"}});
    EXPECT_EQ(experimentsOf(buildCatalogue(input, "de")), std::multiset<std::string>{"P7=P7"});
    input.projects.clear();
    EXPECT_EQ(buildCatalogue(input, "de"), "{}\n");
}

TEST(ExperimentCatalogue, LanguageFallsBackToEnglishThenGerman)
{
    struct Case {
        std::string language;
        std::vector<Texts> texts;
        std::string category;  // "" = the experiment is left out
        std::string title;
    };
    const std::vector<Case> cases = {
        {"de", {{"DEU", "Pendel", ""}, {"ENU", "Pendulum", ""}}, "Mechanik", "Pendel"},
        {"", {{"DEU", "Pendel", ""}, {"ENU", "Pendulum", ""}}, "Mechanik", "Pendulum"},
        {"en", {{"DEU", "Pendel", ""}, {"ENU", "Pendulum", ""}}, "Mechanics", "Pendulum"},
        {"fr", {{"FR", "Pendule", ""}, {"ENU", "Pendulum", ""}, {"DEU", "Pendel", ""}}, "Mécanique", "Pendule"},
        {"fr", {{"DEU", "Pendel", ""}, {"ENU", "Pendulum", ""}}, "Mécanique", "Pendulum"},
        {"fr", {{"DEU", "Pendel", ""}}, "Mécanique", "Pendel"},
        {"en", {{"DEU", "Pendel", ""}}, "Mechanics", "Pendel"},
        {"fr", {{"SPA", "Péndulo", ""}}, "", ""},
        {"sv", {{"ENU", "Pendulum", ""}}, "", ""},  // no display column: only the product number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + " " + c.texts.front().code);
        CatalogueInput input;
        input.hierarchy = hierarchy(kRows);
        input.projects["P1"] = experiment("P1", {{"A"}}, c.texts);
        const ptree catalogue = readCatalogue(buildCatalogue(input, c.language));
        if (c.title.empty()) {
            EXPECT_TRUE(catalogue.empty());
            continue;
        }
        const ptree* node = nodeAt(catalogue, {c.category});
        ASSERT_TRUE(node);
        EXPECT_EQ(node->get<std::string>("name"), c.title);
    }

    // A language subtree without texts counts as missing.
    CatalogueInput input;
    input.hierarchy = hierarchy(kRows);
    input.projects["P1"] = experiment("P1", {{"A"}}, {{"ENU", "Pendulum", ""}});
    input.projects["P1"].file.push_front({"FR", ptree()});
    EXPECT_EQ(readCatalogue(buildCatalogue(input, "fr")).get<std::string>("Mécanique.name"), "Pendulum");
    // No category keys but the product number's: the node is named by it.
    input.projects["P1"].categories = {{"A", "P1"}};
    EXPECT_EQ(readCatalogue(buildCatalogue(input, "sv")).get<std::string>("P1.name"), "Pendulum");

    // A display column named by the catalogue code ("kategorie_enu" for "en").
    CatalogueInput byCode;
    byCode.hierarchy = hierarchy(kRows);
    byCode.hierarchy["kategorie_enu"] = byCode.hierarchy["kategorie_en"];
    byCode.hierarchy.erase("kategorie_en");
    byCode.projects["P1"] = experiment("P1", {{"A"}}, {{"ENU", "Pendulum", ""}});
    EXPECT_EQ(readCatalogue(buildCatalogue(byCode, "en")).get<std::string>("Mechanics.name"), "Pendulum");
}

// The session's tree: only paths through exactly four category names, the
// product numbers making the level after the fourth.
TEST(ExperimentCatalogue, CountedCategoryNamesKeepOnlyPathsWithThatMany)
{
    const std::vector<Row> rows = {{"R", "Wurzel", "", ""},        {"A", "Eins", "", ""},
                                   {"A;B", "Zwei", "", ""},         {"A;B;C", "Drei", "", ""},
                                   {"A;B;C;D", "Vier", "", ""},     {"A;B;C;D;E", "Fünf", "", ""}};
    struct Case {
        Path path;
        std::string counted;  // "" = left out
        std::string all;
    };
    const std::vector<Case> cases = {
        {{"A", "B", "C", "D", "P1"}, "Eins/Zwei/Drei/Vier/P1=P1", "Eins/Zwei/Drei/Vier/P1=P1"},
        {{"A", "B", "C", "P1"}, "", "Eins/Zwei/Drei/P1=P1"},
        {{"A", "B", "C", "D", "E", "P1"}, "", "Eins/Zwei/Drei/Vier/Fünf/P1=P1"},
        {{"A", "X", "B", "C", "D", "P1"}, "", "Eins/P1=P1"},  // X is no key: neither are the rest
        {{"A", "B", "C", "D"}, "Eins/Zwei/Drei/Vier/=P1", "Eins/Zwei/Drei/Vier=P1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.all);
        CatalogueInput input;
        input.hierarchy = hierarchy(rows);
        input.projects["P1"] = experiment("P1", {c.path});
        EXPECT_EQ(experimentsOf(buildCatalogue(input, "de")), std::multiset<std::string>{c.all});
        input.categoryNames = experiments::kTreeCategoryNames;
        const std::multiset<std::string> counted =
            c.counted.empty() ? std::multiset<std::string>{} : std::multiset<std::string>{c.counted};
        EXPECT_EQ(experimentsOf(buildCatalogue(input, "de")), counted);
    }
}

TEST(ExperimentCatalogue, ExperimentNodeHoldsTitleNumberDescriptionAndMark)
{
    // The catalogue marks an experiment downloaded when either says so, the
    // session's tree only when both do.
    struct Case {
        bool template_;
        bool download;
        std::string expected;
        std::string inTree;
    };
    for (const auto& c : std::vector<Case>{{true, false, "true", "false"},
                                           {false, true, "true", "false"},
                                           {true, true, "true", "true"},
                                           {false, false, "false", "false"}}) {
        for (const bool tree : {false, true}) {
            CatalogueInput input;
            input.hierarchy = hierarchy(kRows);
            input.projects["P1"] = experiment("P1", {{"A", "P1"}}, {{"DEU", "Pendel", "Ein Faden", c.download}});
            if (c.template_)
                input.downloaded = {"P1"};
            input.downloadedNeedsBoth = tree;
            const ptree catalogue = readCatalogue(buildCatalogue(input, "de"));
            const ptree* node = nodeAt(catalogue, {"Mechanik", "P1"});
            ASSERT_TRUE(node);
            std::vector<std::pair<std::string, std::string>> children;
            for (const auto& [key, value] : *node)
                children.emplace_back(key, value.data());
            const std::vector<std::pair<std::string, std::string>> expected = {
                {"name", "Pendel"}, {"pnummer", "P1"}, {"desc", "Ein Faden"}, {"downloaded", tree ? c.inTree : c.expected}};
            EXPECT_EQ(children, expected) << c.template_ << c.download << tree;
        }
    }
}

// The tree compares the stored template ids with the product numbers in
// lower case; the catalogue compares them as they are.
TEST(ExperimentCatalogue, TheTreeFindsATemplateNamedInAnotherCase)
{
    for (const bool ignoreCase : {false, true}) {
        CatalogueInput input;
        input.hierarchy = hierarchy(kRows);
        input.projects["P1"] = experiment("P1", {{"A", "P1"}}, {{"DEU", "Pendel", "Ein Faden", true}});
        input.downloaded = {"p1"};
        input.downloadedNeedsBoth = true;
        input.downloadedIgnoresCase = ignoreCase;
        const ptree catalogue = readCatalogue(buildCatalogue(input, "de"));
        const ptree* node = nodeAt(catalogue, {"Mechanik", "P1"});
        ASSERT_TRUE(node);
        EXPECT_EQ(node->get<std::string>("downloaded"), ignoreCase ? "true" : "false");
    }
}

TEST(ExperimentCatalogue, HostileTextsAreEscapedAndOverlongOnesLeftOut)
{
    const std::string kBad = "\xEF\xBF\xBD";
    const std::string kWaerme = "W" + kBad + "rme";
    const std::string nasty = "a \"quoted\" \\ back/slash\x01\x1f\n\t</script>{\"x\":1} ünï";
    CatalogueInput input;
    input.hierarchy = hierarchy({{"R", "", "", ""},
                                 {"A", nasty, "", ""},
                                 {"L", std::string(experiments::kMaxCatalogueNameBytes + 1, 'n'), "", ""},
                                 {"B", "W\xe4rme", "", ""}});
    input.projects["P1"] = experiment("P1", {{"A", "P1"}}, {{"DEU", nasty, nasty}});
    input.projects["P2"] = experiment("P2", {{"L", "P2"}, {"A", "P2"}});
    input.projects["P3"] = experiment("P3", {{"A", std::string(experiments::kMaxCatalogueNameBytes + 1, '9')}});
    input.projects["P4"] = experiment(
        "P4", {{"A", "P4"}}, {{"DEU", "Titel", std::string(experiments::kMaxCatalogueTextBytes + 1, 'd')}});
    // Bytes that are no UTF-8 become U+FFFD (the JSON reader refuses them).
    input.projects["P5"] = experiment("P5", {{"B", "P5"}}, {{"DEU", "x\xff\xfey\xc3", "\xed\xa0\x80z"}});
    const std::string text = buildCatalogue(input, "de");
    for (unsigned char c : text)
        EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
    const ptree catalogue = readCatalogue(text);
    ASSERT_EQ(catalogue.size(), 2u);
    const ptree* node = nodeAt(catalogue, {nasty, "P1"});
    ASSERT_TRUE(node);
    EXPECT_EQ(node->get<std::string>("name"), nasty);
    EXPECT_EQ(node->get<std::string>("desc"), nasty);
    // An overlong category name leaves its path out, an overlong description its experiment.
    EXPECT_EQ(experimentsOf(text), (std::multiset<std::string>{nasty + "/P1=P1", nasty + "/P2=P2", kWaerme + "/P5=P5"}));
    const ptree* cleaned = nodeAt(catalogue, {kWaerme, "P5"});
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->get<std::string>("name"), "x" + kBad + kBad + "y" + kBad);
    EXPECT_EQ(cleaned->get<std::string>("desc"), kBad + kBad + kBad + "z");
}

TEST(ExperimentCatalogue, WrittenCatalogueStaysWithinItsBound)
{
    // Descriptions of quotes, each doubled by escaping: far more than the bound.
    CatalogueInput input;
    input.hierarchy = hierarchy(kRows);
    const std::string quotes(60000, '"');
    for (int i = 100; i < 200; ++i) {
        const std::string pnummer = "P" + std::to_string(i);
        input.projects[pnummer] = experiment(pnummer, {{"A", pnummer}}, {{"DEU", "Titel", quotes}});
    }
    const std::string text = buildCatalogue(input, "de");
    EXPECT_LE(text.size(), experiments::kMaxCatalogueBytes);
    const auto placed = experimentsOf(text).size();
    EXPECT_GT(placed, 10u);
    EXPECT_LT(placed, 100u);

    // More category paths than the bound: only the first are placed.
    CatalogueInput many;
    std::vector<Path> paths;
    for (std::size_t i = 0; i < experiments::kMaxCataloguePaths + 10; ++i)
        paths.push_back({"P" + std::to_string(i), "P1"});
    many.projects["P1"] = experiment("P1", paths);
    EXPECT_EQ(experimentsOf(buildCatalogue(many, "de")).size(), experiments::kMaxCataloguePaths);
}

// ---- Built from the project store, with and without the server --------------

const std::string kBase = "/versucheladen/vers/v1";

std::string response(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse>" + inner + "</versucheladenResponse>";
}

std::string categoryRow(const std::string& de, const std::string& en, const std::string& key)
{
    return "<kategorieen-Zeile><Kategorie>" + de + "</Kategorie><Kategorie_ENU>" + en +
           "</Kategorie_ENU><Typ>0</Typ><Suchfilter>" + key + "</Suchfilter><Kategoriecode>K" + key +
           "</Kategoriecode></kategorieen-Zeile>";
}

const std::string kCategories = response("<hirarchy>" + categoryRow("Wurzel", "Root", "R") +
                                         categoryRow("Mechanik", "Mechanics", "A") +
                                         categoryRow("Pendel", "Pendulum", "A;B") + "</hirarchy>");

std::string newerFile(const std::string& pnummer, const std::string& title, const std::string& language)
{
    return "<newerFiles><productNumber>" + pnummer + "</productNumber><title>" + title +
           "</title><description>about " + title + "</description><language>" + language +
           "</language><timestamp>2020-05-06 07:08:09</timestamp><categories><categorie>A;B;" + pnummer +
           "</categorie></categories></newerFiles>";
}

class ExperimentCatalogueStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(teststore::openCheap(db, (dir.path() / "Ondara.db").string())); }

    void storeTemplate(const std::string& pnummer, const std::vector<std::string>& categories)
    {
        database::DBProjectFile project;
        project.setName(pnummer);
        project.setProjectId(SQLiteDatabase::kTemplateExtId);
        project.setTemplateProjectId(pnummer);
        project.setCategories(categories);
        ASSERT_TRUE(db.saveProject(project));
    }

    void serve(const std::string& path, const std::string& xml) { server.setXml(kBase + path, xml); }

    testsupport::TempDir dir;
    SQLiteDatabase db;
    TestHttpServer server;
};

TEST_F(ExperimentCatalogueStore, EmptyStoreWithoutServerGivesTheEmptyCatalogue)
{
    CExperimentDownloader downloader(db, "");
    EXPECT_EQ(downloader.getCatalog("de"), "{}\n");
}

TEST_F(ExperimentCatalogueStore, AFailingStoreIsReportedAsTheEmptyCatalogue)
{
    SQLiteDatabase closed;
    CExperimentDownloader downloader(closed, "");
    EXPECT_EQ(downloader.getCatalog("de"), "{}\n");
}

TEST_F(ExperimentCatalogueStore, UnreachableServerLeavesTheStoredCatalogue)
{
    db.importHierarchy(experiments::readAnswerXml(kCategories).get_child("versucheladenResponse"), "ENU");
    ptree files = experiments::readAnswerXml(response("<Files>" + newerFile("P100", "Pendel", "DEU") +
                                                      newerFile("P200", "Feder", "DEU") + "</Files>"))
                      .get_child("versucheladenResponse.Files");
    ASSERT_TRUE(db.mergePossibleProjects(files, "DEU"));
    // Downloaded only with categories.
    storeTemplate("P100", {"A;B"});
    storeTemplate("P200", {});

    CExperimentDownloader downloader(db, "http://127.0.0.1:" + std::to_string(testsupport::freePort()));
    ASSERT_TRUE(downloader.hasServer());
    const ptree catalogue = readCatalogue(downloader.getCatalog("de"));
    EXPECT_EQ(experimentsOf(downloader.getCatalog("de")),
              (std::multiset<std::string>{"Mechanik/Pendel/P100=P100", "Mechanik/Pendel/P200=P200"}));
    EXPECT_EQ(catalogue.get<std::string>("Mechanik.Pendel.P100.downloaded"), "true");
    EXPECT_EQ(catalogue.get<std::string>("Mechanik.Pendel.P100.desc"), "about Pendel");
    EXPECT_EQ(catalogue.get<std::string>("Mechanik.Pendel.P200.downloaded"), "false");

    // The rows name English categories only in Kategorie_ENU.
    EXPECT_EQ(experimentsOf(downloader.getCatalog("en")),
              (std::multiset<std::string>{"Mechanics/Pendulum/P100=P100", "Mechanics/Pendulum/P200=P200"}));
}

// Broken UTF-8 in the server's texts: the experiment is listed all the same.
TEST_F(ExperimentCatalogueStore, ExperimentsWithBrokenUtf8TextsAreListed)
{
    db.importHierarchy(experiments::readAnswerXml(kCategories).get_child("versucheladenResponse"), "ENU");
    ptree files = experiments::readAnswerXml(response("<Files>" + newerFile("P1", "x", "DEU") +
                                                      newerFile("P2", "x", "DEU") + newerFile("P3", "x", "DEU") +
                                                      "</Files>"))
                      .get_child("versucheladenResponse.Files");
    const std::vector<std::string> titles = {"a\xC3\x28z", "\xF8\x88\x80\x80\x80", "Preis \xE2\x82"};
    std::size_t i = 0;
    for (auto& [key, file] : files)
        file.put("title", titles.at(i++));
    ASSERT_TRUE(db.mergePossibleProjects(files, "DEU"));

    CExperimentDownloader downloader(db, "");
    const std::string text = downloader.getCatalog("de");
    EXPECT_EQ(experimentsOf(text), (std::multiset<std::string>{"Mechanik/Pendel/P1=P1", "Mechanik/Pendel/P2=P2",
                                                                "Mechanik/Pendel/P3=P3"}));
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(readCatalogue(text).get<std::string>("Mechanik.Pendel.P1.name"), "a" + r + "(z");
}

TEST_F(ExperimentCatalogueStore, FirstCatalogueFetchesDirectoryAndCategoriesFromTheServer)
{
    serve("/getcategories", kCategories);
    serve("/getexperimentdirectory/lang/ENU/attribute/QN_VRIG/application/Ondara",
          response("<Files>" + newerFile("P100", "Pendulum", "ENU") + "</Files>"));
    serve("/getexperimentdirectory/lang/DEU/attribute/QN_VRIG/application/Ondara",
          response("<Files>" + newerFile("P100", "Pendel \"rund\"", "DEU") + newerFile("P200", "Feder", "DEU") +
                   "</Files>"));
    CExperimentDownloader downloader(db, server.url());
    const std::string text = downloader.getCatalog("de");

    std::vector<std::string> paths;
    for (const auto& r : server.requests())
        if (r.path != kBase)
            paths.push_back(r.path.substr(kBase.size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"/getexperimentdirectory/lang/ENU/attribute/QN_VRIG/application/Ondara",
                                               "/getexperimentdirectory/lang/DEU/attribute/QN_VRIG/application/Ondara",
                                               "/getcategories"}));
    // The hierarchy stored by this very call already names the categories.
    const ptree catalogue = readCatalogue(text);
    EXPECT_EQ(experimentsOf(text),
              (std::multiset<std::string>{"Mechanik/Pendel/P100=P100", "Mechanik/Pendel/P200=P200"}));
    EXPECT_EQ(catalogue.get<std::string>("Mechanik.Pendel.P100.name"), "Pendel \"rund\"");
    EXPECT_EQ(catalogue.get<std::string>("Mechanik.Pendel.P200.downloaded"), "false");
}

}  // namespace
