// The exchange text of a project's documents.
#include "store/KvxExchange.h"

#include "common/TextHelpers.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "database/DBFile.h"
#include "database/DataPool.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>
#include <botan/base64.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace kvx {

namespace {

using boost::property_tree::ptree;

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr std::string_view kRootOpen = "<root>";
constexpr std::string_view kTypeOpen = "<type>";
constexpr std::string_view kTypeClose = "</type>";
constexpr std::string_view kMetaOpen = "<meta>";
constexpr std::string_view kMetaClose = "</meta><src>";
constexpr std::string_view kSrcClose = "</src></root>";
// What this writer adds to the written form for a document that the plain
// form would cut apart; a text of the plain form holds neither, since after
// "<root>" it has "<type>", and after "</meta>" the plain "<src>".
// The document name, percent-encoded, when it holds "-->" or "<!--":
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kNameOpen = "<name>";
constexpr std::string_view kNameClose = "</name>";
// The data in Base64, when it holds the divider:
constexpr std::string_view kMetaCloseBase64 = "</meta><src encoding=\"base64\">";
// A meta text holding the start of either meta end has the "<" of each such
// place written as a JSON escape (they lie inside JSON strings).
constexpr std::string_view kMetaEndStart = "</meta><src";
constexpr std::string_view kEscapedLess = "\\u003c";
constexpr std::string_view kXmlDeclaration = "<?xml version=";

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

bool startsWith(std::string_view text, std::string_view start, std::size_t at = 0)
{
    return text.size() >= at && text.substr(at, start.size()) == start;
}

// A decimal integer filling the whole text; -1 otherwise, as a missing type.
int parseType(std::string_view text)
{
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

ptree parseJson(std::string_view text, const char* what)
{
    try {
        return inputLimits::readJson(std::string(text));
    } catch (const boost::property_tree::ptree_error& error) {
        throw std::invalid_argument(std::string(what) + " is not JSON: " + error.what());
    }
}

// '%' and the angle brackets as %25, %3C and %3E: the text then holds no
// "-->", no divider and no closing tag.
std::string percentEncoded(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '<')
            out += "%3C";
        else if (c == '>')
            out += "%3E";
        else
            out += c;
    }
    return out;
}

// Every "%XX" as the byte it encodes; other text as it stands.
std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The meta text with the "<" of every "</meta><src" and every divider
// written as \u003c, so that neither ends its section early.
std::string escapedMeta(const std::string& meta)
{
    if (meta.find(kMetaEndStart) == std::string::npos && meta.find(kDivider) == std::string::npos)
        return meta;
    std::string out;
    for (std::size_t i = 0; i < meta.size(); ++i) {
        const std::string_view rest = std::string_view(meta).substr(i);
        if (startsWith(rest, kMetaEndStart) || startsWith(rest, kDivider))
            out.append(kEscapedLess);
        else
            out += meta[i];
    }
    return out;
}

// "<root>[<name>N</name>]<type>T</type><meta>M</meta><src>S</src></root>";
// the data also as "<src encoding="base64">".
void readTagged(std::string_view content, Document& document)
{
    std::size_t at = kRootOpen.size();
    if (startsWith(content, kNameOpen, at)) {
        at += kNameOpen.size();
        const auto nameEnd = content.find(kNameClose, at);
        if (nameEnd == std::string_view::npos)
            throw std::invalid_argument("no </name>");
        document.name = percentDecoded(content.substr(at, nameEnd - at));
        at = nameEnd + kNameClose.size();
    }
    if (!startsWith(content, kTypeOpen, at))
        throw std::invalid_argument("no <type> after <root>");
    at += kTypeOpen.size();
    const auto typeEnd = content.find(kTypeClose, at);
    if (typeEnd == std::string_view::npos)
        throw std::invalid_argument("no </type>");
    document.fileType = parseType(content.substr(at, typeEnd - at));
    at = typeEnd + kTypeClose.size();
    if (!startsWith(content, kMetaOpen, at))
        throw std::invalid_argument("no <meta> after </type>");
    at += kMetaOpen.size();
    bool base64 = false;
    auto metaEnd = content.find(kMetaClose, at);
    if (metaEnd == std::string_view::npos) {
        metaEnd = content.find(kMetaCloseBase64, at);
        base64 = metaEnd != std::string_view::npos;
    }
    if (metaEnd == std::string_view::npos)
        throw std::invalid_argument("no </meta><src>");
    const std::string_view meta = trim(content.substr(at, metaEnd - at));
    // A kind without meta data writes none.
    if (!meta.empty())
        document.meta = parseJson(meta, "meta");
    at = metaEnd + (base64 ? kMetaCloseBase64 : kMetaClose).size();
    if (content.size() < at + kSrcClose.size() || content.substr(content.size() - kSrcClose.size()) != kSrcClose)
        throw std::invalid_argument("no </src></root> at the end");
    const std::string_view data = content.substr(at, content.size() - kSrcClose.size() - at);
    if (!base64) {
        document.data = std::string(data);
        return;
    }
    try {
        const auto bytes = Botan::base64_decode(std::string(data));
        document.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::exception& error) {
        throw std::invalid_argument(std::string("data is not Base64: ") + error.what());
    }
}

// {"root": {"type": T, "meta": {...}, "src": {...} or a text}}.
void readJsonForm(std::string_view content, Document& document)
{
    const ptree tree = parseJson(content, "content");
    document.fileType = ptreeExtension::getInt(tree, "root.type");
    const auto meta = tree.get_child_optional("root.meta");
    if (!meta)
        throw std::invalid_argument("no root.meta");
    const auto src = tree.get_child_optional("root.src");
    if (!src)
        throw std::invalid_argument("no root.src");
    document.meta = *meta;
    if (document.fileType == database::kFileDataPool)
        document.data = src->data();
    else
        document.dataTree = *src;
}

// The document's data block; a data pool hands out a copy that is ours to release.
std::string dataText(database::DBFile& file)
{
    const bool owned = dynamic_cast<database::DataPool*>(&file) != nullptr;
    const char* data = nullptr;
    try {
        data = file.getData();
    } catch (const std::invalid_argument&) {
        // A data pool without samples.
        return {};
    }
    if (!data)
        return {};
    const std::unique_ptr<const char[]> release(owned ? data : nullptr);
    const int length = file.getDataLength();
    return length < 0 ? std::string(data) : std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

bool splitUpload(const std::string& body, std::string& fileName, std::string& text)
{
    const auto bar = body.find('|');
    if (bar == std::string::npos)
        return false;
    fileName = body.substr(0, bar);
    const auto start = body.find_first_not_of('|', bar);
    text = start == std::string::npos ? std::string() : body.substr(start);
    return true;
}

std::vector<std::string_view> splitSections(std::string_view text)
{
    std::vector<std::string_view> sections;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(kDivider, start);
        const std::string_view section =
            trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!section.empty())
            sections.push_back(section);
        if (end == std::string_view::npos)
            return sections;
        start = end + kDivider.size();
    }
}

Document readSection(std::string_view section)
{
    section = trim(section);
    if (section.size() < kFileHeader.size())
        throw std::invalid_argument("section shorter than its file header");
    // The header's opening is not compared: texts of other writers vary in it.
    const std::string_view rest = section.substr(kFileHeader.size());
    const auto nameEnd = rest.find(kHeaderEnd);
    if (nameEnd == std::string_view::npos)
        throw std::invalid_argument("no \"-->\" after the document name");
    Document document;
    document.name = std::string(rest.substr(0, nameEnd));
    const std::string_view content = trim(rest.substr(nameEnd + kHeaderEnd.size()));
    if (startsWith(content, kRootOpen))
        readTagged(content, document);  // may name the document itself
    else
        readJsonForm(content, document);
    if (document.name.empty())
        throw std::invalid_argument("no document name");
    inputLimits::checkId(document.name);
    return document;
}

Content readText(std::string_view text)
{
    Content content;
    const auto sections = splitSections(text);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        try {
            content.documents.push_back(readSection(sections[i]));
        } catch (const std::invalid_argument& error) {
            content.skipped.push_back({i, error.what()});
        }
    }
    return content;
}

std::unique_ptr<database::DBFile> makeDocument(const Document& document)
{
    std::unique_ptr<database::DBFile> file;
    try {
        file = SQLiteDatabase::createFile(document.fileType, document.meta);
    } catch (const std::runtime_error&) {
        throw std::invalid_argument("no document kind for file type " + std::to_string(document.fileType));
    }
    if (document.data.size() > static_cast<std::size_t>(INT_MAX))
        throw std::invalid_argument("content too large");
    try {
        file->setMetaTree(document.meta);
        if (document.dataTree)
            file->setData(*document.dataTree);
        else if (!document.data.empty())
            file->setData(document.data.data(), static_cast<int>(document.data.size()));
        // What cannot be written again is refused now rather than when exported.
        file->getMetaData();
        dataText(*file);
    } catch (const std::exception& error) {
        throw std::invalid_argument(std::string("document not readable: ") + error.what());
    }
    file->setName(document.name);
    file->setFileType(document.fileType);
    file->setModified(true);
    return file;
}

std::string stripXmlDeclaration(std::string text)
{
    for (;;) {
        const auto start = text.find_first_not_of(kWhiteSpace);
        if (start == std::string::npos || !startsWith(text, kXmlDeclaration, start))
            return text;
        const auto end = text.find("?>", start + kXmlDeclaration.size());
        if (end == std::string::npos)
            return text;
        text.erase(0, end + 2);
    }
}

void appendDocument(std::string& out, database::DBFile& file)
{
    const std::string name = file.getName();
    // "<!--" too: a name ending in the divider's start would complete it with "-->".
    const bool nameEncoded =
        name.find(kHeaderEnd) != std::string::npos || name.find(kCommentOpen) != std::string::npos;
    out.append(kFileHeader).append(nameEncoded ? percentEncoded(name) : name).append(kHeaderEnd);
    out.append(kRootOpen);
    if (nameEncoded)
        out.append(kNameOpen).append(percentEncoded(name)).append(kNameClose);
    out.append(kTypeOpen).append(std::to_string(file.getFileType())).append(kTypeClose);
    out.append(kMetaOpen).append(escapedMeta(stripXmlDeclaration(file.getMetaData())));
    const std::string data = stripXmlDeclaration(dataText(file));
    if (data.find(kDivider) == std::string::npos) {
        out.append(kMetaClose).append(data);
    } else {
        out.append(kMetaCloseBase64)
            .append(Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    out.append(kSrcClose);
    out.append(kDivider);
}

std::string writeText(const database::DBProjectFile::Files& files)
{
    std::string out;
    for (const auto& file : files)
        if (file)
            appendDocument(out, *file);
    return out;
}

}  // namespace kvx
