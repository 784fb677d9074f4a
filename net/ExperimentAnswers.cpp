/*
 * Reads the experiment server's XML answers and builds the update request. readAnswerXml screens
 * the raw text for declarations before the bounded parse. The reader functions then take from the
 * parsed tree only fields that pass the short-text, product-number and language checks.
 * askUpdatesBody goes the other way, turning stored projects into a request tree written as XML.
 */
#include "net/ExperimentAnswers.h"

#include "common/InputLimits.h"
#include "database/DBProjectFile.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string_view>

namespace experiments {

namespace {
namespace answers {

namespace pt = boost::property_tree;

// Comment and attribute nodes of the XML reader.
bool isMarkup(const std::string& key)
{
    // Boost's XML reader files attributes and comments under keys starting "<xml" ("<xmlattr>",
    // "<xmlcomment>"); rfind from position 0 tests only that prefix.
    return key.rfind("<xml", 0) == 0;
}

// True when the text declares a document type, entities, elements or
// attribute lists: every "<!" that opens no comment or CDATA section.
bool hasDeclarations(std::string_view text)
{
    std::size_t i = 0;
    while ((i = text.find("<!", i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        std::string_view close;
        if (rest.substr(0, 4) == "<!--")
            close = "-->";
        else if (rest.substr(0, 9) == "<![CDATA[")
            close = "]]>";
        else
            return true;
        // A section left open swallows the rest of the text, so no later "<!" stands outside it
        // and the scan ends with false. Example: "<!--a--><!DOCTYPE x>" skips the comment and
        // returns true at "<!DOCTYPE".
        const std::size_t end = text.find(close, i + 4);
        if (end == std::string_view::npos)
            return false;
        i = end + close.size();
    }
    return false;
}

// A short text without control characters, as ids and names are.
bool isShortText(const std::string& text)
{
    try {
        inputLimits::checkId(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace answers
}  // namespace

ptree readAnswerXml(const std::string& text)
{
    // Checked on the raw text before any parsing, so a declaration is refused whatever the parser
    // would make of it.
    if (answers::hasDeclarations(text))
        throw AnswerError("the answer declares a document type or entities");
    try {
        return inputLimits::readXml(text, answers::pt::xml_parser::trim_whitespace);
    } catch (const answers::pt::ptree_error& e) {
        throw AnswerError(std::string("the answer is no readable XML: ") + e.what());
    }
}

bool isProductNumber(const std::string& text)
{
    // Example: "P0421" passes; "P" (no digit), "p12" and "P12a" fail; the 33-byte bound allows 32
    // digits.
    if (text.size() < 2 || text.size() > 33 || text[0] != 'P')
        return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!answers::isAsciiDigit(text[i]))
            return false;
    return true;
}

bool isLanguageCode(const std::string& text)
{
    if (text.empty() || text.size() > 16)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || answers::isAsciiDigit(c) || c == '-' || c == '_'))
            return false;
    return true;
}

std::vector<UpdateEntry> readUpdateEntries(const ptree& answer)
{
    std::vector<UpdateEntry> entries;
    const auto files = answer.get_child_optional("versucheladenResponse.Files");
    if (!files)
        return entries;
    for (const auto& [key, child] : *files) {
        if (answers::isMarkup(key))
            continue;
        UpdateEntry entry;
        // A missing child reads as empty, which fails the checks below, so such an entry is
        // skipped rather than throwing.
        entry.fileVersion = child.get<std::string>("fileVersion", "");
        entry.language = child.get<std::string>("language", "");
        entry.productNumber = child.get<std::string>("productNumber", "");
        if (!isProductNumber(entry.productNumber) || !isLanguageCode(entry.language) ||
            !answers::isShortText(entry.fileVersion))
            continue;
        // The cap is tested after the checks, so refused entries use none of it, and the first
        // kMaxUpdateEntries usable entries in document order are kept.
        if (entries.size() == kMaxUpdateEntries)
            break;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<ptree> readDirectoryFiles(const ptree& answer)
{
    const auto files = answer.get_child_optional("versucheladenResponse.Files");
    if (!files || files->find("newerFiles") == files->not_found())
        return std::nullopt;
    // A copy of the whole Files element, with every child and not only the newerFiles ones.
    return *files;
}

ptree readProgramVersion(const ptree& answer, const std::string& os)
{
    ptree info;
    // get_child throws ptree_bad_path when programVersions is missing, and each get below throws
    // when its child is missing.
    for (const auto& [key, child] : answer.get_child("versucheladenResponse.programVersions")) {
        if (answers::isMarkup(key))
            continue;
        const std::string childOs = child.get<std::string>("os");
        // A substring match: os "Mac" matches a child whose os is "MacOS 64", and an empty os
        // matches every child.
        if (childOs.find(os) == std::string::npos)
            continue;
        const std::string version = child.get<std::string>("version");
        const std::string date = child.get<std::string>("date");
        const std::string filename = child.get<std::string>("filename");
        bool usable = true;
        for (const std::string* text : {&childOs, &version, &date, &filename})
            usable = usable && answers::isShortText(*text);
        if (!usable)
            continue;
        // put_child replaces what an earlier match put under the same key, so the last usable
        // match wins; with none, info stays empty.
        info.put_child("version", ptree(version));
        info.put_child("date", ptree(date));
        info.put_child("os", ptree(childOs));
        info.put_child("filename", ptree(filename));
    }
    return info;
}

std::string utcTimestamp(std::time_t time)
{
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string askUpdatesBody(const std::vector<database::DBProjectFile>& projects, const std::string& code)
{
    ptree files;
    for (const auto& project : projects) {
        ptree file;
        // add_child keeps dots in the texts from being read as paths. A
        // downloaded template is named after its title; the server knows it
        // by its product number, kept as the template project id.
        file.add_child("productNumber", ptree(project.getTemplateProjectId()));
        file.add_child("timestamp", ptree(utcTimestamp(project.getModifyDate())));
        file.add_child("language", ptree(code));
        file.add_child("fileVersion", ptree(project.getFileVersion()));
        // add_child appends, so every project keeps its own "requestedFile" element instead of
        // replacing the one before.
        files.add_child("requestedFile", file);
    }
    ptree request;
    // Here the dot is a path: Files becomes a child of the versucheladenRequest root; with no
    // projects it holds no requestedFile.
    request.add_child("versucheladenRequest.Files", files);
    std::ostringstream out;
    answers::pt::write_xml(out, request);
    return out.str();
}

}  // namespace experiments
