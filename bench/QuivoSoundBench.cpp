// The sound sensor's IMA ADPCM decoding in samples per second, against a
// plain loop over the same nibbles (a step-table look-up and a sum, without
// the index adaptation and the clamps), and the signal channel's decoding of
// blocks as the unit takes them (words as received).
#include "sensors/quivo/QXRSU_Sound.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace core::su_qxr_Sound;

constexpr int kBlocks = 512;

using Block = std::uint8_t[kBlockBytes];

// Blocks with varied headers and codes, as a waveform gives them.
std::vector<std::uint8_t> blocks()
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kBlocks) * kBlockBytes);
    std::uint32_t seed = 12345;
    for (int b = 0; b < kBlocks; ++b) {
        std::uint8_t* block = bytes.data() + static_cast<std::size_t>(b) * kBlockBytes;
        // Predictors step by 977 and wrap into -10000..9999, which fits int16: block 1 gives 977 -
        // 10000 = -9023, and block 21 gives 20517 % 20000 - 10000 = -9483. memcpy stores them in
        // host byte order.
        const std::int16_t predictor = static_cast<std::int16_t>((b * 977) % 20000 - 10000);
        std::memcpy(block, &predictor, 2);
        // The step index cycles through 0..kMaxStepIndex, so every valid index starts some block.
        block[2] = static_cast<std::uint8_t>(b % (kMaxStepIndex + 1));
        block[3] = 0;
        for (int i = kBlockHeaderBytes; i < kBlockBytes; ++i) {
            // A linear congruential generator with a fixed seed gives the same code bytes in every
            // run. Each byte is bits 16..23 of the state.
            seed = seed * 1103515245u + 12345u;
            block[i] = static_cast<std::uint8_t>(seed >> 16);
        }
    }
    return bytes;
}

int decodeAll(const std::vector<std::uint8_t>& bytes, std::vector<std::int16_t>& out)
{
    int total = 0;
    for (int b = 0; b < kBlocks; ++b) {
        // The cast gives decodeAdpcmBlock the fixed-size array it takes. It relies on blocks lying
        // back to back at a kBlockBytes stride.
        const auto& block = *reinterpret_cast<const Block*>(bytes.data() + static_cast<std::size_t>(b) * kBlockBytes);
        // Each block's output goes to its own kBlockSamples slice of out, and the returned counts
        // are summed.
        total += decodeAdpcmBlock(block, out.data() + static_cast<std::size_t>(b) * kBlockSamples, kBlockSamples);
    }
    return total;
}

// The same nibbles, each a look-up in the step table added to a sum.
int plainAll(const std::vector<std::uint8_t>& bytes, std::vector<std::int16_t>& out)
{
    int total = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const std::uint8_t* block = bytes.data() + static_cast<std::size_t>(b) * kBlockBytes;
        std::int16_t* samples = out.data() + static_cast<std::size_t>(b) * kBlockSamples;
        int sum = 0;
        for (int n = 0; n < kBlockSamples; ++n) {
            // Each byte carries two codes, low nibble first: sample 0 takes the low nibble of the
            // first code byte and sample 1 its high nibble.
            const std::uint8_t byte = block[kBlockHeaderBytes + n / 2];
            const int code = n % 2 == 0 ? byte & 0x0F : byte >> 4;
            // Only codes 0..15 index the table here, with no index adaptation, so this loop costs
            // only the unpacking, the look-up and the store.
            sum += kAdpcmStepTable[code];
            samples[n] = static_cast<std::int16_t>(sum);
        }
        total += kBlockSamples;
    }
    return total;
}

void samplesPerSecond(benchmark::State& state)
{
    // kIsRate divides this count by elapsed time. The count is iterations × 512 blocks ×
    // kBlockSamples, giving samples per second.
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlocks * kBlockSamples, benchmark::Counter::kIsRate);
}

void BM_SoundAdpcmDecode(benchmark::State& state)
{
    const auto bytes = blocks();
    std::vector<std::int16_t> out(static_cast<std::size_t>(kBlocks) * kBlockSamples);
    for (auto _ : state) {
        // DoNotOptimize keeps the returned total alive, and ClobberMemory forces the writes into
        // out, so the decoding cannot be dropped.
        benchmark::DoNotOptimize(decodeAll(bytes, out));
        benchmark::ClobberMemory();
    }
    samplesPerSecond(state);
}
BENCHMARK(BM_SoundAdpcmDecode);

void BM_SoundAdpcmPlainLoop(benchmark::State& state)
{
    const auto bytes = blocks();
    std::vector<std::int16_t> out(static_cast<std::size_t>(kBlocks) * kBlockSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainAll(bytes, out));
        benchmark::ClobberMemory();
    }
    samplesPerSecond(state);
}
BENCHMARK(BM_SoundAdpcmPlainLoop);

// Both in one run: `x_plain` is the decoder's time over the plain loop's.
void BM_SoundAdpcmVersusPlainLoop(benchmark::State& state)
{
    const auto bytes = blocks();
    std::vector<std::int16_t> out(static_cast<std::size_t>(kBlocks) * kBlockSamples);
    double decodeSeconds = 0.0;
    double plainSeconds = 0.0;
    for (auto _ : state) {
        // The two loops are timed apart with steady_clock because the framework's timer covers
        // both together.
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decodeAll(bytes, out));
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plainAll(bytes, out));
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        decodeSeconds += std::chrono::duration<double>(t1 - t0).count();
        plainSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    // A ratio of 2 means the decoder took twice the plain loop's time. It stays 0 when no plain
    // time was measured.
    state.counters["x_plain"] = plainSeconds > 0.0 ? decodeSeconds / plainSeconds : 0.0;
}
BENCHMARK(BM_SoundAdpcmVersusPlainLoop);

// The signal channel's decoding: 64 words as the hand-off carries them.
void BM_SoundSignalChannelDecode(benchmark::State& state)
{
    const auto bytes = blocks();
    std::vector<std::uint16_t> words(bytes.size() / 2);
    // Byte pairs become words low byte first, so bytes 0x34, 0x12 give 0x1234. Words are therefore
    // the same bytes the other benchmarks decode.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    const CQXRChannel_Sound_Signal channel(nullptr, 1);
    std::vector<std::int16_t> out(static_cast<std::size_t>(kBlocks) * kBlockSamples);
    for (auto _ : state) {
        int total = 0;
        // Blocks advance by kBlockWords words in the input and kBlockSamples samples in the
        // output.
        for (int b = 0; b < kBlocks; ++b)
            total += channel.decodeBlock(words.data() + static_cast<std::size_t>(b) * kBlockWords,
                                         out.data() + static_cast<std::size_t>(b) * kBlockSamples, kBlockSamples);
        // total is kept observable so the compiler cannot skip the decodeBlock calls.
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
    samplesPerSecond(state);
}
BENCHMARK(BM_SoundSignalChannelDecode);

}  // namespace
