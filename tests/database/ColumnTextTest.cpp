// The column-text reader on its own: where the numbers end, empty lines,
// separators and the names it hands on.
#include "database/ColumnText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using database::ColumnTextOptions;
using database::readColumnText;

// The second header line gives each column's unit in brackets; the voltage column's V comes back
// as series[0].yUnit.
const std::string kHeader = "Time;Voltage\nt [s];U [V]\n";

TEST(ColumnTextTest, NumbersFollowTheDecimalSeparator)
{
    const struct {
        const char* field;
        bool decimalComma;
        float value;
    } cases[] = {
        {"1.234,5", true, 1234.5f}, {"1,234.5", false, 1234.5f}, {"1.5", false, 1.5f},
        {" 12 ", false, 12.0f},     {"+2", false, 2.0f},         {"-1e3", true, -1000.0f},
    };
    for (const auto& c : cases) {
        // Each field is written in two rows, so the column must hold its value twice; "-1e3" shows
        // the exponent is read under the comma setting too.
        const auto read = readColumnText(kHeader + "0;" + c.field + "\n1;" + c.field + "\n",
                                         ColumnTextOptions{"a.csv", c.decimalComma, {}});
        EXPECT_EQ(read.columns[1], (std::vector<float>{c.value, c.value})) << c.field;
    }
}

TEST(ColumnTextTest, EmptyLinesAreHeaderAboveTheNumbersAndZerosAmongThem)
{
    const auto read = readColumnText(kHeader + "\n0;1\n\n2;3\n", ColumnTextOptions{"a.csv", false, {}});
    // The empty line before the first number counts as a third header line, while the empty line
    // between data rows becomes a row of zeros in every column.
    EXPECT_EQ(read.headerLines, 3u);
    EXPECT_EQ(read.columns[0], (std::vector<float>{0, 0, 2}));
    EXPECT_EQ(read.columns[1], (std::vector<float>{1, 0, 3}));
    // The first column yields no series, so two columns give one series.
    ASSERT_EQ(read.series.size(), 1u);
    EXPECT_EQ(read.series[0].yUnit, "V");
}

TEST(ColumnTextTest, ProgressStartsAtZero)
{
    std::vector<int> seen;
    // The callback records every progress value so the first one can be checked.
    readColumnText(kHeader + "0;1\n1;2\n", ColumnTextOptions{"a.csv", false, [&](int p) { seen.push_back(p); }});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
}

TEST(ColumnTextTest, NamesKeepOnlyUtf8)
{
    const auto read = readColumnText(";A\xff\xc3\xa9;B\xe0\x80\n;2024-01-01 00:00:00;2024-01-01 00:00:00\n"
                                     "x;y;z\nt [s];U [V];I [A]\n0;1;2\n1;2;3\n",
                                     ColumnTextOptions{"a.csv", false, {}});
    // Three columns give two series, named from the first line's fields after its empty first
    // field.
    ASSERT_EQ(read.series.size(), 2u);
    EXPECT_EQ(read.series[0].name, "A\xc3\xa9");
    EXPECT_EQ(read.series[1].name, "B");
    EXPECT_EQ(database::validUtf8("\xed\xa0\x80ok\xf4\x90\x80\x80"), "ok");  // no surrogates, nothing past U+10FFFF
}

}  // namespace
