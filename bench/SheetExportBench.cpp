// Cost of exporting a long data set: one million points as an xlsx workbook
// and as separated text, against writing the same numbers with plain
// iostreams ("x;y" lines into a string stream) in the same run.
#include "store/SheetWriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

constexpr std::size_t kPoints = 1000 * 1000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

SheetTable millionPoints()
{
    SheetTable table;
    table.files = {"series"};
    table.dates = {"2026-12-14 12:00:00"};
    table.xSymbol = "t";
    table.xUnit = "s";
    SheetSeries series{"U", "V", std::vector<float>(kPoints), std::vector<float>(kPoints)};
    for (std::size_t i = 0; i < kPoints; ++i) {
        series.x[i] = static_cast<float>(i) * 0.001f;
        series.y[i] = static_cast<float>(i % 1000) * 0.0123f;
    }
    table.series.push_back(std::move(series));
    return table;
}

double plainStreamSeconds(const SheetTable& table)
{
    const auto start = Clock::now();
    std::ostringstream out;
    const auto& series = table.series.front();
    for (std::size_t i = 0; i < series.x.size(); ++i)
        out << series.x[i] << ';' << series.y[i] << '\n';
    benchmark::DoNotOptimize(out.str().size());
    return secondsSince(start);
}

// Time per export; the counter "<format>/iostream" is its time over the plain stream's.
template <class Export>
void runExport(benchmark::State& state, const char* counter, Export exportTable)
{
    const SheetTable table = millionPoints();
    double exportSeconds = 0;
    double plainSeconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string payload = exportTable(table);
        exportSeconds += secondsSince(start);
        bytes = payload.size();
        state.PauseTiming();
        plainSeconds += plainStreamSeconds(table);
        state.ResumeTiming();
    }
    state.counters["points"] = static_cast<double>(kPoints);
    state.counters["bytes"] = static_cast<double>(bytes);
    if (plainSeconds > 0)
        state.counters[counter] = exportSeconds / plainSeconds;
}

void BM_SheetExportXlsx(benchmark::State& state)
{
    runExport(state, "xlsx/iostream", [](const SheetTable& table) { return workbookBytes(table); });
}
BENCHMARK(BM_SheetExportXlsx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SheetExportText(benchmark::State& state)
{
    runExport(state, "text/iostream", [](const SheetTable& table) { return separatedText(table, false); });
}
BENCHMARK(BM_SheetExportText)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
