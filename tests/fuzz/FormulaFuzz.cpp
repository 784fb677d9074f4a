// A formula text from a tab, compiled and evaluated as the calculated channels
// and the channel conversion do. The whole input is the formula. Compiling may
// refuse it with std::invalid_argument and nothing else; a compiled formula is
// evaluated row by row and as a batch of rows over the same inputs, and both
// must give the same values bit for bit (NaN matching NaN).
#include "mathcore/MathCore.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRows = 300;  // more than one run of rows of the batch

float inputValue(std::size_t variable, std::size_t row)
{
    return float(int((variable * 7 + row * 3) % 23) - 11) * 0.75f;
}

bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string formula(reinterpret_cast<const char*>(data), size);
    mathcore::CMathCore single, rows;
    try {
        single.setFormula(formula);
    } catch (const std::invalid_argument&) {
        if (single.hasFormula())
            std::abort();
        return 0;
    }
    rows.setFormula(formula);
    single.setHz(50);
    rows.setHz(50);

    mathcore::CMathCore::Variables cells;
    single.getVariables(cells);
    std::vector<std::vector<float>> columns;
    std::map<std::string, const float*> columnOf;
    for (const auto& entry : cells) {
        if (*entry.second != 0.0f)
            std::abort();  // variables come back fresh
        std::vector<float> column(kRows);
        for (std::size_t row = 0; row < kRows; ++row)
            column[row] = inputValue(columns.size(), row);
        columns.push_back(std::move(column));
        columnOf[entry.first] = columns.back().data();
    }
    std::vector<float> batch(kRows);
    rows.calculateRows(columnOf, kRows, batch.data());
    for (std::size_t row = 0; row < kRows; ++row) {
        std::size_t variable = 0;
        for (const auto& entry : cells)
            *entry.second = columns[variable++][row];
        const float value = single.calculate();
        if (!same(value, batch[row])) {
            std::fprintf(stderr, "row %zu: %g one by one, %g as a batch\n", row, double(value), double(batch[row]));
            std::abort();
        }
    }
    return 0;
}
