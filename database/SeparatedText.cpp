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

// The trimmed fields of a line; a ";" at its end (white space aside) starts
// no further field.
std::vector<std::string_view> splitFields(std::string_view line)
{
    const std::size_t last = line.find_last_not_of(kWhiteSpace);
    line = line.substr(0, last == std::string_view::npos ? 0 : last + 1);
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (from < line.size()) {
        const std::size_t separator = line.find(';', from);
        const std::size_t end = separator == std::string_view::npos ? line.size() : separator;
        fields.push_back(trimmed(line.substr(from, end - from)));
        from = end + 1;
    }
    return fields;
}

std::invalid_argument lineError(std::size_t line, const std::string& what)
{
    return std::invalid_argument("line " + std::to_string(line) + " of the separated text: " + what);
}

// The number the field starts with ("," read as "."); what follows it is ignored.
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
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first)
        throw lineError(line, "\"" + text.substr(0, 32) + "\" is not a number");
    return static_cast<float>(value);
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
    std::vector<std::string_view> names, dates, units;
    std::size_t columns = 0;
    std::size_t lineNumber = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::string_view line = text.substr(from, end == std::string_view::npos ? end : end - from);
        from = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNumber;
        switch (lineNumber) {
        case 1: names = splitFields(line); continue;
        case 2: dates = splitFields(line); continue;
        case 3:
            columns = splitFields(line).size();
            if (columns > SeparatedText::kMaxColumns)
                throw lineError(3, "more than " + std::to_string(SeparatedText::kMaxColumns) + " columns");
            result.columns.resize(columns);
            result.lengths.assign(columns, 0);
            continue;
        case 4: units = splitFields(line); continue;
        case 5: continue;
        default: break;
        }
        if (trimmed(line).empty())
            continue;
        const std::vector<std::string_view> fields = splitFields(line);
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
    if (lineNumber < 4)
        throw lineError(lineNumber + 1, "the header ends before the units line");
    // The export writes fewer names or dates than columns when it was given
    // fewer; the missing ones are empty.
    const auto fieldOf = [](const std::vector<std::string_view>& fields, std::size_t k) {
        return k < fields.size() ? fields[k] : std::string_view();
    };
    for (std::size_t k = 0; k < columns; ++k) {
        result.names.emplace_back(fieldOf(names, k));
        result.dates.emplace_back(fieldOf(dates, k));
        result.units.push_back(unitOf(fieldOf(units, k)));
    }
    return result;
}

}  // namespace database
