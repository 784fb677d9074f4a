// The experiment catalogue of the project database: the category hierarchy
// (table hirarchy) and the experiments of the server's directory (table
// possible_projects).

#include "common/InputLimits.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "store/DBException.h"
#include "store/SQLiteDatabase.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

using boost::property_tree::ptree;

namespace {
namespace catalogue {

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The only column names the server may add: lower-case letters and underscores.
bool isPlainColumnName(const std::string& name)
{
    constexpr std::size_t kLongest = 64;
    if (name.empty() || name.size() > kLongest)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

std::string quoteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    for (char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + '"';
}

// Comment and attribute nodes of the XML reader.
bool isMarkup(const std::string& key)
{
    return key.rfind("<xml", 0) == 0;
}

bool flagOf(const ptree* node)
{
    if (!node)
        return false;
    return node->get_value_optional<bool>().value_or(false);
}

std::string toJson(const ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}

// U+FFFD, in place of a broken UTF-8 sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

// One directory entry as the merge uses it.
struct DirectoryEntry {
    std::string productNumber;
    std::string timestamp;
    std::time_t time = 0;
    std::string description;
    std::string title;
    std::string language;
    bool download = false;
    // The categories as JSON text; none when the entry carries no categories.
    std::optional<std::string> categories;
};

// The entry's texts, checked against the bounds; none (and the reason) when
// it cannot be stored.
std::optional<DirectoryEntry> readEntry(const ptree& node, const std::string& language, std::string& reason)
{
    DirectoryEntry entry;
    entry.productNumber = ptreeExtension::childTextByKey(node, "productNumber");
    // The language names the entry's object in the stored JSON text.
    entry.language = validUtf8(ptreeExtension::childTextByKey(node, "language"), kReplacement);
    try {
        inputLimits::checkId(entry.productNumber);
        inputLimits::checkId(entry.language);
    } catch (const std::invalid_argument& e) {
        reason = e.what();
        return std::nullopt;
    }
    if (entry.productNumber.empty()) {
        reason = "no product number";
        return std::nullopt;
    }
    // Stored in a JSON text, which must be UTF-8 to be read again: broken
    // sequences become U+FFFD.
    entry.timestamp = validUtf8(ptreeExtension::childTextByKey(node, "timestamp"), kReplacement);
    entry.description = validUtf8(ptreeExtension::childTextByKey(node, "description"), kReplacement);
    entry.title = validUtf8(ptreeExtension::childTextByKey(node, "title"), kReplacement);
    for (const std::string* text : {&entry.timestamp, &entry.description, &entry.title}) {
        if (text->size() > SQLiteDatabase::kMaxCatalogueText) {
            reason = "text longer than " + std::to_string(SQLiteDatabase::kMaxCatalogueText) + " bytes";
            return std::nullopt;
        }
    }
    entry.time = parseTimestamp(entry.timestamp);
    const ptree* own = ptreeExtension::childByKey(node, language);
    entry.download = flagOf(own ? ptreeExtension::childByKey(*own, "download") : nullptr);
    if (const ptree* categories = ptreeExtension::childByKey(node, "categories")) {
        if (inputLimits::jsonTextSizeBound(*categories, SQLiteDatabase::kMaxCatalogueText) >
            SQLiteDatabase::kMaxCatalogueText) {
            reason = "categories longer than " + std::to_string(SQLiteDatabase::kMaxCatalogueText) + " bytes";
            return std::nullopt;
        }
        try {
            entry.categories = toJson(*categories);
        } catch (const boost::property_tree::ptree_error& e) {
            reason = std::string("categories not writable as JSON: ") + e.what();
            return std::nullopt;
        }
    }
    return entry;
}

// Whether getHierarchy keeps the column for the language.
bool keepsColumn(const std::string& name, const std::string& language)
{
    if (language.empty() || (language == "de" && name == "kategorie"))
        return true;
    const auto npos = std::string::npos;
    if (name.find("kategorie") != npos && name.find("kategorie_" + language) == npos &&
        name.find("kategoriecode") == npos)
        return false;
    return !(language == "de" && name.find("kategorie_") != npos);
}

// Reads an optionally signed decimal after white space, as %d does; false
// when there is none or it has more than 9 digits.
bool readNumber(const char*& text, int& value)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long number = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9)
            return false;
        number = number * 10 + (*p - '0');
    }
    if (digits == 0)
        return false;
    value = static_cast<int>(negative ? -number : number);
    text = p;
    return true;
}

std::time_t localTime(const int (&fields)[6], int tmYear)
{
    std::tm time{};
    time.tm_year = tmYear;
    time.tm_mon = fields[1] - 1;
    time.tm_mday = fields[2];
    time.tm_hour = fields[3];
    time.tm_min = fields[4];
    time.tm_sec = fields[5];
    // Daylight-saving time as it was on that date, not as it is today.
    time.tm_isdst = -1;
    return std::mktime(&time);
}

}  // namespace catalogue
}  // namespace

std::time_t parseTimestamp(const std::string& text)
{
    // year-month-day hour:minute:second; the time may follow white space or a T.
    int fields[6] = {};
    const char* p = text.c_str();
    for (int i = 0; i < 6; ++i) {
        if (i == 1 || i == 2 || i == 4 || i == 5) {
            if (*p != (i < 3 ? '-' : ':'))
                break;
            ++p;
        } else if (i == 3) {
            while (std::isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (*p == 'T')
                ++p;
        }
        if (!catalogue::readNumber(p, fields[i]))
            break;
    }
    const std::time_t time = catalogue::localTime(fields, fields[0] - 1900);
    if (time != -1)
        return time;
    return catalogue::localTime(fields, fields[0] + 100);
}

void SQLiteDatabase::importHierarchy(const ptree& tree, const std::string& language)
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    const ptree* table = ptreeExtension::childByKey(tree, "hirarchy");
    if (!table || !ptreeExtension::childByKey(*table, "kategorieen-Zeile"))
        return;

    // The rows whole or not at all: a hierarchy cut short would file
    // experiments under missing categories.
    std::vector<const ptree*> rows;
    for (const auto& [key, row] : *table) {
        if (catalogue::isMarkup(key))
            continue;
        if (rows.size() == kMaxCatalogueRows) {
            std::cout << "category hierarchy not stored: more than " << kMaxCatalogueRows << " rows" << std::endl;
            return;
        }
        for (const auto& field : row) {
            if (field.second.data().size() > kMaxCatalogueText) {
                std::cout << "category hierarchy not stored: a text is longer than " << kMaxCatalogueText
                          << " bytes" << std::endl;
                return;
            }
        }
        rows.push_back(&row);
    }
    if (rows.empty())
        return;

    // The first row names the fields.
    std::vector<std::string> unmatched;
    for (const auto& field : *rows.front())
        if (!catalogue::isMarkup(field.first) &&
            std::find(unmatched.begin(), unmatched.end(), field.first) == unmatched.end())
            unmatched.push_back(field.first);

    // From here on no other writer changes the table.
    Transaction transaction(*this);
    std::vector<std::string> columns;
    {
        Prepared select(m_db, "select * from hirarchy;");
        if (!select.ok())
            return;
        // The first step brings a statement compiled against an older schema up to date.
        select.next();
        for (int i = 0; i < sqlite3_column_count(select.get()); ++i)
            columns.emplace_back(sqlite3_column_name(select.get(), i));
    }
    // Column -> field of the same name, ignoring case, in column order. The
    // row id is the table's own.
    std::vector<std::pair<std::string, std::string>> matched;
    for (const auto& column : columns) {
        const std::string lower = catalogue::lowerAscii(column);
        if (lower == "id")
            continue;
        std::optional<std::string> first;
        for (auto field = unmatched.begin(); field != unmatched.end();) {
            if (catalogue::lowerAscii(*field) != lower) {
                ++field;
                continue;
            }
            if (!first)
                first = *field;
            field = unmatched.erase(field);
        }
        if (first)
            matched.emplace_back(column, *first);
    }

    // The category names of the language get a column of their own.
    std::string added;
    const std::string languageField = "Kategorie_" + catalogue::upperAscii(language);
    const auto field = std::find_if(unmatched.begin(), unmatched.end(), [&](const std::string& name) {
        return name.find(languageField) != std::string::npos;
    });
    if (field != unmatched.end()) {
        const std::string name = catalogue::lowerAscii(*field);
        if (!catalogue::isPlainColumnName(name))
            std::cout << "category column \"" << textForLog(*field)
                      << "\" refused: not lower-case letters and underscores" << std::endl;
        else if (columns.size() >= kMaxHierarchyColumns)
            std::cout << "category column \"" << name << "\" refused: the table has " << columns.size()
                      << " columns" << std::endl;
        else
            added = name;
    }
    if (matched.empty() && added.empty())
        return;

    if (!added.empty()) {
        try {
            exec("alter table hirarchy add column " + catalogue::quoteIdentifier(added) + " text;");
            matched.emplace_back(added, *field);
        } catch (const database::DBException& e) {
            std::cout << "category column " << added << " not added: " << e.what() << std::endl;
            added.clear();
        }
    }
    // A new import replaces the rows of the one before.
    exec("delete from hirarchy;");
    std::string names;
    std::string values;
    for (const auto& [column, name] : matched) {
        names += (names.empty() ? "" : ", ") + catalogue::quoteIdentifier(column);
        values += values.empty() ? "?" : ", ?";
    }
    Prepared insert(m_db, "insert into hirarchy (" + names + ") values (" + values + ");");
    insert.require();
    for (const ptree* row : rows) {
        for (std::size_t i = 0; i < matched.size(); ++i)
            insert.bind(static_cast<int>(i + 1), ptreeExtension::childTextByKey(*row, matched[i].second));
        insert.run();
        insert.reset();
    }
    transaction.commit();

    if (!added.empty()) {
        // Compacts the file after the rows were replaced.
        try {
            exec("vacuum;");
        } catch (const database::DBException& e) {
            std::cout << "vacuum after the category import failed: " << e.what() << std::endl;
        }
    }
}

bool SQLiteDatabase::getHierarchy(const std::string& language, Hierarchy& map)
{
    requireOpen();
    std::lock_guard lock(m_mutex);
    Prepared select(m_db, "select * from hirarchy;");
    if (!select.ok())
        return false;
    std::vector<std::pair<int, std::string>> kept;
    for (bool first = true; select.next(); first = false) {
        // Column names after the first step, which recompiles a statement
        // of an older schema.
        for (int i = 0; first && i < sqlite3_column_count(select.get()); ++i) {
            std::string name = sqlite3_column_name(select.get(), i);
            if (catalogue::keepsColumn(name, language))
                kept.emplace_back(i, std::move(name));
        }
        // SQL NULL (a language column that the rows do not fill) reads as
        // no name, so that the catalogue can fall back to another column.
        for (const auto& [column, name] : kept)
            map[name].push_back(sqlite3_column_type(select.get(), column) == SQLITE_NULL
                                    ? std::string()
                                    : columnText(select.get(), column));
    }
    return map.size() > 4;
}

void SQLiteDatabase::setEntryCategories(PossibleProjectEntry& entry, const std::string& suchfilter)
{
    entry.suchfilter = suchfilter;
    entry.categories.clear();
    if (suchfilter.size() > kMaxCatalogueText)
        return;
    ptree tree;
    try {
        tree = inputLimits::readJson(suchfilter);
    } catch (const boost::property_tree::ptree_error&) {
        return;
    }
    for (const auto& [key, category] : tree) {
        if (key != "categorie")
            continue;
        std::vector<std::string> path;
        boost::split(path, category.data(), boost::is_any_of(";"), boost::token_compress_on);
        entry.categories.push_back(std::move(path));
    }
}

void SQLiteDatabase::putLanguageEntry(ptree& file, const std::string& language, const std::string& title,
                                      const std::string& descr, bool download, const std::string& timestamp)
{
    ptree texts;
    texts.push_back({"title", ptree(title)});
    texts.push_back({"descr", ptree(descr)});
    texts.push_back({"download", ptree(download ? "true" : "false")});
    texts.push_back({"timestamp", ptree(timestamp)});
    const auto found = file.find(language);
    if (found == file.not_found())
        file.push_back({language, std::move(texts)});
    else
        file.to_iterator(found)->second = std::move(texts);
}

bool SQLiteDatabase::getPossibleProjects(PossibleProjects& map)
{
    requireOpen();
    Prepared select(m_db, "select * from possible_projects;");
    if (!select.ok())
        return false;
    std::size_t rows = 0;
    while (select.next()) {
        if (++rows > kMaxCatalogueRows) {
            std::cout << "experiment catalogue: rows after the first " << kMaxCatalogueRows << " are not read"
                      << std::endl;
            break;
        }
        PossibleProjectEntry entry;
        entry.id = sqlite3_column_int(select.get(), 0);
        entry.pnummer = columnText(select.get(), 1);
        if (map.count(entry.pnummer))
            continue;
        try {
            entry.file = inputLimits::readJson(columnText(select.get(), 2));
        } catch (const boost::property_tree::ptree_error& e) {
            // Read as an entry without texts, which the next merge rewrites.
            std::cout << "experiment " << textForLog(entry.pnummer) << ": texts unreadable: " << e.what()
                      << std::endl;
        }
        setEntryCategories(entry, columnText(select.get(), 3));
        map.emplace(entry.pnummer, std::move(entry));
    }
    return map.size() >= 2;
}

bool SQLiteDatabase::mergePossibleProjects(const ptree& list, const std::string& language)
{
    requireOpen();
    try {
        inputLimits::checkId(language);
    } catch (const std::invalid_argument& e) {
        std::cout << "experiment directory not merged: language " << e.what() << std::endl;
        return false;
    }
    if (list.size() > kMaxCatalogueRows) {
        std::cout << "experiment directory not merged: more than " << kMaxCatalogueRows << " entries" << std::endl;
        return false;
    }
    Transaction transaction(*this);
    PossibleProjects stored;
    getPossibleProjects(stored);
    int rowCount = firstId("select count(*) from possible_projects;", [](Prepared&) {});
    std::size_t skipped = 0;
    std::string reason;
    for (const auto& [key, node] : list) {
        if (catalogue::isMarkup(key))
            continue;
        const auto entry = catalogue::readEntry(node, language, reason);
        if (!entry) {
            ++skipped;
            continue;
        }
        auto found = stored.find(entry->productNumber);
        if (found == stored.end()) {
            if (rowCount >= static_cast<int>(kMaxCatalogueRows)) {
                reason = "the catalogue holds " + std::to_string(kMaxCatalogueRows) + " experiments";
                ++skipped;
                continue;
            }
            // An entry without a language of its own (a finished download)
            // keeps its texts where its flag was read.
            PossibleProjectEntry added;
            added.pnummer = entry->productNumber;
            putLanguageEntry(added.file, entry->language.empty() ? language : entry->language, entry->title,
                             entry->description, entry->download, entry->timestamp);
            added.suchfilter = entry->categories.value_or(catalogue::toJson(ptree()));
            Prepared insert(m_db, "insert into possible_projects(pnummer, file, suchfilter) values (?, ?, ?);");
            insert.require().bind(1, added.pnummer).bind(2, catalogue::toJson(added.file)).bind(3, added.suchfilter);
            insert.run();
            ++rowCount;
            // A later entry of the same product number updates this row.
            stored.emplace(added.pnummer, std::move(added));
            continue;
        }

        PossibleProjectEntry& known = found->second;
        std::string title = entry->title;
        std::string descr = entry->description;
        std::string timestamp = entry->timestamp;
        // Categories the entry does not carry stay as stored.
        std::string suchfilter = entry->categories.value_or(known.suchfilter);
        const ptree* texts = ptreeExtension::childByKey(known.file, language);
        if (texts && !texts->empty()) {
            const bool storedFlag = catalogue::flagOf(ptreeExtension::childByKey(*texts, "download"));
            if (storedFlag == entry->download) {
                if (parseTimestamp(ptreeExtension::childTextByKey(*texts, "timestamp")) >= entry->time)
                    continue;
                // A single newer entry (a download of a changed experiment) stops the merge.
                if (list.size() == 1)
                    return false;
            } else {
                // Only the flag changes.
                title = ptreeExtension::childTextByKey(*texts, "title");
                descr = ptreeExtension::childTextByKey(*texts, "descr");
                timestamp = ptreeExtension::childTextByKey(*texts, "timestamp");
                suchfilter = known.suchfilter;
            }
        }
        putLanguageEntry(known.file, language, title, descr, entry->download, timestamp);
        known.suchfilter = suchfilter;
        Prepared update(m_db, "update possible_projects set file = ?, suchfilter = ? where pnummer = ?;");
        update.require().bind(1, catalogue::toJson(known.file)).bind(2, suchfilter).bind(3, known.pnummer);
        update.run();
    }
    transaction.commit();
    if (skipped > 0)
        std::cout << "experiment directory: " << skipped << " entries not stored (last: " << reason << ")"
                  << std::endl;
    return true;
}
