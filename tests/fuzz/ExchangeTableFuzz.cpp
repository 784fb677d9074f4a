// Exchange tables from memory cards and uploads: the header, the value rows
// and the recording date of the file name.
#include "database/ExchangeTable.h"

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const database::ExchangeTable table = database::parseExchangeTable(text, [](int percent) {
            if (percent < 0 || percent > 100)
                __builtin_trap();
        });
        // A table read names at least one channel.
        if (table.units.empty())
            __builtin_trap();
        for (const auto& column : table.columns)
            if (column.size() > table.x.size())
                __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    database::exchangeTableTime(text.substr(0, 8), 0, 0, 0);
    return 0;
}
