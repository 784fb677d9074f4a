#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Local time as "%Y-%m-%d %H:%M:%S".
std::string timeToString(std::time_t time);
// Reads "%d-%d-%d %d:%d:%d" (year, month, day, hour, minute, second) into
// calendar fields as mktime takes them; fields not read count as 0. The
// number of fields read, as sscanf counts them.
int readTimeFields(const std::string& text, std::tm& fields);
// True when the file can be opened for reading.
bool fileExists(const std::string& path);
// UTF-8 from zero-terminated UTF-16 units held in 32-bit wide characters.
std::string utf8FromWide(const wchar_t* text);
// At most maxBytes of the text, cut before a UTF-8 sequence that would not fit whole.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);
// The text with every byte sequence that is not valid UTF-8 replaced by the
// replacement (empty: dropped). A broken sequence ends where its next byte
// does not fit, and that byte is read anew: "x\xE2\x82A" keeps its "A".
std::string validUtf8(const std::string& text, const std::string& replacement = {});
// Appends (start, length) for every maximal run of characters other than the separator.
void splitAtChar(const std::string& text, char separator,
                 std::vector<std::pair<std::size_t, std::size_t>>& ranges);
// Outside text as it may go into the log: at most 64 bytes, anything but
// printable ASCII as '?', "..." when cut.
std::string textForLog(const std::string& text);
// The value of a hexadecimal digit of either case; -1 for any other character.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// Every item between separators, empty ones included ("1,,2" -> "1", "", "2";
// "" -> one empty item).
std::vector<std::string> splitItems(const std::string& text, char separator);
// The text with every item between separators replaced by map(item); the
// separators stay where they were.
std::string mapItems(const std::string& text, char separator,
                     const std::function<std::string(const std::string&)>& map);
