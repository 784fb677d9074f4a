/*
 * Guards the Boost property-tree JSON and XML readers. A single scan of the raw text (jsonShape or
 * xmlShape) finds its nesting depth and an upper bound of its node count. readJson and readXml
 * throw the reader's own error type before parsing when either is over its limit. A counter
 * records the texts that do reach the parser. For outgoing trees, addTreeSize sums an upper bound
 * of the indented JSON size and stops early once it is past the limit; smaller helpers check ids,
 * list lengths and index texts.
 */
#include "common/InputLimits.h"

#include "common/ptreeExtension.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace inputLimits {

namespace {

// Built at start-up from kMaxNesting, giving "nested deeper than 64 levels".
const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxNesting) + " levels";

// Position just past the first occurrence of the terminator at or after from;
// the end of the text when there is none.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view terminator)
{
    const std::size_t at = text.find(terminator, from);
    // An unterminated comment or tag yields text.size(), so the next find('<') in xmlShape returns
    // npos and the scan ends.
    return at == std::string_view::npos ? text.size() : at + terminator.size();
}

// Bytes the JSON writer gives for one text: escapes take 2 or 6.
std::size_t escapedSize(const std::string& text)
{
    std::size_t size = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            size += 6;
        else if (c == '"' || c == '\\' || c == '/')
            size += 2;
        else
            size += 1;
    }
    return size;
}

void addTreeSize(const ptree& tree, std::size_t depth, std::size_t stopAbove, std::size_t& total)
{
    for (const auto& [key, child] : tree) {
        // Checked before each child, so the total can end above stopAbove by at most one entry
        // plus whatever that entry's subtree added before it stopped.
        if (total > stopAbove)
            return;
        // Indentation, quotes, colon, blank, comma and line break of the entry,
        // and the closing line of a child with children of its own.
        total += 2 * 4 * (depth + 1) + 8 + escapedSize(key) + escapedSize(child.data());
        addTreeSize(child, depth + 1, stopAbove, total);
    }
}

}  // namespace

namespace {

// Depth and node bound of a text, found in one pass; the pass stops as soon
// as either is above its stop value.
struct Shape {
    std::size_t depth = 0;
    // The pass never counts the root itself, so it starts at 1.
    std::size_t nodes = 1;  // the root
};

Shape jsonShape(std::string_view text, std::size_t depthStop, std::size_t nodeStop)
{
    Shape shape;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character never ends the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',') {
            if (++shape.nodes > nodeStop)
                return shape;
        } else if (c == '[' || c == '{') {
            // An opening bracket stands for the first value inside it. "[1,2]" gives root +
            // bracket + comma = 3, which matches the root and its two children; "[]" gives 2, an
            // overcount that keeps the bound valid.
            if (++shape.nodes > nodeStop)
                return shape;
            if (++depth > shape.depth) {
                shape.depth = depth;
                if (shape.depth > depthStop)
                    return shape;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return shape;
}

Shape xmlShape(std::string_view text, std::size_t depthStop, std::size_t nodeStop)
{
    Shape shape;
    std::size_t depth = 0;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        // The markup and the text after it (a comment or mixed content).
        shape.nodes += 2;
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            // Skipping to the terminator keeps any '<' inside a comment, CDATA section or
            // declaration from being read as markup.
            i = skipPast(text, i + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            i = skipPast(text, i + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            i = skipPast(text, i + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            i = skipPast(text, i + 2, ">");
        } else if (rest.substr(0, 2) == "</") {
            // Unmatched end tags are ignored, as in jsonShape.
            if (depth > 0)
                --depth;
            i = skipPast(text, i + 2, ">");
        } else {
            // A start tag: its end is the first '>' outside quoted attribute
            // values; each '=' outside them is an attribute.
            char quote = 0;
            std::size_t attributes = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    // For <a x="1>2" y='3'>, the quoted '>' neither ends the tag nor counts,
                    // giving two attributes and 2 + 1 + 2 = 5 nodes for this markup.
                    ++attributes;
                } else if (c == '>') {
                    break;
                }
            }
            if (attributes > 0)
                shape.nodes += 1 + attributes;
            // A self-closing element still reaches this level, so <a/> alone has depth 1.
            const std::size_t level = depth + 1;
            if (level > shape.depth) {
                shape.depth = level;
                if (shape.depth > depthStop)
                    return shape;
            }
            // j < text.size() means a '>' was found; an empty element such as <br/> leaves the
            // depth unchanged.
            const bool selfClosing = j < text.size() && text[j - 1] == '/';
            if (!selfClosing)
                depth = level;
            i = j < text.size() ? j + 1 : text.size();
        }
        // Tested once per markup, so the count can pass nodeStop by the attributes of one tag.
        if (shape.nodes > nodeStop)
            return shape;
    }
    return shape;
}

// kMaxTreeNodes is 4 MiB / 16 = 262144.
const std::string kTooManyNodes = "more than " + std::to_string(kMaxTreeNodes) + " values";

// Atomic, so increments from different threads are not lost.
std::atomic<std::size_t> parsed{0};

}  // namespace

std::size_t jsonNesting(std::string_view text, std::size_t stopAbove)
{
    // A maximal stop value never triggers, so only the depth can end the scan early.
    return jsonShape(text, stopAbove, std::numeric_limits<std::size_t>::max()).depth;
}

std::size_t xmlNesting(std::string_view text, std::size_t stopAbove)
{
    return xmlShape(text, stopAbove, std::numeric_limits<std::size_t>::max()).depth;
}

std::size_t jsonNodeBound(std::string_view text, std::size_t stopAbove)
{
    return jsonShape(text, std::numeric_limits<std::size_t>::max(), stopAbove).nodes;
}

std::size_t xmlNodeBound(std::string_view text, std::size_t stopAbove)
{
    return xmlShape(text, std::numeric_limits<std::size_t>::max(), stopAbove).nodes;
}

ptree readJson(const std::string& text)
{
    // Depth is tested first, so text over both limits reports its depth.
    const Shape shape = jsonShape(text, kMaxNesting, kMaxTreeNodes);
    if (shape.depth > kMaxNesting)
        throw pt::json_parser_error(kTooDeep, "", 0);
    if (shape.nodes > kMaxTreeNodes)
        throw pt::json_parser_error(kTooManyNodes, "", 0);
    // Counted after both checks but before read_json, so a text the parser then rejects still
    // counts.
    ++parsed;
    std::istringstream in(text);
    ptree tree;
    pt::read_json(in, tree);
    return tree;
}

ptree readXml(const std::string& text, int flags)
{
    const Shape shape = xmlShape(text, kMaxNesting, kMaxTreeNodes);
    if (shape.depth > kMaxNesting)
        throw pt::xml_parser_error(kTooDeep, "", 0);
    if (shape.nodes > kMaxTreeNodes)
        throw pt::xml_parser_error(kTooManyNodes, "", 0);
    ++parsed;
    std::istringstream in(text);
    ptree tree;
    pt::read_xml(in, tree, flags);
    return tree;
}

std::size_t parsedTexts()
{
    return parsed;
}

std::size_t jsonTextSizeBound(const ptree& tree, std::size_t stopAbove)
{
    // Starts at 2 for the root's braces.
    std::size_t total = 2;
    addTreeSize(tree, 0, stopAbove, total);
    return total;
}

void checkTreeSize(const ptree& tree)
{
    // Uses the default stopAbove, so the walk ends soon after passing 4 MiB; the message says "4
    // MB".
    if (jsonTextSizeBound(tree) > kMaxTreeTextBytes)
        throw std::length_error("request too large: more than " + std::to_string(kMaxTreeTextBytes / (1024 * 1024)) +
                                " MB as JSON text");
}

int parseIndex(const std::string& text)
{
    if (text.empty())
        return -1;
    char* end = nullptr;
    errno = 0;
    // strtol skips leading white space and takes a sign, so " 5" and "+5" give 5, while "5 "
    // leaves end on the blank and gives -1.
    const long value = std::strtol(text.c_str(), &end, 10);
    // Also rejects "2147483648", which fits a long but not an int, and any negative value.
    if (*end != '\0' || errno == ERANGE || value < 0 || value > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(value);
}

std::string readId(const ptree& tree, const std::string& path)
{
    std::string text = ptreeExtension::getString(tree, path);
    checkId(text);
    return text;
}

const std::string& checkId(const std::string& text)
{
    checkLength(text);
    // Bytes of 0x80 and above pass, so multi-byte UTF-8 text is accepted.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            throw std::invalid_argument("id or name holds a control character");
    return text;
}

const std::string& checkLength(const std::string& text)
{
    // The length is measured in bytes, so a UTF-8 name may hold fewer than 256 characters.
    if (text.size() > kMaxIdLength)
        throw std::invalid_argument("id or name longer than " + std::to_string(kMaxIdLength) + " characters");
    return text;
}

std::vector<int> readIdList(const ptree& tree, const std::string& path, const std::string& key)
{
    const ptree list = ptreeExtension::getChild(tree, path);
    // Every child counts here, whatever its key, before getChildValues picks the children named
    // key.
    if (list.size() > kMaxListEntries)
        throw std::length_error("list longer than " + std::to_string(kMaxListEntries) + " entries");
    return ptreeExtension::getChildValues(list, key);
}

}  // namespace inputLimits
