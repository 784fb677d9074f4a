// Workbooks and separated text of exported data sets.
#include "store/SheetWriter.h"

#include <xlsxwriter.h>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

// Turns a libxlsxwriter status into an exception that names the failed step and carries the
// library's own message; any status other than LXW_NO_ERROR throws.
void check(lxw_error error, const char* what)
{
    if (error != LXW_NO_ERROR)
        throw std::runtime_error(std::string(what) + ": " + lxw_strerror(error));
}

// The workbook is made in a private file of the temporary folder, since the
// library writes xlsx files only to a path; the file goes with this object.
class TemporaryFile {
public:
    // mkstemp replaces the XXXXXX in place and creates the file under a unique name, so two
    // exports running at once never share a path. The descriptor is closed at once because the
    // library reopens the file by its path.
    TemporaryFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondara-sheet-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "workbook file not created");
        ::close(fd);
        m_path = pattern;
    }
    // Uses the error_code overload so that a failed removal never throws out of a destructor.
    ~TemporaryFile()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Shortest decimal text that reads back as the float, widened to double so
// that 0.1f is stored as 0.1 and not as 0.100000001490116.
double shortestDouble(float value)
{
    // NaN and infinities skip the text round trip and pass through unchanged.
    if (!std::isfinite(value))
        return value;
    char text[32];
    // Without a format, to_chars writes the shortest text that reads back as the same float: 0.1f
    // gives "0.1", which strtod reads as the double 0.1. The shortest form of a float fits well
    // within 32 bytes, which leaves room for the terminator.
    const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

}  // namespace

// A null workbook marks a book already closed by save. lastRow is checked only in row order.
struct XlsxSheetWriter::Book {
    TemporaryFile file;
    lxw_workbook* workbook = nullptr;  // null once closed
    lxw_worksheet* sheet = nullptr;
    bool rowOrder = false;
    unsigned lastRow = 0;  // highest row written in row order
};

XlsxSheetWriter::XlsxSheetWriter(bool rowOrder)
    : m_book(std::make_unique<Book>())
{
    lxw_workbook_options options{};
    // In constant-memory mode the library writes each row out once a later one starts. Rows must
    // then come in rising order, which cellSheet enforces.
    options.constant_memory = rowOrder ? LXW_TRUE : LXW_FALSE;
    m_book->rowOrder = rowOrder;
    m_book->workbook = workbook_new_opt(m_book->file.path().c_str(), &options);
    if (!m_book->workbook)
        throw std::runtime_error("workbook not created");
    m_book->sheet = workbook_add_worksheet(m_book->workbook, nullptr);
    // The destructor does not run when a constructor throws, so the workbook is freed here. The
    // Book member is still destroyed, which removes the temporary file.
    if (!m_book->sheet) {
        lxw_workbook_free(m_book->workbook);
        throw std::runtime_error("worksheet not created");
    }
}

XlsxSheetWriter::~XlsxSheetWriter()
{
    if (m_book->workbook)
        lxw_workbook_free(m_book->workbook);
}

// Columns and rows count from 1 and are checked against kMaxColumns and kMaxRows. Any write after
// save throws. In row order a row equal to the last one passes, so one row may take several cells.
lxw_worksheet* XlsxSheetWriter::cellSheet(unsigned column, unsigned row)
{
    if (column < 1 || column > kMaxColumns || row < 1 || row > kMaxRows)
        throw std::out_of_range("cell outside the sheet: column " + std::to_string(column) + ", row " +
                                std::to_string(row));
    if (!m_book->workbook)
        throw std::logic_error("workbook already saved");
    if (m_book->rowOrder) {
        // The library would drop such a cell without a word.
        if (row < m_book->lastRow)
            throw std::out_of_range("row " + std::to_string(row) + " written after row " +
                                    std::to_string(m_book->lastRow));
        m_book->lastRow = row;
    }
    return m_book->sheet;
}

void XlsxSheetWriter::setText(unsigned column, unsigned row, const std::string& text)
{
    // The library counts from 0 and this interface from 1: column 1, row 1 is cell A1.
    check(worksheet_write_string(cellSheet(column, row), row - 1, static_cast<lxw_col_t>(column - 1), text.c_str(), nullptr),
          "text cell not written");
}

void XlsxSheetWriter::setNumber(unsigned column, unsigned row, float value)
{
    check(worksheet_write_number(cellSheet(column, row), row - 1, static_cast<lxw_col_t>(column - 1), shortestDouble(value),
                                 nullptr),
          "number cell not written");
}

void XlsxSheetWriter::save(std::ostream& out)
{
    if (!m_book->workbook)
        throw std::logic_error("workbook already saved");
    lxw_workbook* workbook = m_book->workbook;
    // workbook_close frees the workbook even when it fails. The pointer is cleared first, so any
    // later set or save throws logic_error instead of touching freed memory.
    m_book->workbook = nullptr;  // closing frees it, whatever the outcome
    check(workbook_close(workbook), "workbook not written");
    std::ifstream in(m_book->file.path(), std::ios::binary);
    if (!in)
        throw std::runtime_error("workbook not read back");
    out << in.rdbuf();
    // Streaming a streambuf sets failbit on out when nothing is inserted, so an empty workbook
    // file also ends here.
    if (!out || in.bad())
        throw std::runtime_error("workbook not copied into the stream");
}

namespace {

// Calls emit(row) for every row of the table that is kept, in order, with
// the reference series whose x values the rows take.
template <class Emit>
void forEachRow(const SheetTable& table, Emit emit)
{
    // If the first series has no x values, nothing is emitted, whatever the others hold.
    const auto& series = table.series;
    if (series.empty() || series.front().x.empty())
        return;
    // The reference is the series with the most x values; on a tie the earlier one stays, since
    // the test is strict. For example, A has 3 x and B has 5, so B gives rows 0 to 4.
    const SheetSeries* reference = &series.front();
    for (const auto& s : series)
        if (s.x.size() > reference->x.size())
            reference = &s;
    for (std::size_t row = 0; row < reference->x.size(); ++row) {
        // A row is dropped when the reference x is NaN or any series has a NaN y there. A series
        // whose y ends before the row does not drop it: at row 4, A (3 values) has no say.
        bool kept = !std::isnan(reference->x[row]);
        for (std::size_t k = 0; kept && k < series.size(); ++k)
            kept = row >= series[k].y.size() || !std::isnan(series[k].y[row]);
        if (kept)
            emit(row, *reference);
    }
}

// As %g writes a float (six significant digits), with the decimal mark given.
void appendValue(std::string& text, float value, char decimalMark)
{
    char buffer[32];
    // Precision 6 in general format matches %g: 1234567.0f gives "1.23457e+06", or "1,23457e+06"
    // with a decimal comma.
    const auto end = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::general, 6).ptr;
    for (char* c = buffer; c != end; ++c)
        text.push_back(*c == '.' ? decimalMark : *c);
}

// A header field as it stands, or in double quotes (inner ones doubled)
// when it holds a separator, a line break or a quote.
std::string field(const std::string& text)
{
    // Only ';', CR, LF and '"' call for quotes: a"b becomes "a""b".
    if (text.find_first_of(";\r\n\"") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

std::string separatedText(const SheetTable& table, bool decimalComma)
{
    // Each field ends with ';'. The first column of the two file and date lines stays empty, and a
    // blank line separates the headers from the data.
    std::string text = ";";
    for (const auto& file : table.files)
        text += field(file) + ";";
    text += "\n;";
    for (const auto& date : table.dates)
        text += field(date) + ";";
    text += "\n" + field(table.xSymbol) + ";";
    for (const auto& s : table.series)
        text += field(s.symbol) + ";";
    text += "\n" + field(table.xSymbol + "/" + table.xUnit) + ";";
    for (const auto& s : table.series)
        text += field(s.symbol + "/" + s.unit) + ";";
    text += "\n\n";

    const char mark = decimalComma ? ',' : '.';
    forEachRow(table, [&](std::size_t row, const SheetSeries& reference) {
        appendValue(text, reference.x[row], mark);
        for (const auto& s : table.series) {
            // A series that is too short leaves its field empty, so the later series keep their
            // columns.
            text += " ;";
            if (row < s.y.size())
                appendValue(text, s.y[row], mark);
        }
        text += '\n';
    });
    return text;
}

std::string workbookBytes(const SheetTable& table)
{
    // Row order is safe here because every cell is written in rising rows.
    XlsxSheetWriter writer(true);
    unsigned column = 2;
    for (const auto& file : table.files)
        writer.setText(column++, 1, file);
    column = 2;
    for (const auto& date : table.dates)
        writer.setText(column++, 1, date);
    writer.setText(1, 2, table.xSymbol);
    column = 2;
    for (const auto& s : table.series)
        writer.setText(column++, 2, s.symbol);
    writer.setText(1, 3, table.xSymbol + "/" + table.xUnit);
    column = 2;
    for (const auto& s : table.series)
        writer.setText(column++, 3, s.symbol + "/" + s.unit);

    // Row 4 stays empty, like the blank line of the text form. sheetRow counts only the kept rows,
    // so dropped rows leave no gaps.
    unsigned sheetRow = 5;
    forEachRow(table, [&](std::size_t row, const SheetSeries& reference) {
        writer.setNumber(1, sheetRow, reference.x[row]);
        column = 2;
        for (const auto& s : table.series) {
            if (row < s.y.size())
                writer.setNumber(column, sheetRow, s.y[row]);
            // The column advances even without a value, so each series keeps its own column.
            ++column;
        }
        ++sheetRow;
    });
    std::ostringstream out;
    writer.save(out);
    return out.str();
}
