/*
 * Tests the parser of the tab-separated exchange table. Its header gives a title, a start clock
 * time, a line with mode, interval and column count, then names and units, and the data rows
 * follow a line "$". Each test builds its text with table() and reads it through parse(), which
 * drops progress reports; only the progress test passes its own callback. The cases pin the x
 * values each mode derives, how rows split into columns, which error reason each malformed text
 * raises, and how a file name turns into a recording time.
 */
#include "database/ExchangeTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using database::ExchangeTable;
using database::parseExchangeTable;

// A table with that line 2 and those data lines, CR LF throughout.
std::string table(const std::string& line2, const std::vector<std::string>& rows, bool withEnd = true)
{
    std::string text = "Logger\r\n10:15:30\r\n" + line2 + "\r\nx\r\nU\tI\r\nV\tmA\r\n0\t0\t0\t0\r\n@2+\r\nsome\r\n@2-\r\n";
    // Leaving out the end line gives a text the parser refuses for lacking "$".
    if (withEnd)
        text += "$\r\n";
    for (const auto& row : rows)
        text += row + "\r\n";
    return text;
}

// The callback ignores every percentage, so only the result and exceptions matter.
ExchangeTable parse(const std::string& text)
{
    return parseExchangeTable(text, [](int) {});
}

TEST(ExchangeTable, HeaderGivesTitleStartTimeNamesUnitsAndTheInterval)
{
    struct Case {
        const char* line2;
        double interval;
        int columns;
    };
    const Case cases[] = {
        {"0\t500\t0\t2", 0.5, 2},    // milliseconds
        {"3\t1\t3\t2", 3600.0, 2},   // hours
        {"0\t2\t2\t1", 120.0, 1},    // minutes
        {"0\t7\t9\t2", 1.0, 2},      // an unknown unit code: one second
        {"0\t0\t1\t2", 1.0, 2},      // no usable interval: one second
        {"2\t2", 1.0, 2},            // modes without an interval
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line2);
        const ExchangeTable t = parse(table(c.line2, {}));
        EXPECT_EQ(t.title, "Logger");
        EXPECT_EQ(t.hours * 3600 + t.minutes * 60 + t.seconds, 10 * 3600 + 15 * 60 + 30);
        // For "0\t2\t2\t1" the 2 is taken in minutes and becomes 120 s; a zero interval or an
        // unknown code falls back to 1 s.
        EXPECT_DOUBLE_EQ(t.intervalSeconds, c.interval);
        EXPECT_EQ(t.columnCount, c.columns);
        EXPECT_EQ(t.names, (std::vector<std::string>{"U", "I"}));
        EXPECT_EQ(t.units, (std::vector<std::string>{"V", "mA"}));
    }
}

TEST(ExchangeTable, RowsByMode)
{
    // In the timed mode x starts at 0 and grows by the interval for each line, so in the 0.5 s
    // table the second row sits at 0.5.
    struct Case {
        const char* name;
        std::string line2;
        std::vector<std::string> rows;
        std::vector<float> x;
        std::vector<std::vector<float>> columns;
    };
    // An empty row still advances x but adds no value, so x gets three entries while each column
    // gets two. The CR inside "1\t\r\t2" stops the row after its first field, so the second column
    // stays empty though x got its 0.
    const Case cases[] = {
        {"timed, decimal commas", "0\t500\t0\t2", {"1,5\t2,25", "3\t4"}, {0.0f, 0.5f}, {{1.5f, 3.0f}, {2.25f, 4.0f}}},
        {"every line counts, also one without values", "0\t500\t0\t2", {"1\t2", "", "3\t4"}, {0.0f, 0.5f, 1.0f},
         {{1.0f, 3.0f}, {2.0f, 4.0f}}},
        {"two tabs count as one", "0\t1\t1\t2", {"1\t\t2"}, {0.0f}, {{1.0f}, {2.0f}}},
        {"fields beyond the column count", "0\t1\t1\t1", {"1\t2\t3"}, {0.0f}, {{1.0f}}},
        {"a CR alone ends the row", "0\t1\t1\t2", {"1\t\r\t2"}, {0.0f}, {{1.0f}, {}}},
        {"first field skipped", "2\t2", {"x\t1\t2", "y\t3\t4"}, {0.0f, 1.0f}, {{1.0f, 3.0f}, {2.0f, 4.0f}}},
        {"clock time from the start", "1\t1", {"10:15:30\t1", "10:16:00\t2", "junk\t3"}, {0.0f, 30.0f, 0.0f},
         {{1.0f, 2.0f, 3.0f}}},
        {"another mode reads nothing", "7\t2", {"1\t2"}, {}, {}},
        {"a mode beyond every code reads nothing", "1e300\t2", {"1\t2"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ExchangeTable t = parse(table(c.line2, c.rows));
        // Clock rows give seconds since the header's 10:15:30, so 10:16:00 maps to 30, and an
        // unreadable clock gives 0 while its value is still stored. 1e300 raises no "not a number"
        // error, yet like mode 7 it yields neither x values nor columns.
        EXPECT_EQ(t.x, c.x);
        EXPECT_EQ(t.columns, c.columns);
    }
}

// Texts that are no exchange table are refused with the reason, so that an
// import stores nothing rather than empty data sets.
TEST(ExchangeTable, TextsThatAreNoTableAreRefusedWithTheReason)
{
    // A thousand lines, none of them "$", with a third line that is no number.
    std::string garbage;
    for (int i = 0; i < 1000; ++i)
        garbage += "garbage\n";
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 131 + 7) % 256);
    // The cases fix which reason wins. A text without "$" whose third line is no number names the
    // mode, an empty text names the missing "$", and a "$" before the names and units names the
    // unit line. Texts with LF alone are read like CR LF.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {table("0\t1\t1\t2", {"1\t2"}, false), "no line \"$\""},
        {"", "no line \"$\""},
        {garbage, "the mode, is not a number"},
        {binary, "the mode, is not a number"},
        {"Logger\r\n10:15:30\r\n0\t1\t1\t2\r\nx\r\nU\tI\r\n$\r\n1\t2\r\n", "ends before its unit line"},
        {"$\n1\t2\n", "ends before its unit line"},
        {"Logger\r\n10:15:30\r\n0\t1\t1\t2\r\nx\r\nU\r\n\r\n$\r\n1\r\n", "names no channel"},
        {table("garbage\t1\t1\t2", {"1\t2"}), "the mode, is not a number"},
        {"garbage\ngarbage\ngarbage\ngarbage\ngarbage\ngarbage\n$\ngarbage\n", "the mode, is not a number"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(reason);
        // Only std::invalid_argument is caught, so any other exception type ends the test as an
        // error.
        try {
            parse(text);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

TEST(ExchangeTable, RefusesValuesThatAreNoNumbersAndTooManyColumns)
{
    try {
        parse(table("0\t1\t1\t2", {"1\t2", "1\tvolt"}));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("line 13"), std::string::npos) << e.what();
    }
    // A value beyond the float range is refused too, as are 257 columns and 1e9 columns given in
    // the mode-2 form without interval.
    EXPECT_THROW(parse(table("0\t1\t1\t1", {"1e999"})), std::invalid_argument);
    EXPECT_THROW(parse(table("0\t1\t1\t257", {})), std::invalid_argument);
    EXPECT_THROW(parse(table("2\t1e9", {})), std::invalid_argument);
}

TEST(ExchangeTable, ProgressStartsAtZeroAndMovesInStepsOfMoreThanTen)
{
    // Two hundred equal rows make the text long enough for several reports after the header one.
    std::vector<std::string> rows(200, "1\t2");
    const std::string text = table("0\t1\t1\t2", rows);
    std::vector<int> reported;
    parseExchangeTable(text, [&](int percent) { reported.push_back(percent); });
    // The first report comes before anything is read and the second when the header is done. Each
    // later one must jump by more than 10 points and none may pass 100.
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported[0], 0);
    const std::size_t header = text.find("$\r\n") + 2;  // the CRs count, the line feeds do not
    const std::size_t headerFeeds = 12;
    EXPECT_EQ(reported[1], static_cast<int>((header - headerFeeds) * 100 / text.size()));
    for (std::size_t i = 2; i < reported.size(); ++i)
        EXPECT_GT(reported[i] - reported[i - 1], 10);
    EXPECT_LE(reported.back(), 100);
}

TEST(ExchangeTable, RecordingDateFromTheFileName)
{
    std::tm expected{};
    // tm_year counts from 1900 and tm_mon from 0, so these fields are the year, month and day the
    // six digits of the name give, at the passed hour and minute. tm_isdst -1 lets mktime decide
    // daylight saving.
    expected.tm_year = 123;
    expected.tm_mon = 0;
    expected.tm_mday = 25;
    expected.tm_hour = 10;
    expected.tm_min = 15;
    expected.tm_isdst = -1;
    EXPECT_EQ(database::exchangeTableTime("230125", 10, 15, 0), static_cast<long long>(std::mktime(&expected)));
    // A name that is not digits, or has too few of them, gives -1.
    EXPECT_EQ(database::exchangeTableTime("logger", 10, 15, 0), -1);
    EXPECT_EQ(database::exchangeTableTime("2301", 10, 15, 0), -1);
}

}  // namespace
