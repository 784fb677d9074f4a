#pragma once

// The exchange text of a project's documents: one section per document, a
// file header naming it, its content, and a divider after it.
//
// Written form of the content: "<root><type>" type "</type><meta>" meta JSON
// "</meta><src>" data "</src></root>". Texts of other computers carry a JSON
// object "root" with "type", "meta" and "src" instead; the reader takes both.
//
// What would cut a section apart is written so that it reads back whole: a
// name holding "-->" or "<!--" goes percent-encoded into the header and into a
// "<name>" element before "<type>"; a "<" of the meta JSON that begins
// "</meta><src" or the divider is written "\u003c"; data holding the divider
// goes in Base64 after "</meta><src encoding="base64">". Texts without these
// read as before.
#include "database/DBProjectFile.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace database {
class DBFile;
}

namespace kvx {

constexpr std::string_view kFileHeader = "<!-- FILE:";
constexpr std::string_view kHeaderEnd = "-->";
constexpr std::string_view kDivider = "<!--###DIVIDER###-->";

// One document of an exchange text as read.
struct Document {
    std::string name;
    // -1 when the section names none.
    int fileType = -1;
    boost::property_tree::ptree meta;
    // The content bytes as they stand (the written form, and file type 6 of
    // the JSON form) ...
    std::string data;
    // ... or the tree the kind reads its state from (other types of the JSON form).
    std::optional<boost::property_tree::ptree> dataTree;
};

// A section that was not read, by its position among the non-empty sections.
struct Skipped {
    std::size_t section = 0;
    std::string reason;
};

struct Content {
    std::vector<Document> documents;
    std::vector<Skipped> skipped;
};

// An upload body "file name|exchange text": the name is the text before the
// first "|", the exchange text all after it (a "|" inside it stays). Further
// "|" right after the first belong to the separator. False without "|".
bool splitUpload(const std::string& body, std::string& fileName, std::string& text);

// The sections between the dividers with white space at both ends removed;
// sections that are empty then are left out. A text without a divider is one
// section.
std::vector<std::string_view> splitSections(std::string_view text);

// One section (header, name, content); std::invalid_argument with the
// reason when it is malformed or its name is empty or longer than an id.
Document readSection(std::string_view section);

// Every section of the text; malformed ones are skipped with their reasons.
Content readText(std::string_view text);

// The document of the kind for its file type, holding the meta, data and
// name read; project id and row id are left unset, the document is marked
// modified. std::invalid_argument when no kind has that type or the kind
// refuses the meta or data, or could not write them again.
std::unique_ptr<database::DBFile> makeDocument(const Document& document);

// The text without the XML declarations it begins with.
std::string stripXmlDeclaration(std::string text);

// Appends the written form of the document, followed by the divider.
void appendDocument(std::string& out, database::DBFile& file);
// Every document in order, each followed by the divider.
std::string writeText(const database::DBProjectFile::Files& files);

}  // namespace kvx
