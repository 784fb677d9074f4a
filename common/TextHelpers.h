#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// Local time as "%Y-%m-%d %H:%M:%S".
std::string timeToString(std::time_t time);
// True when the file can be opened for reading.
bool fileExists(const std::string& path);
// UTF-8 from zero-terminated UTF-16 units held in 32-bit wide characters.
std::string utf8FromWide(const wchar_t* text);
// At most maxBytes of the text, cut before a UTF-8 sequence that would not fit whole.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);
// Appends (start, length) for every maximal run of characters other than the separator.
void splitAtChar(const std::string& text, char separator,
                 std::vector<std::pair<std::size_t, std::size_t>>& ranges);
