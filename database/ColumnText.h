#pragma once

// Column text: measured series in ";"-separated columns under a header, the
// first column the x values. Uploads from other loggers come in this form.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace database {

// A column text that gives no series; the text says why.
class ColumnTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ColumnText {
    // One series per value column named by the header.
    struct Series {
        std::size_t column = 0;  // index into columns
        std::string name;        // valid UTF-8
        std::string date;        // "%Y-%m-%d %H:%M:%S" as the header or file name gave it
        std::string xUnit;       // unit texts as the header gave them
        std::string yUnit;
    };

    // The data lines' values per column, top to bottom; a field that is empty
    // or no number reads as 0.
    std::vector<std::vector<float>> columns;
    std::vector<Series> series;
    std::size_t headerLines = 0;
};

struct ColumnTextOptions {
    std::string fileName;       // its stem names the series when the header does not
    bool decimalComma = false;  // "1.234,5" instead of "1,234.5"
    // Whole percents of the data lines read, 0 first, then at most every 2 s
    // of processor time.
    std::function<void(int)> progress;
};

// Reads the text: the numbers from the last line up to the first line with a
// field that is no number, the header above them. Throws ColumnTextError when
// there is no header, no x column with two values or no series, and when
// the text is larger than the limits below.
ColumnText readColumnText(const std::string& text, const ColumnTextOptions& options);

// Limits of one column text.
constexpr std::size_t kColumnTextMaxColumns = 257;  // x and 256 series
constexpr std::size_t kColumnTextMaxValues = std::size_t(1) << 25;
constexpr std::size_t kColumnTextMaxHeaderLines = 10000;

// The text without byte sequences that are not UTF-8.
std::string validUtf8(const std::string& text);

}  // namespace database
