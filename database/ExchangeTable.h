#pragma once

// The tab-separated exchange table (".kvi") in which data loggers keep their
// recordings: a header up to a line "$", then one line of values per sample.
#include <functional>
#include <string>
#include <vector>

namespace database {

struct ExchangeTable {
    static constexpr int kMaxColumns = 256;

    std::string title;                       // header line 0
    int hours = 0, minutes = 0, seconds = 0;  // start time, header line 1
    int mode = -1;                           // first number of header line 2
    double intervalSeconds = 1.0;
    int columnCount = 0;
    std::vector<std::string> names;  // header line 4
    std::vector<std::string> units;  // header line 5
    std::vector<float> x;            // seconds
    std::vector<std::vector<float>> columns;
};

// Reads the table; progress gets whole percents of the text read as it goes
// (0 first). Refused with std::invalid_argument giving the reason: a text
// without the line "$" that ends the header, a header without its unit line
// or with an empty one, a mode (first field of line 2) that is no number, a
// column count above kMaxColumns, and a value field that does not start with
// a number (naming its line).
ExchangeTable parseExchangeTable(const std::string& text, const std::function<void(int)>& progress);

// The recording date of a table from its file name, two-digit groups year,
// month, day ("230125" is 25 January 2023), with the start time; -1 when the
// name carries no date.
long long exchangeTableTime(const std::string& fileName, int hours, int minutes, int seconds);

}  // namespace database
