#include "database/SeparatedText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace database {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

std::invalid_argument lineError(std::size_t line, const std::string& what)
{
    return std::invalid_argument("line " + std::to_string(line) + " of the separated text: " + what);
}

// Reads the record that starts at `at` into `fields` and moves `at` past it;
// `line` counts the line feeds passed. A record ends at a line feed outside
// quotes. Fields are separated by ";" and trimmed of white space; a field
// whose first character (white space aside) is a double quote runs to the
// next lone one, "" standing for one quote, and keeps everything between
// them (";" and line breaks included). A last field that is empty and
// unquoted is no field: a ";" at the end starts none, a blank line has none.
void readRecord(std::string_view text, std::size_t& at, std::size_t& line, std::vector<std::string>& fields)
{
    const std::size_t firstLine = line;
    fields.clear();
    std::string current;
    bool quoted = false;
    bool inQuotes = false;
    std::size_t quoteEnd = 0;  // where the text after the closing quote starts
    bool lastQuoted = false;
    const auto endField = [&] {
        if (quoted)
            fields.push_back(current.substr(0, quoteEnd) + std::string(trimmed(std::string_view(current).substr(quoteEnd))));
        else
            fields.emplace_back(trimmed(current));
        lastQuoted = quoted;
        current.clear();
        quoted = false;
    };
    while (at < text.size()) {
        const char c = text[at++];
        if (inQuotes) {
            if (c == '"' && at < text.size() && text[at] == '"') {
                current += '"';
                ++at;
            } else if (c == '"') {
                inQuotes = false;
                quoteEnd = current.size();
            } else {
                line += c == '\n';
                current += c;
            }
            continue;
        }
        if (c == '\n') {
            ++line;
            break;
        }
        if (c == ';') {
            endField();
            continue;
        }
        if (c == '"' && !quoted && trimmed(current).empty()) {
            current.clear();
            quoted = inQuotes = true;
            continue;
        }
        current += c;
    }
    if (inQuotes)
        throw lineError(firstLine, "a quoted field without its closing quote");
    endField();
    if (!lastQuoted && fields.back().empty())
        fields.pop_back();
}

// The number the field starts with ("," read as "."); what follows it is
// ignored. Numbers beyond the float range, and non-zero ones too small for it,
// are refused rather than read as infinity or zero.
float leadingNumber(std::string_view field, std::size_t line)
{
    std::string text(field.substr(0, 64));
    for (char& c : text)
        if (c == ',')
            c = '.';
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    float value = 0.0f;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range)
        throw lineError(line, "\"" + text.substr(0, 32) + "\" is outside the float range");
    if (error != std::errc() || end == first)
        throw lineError(line, "\"" + text.substr(0, 32) + "\" is not a number");
    return value;
}

std::string unitOf(std::string_view field)
{
    const std::size_t slash = field.find('/');
    return std::string(slash == std::string_view::npos ? field : field.substr(slash + 1));
}

}  // namespace

SeparatedText parseSeparatedText(std::string_view text)
{
    SeparatedText result;
    std::vector<std::string> names, dates, units;
    std::size_t columns = 0;
    std::size_t records = 0;
    std::size_t line = 1;
    std::size_t at = 0;
    std::vector<std::string> fields;
    while (at < text.size()) {
        const std::size_t lineNumber = line;
        readRecord(text, at, line, fields);
        ++records;
        switch (records) {
        case 1: names = fields; continue;
        case 2: dates = fields; continue;
        case 3:
            columns = fields.size();
            if (columns > SeparatedText::kMaxColumns)
                throw lineError(lineNumber, "more than " + std::to_string(SeparatedText::kMaxColumns) + " columns");
            result.columns.resize(columns);
            result.lengths.assign(columns, 0);
            continue;
        case 4: units = fields; continue;
        case 5: continue;
        default: break;
        }
        if (fields.empty())
            continue;
        if (columns > 0 && (result.columns[0].size() + 1) * columns > SeparatedText::kMaxValues)
            throw lineError(lineNumber, "more than " + std::to_string(SeparatedText::kMaxValues) + " values");
        for (std::size_t f = columns; f < fields.size(); ++f)
            if (!fields[f].empty())
                throw lineError(lineNumber, "a value beyond the " + std::to_string(columns) + " columns");
        for (std::size_t f = 0; f < columns; ++f) {
            std::vector<float>& column = result.columns[f];
            if (f < fields.size() && !fields[f].empty()) {
                column.push_back(leadingNumber(fields[f], lineNumber));
                result.lengths[f] = column.size();
            } else {
                column.push_back(std::numeric_limits<float>::quiet_NaN());
            }
        }
    }
    if (records < 4)
        throw lineError(line, "the header ends before the units line");
    // The export writes fewer names or dates than columns when it was given
    // fewer; the missing ones are empty.
    const auto fieldOf = [](const std::vector<std::string>& fields, std::size_t k) {
        return k < fields.size() ? std::string_view(fields[k]) : std::string_view();
    };
    for (std::size_t k = 0; k < columns; ++k) {
        result.names.emplace_back(fieldOf(names, k));
        result.dates.emplace_back(fieldOf(dates, k));
        result.units.push_back(unitOf(fieldOf(units, k)));
    }
    return result;
}

}  // namespace database
