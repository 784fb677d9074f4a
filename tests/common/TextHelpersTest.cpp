/*
 * Checks the text helpers against fixed inputs. The helpers split text into ranges or items, read
 * date and time fields, turn wide text into UTF-8, cut UTF-8 at a byte limit, format a time in the
 * local zone and test whether a file exists. Each table-driven test streams the input text with a
 * failing expectation, so the message names the case that failed.
 */
#include "common/TextHelpers.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TextHelpers, SplitAtCharSkipsEmptyRuns)
{
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {";;a;bc;", {"a", "bc"}},
        {"", {}},
        {";;;", {}},
        {"abc", {"abc"}},
        {"/import/csv/id", {"import", "csv", "id"}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        // The separator depends on the text: "/import/csv/id" contains a slash and is split at
        // '/', which gives three ranges, and every other case is split at ';'. The ranges are
        // (start, length) pairs into the text, so substr rebuilds each part.
        splitAtChar(c.text, c.text.find('/') == std::string::npos ? ';' : '/', ranges);
        std::vector<std::string> parts;
        for (auto [start, length] : ranges)
            parts.push_back(c.text.substr(start, length));
        EXPECT_EQ(parts, c.parts) << c.text;
    }
}

TEST(TextHelpers, ItemsKeepEmptyOnesAndTheirSeparators)
{
    struct Case {
        std::string text;
        std::vector<std::string> items;
        std::string mapped;  // every item wrapped in brackets
    } cases[] = {
        {"1,,2", {"1", "", "2"}, "[1],[],[2]"},
        {"", {""}, "[]"},
        {",", {"", ""}, "[],[]"},
        {"a", {"a"}, "[a]"},
        {"v1,v22,", {"v1", "v22", ""}, "[v1],[v22],[]"},
    };
    for (const auto& c : cases) {
        // Unlike splitAtChar, empty items count here: in every case n separators give n + 1 items.
        // So "" gives one empty item, and "v1,v22," ends with one.
        EXPECT_EQ(splitItems(c.text, ','), c.items) << c.text;
        EXPECT_EQ(mapItems(c.text, ',', [](const std::string& item) { return "[" + item + "]"; }), c.mapped)
            << c.text;
    }
}

TEST(TextHelpers, ReadTimeFieldsCountsWhatItRead)
{
    std::tm fields{};
    // The return value is the number of fields read, which is 6 for a full date and time.
    EXPECT_EQ(readTimeFields("2024-02-29 23:59:58", fields), 6);
    // tm_year counts from 1900 and tm_mon counts from zero, so 2024 reads as 124 and February
    // reads as 1.
    EXPECT_EQ(fields.tm_year, 124);  // as mktime counts them
    EXPECT_EQ(fields.tm_mon, 1);
    EXPECT_EQ(fields.tm_mday, 29);
    EXPECT_EQ(fields.tm_hour, 23);
    EXPECT_EQ(fields.tm_min, 59);
    EXPECT_EQ(fields.tm_sec, 58);

    std::tm partial{};
    // Only the year and month are read, so the count is 2 and the day reads 0.
    EXPECT_EQ(readTimeFields("2024-02", partial), 2);
    EXPECT_EQ(partial.tm_mday, 0);
    EXPECT_EQ(readTimeFields("never", partial), 0);
}

TEST(TextHelpers, Utf8FromWide)
{
    const wchar_t ascii[] = {L'A', 0};
    const wchar_t umlaut[] = {0xE4, 0};
    const wchar_t euro[] = {0x20AC, 0};
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};  // U+1F600
    const wchar_t loneLow[] = {0xDC41, 0};
    EXPECT_EQ(utf8FromWide(ascii), "A");
    EXPECT_EQ(utf8FromWide(umlaut), "\xC3\xA4");
    EXPECT_EQ(utf8FromWide(euro), "\xE2\x82\xAC");
    EXPECT_EQ(utf8FromWide(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8FromWide(loneLow), "A");
}

TEST(TextHelpers, Utf8PrefixNeverSplitsACharacter)
{
    EXPECT_EQ(utf8Prefix("abc", 5), "abc");
    EXPECT_EQ(utf8Prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf8Prefix("ab\xC3\xA4", 3), "ab");                // a two-byte character that does not fit
    EXPECT_EQ(utf8Prefix("ab\xC3\xA4", 4), "ab\xC3\xA4");
    EXPECT_EQ(utf8Prefix("a\xF0\x9F\x98\x80z", 4), "a");          // a four-byte one
    EXPECT_EQ(utf8Prefix("\x80\x80\x80", 2), "");                  // only continuation bytes
}

TEST(TextHelpers, TimeToStringUsesLocalTime)
{
    // "CET-1" is a POSIX zone one hour east of UTC, so the epoch prints as 01:00. The scoped zone
    // makes the result independent of the machine's own setting.
    testsupport::ScopedTimeZone zone("CET-1");
    EXPECT_EQ(timeToString(0), "1970-01-01 01:00:00");
}

TEST(TextHelpers, FileExists)
{
    // /proc/self/status exists for any running process on Linux, so this check needs no fixture
    // file.
    EXPECT_TRUE(fileExists("/proc/self/status"));
    EXPECT_FALSE(fileExists("/nonexistent/file"));
}
