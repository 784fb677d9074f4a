#include "common/InputLimits.h"

#include "common/ptreeExtension.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace inputLimits {

namespace {

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxNesting) + " levels";

// Position just past the first occurrence of the terminator at or after from;
// the end of the text when there is none.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view terminator)
{
    const std::size_t at = text.find(terminator, from);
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
        if (total > stopAbove)
            return;
        // Indentation, quotes, colon, blank, comma and line break of the entry,
        // and the closing line of a child with children of its own.
        total += 2 * 4 * (depth + 1) + 8 + escapedSize(key) + escapedSize(child.data());
        addTreeSize(child, depth + 1, stopAbove, total);
    }
}

}  // namespace

std::size_t jsonNesting(std::string_view text, std::size_t stopAbove)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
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
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stopAbove)
                    return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::size_t xmlNesting(std::string_view text, std::size_t stopAbove)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            i = skipPast(text, i + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            i = skipPast(text, i + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            i = skipPast(text, i + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            i = skipPast(text, i + 2, ">");
        } else if (rest.substr(0, 2) == "</") {
            if (depth > 0)
                --depth;
            i = skipPast(text, i + 2, ">");
        } else {
            // A start tag: its end is the first '>' outside quoted attribute values.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            const std::size_t level = depth + 1;
            if (level > deepest) {
                deepest = level;
                if (deepest > stopAbove)
                    return deepest;
            }
            const bool selfClosing = j < text.size() && text[j - 1] == '/';
            if (!selfClosing)
                depth = level;
            i = j < text.size() ? j + 1 : text.size();
        }
    }
    return deepest;
}

ptree readJson(const std::string& text)
{
    if (jsonNesting(text) > kMaxNesting)
        throw pt::json_parser_error(kTooDeep, "", 0);
    std::istringstream in(text);
    ptree tree;
    pt::read_json(in, tree);
    return tree;
}

ptree readXml(const std::string& text, int flags)
{
    if (xmlNesting(text) > kMaxNesting)
        throw pt::xml_parser_error(kTooDeep, "", 0);
    std::istringstream in(text);
    ptree tree;
    pt::read_xml(in, tree, flags);
    return tree;
}

std::size_t jsonTextSizeBound(const ptree& tree, std::size_t stopAbove)
{
    std::size_t total = 2;
    addTreeSize(tree, 0, stopAbove, total);
    return total;
}

void checkTreeSize(const ptree& tree)
{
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
    const long value = std::strtol(text.c_str(), &end, 10);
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
    if (text.size() > kMaxIdLength)
        throw std::invalid_argument("id or name longer than " + std::to_string(kMaxIdLength) + " characters");
    return text;
}

std::vector<int> readIdList(const ptree& tree, const std::string& path, const std::string& key)
{
    const ptree list = ptreeExtension::getChild(tree, path);
    if (list.size() > kMaxListEntries)
        throw std::length_error("list longer than " + std::to_string(kMaxListEntries) + " entries");
    return ptreeExtension::getChildValues(list, key);
}

}  // namespace inputLimits
