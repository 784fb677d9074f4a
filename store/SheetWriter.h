#pragma once

// Workbooks and separated text of exported data sets.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct lxw_worksheet;

// An xlsx workbook of one sheet, written cell by cell and saved once into a
// stream. Columns and rows count from 1 ("A1" is column 1, row 1).
class XlsxSheetWriter {
public:
    static constexpr unsigned kMaxColumns = 16384;
    static constexpr unsigned kMaxRows = 1048576;

    // With rowOrder the cells go to disk row by row, which keeps the memory
    // flat for long series; a row cannot be written once a later one was.
    explicit XlsxSheetWriter(bool rowOrder = false);
    ~XlsxSheetWriter();
    XlsxSheetWriter(const XlsxSheetWriter&) = delete;
    XlsxSheetWriter& operator=(const XlsxSheetWriter&) = delete;

    // A later write to the same cell replaces the earlier one. Both throw
    // std::out_of_range for a cell outside the sheet (column or row 0
    // included) and std::runtime_error when the cell cannot be written.
    void setText(unsigned column, unsigned row, const std::string& text);
    // The cell holds the shortest decimal that reads back as the value.
    void setNumber(unsigned column, unsigned row, float value);
    // Writes the workbook as an xlsx file into the stream; std::runtime_error
    // when it cannot be made or written, std::logic_error on a second save.
    void save(std::ostream& out);

private:
    struct Book;
    // The sheet, once the cell was checked.
    lxw_worksheet* cellSheet(unsigned column, unsigned row);
    std::unique_ptr<Book> m_book;
};

// One exported data set: the label of its y column and its rows.
struct SheetSeries {
    std::string symbol;
    std::string unit;
    std::vector<float> x;
    std::vector<float> y;  // as many as x
};

// Data sets side by side: column 0 holds the x values of the longest data
// set (the first of them on a tie), column k + 1 the y values of data set k,
// paired by row position. A row whose x or any present y is NaN is left out;
// no rows at all when the first data set has none.
struct SheetTable {
    std::vector<std::string> files;  // header line 1
    std::vector<std::string> dates;  // header line 2
    std::string xSymbol;
    std::string xUnit;
    std::vector<SheetSeries> series;
};

// Four header lines (files, dates, symbols, symbol/unit), an empty line and
// one line per row, fields separated by ";"; a header field holding ";", a
// line break or a double quote is put in double quotes, inner ones doubled.
// Values as %g writes them (six significant digits), with a decimal comma
// when asked.
std::string separatedText(const SheetTable& table, bool decimalComma);
// The same table as an xlsx workbook: files and then dates from B1 (a date
// replaces the file text of its column), symbols in row 2, symbol/unit in
// row 3, rows from row 5. Throws as XlsxSheetWriter does.
std::string workbookBytes(const SheetTable& table);
