#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bounds on text from outside (front-end messages, uploads, stored copies of
// them). The property-tree readers and writers recurse once per nesting level,
// so depth is checked before parsing; trees written back or stored are
// bounded in size, since an indented tree grows with depth times nodes.
namespace inputLimits {

using boost::property_tree::ptree;

// Deepest nesting of objects and arrays (JSON) or of elements (XML).
constexpr std::size_t kMaxNesting = 64;
// Longest id or name accepted from the front end (serials, container, data-set
// and project ids, user and project names).
constexpr std::size_t kMaxIdLength = 256;
// Largest tree, as indented JSON text, that a command echoes or stores.
constexpr std::size_t kMaxTreeTextBytes = 4 * 1024 * 1024;
// Most entries of an id list from the front end.
constexpr std::size_t kMaxListEntries = 256;

// Nesting depth of JSON text: [ and { outside strings (escapes honoured).
// Counting stops once the depth is above stopAbove.
std::size_t jsonNesting(std::string_view text, std::size_t stopAbove = kMaxNesting);
// Nesting depth of the elements of XML text; comments, CDATA, processing
// instructions and quoted attribute values do not count.
std::size_t xmlNesting(std::string_view text, std::size_t stopAbove = kMaxNesting);

// The JSON or XML reader of the property tree, preceded by the depth check.
// Text nested deeper than kMaxNesting throws the reader's own error type.
ptree readJson(const std::string& text);
ptree readXml(const std::string& text, int flags = 0);

// An upper bound of the size of the tree written as indented JSON; counting
// stops once the bound is above stopAbove.
std::size_t jsonTextSizeBound(const ptree& tree, std::size_t stopAbove = kMaxTreeTextBytes);
// Throws std::length_error when the tree, written as JSON, may exceed kMaxTreeTextBytes.
void checkTreeSize(const ptree& tree);

// A decimal index in the int range that fills the whole text; -1 otherwise.
int parseIndex(const std::string& text);

// The text at the path (empty when missing); std::invalid_argument when it is
// longer than kMaxIdLength.
std::string readId(const ptree& tree, const std::string& path);
// The text itself; std::invalid_argument when it is longer than kMaxIdLength.
const std::string& checkId(const std::string& text);

// The integer values of the children named key of the node at path, up to
// the first that is no integer (none when the node is missing);
// std::length_error when the node has more than kMaxListEntries children.
std::vector<int> readIdList(const ptree& tree, const std::string& path, const std::string& key);

}  // namespace inputLimits
