// Separated text of data sets sent by the front end: header lines, fields
// and numbers.
#include "database/SeparatedText.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        // Only std::invalid_argument counts as a refusal; any other exception escapes the target.
        const database::SeparatedText table =
            database::parseSeparatedText(std::string_view(reinterpret_cast<const char*>(data), size));
        const std::size_t columns = table.columns.size();
        // Every per-column list must have one entry per column, and the column count is at most
        // kMaxColumns.
        if (columns > database::SeparatedText::kMaxColumns || table.names.size() != columns ||
            table.dates.size() != columns || table.units.size() != columns || table.lengths.size() != columns)
            __builtin_trap();
        // All columns must be as long as the first, and no recorded length may exceed its column's
        // size.
        for (std::size_t k = 0; k < columns; ++k)
            if (table.columns[k].size() != table.columns[0].size() || table.lengths[k] > table.columns[k].size())
                __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
