/*
 * Turns ";"-separated column text into float columns and named series. readColumnText first
 * measures the whole text (lines, widest line) and checks the size limits. It then reads rows from
 * the last line upward until a line holds a field that is no number, and treats every line above
 * those rows as the header. readHeader and namesFromFileName supply the series names, dates, units
 * and captions. Lines hands out string_views into the caller's text, so that text has to stay
 * alive while they are used.
 */
#include "database/ColumnText.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

namespace database {

namespace {

// The lines of a text: split at "\n", a text after the last break is a line,
// a final break adds none; one carriage return before a break is dropped.
class Lines {
public:
    explicit Lines(std::string_view text) : m_text(text) {}

    // Counts the breaks, plus one for text after the last break: "a\nb" gives 2, and "a\nb\n" also
    // gives 2.
    std::size_t count() const
    {
        if (m_text.empty())
            return 0;
        const auto breaks = static_cast<std::size_t>(std::count(m_text.begin(), m_text.end(), '\n'));
        return breaks + (m_text.back() == '\n' ? 0 : 1);
    }

    // Calls visit(line) for every line from the first.
    template <typename Visit>
    void forward(Visit&& visit) const
    {
        std::size_t start = 0;
        while (start < m_text.size()) {
            // The last line may have no break; it ends at the end of the text.
            std::size_t end = m_text.find('\n', start);
            if (end == std::string_view::npos)
                end = m_text.size();
            if (!visit(trimmed(start, end)))
                return;
            start = end + 1;
        }
    }

    // Calls visit(line) for every line from the last; stops when it answers false.
    template <typename Visit>
    void backward(Visit&& visit) const
    {
        if (m_text.empty())
            return;
        // A final break closes the last line and starts no empty line after it.
        std::size_t end = m_text.back() == '\n' ? m_text.size() - 1 : m_text.size();
        while (true) {
            // Searching from end - 1 skips the break that closes the current line; with end at 0,
            // the line starts at 0.
            const std::size_t found = end == 0 ? std::string_view::npos : m_text.rfind('\n', end - 1);
            const std::size_t start = found == std::string_view::npos ? 0 : found + 1;
            if (!visit(trimmed(start, end)) || start == 0)
                return;
            // Steps back over the break in front of the line just visited.
            end = start - 1;
        }
    }

private:
    std::string_view trimmed(std::size_t start, std::size_t end) const
    {
        // Drops only one carriage return, so "a\r\r" yields "a\r".
        if (end > start && m_text[end - 1] == '\r')
            --end;
        return m_text.substr(start, end - start);
    }

    std::string_view m_text;
};

std::size_t fieldCount(std::string_view line)
{
    // An empty line has no fields, but a trailing ";" still counts as one: "1;2;" gives 3.
    return line.empty() ? 0 : static_cast<std::size_t>(std::count(line.begin(), line.end(), ';')) + 1;
}

// Calls visit(column, field) for every field of the line.
template <typename Visit>
void forEachField(std::string_view line, Visit&& visit)
{
    if (line.empty())
        return;
    std::size_t column = 0, start = 0;
    while (true) {
        const std::size_t end = line.find(';', start);
        visit(column++, line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return;
        start = end + 1;
    }
}

std::vector<std::string> fieldsOf(std::string_view line)
{
    std::vector<std::string> fields;
    forEachField(line, [&](std::size_t, std::string_view field) { fields.emplace_back(field); });
    return fields;
}

// A whole field as a number once blanks and the digit-group separators are
// gone; C rules, independent of the locale.
bool readNumber(std::string_view field, bool decimalComma, std::string& scratch, float& value)
{
    scratch.clear();
    for (char c : field) {
        if (c == ' ' || c == '\t' || c == (decimalComma ? '.' : ','))
            continue;
        scratch.push_back(decimalComma && c == ',' ? '.' : c);
    }
    const char* first = scratch.data();
    const char* last = first + scratch.size();
    // from_chars takes no leading '+', so one is skipped, but not before a second sign; "+-1"
    // stays unreadable.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+')
        ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole remainder must parse, so "12abc" and an empty field both fail.
    return error == std::errc() && end == last && first != last;
}

std::string trimBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The unit of a header field "name [unit]" or "name / unit"; false for a field with neither.
bool unitOf(const std::string& field, std::string& unit)
{
    // A bracket wins over a slash. A missing ']' takes the rest of the field, so "t [s" gives "s".
    if (const auto open = field.find('['); open != std::string::npos) {
        const auto close = field.find(']', open + 1);
        unit = trimBlanks(field.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
        return true;
    }
    if (const auto slash = field.find('/'); slash != std::string::npos) {
        unit = trimBlanks(field.substr(slash + 1));
        return true;
    }
    return false;
}

std::vector<std::string> splitAtText(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        // Text without the separator gives one piece; an empty text gives one empty piece.
        pieces.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
        if (found == std::string::npos)
            return pieces;
        start = found + separator.size();
    }
}

struct Header {
    std::vector<std::string> names, dates, units, captions;
};

// Reads the header from the first data line up to line 0. Lines with fewer
// fields than columns take no part. A line of series names and one of dates
// both begin with an empty field; below them quantity lines give captions
// and units ("t [s]" or "t / s").
Header readHeader(const std::vector<std::string_view>& lines, std::size_t columns)
{
    Header header;
    bool dated = false;
    // Walks the lines upward, so unit lines are seen before the caption lines above them.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::vector<std::string> fields = fieldsOf(lines[i]);
        if (fields.size() < columns)
            continue;
        for (std::size_t p = 0; p < fields.size(); ++p) {
            const std::string& field = fields[p];
            if (field.empty() && p == 0 && i != 0)
                dated = true;
            if (dated) {
                if (i == 1)
                    header.dates.push_back(field);
                else if (i == 0)
                    header.names.push_back(field);
                continue;
            }
            if (field.empty())
                continue;
            std::string unit;
            if (unitOf(field, unit))
                header.units.push_back(unit);
            else if (!header.units.empty())
                header.captions.push_back(field);
        }
    }
    return header;
}

// Names and dates from a file name "name%20YYYY-MM-DD%20hh.mm.ss.ext"; the
// stem and the current time for any other name.
void namesFromFileName(const std::string& fileName, std::size_t columns, Header& header)
{
    // Without a dot, rfind gives npos and the stem is the whole name.
    const auto dot = fileName.rfind('.');
    const std::string stem = fileName.substr(0, dot);
    const std::vector<std::string> pieces = splitAtText(stem, "%20");
    for (std::size_t i = 0; i < columns; ++i) {
        // Every column gets the same name and date. For "a%20b%20c.d.e.csv" the stem splits into
        // a, b and c.d.e, which gives the name "a" and the date "b c:d:e".
        if (pieces.size() < 3) {
            header.names.push_back(stem);
            // Fewer than three pieces give the stem with the current time as timeToString writes
            // it.
            header.dates.push_back(timeToString(std::time(nullptr)));
        } else {
            std::string time = pieces[2];
            std::replace(time.begin(), time.end(), '.', ':');
            header.names.push_back(pieces[0]);
            header.dates.push_back(pieces[1] + " " + time);
        }
    }
}

}  // namespace

ColumnText readColumnText(const std::string& text, const ColumnTextOptions& options)
{
    const auto report = [&](int percent) {
        if (options.progress)
            options.progress(percent);
    };
    report(0);

    const Lines lines(text);
    const std::size_t lineCount = lines.count();
    std::size_t columnCount = 0;
    lines.forward([&](std::string_view line) {
        // The widest line sets the column count; narrower lines leave the missing columns at 0.
        columnCount = std::max(columnCount, fieldCount(line));
        return true;
    });
    if (columnCount > kColumnTextMaxColumns)
        throw ColumnTextError("the text has more than " + std::to_string(kColumnTextMaxColumns) + " columns");
    // Divides instead of multiplying lineCount by columnCount, so the check cannot overflow.
    if (columnCount != 0 && lineCount > kColumnTextMaxValues / columnCount)
        throw ColumnTextError("the text has more than " + std::to_string(kColumnTextMaxValues) + " values");

    // From the last line up: rows of values, bottom first, until a line with
    // a field that is no number.
    ColumnText result;
    result.columns.resize(columnCount);
    for (auto& column : result.columns)
        column.reserve(lineCount);
    std::size_t dataLines = 0;
    std::size_t index = lineCount;
    std::string scratch;
    std::clock_t lastReport = std::clock();
    lines.backward([&](std::string_view line) {
        --index;
        // Every visited line adds a row to every column, so all columns keep the same length.
        for (auto& column : result.columns)
            column.push_back(0.0f);
        bool failed = false;
        forEachField(line, [&](std::size_t column, std::string_view field) {
            if (field.empty())
                return;
            float value = 0.0f;
            if (readNumber(field, options.decimalComma, scratch, value)) {
                result.columns[column].back() = value;
                // Records how many lines from the bottom reach this line, so data lines are
                // counted up to the highest line that has a number.
                dataLines = lineCount - index;
            } else {
                failed = true;
            }
        });
        // The clock is checked only every 1024 lines. With 500 of 1000 lines read the report is
        // 50.
        if ((index & 1023) == 0 && std::clock() - lastReport >= 2 * CLOCKS_PER_SEC) {
            report(static_cast<int>(std::lround(static_cast<double>(dataLines) * 100.0 / lineCount)));
            lastReport = std::clock();
        }
        // The line with a bad field is still fully visited, but the walk stops after it.
        return !failed;
    });
    for (auto& column : result.columns) {
        // Keeps the dataLines rows pushed first (the bottom ones) and then reverses them into
        // top-to-bottom order.
        column.resize(dataLines);
        std::reverse(column.begin(), column.end());
    }
    // The x column needs at least two values.
    if (columnCount == 0 || dataLines < 2)
        throw ColumnTextError("the text has fewer than two lines of numbers");
    result.headerLines = lineCount - dataLines;
    if (result.headerLines == 0)
        throw ColumnTextError("the text has no header");
    if (result.headerLines > kColumnTextMaxHeaderLines)
        throw ColumnTextError("the header is longer than " + std::to_string(kColumnTextMaxHeaderLines) + " lines");

    std::vector<std::string_view> headerLines;
    // Collects one line more than headerLines, so readHeader also sees the first data line.
    lines.forward([&](std::string_view line) {
        headerLines.push_back(line);
        return headerLines.size() <= result.headerLines;
    });
    Header header = readHeader(headerLines, columnCount);
    if (header.names.empty())
        namesFromFileName(options.fileName, columnCount, header);

    // The caption count decides the number of series; the first caption belongs to the x column.
    const std::size_t needed = header.captions.size();
    if (needed < 2)
        throw ColumnTextError("the header names no series");
    // Every header list must reach the caption count before names[j], dates[j] and units[j] are
    // indexed below.
    if (header.names.size() < needed || header.dates.size() < needed || header.units.size() < needed ||
        columnCount < needed)
        throw ColumnTextError("the header does not match the columns");
    // Series start at column 1 because column 0 holds the x values, whose unit is units[0].
    for (std::size_t j = 1; j < needed; ++j)
        result.series.push_back({j, validUtf8(header.names[j]), header.dates[j], header.units[0], header.units[j]});
    return result;
}

std::string validUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        char32_t point = 0, least = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        }
        // A stray continuation byte or a lead of 0xF8 and up leaves length 0. A sequence cut off
        // by the end of the text is also invalid.
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        // Rejects overlong forms, such as C0 80 encoding 0, as well as values above U+10FFFF and
        // surrogates.
        valid = valid && point >= least && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            ++i;  // the byte that starts no valid sequence is dropped
        }
    }
    return out;
}

}  // namespace database
