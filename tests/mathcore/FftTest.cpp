/*
 * Tests the real forward Fft against closed-form spectra and a double-precision direct DFT. Both
 * use the same ordered layout: DC real at index 0, Nyquist real at index 1, then real and
 * imaginary pairs for bins 1 to n/2 - 1. The tests also cover the size rules, buffer aliasing and
 * alignment, and concurrent creation and use, where outputs must be bit-identical.
 */
#include "mathcore/Fft.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

using mathcore::AlignedFloatBuffer;
using mathcore::Fft;

namespace {

const double kPi = std::acos(-1.0);

// Direct DFT in the transform's ordered layout.
std::vector<double> referenceDft(const std::vector<float>& input)
{
    const std::size_t n = input.size();
    std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing j·k modulo n keeps the angle within one turn, which keeps cos and sin
            // accurate for large n.
            const double angle = -2.0 * kPi * double((j * k) % n) / double(n);
            re[k] += input[j] * std::cos(angle);
            im[k] += input[j] * std::sin(angle);
        }
    }
    std::vector<double> ordered(n);
    ordered[0] = re[0];
    ordered[1] = re[n / 2];
    for (std::size_t k = 1; k < n / 2; ++k) {
        ordered[2 * k] = re[k];
        ordered[2 * k + 1] = im[k];
    }
    return ordered;
}

// For an invalid size the EXPECT fails and the returned output stays all zeros.
std::vector<float> transform(const std::vector<float>& input)
{
    const auto fft = Fft::create(int(input.size()));
    EXPECT_TRUE(fft);
    std::vector<float> output(input.size());
    if (fft)
        fft->forward(input.data(), output.data());
    return output;
}

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "index " << i;
}

// Seeded, so each size gets the same signal on every run and on every thread.
std::vector<float> randomSignal(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> signal(n);
    for (float& v : signal)
        v = value(random);
    return signal;
}

TEST(Fft, SizeRule)
{
    EXPECT_EQ(Fft::minSize(), 32);
    // The valid sizes here are 32 times 1, 2, 3, 5, 15, 16, 128 and 16384. 224 (32·7) and 32·49
    // fail, as do sizes that are not multiples of 32.
    const std::vector<std::pair<int, bool>> sizes = {
        {-32, false}, {0, false},   {1, false},     {16, false},  {20, false},    {32, true},
        {48, false},  {64, true},   {96, true},     {160, true},  {224, false},   {480, true},
        {512, true},  {1000, false}, {4096, true},  {524288, true}, {32 * 49, false},
    };
    for (const auto& [size, valid] : sizes) {
        EXPECT_EQ(Fft::isValidSize(size), valid) << size;
        // create returns null exactly when isValidSize rejects the size.
        EXPECT_EQ(Fft::create(size) != nullptr, valid) << size;
    }
}

TEST(Fft, NearestValidSizeAndNextPowerOfTwo)
{
    struct Case {
        int n;
        bool higher;
        int expected;
    };
    // Inputs below the minimum round to 32 in both directions. 200 goes down to 192 (32·6), and
    // 1000 goes up to 1024 and down to 960 (32·30).
    for (const Case& c : std::vector<Case>{{0, true, 32},
                                           {20, true, 32},
                                           {20, false, 32},
                                           {32, true, 32},
                                           {33, true, 64},
                                           {200, true, 256},  // 224 = 32 · 7 is skipped
                                           {200, false, 192},
                                           {1000, true, 1024},
                                           {1000, false, 960}})
        EXPECT_EQ(Fft::nearestValidSize(c.n, c.higher), c.expected) << c.n << (c.higher ? " up" : " down");

    // Both 0 and 1 map to 1.
    for (const auto& [n, power] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {20, 32}, {32, 32}, {1000, 1024}})
        EXPECT_EQ(Fft::nextPowerOfTwo(n), power) << n;
}

TEST(Fft, KnownTransformsInOrderedLayout)
{
    const int n = 64;
    std::vector<float> constant(n, 1.5f);
    std::vector<double> expected(n, 0.0);
    // The DC bin is the sample sum, 1.5 · 64 = 96.
    expected[0] = 1.5 * n;
    expectNear(transform(constant), expected, 1e-4);

    // cos at bin 5: Re F(5) = N/2; sin at bin 3: Im F(3) = -N/2.
    std::vector<float> waves(n);
    for (int j = 0; j < n; ++j)
        waves[j] = float(std::cos(2 * kPi * 5 * j / n) + std::sin(2 * kPi * 3 * j / n));
    expected.assign(n, 0.0);
    // Bin k is stored at 2k (real) and 2k + 1 (imaginary), so bin 5 is at 10 and bin 3's imaginary
    // part at 7.
    expected[2 * 5] = n / 2.0;
    expected[2 * 3 + 1] = -n / 2.0;
    expectNear(transform(waves), expected, 1e-4);

    // The Nyquist bin sits in output[1].
    std::vector<float> alternating(n);
    for (int j = 0; j < n; ++j)
        alternating[j] = (j % 2) ? -1.0f : 1.0f;
    expected.assign(n, 0.0);
    // The Nyquist sum of the +1 and -1 samples is 64, stored at index 1.
    expected[1] = n;
    expectNear(transform(alternating), expected, 1e-4);
}

TEST(Fft, MatchesDirectTransformForMixedRadixSizes)
{
    for (const int n : {32, 96, 480, 1024}) {
        const std::vector<float> signal = randomSignal(std::size_t(n), unsigned(n));
        // The tolerance grows with √n; for n = 1024 it is 2e-3 · 32 = 0.064.
        expectNear(transform(signal), referenceDft(signal), 2e-3 * std::sqrt(double(n)));
    }
}

TEST(Fft, BufferVariantsGiveTheSameResult)
{
    const int n = 256;
    const auto fft = Fft::create(n);
    ASSERT_TRUE(fft);
    EXPECT_EQ(fft->size(), n);
    const std::vector<float> signal = randomSignal(n, 7);
    std::vector<float> expected(n);
    fft->forward(signal.data(), expected.data());

    AlignedFloatBuffer input(n), output(n), work(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(input.data()) % AlignedFloatBuffer::kAlignment, 0u);
    std::copy(signal.begin(), signal.end(), input.data());
    fft->forward(input.data(), output.data(), work.data());
    // The comparison is exact: the work-buffer variant must match the two-argument call bit for
    // bit.
    EXPECT_EQ(std::vector<float>(output.data(), output.data() + n), expected);

    // In place, and the work buffer the same as the output.
    fft->forward(input.data(), input.data(), input.data());
    EXPECT_EQ(std::vector<float>(input.data(), input.data() + n), expected);

    // Arrays off the vector alignment.
    std::vector<float> shifted(n + 1), shiftedOut(n + 1), shiftedWork(n + 1);
    std::copy(signal.begin(), signal.end(), shifted.begin() + 1);
    fft->forward(shifted.data() + 1, shiftedOut.data() + 1, shiftedWork.data() + 1);
    EXPECT_EQ(std::vector<float>(shiftedOut.begin() + 1, shiftedOut.end()), expected);
    EXPECT_EQ(std::vector<float>(shifted.begin() + 1, shifted.end()), signal);  // input untouched
}

TEST(Fft, SetupAndTransformsOnManyThreads)
{
    const std::vector<int> sizes = {32, 64, 96, 128, 160, 512, 1024, 4096};
    std::vector<std::vector<float>> signals, expected;
    for (const int n : sizes) {
        signals.push_back(randomSignal(std::size_t(n), unsigned(n) + 1));
        expected.push_back(transform(signals.back()));
    }
    // All threads call forward on this one instance at the same time.
    const auto shared = Fft::create(4096);
    ASSERT_TRUE(shared);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Threads start at different offsets, so Fft objects of different sizes are
                // created concurrently.
                const std::size_t s = std::size_t(t + round) % sizes.size();
                const auto fft = Fft::create(sizes[s]);
                std::vector<float> output(signals[s].size());
                fft->forward(signals[s].data(), output.data());
                // Exact comparison: concurrent results must equal the single-threaded ones bit for
                // bit.
                if (output != expected[s])
                    ++mismatches;
                std::vector<float> sharedOutput(4096);
                shared->forward(signals.back().data(), sharedOutput.data());
                if (sharedOutput != expected.back())
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
