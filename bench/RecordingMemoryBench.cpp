// The engine's resident memory while it records: eight simulated interfaces
// at 1000 Hz (one channel each) through a diagram bound to all eight, one
// client reading everything the engine sends. VmRSS of the engine process is
// sampled once a second: bound but idle before the start, then while
// recording (peak and final). The samples the stores hold are counted from
// the store positions of the data frames: rows of one x value and one value
// per channel, 4 bytes each. growth_per_sample_byte is (peak - idle) over them.
#include "bench/EngineBench.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

using namespace std::chrono_literals;

namespace {

using benchsupport::BoundEngine;
using benchsupport::Clock;
using benchsupport::dataFrameOf;
using benchsupport::receiveUntil;
using benchsupport::statusKilobytes;

constexpr int kChannelsPerUnit = 1;
constexpr auto kSettle = 1s;
constexpr auto kRecording = 300s;
constexpr auto kSampleEvery = 1s;

// ONDARA_BENCH_MEMORY_S shortens (or lengthens) the recording, for trying.
std::chrono::seconds recordingTime()
{
    return benchsupport::secondsFromEnvironment("ONDARA_BENCH_MEMORY_S", kRecording);
}

double megabytes(double kilobytes)
{
    return kilobytes / 1024.0;
}

// The newest store position the frames of each container reached.
struct Positions {
    std::map<std::string, long long> last;

    void take(const testsupport::WsMessage& message)
    {
        const auto frame = dataFrameOf(message);
        if (frame && frame->values >= 0) {
            auto& newest = last[frame->container];
            newest = std::max(newest, frame->values);
        }
    }
    long long rows() const
    {
        long long total = 0;
        for (const auto& [container, position] : last)
            total += position;
        return total;
    }
};

long long rssKilobytes(BoundEngine& road)
{
    const auto rss = statusKilobytes(road.pid(), "VmRSS");
    if (!rss)
        road.fail("the engine's VmRSS could not be read");
    return *rss;
}

void measureRecordingMemory(benchmark::State& state, BoundEngine& road)
{
    // Bound but idle: the larger of the readings over the settle time.
    long long idle = 0;
    for (int i = 0; i < 3; ++i) {
        receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
        idle = std::max(idle, rssKilobytes(road));
    }

    Positions positions;
    road.startRecording([&](const testsupport::WsMessage& m) { positions.take(m); });

    const auto t0 = Clock::now();
    const auto end = t0 + recordingTime();
    long long peak = rssKilobytes(road);
    long long final = peak;
    for (auto next = t0 + kSampleEvery; next <= end; next += kSampleEvery) {
        receiveUntil(road.tab, next, [&](const testsupport::WsMessage& m) { positions.take(m); });
        final = rssKilobytes(road);
        peak = std::max(peak, final);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto highWater = statusKilobytes(road.pid(), "VmHWM");
    if (road.request(15, "{}").code != 0)
        road.fail("stop refused");

    const double sampleBytes = static_cast<double>(positions.rows()) * 4.0 * (1 + kChannelsPerUnit);
    state.counters["idle_rss_mb"] = megabytes(static_cast<double>(idle));
    state.counters["peak_rss_mb"] = megabytes(static_cast<double>(peak));
    state.counters["final_rss_mb"] = megabytes(static_cast<double>(final));
    state.counters["hwm_mb"] = highWater ? megabytes(static_cast<double>(*highWater)) : 0.0;
    state.counters["sample_mb"] = sampleBytes / (1024.0 * 1024.0);
    state.counters["growth_per_sample_byte"] =
        sampleBytes > 0 ? static_cast<double>(peak - idle) * 1024.0 / sampleBytes : 0.0;
    state.counters["rows_per_s"] = static_cast<double>(positions.rows()) / (wall + 1e-9);
    state.counters["seconds"] = wall;
}

// The engine executable (ONDARA_EXECUTABLE names another build) recording
// eight electro-physiology interfaces at 1000 Hz for five minutes.
void BM_EngineRecordingMemory(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            BoundEngine road;
            measureRecordingMemory(state, road);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_EngineRecordingMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
