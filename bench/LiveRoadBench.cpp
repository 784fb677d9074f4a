// The live road of the engine executable as a whole: eight simulated
// interfaces, each carrying the electro-physiology unit (one channel), stream
// at 1000 Hz to one WebSocket client through a diagram bound to all eight.
// Measured on the engine process from /proc (run time of all its threads and
// their context switches), first bound but idle, then while recording: the
// share of one core and the switches per second of both, and what the
// recording costs above idle. From the same recording, the gaps between the
// client's receive times of consecutive data frames of each curve (p50, p99,
// max) against the interface's block period, the frames and samples per second.
#include "bench/BenchSupport.h"
#include "bench/EngineBench.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = benchsupport::Clock;
using benchsupport::BoundEngine;
using benchsupport::dataFrameOf;
using benchsupport::LoadWindow;
using benchsupport::percentile;
using benchsupport::receiveUntil;
using benchsupport::seconds;

constexpr int kInterfaces = BoundEngine::kInterfaces;
constexpr int kChannelsPerUnit = 1;
constexpr int kRateHz = BoundEngine::kRateHz;
constexpr auto kIdleWindow = 3s;
constexpr auto kRecordingWindow = 5s;

// ONDARA_BENCH_RECORDING_S lengthens the recording window, for a profiler to attach.
std::chrono::seconds recordingWindow()
{
    return benchsupport::secondsFromEnvironment("ONDARA_BENCH_RECORDING_S", kRecordingWindow);
}
constexpr auto kSettle = 500ms;

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The interface's block period at the rate: the sets per block it is given,
// over the rate, in milliseconds.
double blockPeriodMs()
{
    int period = 0, setsPerBlock = 0, timeUnit = 0;
    core::CTarvo4ProtParser().computeRateSettings(kChannelsPerUnit, static_cast<float>(kRateHz), period, setsPerBlock,
                                                  timeUnit);
    return 1000.0 * setsPerBlock / kRateHz;
}

// The client's receive times of the data frames of every curve, and the
// store position each container's frames reached.
struct Reception {
    std::map<std::string, std::vector<Clock::time_point>> curves;
    std::map<std::string, std::pair<long long, long long>> positions;  // first, last
    long long frames = 0;

    void take(const testsupport::WsMessage& message)
    {
        const auto frame = dataFrameOf(message);
        if (!frame)
            return;
        ++frames;
        for (const auto& channel : frame->channels)
            curves[frame->container + "/" + channel].push_back(message.received);
        if (frame->values < 0)
            return;
        auto [it, fresh] = positions.try_emplace(frame->container, frame->values, frame->values);
        if (!fresh)
            it->second.second = frame->values;
    }

    long long samples() const
    {
        long long total = 0;
        for (const auto& [container, span] : positions)
            total += std::max(0LL, span.second - span.first);
        return total;
    }

    static std::vector<double> gapsMs(const std::vector<Clock::time_point>& times)
    {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < times.size(); ++i)
            gaps.push_back(milliseconds(times[i] - times[i - 1]));
        return gaps;
    }
    // The gaps of all curves together.
    std::vector<double> gapsMs() const
    {
        std::vector<double> gaps;
        for (const auto& [curve, times] : curves) {
            const auto own = gapsMs(times);
            gaps.insert(gaps.end(), own.begin(), own.end());
        }
        return gaps;
    }
    // The largest p99 gap of any one curve.
    double worstCurveP99Ms() const
    {
        double worst = 0.0;
        for (const auto& [curve, times] : curves)
            worst = std::max(worst, percentile(gapsMs(times), 0.99));
        return worst;
    }
};

void measureLiveRoad(benchmark::State& state, BoundEngine& road)
{
    // Bound but idle.
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});
    LoadWindow idleWindow(road.pid());
    receiveUntil(road.tab, Clock::now() + kIdleWindow, [](const testsupport::WsMessage&) {});
    const auto idle = idleWindow.finish();
    if (!idle)
        road.fail("the engine's load could not be read");

    // Recording, once every interface's frames have come.
    road.startRecording([](const testsupport::WsMessage&) {});
    receiveUntil(road.tab, Clock::now() + kSettle, [](const testsupport::WsMessage&) {});

    Reception reception;
    LoadWindow window(road.pid());
    const auto t0 = Clock::now();
    receiveUntil(road.tab, t0 + recordingWindow(), [&](const testsupport::WsMessage& m) { reception.take(m); });
    const auto recording = window.finish();
    const double wall = seconds(Clock::now() - t0);
    if (!recording)
        road.fail("the engine's load could not be read");
    if (road.request(15, "{}").code != 0)
        road.fail("stop refused");

    state.counters["cpu_share"] = recording->cpuShare;
    state.counters["idle_cpu_share"] = idle->cpuShare;
    state.counters["above_idle"] = recording->cpuShare - idle->cpuShare;
    state.counters["switches_per_s"] = recording->switchesPerSecond;
    state.counters["idle_switches_per_s"] = idle->switchesPerSecond;
    state.counters["samples_per_s"] = static_cast<double>(reception.samples()) / wall;
    state.counters["frames_per_s"] = static_cast<double>(reception.frames) / wall;
    const auto gaps = reception.gapsMs();
    state.counters["curves"] = static_cast<double>(reception.curves.size());
    state.counters["gap_p50_ms"] = percentile(gaps, 0.50);
    state.counters["gap_p99_ms"] = percentile(gaps, 0.99);
    state.counters["gap_max_ms"] = percentile(gaps, 1.0);
    state.counters["worst_curve_gap_p99_ms"] = reception.worstCurveP99Ms();
    state.counters["block_period_ms"] = blockPeriodMs();
}

// The engine executable (ONDARA_EXECUTABLE names another build) with eight
// electro-physiology interfaces at 1000 Hz to one client; one run is one
// engine, about 15 s.
void BM_EngineLiveRoad(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            BoundEngine road;
            measureLiveRoad(state, road);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}
BENCHMARK(BM_EngineLiveRoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor beside the engine's figures: two threads of this process hand a
// block over 200 times a second, as a device thread hands one to the next,
// with a mutex and a condition variable and nothing else to do. Reported:
// the CPU time of both threads per wake-up (us_per_wakeup), the voluntary
// switches per hand-off and the CPU share.
void BM_BareHandOff(benchmark::State& state)
{
    constexpr auto kPeriod = 5ms;
    constexpr int kHandOffs = 600;
    std::mutex mutex;
    std::condition_variable ready;
    long long handed = 0, taken = 0;
    bool stop = false;
    std::thread receiver([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return stop || taken != handed; });
            if (stop)
                return;
            taken = handed;
        }
    });
    auto usage = [] {
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        const double cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           1e-6 * static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec);
        return std::pair<double, long long>(cpu, self.ru_nvcsw + self.ru_nivcsw);
    };
    double cpu = 0.0, wall = 0.0;
    long long switches = 0;
    for (auto _ : state) {
        const auto [cpu0, switches0] = usage();
        const auto t0 = Clock::now();
        auto next = t0;
        for (int i = 0; i < kHandOffs; ++i) {
            next += kPeriod;
            std::this_thread::sleep_until(next);
            {
                std::lock_guard lock(mutex);
                ++handed;
            }
            ready.notify_one();
        }
        wall += seconds(Clock::now() - t0);
        const auto [cpu1, switches1] = usage();
        cpu += cpu1 - cpu0;
        switches += switches1 - switches0;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    ready.notify_one();
    receiver.join();
    const double handOffs = static_cast<double>(kHandOffs) * static_cast<double>(state.iterations());
    state.counters["us_per_wakeup"] = switches > 0 ? 1e6 * cpu / static_cast<double>(switches) : 0.0;
    state.counters["switches_per_handoff"] = static_cast<double>(switches) / handOffs;
    state.counters["cpu_share"] = wall > 0.0 ? cpu / wall : 0.0;
}
BENCHMARK(BM_BareHandOff)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
