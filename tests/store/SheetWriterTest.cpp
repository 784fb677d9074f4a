// The xlsx writer and the tables of exported data sets, checked with an
// independent workbook reader.
#include "store/SheetWriter.h"
#include "database/SeparatedText.h"
#include "tests/support/WorkbookReader.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Cells = std::map<std::string, std::string>;

// A NaN value stands for a missing number: in the tables below a NaN y drops its row, and so does
// a NaN x.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Renders the workbook into a string; a writer saves once, and a second call throws
// std::logic_error.
std::string saved(XlsxSheetWriter& writer)
{
    std::ostringstream out;
    writer.save(out);
    return out.str();
}

// Two data sets of 3 and 5 rows; row 2 has a NaN in the second and is left out.
SheetTable twoDataSets()
{
    SheetTable table;
    table.files = {"a.kvd", "b.kvd"};
    table.dates = {"14.12.2026"};
    table.xSymbol = "t";
    table.xUnit = "s";
    // Each series is symbol, unit, x values and y values; this one has 3 rows, the next 5.
    table.series.push_back({"U", "V", {0, 1, 2}, {1.5f, 1234567, 3}});
    table.series.push_back({"R", "\xCE\xA9", {0, 0.5f, 1, 1.5f, 2}, {10, 11, kNaN, 0.00001f, 14}});
    return table;
}

}  // namespace

// Positions are column then row, so (2, 3) is B3 and kMaxColumns is column XFD; the reader marks
// numbers with "n:" and text with "s:".
TEST(SheetWriterTest, CellsReadBackAsWritten)
{
    XlsxSheetWriter writer;
    writer.setText(2, 3, "first");
    // Writing a number into B3 replaces the text there, so only one value per cell survives.
    writer.setNumber(2, 3, 1.5f);  // the number replaces the text
    writer.setNumber(1, 1, 0.1f);
    writer.setText(3, 1, "\xCE\xBC" "A");
    writer.setNumber(XlsxSheetWriter::kMaxColumns, 7, -2.0f);
    ONDARA_READ_WORKBOOK(book, saved(writer));
    EXPECT_EQ(book.sheets, std::vector<std::string>{"Sheet1"});
    EXPECT_EQ(book.cells, (Cells{{"A1", "n:0.1"}, {"B3", "n:1.5"}, {"C1", "s:\xCE\xBC" "A"}, {"XFD7", "n:-2"}}));
}

TEST(SheetWriterTest, WorkbookWithoutCellsHasOneEmptySheet)
{
    XlsxSheetWriter writer;
    ONDARA_READ_WORKBOOK(book, saved(writer));
    EXPECT_EQ(book.sheets, std::vector<std::string>{"Sheet1"});
    EXPECT_TRUE(book.cells.empty());
}

// Column or row 0, and one past either maximum, throw out_of_range; a 40000-character text throws
// runtime_error; row kMaxRows itself is accepted.
TEST(SheetWriterTest, CellsOutsideTheSheetAndSecondSavesAreRefused)
{
    XlsxSheetWriter writer;
    EXPECT_THROW(writer.setText(0, 1, "a"), std::out_of_range);
    EXPECT_THROW(writer.setNumber(1, 0, 1), std::out_of_range);
    EXPECT_THROW(writer.setNumber(XlsxSheetWriter::kMaxColumns + 1, 1, 1), std::out_of_range);
    EXPECT_THROW(writer.setNumber(1, XlsxSheetWriter::kMaxRows + 1, 1), std::out_of_range);
    EXPECT_THROW(writer.setText(1, 1, std::string(40000, 'a')), std::runtime_error);
    writer.setNumber(1, XlsxSheetWriter::kMaxRows, 1);
    saved(writer);
    EXPECT_THROW(saved(writer), std::logic_error);
    // After saving, the writer also refuses new cells.
    EXPECT_THROW(writer.setNumber(1, 1, 1), std::logic_error);

    // In row order an earlier row can no longer be written; the same row can.
    XlsxSheetWriter rows(true);
    rows.setText(2, 4, "a");
    rows.setText(1, 4, "b");
    // Row 3 comes after row 4 was started, so it is refused, while B4 and then A4 within row 4
    // both succeed and are read back in column order.
    EXPECT_THROW(rows.setNumber(1, 3, 1), std::out_of_range);
    ONDARA_READ_WORKBOOK(book, saved(rows));
    EXPECT_EQ(book.cells, (Cells{{"A4", "s:b"}, {"B4", "s:a"}}));
}

TEST(SheetWriterTest, SeparatedTextWithEitherDecimalMark)
{
    // Row 1 lists the files and row 2 the dates, each after an empty first field for the x column;
    // then come symbols and symbol/unit pairs, then a blank line. Every data field but the last
    // ends with a space.
    const std::string header = ";a.kvd;b.kvd;\n;14.12.2026;\nt;U;R;\nt/s;U/V;R/\xCE\xA9;\n\n";
    // The longest series, R, gives x and decides the row count. Index 2 (x=1) has a NaN in R and
    // is dropped. Indices 3 and 4 have no U, so U's field is left empty. 1234567 prints with six
    // significant digits as 1.23457e+06.
    EXPECT_EQ(separatedText(twoDataSets(), false), header +
                                                       "0 ;1.5 ;10\n"
                                                       "0.5 ;1.23457e+06 ;11\n"
                                                       "1.5 ; ;1e-05\n"
                                                       "2 ; ;14\n");
    // The dates of the header keep their points.
    EXPECT_EQ(separatedText(twoDataSets(), true), header +
                                                      "0 ;1,5 ;10\n"
                                                      "0,5 ;1,23457e+06 ;11\n"
                                                      "1,5 ; ;1e-05\n"
                                                      "2 ; ;14\n");

    // On a tie the first of the longest data sets gives the x values.
    SheetTable tie;
    tie.series.push_back({"a", "", {1, 2}, {3, 4}});
    tie.series.push_back({"b", "", {5, 6}, {7, 8}});
    tie.series.push_back({"c", "", {9}, {10}});
    // Series c has one row, so its field in the second row stays empty and the line ends with a
    // bare separator; empty units still print as "a/".
    EXPECT_EQ(separatedText(tie, false), ";\n;\n;a;b;c;\n/;a/;b/;c/;\n\n1 ;3 ;7 ;10\n2 ;4 ;8 ;\n");

    // A NaN x drops its row; a first data set without rows leaves only the header.
    SheetTable table = twoDataSets();
    table.series[1].x[0] = kNaN;
    // The longest series gives x, so its first x being NaN drops row 0, and the data now begins
    // with x=0.5.
    EXPECT_EQ(separatedText(table, false).substr(header.size(), 6), "0.5 ;1");
    table.series[0].x.clear();
    table.series[0].y.clear();
    EXPECT_EQ(separatedText(table, false), header);
}

TEST(SheetWriterTest, HeaderFieldsWithSeparatorsLineBreaksOrQuotesAreQuotedAndReadBackWhole)
{
    SheetTable table;
    // A field containing a separator, a line break or a quote is put in double quotes, with any
    // inner quote doubled.
    table.files = {"a;b.kvd", "two\nlines.kvd", "plain.kvd"};
    table.dates = {"14.12.2026;12:00", "say \"now\""};
    table.xSymbol = "t";
    table.xUnit = "s";
    table.series.push_back({"U;1", "V", {0, 1}, {1, 2}});
    table.series.push_back({"I", "m\r\nA", {0, 1}, {3, 4}});
    table.series.push_back({"R", "Ohm", {0, 1}, {5, 6}});
    const std::string text = separatedText(table, false);
    EXPECT_EQ(text.substr(0, text.find("\n\n")),
              ";\"a;b.kvd\";\"two\nlines.kvd\";plain.kvd;\n"
              ";\"14.12.2026;12:00\";\"say \"\"now\"\"\";\n"
              "t;\"U;1\";I;R;\n"
              "t/s;\"U;1/V\";\"I/m\r\nA\";R/Ohm;");

    // The columns stay in place when the text is read again.
    const database::SeparatedText read = database::parseSeparatedText(text);
    // Each vector has a leading entry for the x column, and a date missing for the third file
    // comes back as an empty string, so every index lines up with its column.
    EXPECT_EQ(read.names, (std::vector<std::string>{"", "a;b.kvd", "two\nlines.kvd", "plain.kvd"}));
    EXPECT_EQ(read.dates, (std::vector<std::string>{"", "14.12.2026;12:00", "say \"now\"", ""}));
    EXPECT_EQ(read.units, (std::vector<std::string>{"s", "V", "m\r\nA", "Ohm"}));
    ASSERT_EQ(read.columns.size(), 4u);
    // Column 3 is the y values of series R.
    EXPECT_EQ(read.columns[3], (std::vector<float>{5, 6}));
}

TEST(SheetWriterTest, WorkbookOfTwoDataSets)
{
    // Row 4 is left empty and the data starts in row 5. The dropped row leaves no gap, and empty
    // fields write no cell. Numbers are stored at full value, so 1234567 is not shortened as it is
    // in the text.
    ONDARA_READ_WORKBOOK(book, workbookBytes(twoDataSets()));
    EXPECT_EQ(book.sheets, std::vector<std::string>{"Sheet1"});
    EXPECT_EQ(book.cells, (Cells{
                              {"B1", "s:14.12.2026"}, {"C1", "s:b.kvd"},
                              {"A2", "s:t"}, {"B2", "s:U"}, {"C2", "s:R"},
                              {"A3", "s:t/s"}, {"B3", "s:U/V"}, {"C3", "s:R/\xCE\xA9"},
                              {"A5", "n:0"}, {"B5", "n:1.5"}, {"C5", "n:10"},
                              {"A6", "n:0.5"}, {"B6", "n:1234567"}, {"C6", "n:11"},
                              {"A7", "n:1.5"}, {"C7", "n:1e-05"},
                              {"A8", "n:2"}, {"C8", "n:14"},
                          }));
}

TEST(SheetWriterTest, TooManyRowsForASheetAreRefused)
{
    SheetTable table;
    // With the data starting at row 5, kMaxRows - 3 rows would end at row kMaxRows + 1, one past
    // the last row of a sheet.
    table.series.push_back({"U", "V", std::vector<float>(XlsxSheetWriter::kMaxRows - 3, 1.0f),
                            std::vector<float>(XlsxSheetWriter::kMaxRows - 3, 2.0f)});
    EXPECT_THROW(workbookBytes(table), std::out_of_range);
}
