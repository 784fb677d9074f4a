#include "database/ExchangeTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace database {

namespace {

// Splits at every tab without trimming: "a\t\tb" gives "a", "", "b", and an empty line gives one
// empty field.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos)
            return fields;
        from = tab + 1;
    }
}

// std::stof's rules: a leading number, the rest ignored.
float leadingNumber(const std::string& field, std::size_t line)
{
    try {
        // std::stof throws invalid_argument or out_of_range, both of which derive from
        // logic_error. "12abc" reads as 12.
        return std::stof(field);
    } catch (const std::logic_error&) {
        throw std::invalid_argument("line " + std::to_string(line + 1) + " of the exchange table: \"" +
                                    field.substr(0, 32) + "\" is not a number");
    }
}

// The numbers of header line 2; fields that are not numbers read as 0. The
// first, the mode, must be one.
std::vector<double> headerNumbers(const std::string& line)
{
    std::vector<double> numbers;
    for (const std::string& field : splitTabs(line)) {
        double value = 0.0;
        // "3.5x" reads as 3.5. An empty line is one empty field and so triggers the mode error.
        const bool number = std::sscanf(field.c_str(), "%lf", &value) == 1;
        if (!number && numbers.empty())
            throw std::invalid_argument("line 3 of the exchange table: its first field, the mode, is not a number");
        numbers.push_back(number ? value : 0.0);
    }
    return numbers;
}

// A header number as an integer code; -1 for one that is no integer code.
int codeOf(double value)
{
    // Values from -1 to 1e6 are truncated toward zero: 2.7 gives 2 and -0.5 gives 0. Anything
    // outside that range, NaN included, gives -1.
    return value >= -1.0 && value <= 1e6 ? static_cast<int>(value) : -1;
}

double intervalInSeconds(double interval, int unitCode)
{
    // The negated test also rejects NaN.
    if (!(interval > 0.0 && interval < 1e12))
        return 1.0;  // no usable interval: one second, as for the modes without one
    switch (unitCode) {
    // For example, 500 with code 0 gives 0.5 s, and 2 with code 2 gives 120 s.
    case 0: return interval * 0.001;
    case 1: return interval;
    case 2: return interval * 60.0;
    case 3: return interval * 3600.0;
    default: return 1.0;
    }
}

// Seconds from the start time to a clock time "h:m:s" on the same or the
// next day; 0 when the field is no clock time.
float clockSeconds(const std::string& field, const ExchangeTable& table)
{
    int h = -1, m = -1, s = -1;
    if (std::sscanf(field.c_str(), "%d:%d:%d", &h, &m, &s) != 3 || h < 0 || m < 0 || s < 0)
        return 0.0f;
    // A time before the start time wraps to the next day. With a start of 23:59:00 and a field of
    // 00:01:30, the result is 90 - 86340 = -86250, and adding 86400 gives 150.
    long long t = (h * 3600LL + m * 60LL + s) - (table.hours * 3600LL + table.minutes * 60LL + table.seconds);
    if (t < 0)
        t += 24 * 3600;
    return static_cast<float>(t);
}

}  // namespace

ExchangeTable parseExchangeTable(const std::string& text, const std::function<void(int)>& progress)
{
    ExchangeTable table;
    const std::size_t length = text.size();
    // Returns 0 for an empty text. Line feeds are never added to bytes, so the percentage stays
    // below 100 for any text with more than one line.
    const auto percentOf = [&](std::size_t bytes) {
        return length == 0 ? 0 : static_cast<int>(static_cast<unsigned long long>(bytes) * 100 / length);
    };
    progress(0);

    std::size_t at = 0;
    std::size_t lineNumber = 0;
    std::size_t bytes = 0;
    // The next line without its line feed; false at the end of the text.
    std::string line;
    // A last line without a line feed is still returned, but a final "\n" yields no empty line
    // after it.
    const auto nextLine = [&] {
        if (at >= length)
            return false;
        const std::size_t feed = text.find('\n', at);
        const std::size_t end = feed == std::string::npos ? length : feed;
        line.assign(text, at, end - at);
        at = feed == std::string::npos ? length : feed + 1;
        bytes += line.size();
        return true;
    };

    bool ended = false;
    std::size_t headerLines = 0;
    // h counts header lines from 0, and lineNumber counts every line. After "$", lineNumber is
    // raised by hand because break skips the loop's increment, so it indexes the first data row.
    for (std::size_t h = 0; nextLine(); ++h, ++lineNumber) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "$") {
            ++lineNumber;
            ended = true;
            break;
        }
        headerLines = h + 1;
        switch (h) {
        case 0: table.title = line; break;
        // On a partial match, the fields after the last one matched keep their previous values.
        case 1: std::sscanf(line.c_str(), "%d:%d:%d", &table.hours, &table.minutes, &table.seconds); break;
        case 2: {
            const std::vector<double> numbers = headerNumbers(line);
            table.mode = numbers.empty() ? -1 : codeOf(numbers[0]);
            const auto number = [&](std::size_t i) { return i < numbers.size() ? numbers[i] : 0.0; };
            double count = 0.0;
            // For modes 0 and 3, the fields are: interval, unit code, column count. For modes 1
            // and 2, the second field is the column count; any other mode has 0 columns. For
            // example, "0\t500\t0\t4" gives mode 0, an interval of 0.5 s, and 4 columns.
            if (table.mode == 0 || table.mode == 3) {
                table.intervalSeconds = intervalInSeconds(number(1), codeOf(number(2)));
                count = number(3);
            } else if (table.mode == 1 || table.mode == 2) {
                count = number(1);
            }
            // The negated test also rejects NaN and negative counts.
            if (!(count >= 0.0 && count <= ExchangeTable::kMaxColumns))
                throw std::invalid_argument("the exchange table has more than " +
                                            std::to_string(ExchangeTable::kMaxColumns) + " columns");
            table.columnCount = static_cast<int>(count);
            break;
        }
        case 4: table.names = splitTabs(line); break;
        case 5: table.units = splitTabs(line); break;
        default: break;  // line 3, the pairs of line 6 and the blocks after them
        }
    }

    // A text that is no exchange table (or not all of one) stores nothing.
    if (!ended)
        throw std::invalid_argument("the exchange table has no line \"$\" ending its header");
    if (headerLines < 6)
        throw std::invalid_argument("the header of the exchange table ends before its unit line (line 6)");
    // An empty unit line splits into a single empty field.
    if (table.units.size() == 1 && table.units[0].empty())
        throw std::invalid_argument("the exchange table names no channel: its unit line (line 6) is empty");

    int lastReported = percentOf(bytes);
    progress(lastReported);
    // Fields beyond columnCount are counted but dropped further down.
    table.columns.assign(static_cast<std::size_t>(table.columnCount), {});

    // Rows of the other modes are only read for progress; nothing is stored for them.
    const bool timed = table.mode >= 0 && table.mode <= 3;
    const bool clockInFirst = table.mode == 1;
    const bool skipFirst = table.mode == 1 || table.mode == 2;
    for (std::size_t n = 0; nextLine(); ++n, ++lineNumber) {
        if (timed) {
            // Decimal commas become points before splitting, so "1,5" reads as 1.5.
            std::replace(line.begin(), line.end(), ',', '.');
            const std::vector<std::string> fields = splitTabs(line);
            std::size_t column = 0;
            for (std::size_t f = 0; f < fields.size(); ++f) {
                const std::string& field = fields[f];
                // The first field gives x: for mode 1, seconds since the start time; for mode 2,
                // the row index times intervalSeconds. The field is never read as a value.
                if (f == 0 && skipFirst) {
                    table.x.push_back(clockInFirst ? clockSeconds(field, table)
                                                   : static_cast<float>(n * table.intervalSeconds));
                    continue;
                }
                if (field.empty())
                    continue;  // two tabs in a row count as one
                if (field == "\r")
                    break;
                if (column < table.columns.size())
                    table.columns[column].push_back(leadingNumber(field, lineNumber));
                ++column;
            }
            // Modes 0 and 3 add x after the row: row 3 at 0.5 s gives 1.5. Each line adds one x,
            // even a blank one, so x can hold more entries than a column.
            if (!skipFirst)
                table.x.push_back(static_cast<float>(n * table.intervalSeconds));
        }
        const int percent = percentOf(bytes);
        // A new report is made only after a rise of more than 10 points, and there is no final
        // report after the loop.
        if (percent - lastReported > 10) {
            progress(percent);
            lastReported = percent;
        }
    }
    return table;
}

long long exchangeTableTime(const std::string& fileName, int hours, int minutes, int seconds)
{
    int year = 0, month = 0, day = 0;
    // The first six characters must be digits; they are read as three two-digit numbers: year,
    // month and day.
    if (fileName.size() < 6 ||
        !std::all_of(fileName.begin(), fileName.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    std::sscanf(fileName.c_str(), "%2d%2d%2d", &year, &month, &day);
    std::tm record{};
    record.tm_year = year + 100;  // two-digit years are this century's
    record.tm_mon = month - 1;
    record.tm_mday = day;
    record.tm_hour = hours;
    record.tm_min = minutes;
    record.tm_sec = seconds;
    // -1 lets mktime decide whether daylight saving applies.
    record.tm_isdst = -1;
    // Seconds since the epoch, taking the fields as local time; mktime's -1 for a time it cannot
    // represent is passed through.
    return static_cast<long long>(std::mktime(&record));
}

}  // namespace database
