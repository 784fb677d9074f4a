/*
 * Small text utilities: local-time formatting and parsing, conversion of UTF-16 units in wchar_t
 * to UTF-8, UTF-8 truncation and repair, splitting at a separator, and making text fit for the
 * log. The functions stand alone, except that mapItems builds on splitItems and utf8FromWide on
 * the local appendUtf8 encoder.
 */
#include "common/TextHelpers.h"

#include <cstdio>
#include <fstream>

std::string timeToString(std::time_t time)
{
    std::tm local{};
    // localtime_r fills the caller's struct instead of shared static storage.
    localtime_r(&time, &local);
    // Nineteen characters plus the terminator for a four-digit year fit easily.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int readTimeFields(const std::string& text, std::tm& fields)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // sscanf stops at the first mismatch, so text with only three numbers returns 3 and leaves
    // hour, minute and second at 0. Empty text returns EOF.
    const int read = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    fields = std::tm{};
    // std::tm counts years from 1900 and months from 0.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return read;
}

bool fileExists(const std::string& path)
{
    std::ifstream file(path);
    // good() is true only when the open succeeded.
    return file.good();
}

namespace {

void appendUtf8(std::string& out, unsigned long cp)
{
    // For example, cp 0xE9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string utf8FromWide(const wchar_t* text)
{
    std::string out;
    unsigned long high = 0;
    for (; text && *text; ++text) {
        auto unit = static_cast<unsigned long>(*text);
        // A high surrogate writes nothing until the next unit. If that unit is no low surrogate,
        // the high one is dropped once high is reset below.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
            continue;
        }
        unsigned long cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            cp = high ? ((high - 0xD800) * 0x400 + (unit - 0xDC00) + 0x10000) : (unit - 0xDC00);
        appendUtf8(out, cp);
        high = 0;
    }
    return out;
}

std::string utf8Prefix(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // text[maxBytes] is the first byte left out. If it is a continuation byte, the cut moves back
    // to its lead: "a\xC3\xA9" with maxBytes 2 gives "a".
    std::size_t end = maxBytes;
    // Continuation bytes (10xxxxxx) never start a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string validUtf8(const std::string& text, const std::string& replacement)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += text[i++];
            continue;
        }
        // Length and the range of the second byte (no overlong forms, no
        // surrogates, nothing above U+10FFFF); later bytes are 80..BF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // Leads 80..C1 and F5..FF keep length 0, and each such byte alone becomes one replacement.
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t taken = 1;
        // A sequence cut short by the end of the text is replaced once, and i then reaches size.
        while (length != 0 && taken < length && i + taken < size) {
            const auto next = static_cast<unsigned char>(text[i + taken]);
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF))
                break;
            ++taken;
        }
        if (length != 0 && taken == length)
            out.append(text, i, length);
        else
            out += replacement;
        i += taken;
    }
    return out;
}

void splitAtChar(const std::string& text, char separator,
                 std::vector<std::pair<std::size_t, std::size_t>>& ranges)
{
    std::size_t start = 0;
    // i runs up to size inclusive so that the last run is closed; empty runs are skipped: "a,,b"
    // gives (0,1) and (3,1).
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            if (i > start)
                ranges.emplace_back(start, i - start);
            start = i + 1;
        }
    }
}

std::vector<std::string> splitItems(const std::string& text, char separator)
{
    std::vector<std::string> items;
    std::size_t from = 0;
    // Ends only when no separator remains, so a trailing separator yields a final empty item.
    while (true) {
        const std::size_t end = text.find(separator, from);
        if (end == std::string::npos) {
            items.push_back(text.substr(from));
            return items;
        }
        items.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

std::string mapItems(const std::string& text, char separator,
                     const std::function<std::string(const std::string&)>& map)
{
    const std::vector<std::string> items = splitItems(text, separator);
    std::string result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += map(items[i]);
    }
    return result;
}

std::string textForLog(const std::string& text)
{
    std::string shown = text.substr(0, 64);
    for (char& c : shown)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    // "..." is appended only when more than 64 bytes were cut off.
    return text.size() > shown.size() ? shown + "..." : shown;
}
