// Import of an uploaded column text of one million rows and two columns,
// against reading the same numbers with plain iostreams in the same run: the
// reader alone, and the whole upload into a tab's open project.
#include "app/ProcessRequest.h"
#include "database/ColumnText.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRows = 1000 * 1000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string& columnText()
{
    static const std::string text = [] {
        std::string out = "Time;Voltage\nt [s];U [V]\n";
        char line[64];
        for (std::size_t i = 0; i < kRows; ++i) {
            const int n = std::snprintf(line, sizeof line, "%.3f;%.4f\n", static_cast<double>(i) * 0.001,
                                        static_cast<double>(i % 1000) * 0.0125 - 3.0);
            out.append(line, static_cast<std::size_t>(n));
        }
        return out;
    }();
    return text;
}

// The numbers as a plain program reads them: getline past the header, then
// stream extraction of two floats and the separator per row.
double plainStreamSeconds(const std::string& text)
{
    const auto start = Clock::now();
    std::istringstream in(text);
    std::string skipped;
    std::getline(in, skipped);
    std::getline(in, skipped);
    std::vector<float> x, y;
    x.reserve(kRows);
    y.reserve(kRows);
    float a = 0, b = 0;
    char separator = 0;
    while (in >> a >> separator >> b) {
        x.push_back(a);
        y.push_back(b);
    }
    benchmark::DoNotOptimize(y.data());
    if (y.size() != kRows)
        throw std::runtime_error("plain read lost rows");
    return secondsSince(start);
}

// The counter "read/iostream" is the reader's time over the plain read's.
void BM_ColumnTextRead(benchmark::State& state)
{
    const std::string& text = columnText();
    double readSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto read = database::readColumnText(text, {"volts.csv", false, {}});
        benchmark::DoNotOptimize(read.columns.data());
        readSeconds += secondsSince(start);
        if (read.columns[1].size() != kRows) {
            state.SkipWithError("rows lost");
            break;
        }
        state.PauseTiming();
        plainSeconds += plainStreamSeconds(text);
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(kRows);
    if (plainSeconds > 0)
        state.counters["read/iostream"] = readSeconds / plainSeconds;
}
BENCHMARK(BM_ColumnTextRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole upload route: read, one data set stored in the open project with
// its data container. The counter "upload/iostream" compares it the same way.
void BM_ColumnTextUpload(benchmark::State& state)
{
    if (!teststore::openProcessDatabase()) {
        state.SkipWithError("store not opened");
        return;
    }
    testsupport::EngineSettingsScope engine;
    FakeEndpoint endpoint;
    CSessionMap sessions;
    auto tab = testsupport::openTab(sessions, endpoint);
    testsupport::logInSession(*tab.session, "bench");
    if (!tab.session->openProject("bench", "", true)) {
        state.SkipWithError("project not opened");
        return;
    }
    CProcessRequest processor;
    processor.setSession(tab.session);
    UploadRequest request;
    request.resource = "/ID/import/csv/file";
    request.headers = {{"filename", "volts.csv"}, {"filesize", "1"}, {"idprogressbar", "bench"}};

    const std::string& text = columnText();
    double uploadSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!processor.dispatch(request.resource, text, request).empty()) {
            state.SkipWithError("upload failed");
            break;
        }
        uploadSeconds += secondsSince(start);
        state.PauseTiming();
        plainSeconds += plainStreamSeconds(text);
        state.ResumeTiming();
    }
    sessions.take(tab.handle);
    state.counters["rows"] = static_cast<double>(kRows);
    if (plainSeconds > 0)
        state.counters["upload/iostream"] = uploadSeconds / plainSeconds;
}
BENCHMARK(BM_ColumnTextUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
