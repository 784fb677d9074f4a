// The separated text of data sets: header lines, aligned rows, refusals.
#include "database/SeparatedText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using database::parseSeparatedText;

// The column's values with NaN written as -999, so that rows compare with ==.
std::vector<float> shown(const std::vector<float>& column)
{
    std::vector<float> values;
    for (float value : column)
        values.push_back(std::isnan(value) ? -999.0f : value);
    return values;
}

// Four header lines and a blank line; the first field of each line belongs to the first column,
// whose name is empty and whose unit is "s".
constexpr const char* kHeader = ";A;B;\n;2026-01-02 03:04:05;2026-01-02 03:04:06;\nt;U;I;\nt/s;U/V;I\n\n";

TEST(SeparatedTextTest, ReadsHeaderLinesAndUnits)
{
    // Three data fields give three columns, one per header field.
    const auto table = parseSeparatedText(kHeader + std::string("0;1;2"));
    ASSERT_EQ(table.columns.size(), 3u);
    EXPECT_EQ(table.names, (std::vector<std::string>{"", "A", "B"}));
    EXPECT_EQ(table.dates[1], "2026-01-02 03:04:05");
    // The unit is the text after the first "/", or the whole field without one.
    EXPECT_EQ(table.units, (std::vector<std::string>{"s", "V", "I"}));
}

TEST(SeparatedTextTest, KeepsRowsAligned)
{
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::vector<float>> columns;
        std::vector<std::size_t> lengths;
    };
    // shown() writes each NaN gap as -999 so that rows compare with ==.
    const float gap = -999.0f;
    // A column's length counts its rows up to the last value: in the shorter set, column 1 ends
    // after row 0 (length 1), column 2 after row 1 (length 2), and a quoted empty field gives a
    // gap and length 0.
    const std::vector<Case> cases = {
        {"an empty field is a gap in its own row", "0 ;;2\n1;5;3\n", {{0, 1}, {gap, 5}, {2, 3}}, {2, 2, 2}},
        {"decimal comma", "0,5;1,25;-3,75\n", {{0.5f}, {1.25f}, {-3.75f}}, {1, 1, 1}},
        {"CR LF line ends", "1;2;3\r\n4;5;6\r\n", {{1, 4}, {2, 5}, {3, 6}}, {2, 2, 2}},
        {"no line feed after the last line", "1;2;3\n4;5;6", {{1, 4}, {2, 5}, {3, 6}}, {2, 2, 2}},
        {"a shorter data set ends with empty fields", "0 ;1 ;7\n1 ; ;8\n2 ;\n",
         {{0, 1, 2}, {1, gap, gap}, {7, 8, gap}}, {3, 1, 2}},
        {"blank lines are no rows", "1;2;3\n\n  \n4;5;6\n", {{1, 4}, {2, 5}, {3, 6}}, {2, 2, 2}},
        {"text after a number and a plus sign", "+1.5V;2e1;inf\n", {{1.5f}, {20.0f}, {INFINITY}}, {1, 1, 1}},
        {"a separator at the line end", "1;2;3;\n", {{1}, {2}, {3}}, {1, 1, 1}},
        {"quoted values", "\"1\"; \"2,5\" ;\"\"\n", {{1}, {2.5f}, {gap}}, {1, 1, 0}},
        {"the largest and smallest floats", "3.4e38;-3.4e38;1e-45\n", {{3.4e38f}, {-3.4e38f}, {1e-45f}}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is parsed after the same header.
        const auto table = parseSeparatedText(kHeader + c.data);
        ASSERT_EQ(table.columns.size(), c.columns.size());
        for (std::size_t k = 0; k < c.columns.size(); ++k)
            EXPECT_EQ(shown(table.columns[k]), c.columns[k]) << "column " << k;
        EXPECT_EQ(table.lengths, c.lengths);
    }
}

TEST(SeparatedTextTest, MissingHeaderFieldsAreEmpty)
{
    // The export writes one date when it was given one, for two data sets.
    const auto table = parseSeparatedText(";A;B;\n;2026-01-02 03:04:05;\nt;U;I;\nt/s;U/V\n\n1;2;3\n");
    // Header lines with fewer fields than columns leave the rest as empty strings.
    EXPECT_EQ(table.dates, (std::vector<std::string>{"", "2026-01-02 03:04:05", ""}));
    EXPECT_EQ(table.units, (std::vector<std::string>{"s", "V", ""}));
}

TEST(SeparatedTextTest, QuotedHeaderFieldsKeepSeparatorsLineBreaksAndQuotes)
{
    const auto table = parseSeparatedText(
        "; \"A;1\" ;\"B\nC\";\n;\"say \"\"hi\"\"\";\nt;U;I;\nt/s;\"U/V;x\";I/A\n\n1;2;3\n");
    EXPECT_EQ(table.names, (std::vector<std::string>{"", "A;1", "B\nC"}));
    EXPECT_EQ(table.dates, (std::vector<std::string>{"", "say \"hi\"", ""}));
    EXPECT_EQ(table.units, (std::vector<std::string>{"s", "V;x", "A"}));
    ASSERT_EQ(table.columns.size(), 3u);
    EXPECT_EQ(table.columns[2], std::vector<float>{3});
    // A quote inside an unquoted field is text.
    EXPECT_EQ(parseSeparatedText(";a\"b;\n;\nt;U;\nt/s;U/V\n\n1;2\n").names[1], "a\"b");
}

TEST(SeparatedTextTest, RefusesMalformedText)
{
    // Each malformed text must throw std::invalid_argument; 1e300, -1e39 and 1e-50 are refused,
    // while 1e-45 is accepted in the aligned rows test.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"header without a units line", ";A;\n;d;\nt;U;\n"},
        {"a value beyond the last column", std::string(kHeader) + "1;2;3\n4;5;6;7\n"},
        {"a field that holds no number", std::string(kHeader) + "1;volt;3\n"},
        {"a field of a comma only", std::string(kHeader) + "1;,;3\n"},
        {"too many columns", ";\n;\n" + std::string(300, ';') + "x\n;\n\n"},
        {"a number beyond the float range", std::string(kHeader) + "1;1e300;3\n"},
        {"a negative one", std::string(kHeader) + "1;-1e39;3\n"},
        {"a non-zero number too small for a float", std::string(kHeader) + "1;1e-50;3\n"},
        {"a quote left open", std::string(kHeader) + "1;\"2;3\n4;5;6\n"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_THROW(parseSeparatedText(text), std::invalid_argument) << name;
    // Empty fields beyond the last column are no values.
    EXPECT_NO_THROW(parseSeparatedText(std::string(kHeader) + "1;2;3; ;\n"));
}

}  // namespace
