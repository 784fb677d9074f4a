#pragma once
// Steps of storing a downloaded experiment: what each entry of a
// configuration archive is, and pointing the data-set bindings of visual
// elements at the row ids of the stored data pools.
#include "net/ExperimentArchive.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace database {
class CVisualElement;
}

namespace experiments {

enum class EntryRole {
    Ignored,
    Settings,       // project settings
    Project,        // project description
    DataFile,       // description of a data pool
    Values,         // the values of a data pool: never read as XML
    VisualElement,  // page layout: scale, diagram, scope or table
};

struct EntryRoute {
    EntryRole role = EntryRole::Ignored;
    // DataFile: index of its values entry; npos when it has none.
    std::size_t values = static_cast<std::size_t>(-1);
};

// The role an entry name gives by itself, by the first word it contains:
// "Settings", "Project", "DataFile", then "Digital", "Diagram", "Analog",
// "Scope" or "Table" (each as written or in lower case).
EntryRole roleByName(std::string_view name);

// The role of every entry, in archive order. The values of a data file whose
// description has the stem S are the first other entry whose stem contains S
// followed by "data"; such an entry is Values whatever its name says.
std::vector<EntryRoute> routeEntries(const std::vector<experiment::ZipEntry>& entries);

// What the files answer of one experiment holds, before anything is stored.
struct ExperimentFiles {
    // From a project description entry.
    std::optional<database::DBProjectFile> project;
    // Pictures, PDF documents, settings, data pools and visual elements.
    std::vector<std::shared_ptr<database::DBFile>> documents;
    // The language of the experiment's PDF document.
    std::string language;
    // Of the configuration element.
    std::string title;
    std::string description;
    boost::property_tree::ptree categories;
    // Data bytes of the documents.
    std::uint64_t bytes = 0;

    // Adds a document (none: nothing); std::length_error when the documents
    // exceed the bound of one download.
    void add(const std::shared_ptr<database::DBFile>& document);
};

// Builds the documents of a files answer ("versucheladenResponse.filecollection"
// with its file elements), the project description's project owned by
// templateUserId. Throws on a missing required child, an entry that is no
// readable document, or more file elements, archive entries or bytes than
// one download may hold.
ExperimentFiles collectFiles(const boost::property_tree::ptree& answer, const std::string& productNumber,
                             const std::string& fileVersion, int templateUserId);

// Old file id -> new file id.
using FileIdMap = std::map<int, int>;

// Replaces, through one look-up each, every file id of the element's data-set
// bindings that the map holds: the binding's file id and the whole items of
// its two id lists. Marks the element modified when anything changed.
bool renumberDatasets(database::CVisualElement& element, const FileIdMap& ids);

}  // namespace experiments
