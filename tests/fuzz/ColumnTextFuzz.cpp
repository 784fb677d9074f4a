// Column text of uploads: the numbers, the header variants and the series
// they name, under both decimal separators.
#include "database/ColumnText.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool decimalComma : {false, true}) {
        database::ColumnTextOptions options;
        options.fileName = "Run%202023-01-25%2010.15.00.csv";
        options.decimalComma = decimalComma;
        options.progress = [](int percent) {
            if (percent < 0 || percent > 100)
                __builtin_trap();
        };
        try {
            const database::ColumnText read = database::readColumnText(text, options);
            if (read.columns.empty() || read.columns[0].size() < 2 || read.series.empty())
                __builtin_trap();
            for (const auto& column : read.columns)
                if (column.size() != read.columns[0].size())
                    __builtin_trap();
            for (const auto& series : read.series)
                if (series.column == 0 || series.column >= read.columns.size() ||
                    database::validUtf8(series.name) != series.name)
                    __builtin_trap();
        } catch (const database::ColumnTextError&) {
        }
    }
    return 0;
}
