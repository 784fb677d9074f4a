// The experiment catalogue built from stored experiment texts and a category
// hierarchy as the server may have sent them. The input is the stored texts
// and categories of experiment P1 (JSON), then a line "--", then hierarchy
// rows, one "key<TAB>name" a line.
#include "common/InputLimits.h"
#include "net/ExperimentCatalogue.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

using boost::property_tree::ptree;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "ExperimentCatalogueFuzz: %s\n", what);
    std::abort();
}

SQLiteDatabase::Hierarchy readRows(const std::string& text)
{
    SQLiteDatabase::Hierarchy map;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        map["suchfilter"].push_back(line.substr(0, tab));
        const std::string name = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        for (const char* column : {"kategorie", "kategorie_en", "kategorie_fr"})
            map[column].push_back(name);
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find("\n--\n");
    const std::string stored = text.substr(0, split);

    experiments::CatalogueInput input;
    if (split != std::string::npos)
        input.hierarchy = readRows(text.substr(split + 4));
    PossibleProjectEntry entry;
    entry.pnummer = "P1";
    try {
        entry.file = inputLimits::readJson(stored);
    } catch (const boost::property_tree::ptree_error&) {
    }
    SQLiteDatabase::setEntryCategories(entry, stored);
    input.projects["P1"] = entry;
    entry.pnummer = "P2";
    input.projects["P2"] = entry;
    input.downloaded = {"P2"};

    // Every depth, then only four category names (the session's tree).
    const std::optional<std::size_t> depths[] = {std::nullopt, experiments::kTreeCategoryNames};
    for (const auto& names : depths) {
        input.categoryNames = names;
        for (const char* language : {"de", "en", "fr", ""}) {
            const std::string catalogue = experiments::buildCatalogue(input, language);
            if (catalogue.size() > experiments::kMaxCatalogueBytes)
                fail("the catalogue is larger than its bound");
            ptree back;
            try {
                std::istringstream in(catalogue);
                boost::property_tree::read_json(in, back);
            } catch (const boost::property_tree::ptree_error&) {
                fail("the catalogue is no JSON text");
            }
        }
    }
    return 0;
}
