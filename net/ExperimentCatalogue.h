#pragma once

// The experiment catalogue for the front end: the stored experiments nested
// under the display names of their categories in the user's language, each
// with its title, product number, description and downloaded mark.

#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace experiments {

// Bounds on what one catalogue takes from the store and writes.
// Elements of one category path; longer paths are left out.
constexpr std::size_t kMaxCataloguePathElements = 32;
// Category paths read of one experiment.
constexpr std::size_t kMaxCataloguePaths = 64;
// Bytes of a path element or a category name; a path with a longer one is left out.
constexpr std::size_t kMaxCatalogueNameBytes = 1024;
// Bytes of a title or description; an experiment with a longer one is left out.
constexpr std::size_t kMaxCatalogueTextBytes = SQLiteDatabase::kMaxCatalogueText;
// Bytes of the written catalogue; experiments that would go beyond are left out.
constexpr std::size_t kMaxCatalogueBytes = 4 * 1024 * 1024;

// What the catalogue is built from, as the project store delivers it.
struct CatalogueInput {
    // Column name -> texts; "suchfilter" holds the category keys.
    SQLiteDatabase::Hierarchy hierarchy;
    SQLiteDatabase::PossibleProjects projects;
    // Template project ids of the stored template projects with categories.
    std::set<std::string> downloaded;
    // When set, only category paths that name exactly this many categories
    // are listed, each under its category names with the product numbers
    // joined into the level that follows the last name (empty without one).
    std::optional<std::size_t> categoryNames;
    // An experiment is marked downloaded when its template project is stored
    // or its entry says so; with this set, only when both hold.
    bool downloadedNeedsBoth = false;
    // Template project ids and product numbers compared in lower case.
    bool downloadedIgnoresCase = false;
};

// Category names along the paths of the session's catalogue tree.
constexpr std::size_t kTreeCategoryNames = 4;

// The catalogue as indented JSON text ("{}" when it holds nothing). Throws
// only what the allocator or the JSON writer throws.
std::string buildCatalogue(const CatalogueInput& input, const std::string& userLanguage);
// The same catalogue as a tree (empty when it holds nothing).
boost::property_tree::ptree buildCatalogueTree(const CatalogueInput& input, const std::string& userLanguage);

// "P" followed by any number of digits, and nothing else.
bool isCatalogueProductNumber(const std::string& text);

}  // namespace experiments
