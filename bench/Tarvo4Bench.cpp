// Cost of the Tarvo4 receive path: received bytes through frame extraction,
// data-frame decoding and the channels' conversion, against a plain copy of
// the same bytes.
#include "core/T4Channel.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kChannels = 3;
constexpr int kSetsPerFrame = 13;
constexpr int kFrames = 2000;

// Back-to-back data frames as an interface streams them, 0x7D and 0x7E
// included among the samples.
std::vector<std::uint8_t> streamedBytes()
{
    std::vector<std::uint8_t> bytes;
    int set = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        const int samples = kSetsPerFrame * kChannels;
        bytes.push_back(0x7D);
        bytes.push_back(static_cast<std::uint8_t>(3 + 4 + 2 * samples));
        bytes.push_back(0x08);
        bytes.push_back(1);
        bytes.push_back(0);
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<std::uint8_t>(set >> (8 * b)));
        for (int i = 0; i < samples; ++i) {
            const int value = (i * 7919 + frame * 31) & 0xFFFF;
            bytes.push_back(static_cast<std::uint8_t>(value));
            bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        }
        bytes.push_back(0x7E);
        set += kSetsPerFrame;
    }
    return bytes;
}

struct Road {
    std::vector<std::uint8_t> received = streamedBytes();
    std::vector<std::uint8_t> frames = std::vector<std::uint8_t>(received.size());
    std::vector<std::int32_t> store = std::vector<std::int32_t>(received.size() / 2 + 2);
    std::vector<float> converted = std::vector<float>(received.size() / 2 + 2);
    std::shared_ptr<ScriptedT4Adapter> adapter = std::make_shared<ScriptedT4Adapter>();
    std::vector<std::unique_ptr<core::CT4Channel>> channels;
    core::CTarvo4ProtParser parser;

    Road()
    {
        for (int number = 1; number <= kChannels; ++number) {
            adapter->calibration[number] = {0.5f, 0.01f, 0.0f, 1.0f, 0.0f};
            channels.push_back(std::make_unique<core::CT4Channel>(adapter, number));
            channels.back()->requestCalibration();
        }
    }

    // Bytes in, converted samples out; the number of samples.
    int run()
    {
        const int end = parser.extractFrames(received.data(), static_cast<int>(received.size()), frames.data());
        int count = 0;
        parser.decodeDataFrames(frames.data(), end + 1, store.data(), count, kChannels);
        // The first value is the index word of the first frame.
        for (int i = 1; i < count; ++i)
            converted[i - 1] = channels[(i - 1) % kChannels]->calculateValue(static_cast<float>(store[i]));
        return count - 1;
    }
};

void BM_Tarvo4ReceivePath(benchmark::State& state)
{
    Road road;
    for (auto _ : state)
        benchmark::DoNotOptimize(road.run());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(road.received.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Tarvo4ReceivePath);

// The same bytes copied once; with the receive path in one run, the ratio of
// their times is the receive path's cost in copies.
void BM_Tarvo4ReceivePathVersusCopy(benchmark::State& state)
{
    Road road;
    std::vector<std::uint8_t> copy(road.received.size());
    double pathSeconds = 0.0;
    double copySeconds = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(road.run());
        auto t1 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), road.received.data(), copy.size());
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        pathSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["path/memcpy"] = copySeconds > 0.0 ? pathSeconds / copySeconds : 0.0;
}
BENCHMARK(BM_Tarvo4ReceivePathVersusCopy);

}  // namespace
