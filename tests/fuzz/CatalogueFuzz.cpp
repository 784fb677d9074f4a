// Answers of the experiment server as the catalogue tables take them: the
// XML of a categories or directory answer imported into a database, and the
// text as a stored suchfilter and as a time text.
#include "common/ConfigFile.h"
#include "common/InputLimits.h"
#include "store/PasswordHash.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using boost::property_tree::ptree;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "CatalogueFuzz: %s\n", what);
    std::abort();
}

// A database in a folder of its own for the whole run, removed at its end.
struct Store {
    Store()
    {
        char folder[] = "/tmp/catalogue-fuzz-XXXXXX";
        if (!mkdtemp(folder))
            fail("no temporary folder");
        path = folder;
        settings = std::make_unique<CConfigFile>(path);
        db.setPasswordCost(database::PasswordHash::cheapest());
        if (!db.open((path / "Ondara.db").string(), *settings))
            fail("database not opened");
    }
    ~Store()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
    std::unique_ptr<CConfigFile> settings;
    SQLiteDatabase db;
};

bool isPlainName(const std::string& name)
{
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return !name.empty();
}

const ptree& childOr(const ptree& tree, const char* path)
{
    const auto child = tree.get_child_optional(path);
    return child ? *child : tree;
}

void checkTables(SQLiteDatabase& db)
{
    SQLiteDatabase::Hierarchy all;
    db.getHierarchy("", all);
    if (all.size() > SQLiteDatabase::kMaxHierarchyColumns)
        fail("the hierarchy has more columns than its bound");
    std::size_t rows = all.empty() ? 0 : all.begin()->second.size();
    for (const auto& [name, texts] : all) {
        if (!isPlainName(name))
            fail("a hierarchy column is not lower-case letters and underscores");
        if (texts.size() != rows)
            fail("hierarchy columns of different lengths");
    }
    if (rows > SQLiteDatabase::kMaxCatalogueRows)
        fail("more hierarchy rows than the bound");
    for (const char* language : {"de", "en", "ENU"}) {
        SQLiteDatabase::Hierarchy some;
        db.getHierarchy(language, some);
        for (const auto& [name, texts] : some)
            if (!all.count(name) || texts.size() != rows)
                fail("a language's hierarchy differs from the whole");
    }

    SQLiteDatabase::PossibleProjects projects;
    db.getPossibleProjects(projects);
    if (projects.size() > SQLiteDatabase::kMaxCatalogueRows)
        fail("more experiments than the bound");
    for (const auto& [pnummer, entry] : projects) {
        if (pnummer.empty() || pnummer != entry.pnummer)
            fail("an experiment without its product number");
        // Every merge writes an entry's texts; they must read back.
        if (entry.file.empty())
            fail("an experiment's stored texts do not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Store store;
    const std::string text(reinterpret_cast<const char*>(data), size);

    PossibleProjectEntry entry;
    SQLiteDatabase::setEntryCategories(entry, text);
    if (entry.suchfilter != text)
        fail("the suchfilter text was changed");
    parseTimestamp(text);

    ptree tree;
    try {
        tree = inputLimits::readXml(text);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    }
    // Each input starts from an empty directory; the hierarchy's columns
    // carry over, so that their bound is reached.
    store.db.exec("delete from possible_projects;");
    const ptree& response = childOr(tree, "versucheladenResponse");
    store.db.importHierarchy(response, "ENU");
    store.db.importHierarchy(response, "fra");
    const ptree& files = childOr(response, "Files");
    store.db.mergePossibleProjects(files, "DEU");
    store.db.mergePossibleProjects(files, "DEU");
    checkTables(store.db);
    return 0;
}
