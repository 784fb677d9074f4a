#pragma once

// The ";"-separated text of data sets that the spreadsheet export writes:
// a line of names, one of dates, one of symbols (whose fields count the
// columns), one of "symbol/unit" texts, one ignored line, then one line of
// values per row with the x value first.
#include <string>
#include <string_view>
#include <vector>

namespace database {

struct SeparatedText {
    static constexpr std::size_t kMaxColumns = 256;
    // Most values of all columns together (rows times columns).
    static constexpr std::size_t kMaxValues = 16u * 1024 * 1024;

    // One entry per column; column 0 is the x column.
    // A names, dates or units line with fewer fields leaves the rest empty.
    std::vector<std::string> names;
    std::vector<std::string> dates;
    std::vector<std::string> units;  // the text after the first "/" of line 4
    // One value per data line in every column, so rows stay aligned: an
    // empty or missing field is NaN in its own row.
    std::vector<std::vector<float>> columns;
    // Per column, the rows up to its last non-empty field: a data set that
    // ends before the others leaves only empty fields behind it.
    std::vector<std::size_t> lengths;
};

// Reads the text. Lines end at LF (CR LF too); fields are trimmed of white
// space; a field in double quotes keeps what they enclose, ";" and line
// breaks included ("" is one quote); "," stands for the decimal point.
// Refused with std::invalid_argument naming the line: a text without its four
// header lines, more than kMaxColumns columns or kMaxValues values, a
// non-empty field beyond the last column, a quote left open, and a field that
// does not start with a number (characters after the number are ignored) or
// whose number lies outside the float range.
SeparatedText parseSeparatedText(std::string_view text);

}  // namespace database
