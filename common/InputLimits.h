#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bounds on text from outside (front-end messages, uploads, stored copies of
// them). The property-tree readers and writers recurse once per nesting level,
// and every node of a tree costs some 300 bytes however short its text, so
// depth and node count are checked before parsing; trees written back or
// stored are bounded in size, since an indented tree grows with depth times
// nodes.
namespace inputLimits {

using boost::property_tree::ptree;

// Deepest nesting of objects and arrays (JSON) or of elements (XML).
constexpr std::size_t kMaxNesting = 64;
// Longest id or name accepted from the front end (serials, container, data-set
// and project ids, user and project names).
constexpr std::size_t kMaxIdLength = 256;
// Largest tree, as indented JSON text, that a command echoes or stores.
constexpr std::size_t kMaxTreeTextBytes = 4 * 1024 * 1024;
// Most nodes of a tree read from text. Every entry of an indented JSON text
// takes at least 16 bytes, so this is as many as a tree within
// kMaxTreeTextBytes can hold: whatever may be echoed or stored can be read.
constexpr std::size_t kMaxTreeNodes = kMaxTreeTextBytes / 16;
// Most entries of an id list from the front end.
constexpr std::size_t kMaxListEntries = 256;

// Nesting depth of JSON text: [ and { outside strings (escapes honoured).
// Counting stops once the depth is above stopAbove.
std::size_t jsonNesting(std::string_view text, std::size_t stopAbove = kMaxNesting);
// Nesting depth of the elements of XML text; comments, CDATA, processing
// instructions and quoted attribute values do not count.
std::size_t xmlNesting(std::string_view text, std::size_t stopAbove = kMaxNesting);

// An upper bound of the nodes the property-tree reader builds from JSON
// text: the root, one per value after a comma and one per first value of an
// array or object. Counting stops once the bound is above stopAbove.
std::size_t jsonNodeBound(std::string_view text, std::size_t stopAbove = kMaxTreeNodes);
// The same for XML text: two per markup (an element or comment and the text
// that follows it), and for a start tag with attributes one for the attribute
// node and one per attribute.
std::size_t xmlNodeBound(std::string_view text, std::size_t stopAbove = kMaxTreeNodes);

// The JSON or XML reader of the property tree, preceded by the depth and node
// checks. Text nested deeper than kMaxNesting or with more than kMaxTreeNodes
// nodes throws the reader's own error type without being parsed.
ptree readJson(const std::string& text);
ptree readXml(const std::string& text, int flags = 0);
// How many texts these readers have handed to the parser since the program
// started; a refusal before parsing leaves it unchanged.
std::size_t parsedTexts();

// An upper bound of the size of the tree written as indented JSON; counting
// stops once the bound is above stopAbove.
std::size_t jsonTextSizeBound(const ptree& tree, std::size_t stopAbove = kMaxTreeTextBytes);
// Throws std::length_error when the tree, written as JSON, may exceed kMaxTreeTextBytes.
void checkTreeSize(const ptree& tree);

// A decimal index in the int range that fills the whole text; -1 otherwise.
int parseIndex(const std::string& text);

// The text at the path (empty when missing); std::invalid_argument when it is
// longer than kMaxIdLength or holds a control character.
std::string readId(const ptree& tree, const std::string& path);
// The id or name itself; std::invalid_argument when it is longer than
// kMaxIdLength or holds a control character (U+0000 to U+001F, U+007F), which
// no id or name has and which would cut or break it where it is shown.
const std::string& checkId(const std::string& text);
// Only the length of checkId, for texts that may hold line breaks.
const std::string& checkLength(const std::string& text);

// The integer values of the children named key of the node at path, up to
// the first that is no integer (none when the node is missing);
// std::length_error when the node has more than kMaxListEntries children.
std::vector<int> readIdList(const ptree& tree, const std::string& path, const std::string& key);

}  // namespace inputLimits
