/*
 * Checks amplitudeSpectrum, which turns a slice of samples into amplitudes. An odd count drops its
 * last sample and the offset is subtracted from every sample. The slice is left with n/2 entries:
 * x is bin·rate/n and y is the magnitude of that bin of the discrete transform. Worked slices pin
 * down small cases exactly, and sines check the height and place of the peak. Further tests
 * compare mathcore::fft with a direct sum for any length, and run spectra of many sizes on several
 * threads and again after other sizes.
 */
#include "mathcore/AmplitudeSpectrum.h"
#include "mathcore/Fft.h"
#include "mathcore/SingleChannelDataRange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>
#include <cstddef>
#include <vector>

using mathcore::amplitudeSpectrum;
using mathcore::SingleChannelDataRange;

namespace {

const double kPi = std::acos(-1.0);

// An owning slice of the given samples, x = sample index.
SingleChannelDataRange sliceOf(const std::vector<float>& y)
{
    // Each array holds one float more than the samples, so even an empty input gets arrays. count
    // and end both equal the sample count.
    SingleChannelDataRange slice;
    slice.count = static_cast<std::uint32_t>(y.size());
    slice.end = slice.count;
    slice.x = new float[y.size() + 1];
    slice.y = new float[y.size() + 1];
    for (std::size_t i = 0; i < y.size(); ++i) {
        slice.x[i] = float(i);
        slice.y[i] = y[i];
    }
    return slice;
}

struct SpectrumCase {
    const char* name;
    std::vector<float> samples;
    float rate;
    float offset;
    std::vector<float> x;
    std::vector<float> y;
};

TEST(AmplitudeSpectrumTest, WorkedSlices)
{
    // Cosine: 8 samples at rate 8 give x = k and a bin-2 magnitude of 8/2 = 4. Offset: {2,4,2,4}
    // less 3 is {−1,1,−1,1}, whose energy sits in bin 2, past the 2 entries kept. One sample drops
    // to none, so that slice ends empty.
    const SpectrumCase cases[] = {
        {"cosine at a quarter of the rate", {1, 0, -1, 0, 1, 0, -1, 0}, 8, 0, {0, 1, 2, 3}, {0, 0, 4, 0}},
        {"two samples: their sum less twice the offset", {3, 4}, 10, 1.5f, {0}, {4}},
        {"odd count: the last sample is dropped", {1, 1, 1, 1, 100}, 4, 0, {0, 1}, {4, 0}},
        {"offset at the mean clears entry 0", {2, 4, 2, 4}, 4, 3, {0, 1}, {0, 0}},
        {"non-power-of-two length", {1, 1, 1, 1, 1, 1}, 6, 0, {0, 1, 2}, {6, 0, 0}},
        {"one sample", {5}, 1, 0, {}, {}},
        {"empty", {}, 1, 0, {}, {}},
    };
    for (const SpectrumCase& c : cases) {
        SingleChannelDataRange slice = sliceOf(c.samples);
        amplitudeSpectrum(slice, c.rate, c.offset);
        // ASSERT stops a case with a wrong count before the loop indexes the expected vectors.
        ASSERT_EQ(slice.count, c.y.size()) << c.name;
        for (std::size_t i = 0; i < c.y.size(); ++i) {
            EXPECT_FLOAT_EQ(slice.x[i], c.x[i]) << c.name << " entry " << i;
            EXPECT_NEAR(slice.y[i], c.y[i], 1e-5) << c.name << " entry " << i;
        }
    }
}

// A sine of amplitude A on bin k0 of N samples peaks at bin k0 with A·N/2,
// at frequency k0·rate/N; every other bin stays near 0.
TEST(AmplitudeSpectrumTest, SinePeaksAtItsBin)
{
    struct SineCase {
        std::size_t count;  // odd counts drop their last sample
        std::size_t n;
        std::size_t bin;
        float amplitude;
        float rate;
    };
    const SineCase cases[] = {
        {1024, 1024, 50, 2.0f, 1000.0f},
        {1000, 1000, 37, 1.5f, 500.0f},
        {1001, 1000, 37, 1.5f, 500.0f},
        {97 * 2, 194, 13, 3.0f, 97.0f},
    };
    for (const SineCase& c : cases) {
        std::vector<float> samples(c.count);
        for (std::size_t j = 0; j < c.count; ++j)
            samples[j] = 0.25f + c.amplitude * float(std::sin(2 * kPi * double(c.bin * j % c.n) / double(c.n)));
        SingleChannelDataRange slice = sliceOf(samples);
        amplitudeSpectrum(slice, c.rate, 0.25f);
        // 1001 samples keep 1000, so the count is 500, as in the 1000 case.
        ASSERT_EQ(slice.count, c.n / 2) << c.count;
        std::size_t peak = 0;
        for (std::size_t i = 1; i < slice.count; ++i) {
            if (slice.y[i] > slice.y[peak])
                peak = i;
        }
        EXPECT_EQ(peak, c.bin) << c.count;
        // For 1024 samples of amplitude 2 on bin 50, the peak is 2·1024/2 = 1024, at x =
        // 50·1000/1024 = 48.828125.
        EXPECT_NEAR(slice.y[peak], c.amplitude * c.n / 2, 1e-3 * c.amplitude * c.n) << c.count;
        EXPECT_FLOAT_EQ(slice.x[peak], float(c.bin) * (c.rate / float(c.n))) << c.count;
        // The last entry is bin n/2 − 1: for n = 1000 at rate 500 that is 499·0.5 = 249.5.
        EXPECT_NEAR(slice.x[slice.count - 1], (c.n / 2 - 1) * c.rate / c.n, 1e-3) << c.count;
        for (std::size_t i = 0; i < slice.count; ++i) {
            if (i != c.bin) {
                EXPECT_LT(slice.y[i], 1e-3 * c.amplitude * c.n) << c.count << " bin " << i;
            }
        }
    }
}

TEST(AmplitudeSpectrumTest, NaNSampleGivesNaN)
{
    // Every bin sums all samples, so one NaN reaches both entries.
    SingleChannelDataRange slice = sliceOf({1, 2, NAN, 4});
    amplitudeSpectrum(slice, 4, 0);
    ASSERT_EQ(slice.count, 2u);
    EXPECT_TRUE(std::isnan(slice.y[0]));
    EXPECT_TRUE(std::isnan(slice.y[1]));
}

TEST(AmplitudeSpectrumTest, MagnitudesWhoseSquaresLeaveTheFloatRangeStayFinite)
{
    // The parts reach 4e30, far beyond the square root of the float range.
    SingleChannelDataRange slice = sliceOf({1e30f, 1e30f, 1e30f, 1e30f, 0, 0, 0, 0});
    amplitudeSpectrum(slice, 8, 0);
    ASSERT_EQ(slice.count, 4u);
    // Entry 0 is the plain sum 4·1e30. Its square, 1.6e61, lies far above the float maximum near
    // 3.4e38.
    EXPECT_FLOAT_EQ(slice.y[0], 4e30f);
    for (std::uint32_t i = 0; i < slice.count; ++i)
        EXPECT_TRUE(std::isfinite(slice.y[i])) << i;
    // |F(1)| = 1e30 · |1 + e^(-iπ/4) + e^(-iπ/2) + e^(-3iπ/4)| = 2.6131259e30.
    EXPECT_NEAR(slice.y[1], 2.6131259e30f, 1e25f);
}

TEST(AmplitudeSpectrumTest, FftIsTheDiscreteTransformForAnyLength)
{
    // Lengths 0, 1, 12 and the prime 17 cover cases beyond powers of two. The reference sums every
    // term in double, with j·k % n keeping the angle reduced.
    for (const std::size_t n : {0, 1, 2, 8, 12, 17}) {
        std::vector<std::complex<float>> values(n);
        for (std::size_t j = 0; j < n; ++j)
            values[j] = {float(std::cos(0.7 * double(j))) + 0.1f * float(j), float(j % 3) - 1.0f};
        std::vector<std::complex<double>> expected(n);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < n; ++j)
                expected[k] += std::complex<double>(values[j]) * std::polar(1.0, -2 * kPi * double(j * k % n) / double(n));
        }
        mathcore::fft(values);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(values[k].real(), expected[k].real(), 1e-4) << n << " bin " << k;
            EXPECT_NEAR(values[k].imag(), expected[k].imag(), 1e-4) << n << " bin " << k;
        }
    }
}

// Spectra set up their transforms beside the live transform on other threads.
TEST(AmplitudeSpectrumTest, SpectraOnManyThreadsBesideTheLiveTransform)
{
    std::vector<std::thread> threads;
    std::vector<float> peaks(4);
    for (std::size_t t = 0; t < peaks.size(); ++t) {
        // Each thread writes only its own entry of peaks. Sizes 90, 92, 94 and 96 each carry a
        // cosine on bin 3, expected at n/2, so 45 to 48. Between spectra, Fft::create is called
        // with 32, 64 and 96 in turn.
        threads.emplace_back([t, &peaks] {
            const std::size_t n = 90 + 2 * t;
            for (int round = 0; round < 20; ++round) {
                std::vector<float> samples(n);
                for (std::size_t j = 0; j < n; ++j)
                    samples[j] = float(std::cos(2 * kPi * double(3 * j % n) / double(n)));
                SingleChannelDataRange slice = sliceOf(samples);
                amplitudeSpectrum(slice, 1, 0);
                peaks[t] = slice.y[3];
                mathcore::Fft::create(32 * (1 + round % 3));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < peaks.size(); ++t)
        EXPECT_NEAR(peaks[t], (90 + 2 * t) / 2.0, 1e-3) << t;
}

// Transforms are kept for recent sizes; a size met again after many others,
// and a length that grows or shrinks, still gives its own spectrum.
TEST(AmplitudeSpectrumTest, SizesComeAndGo)
{
    // With rate n, the x of entry k is k, and a unit cosine on bin 3 peaks at n/2.
    const auto peakOf = [](std::size_t n, std::size_t bin) {
        std::vector<float> samples(n);
        for (std::size_t j = 0; j < n; ++j)
            samples[j] = float(std::cos(2 * kPi * double(bin * j % n) / double(n)));
        SingleChannelDataRange slice = sliceOf(samples);
        amplitudeSpectrum(slice, float(n), 0);
        EXPECT_EQ(slice.count, n / 2);
        return slice.y[bin];
    };
    for (int round = 0; round < 2; ++round) {
        // 64 comes first and last, and the second round repeats every size. Each size therefore
        // returns after others, including 1 << 21 = 2097152, with a tolerance that grows as
        // 1e-5·n.
        for (const std::size_t n : {64, 4096, 10, 12, 14, 16, 18, 20, 22, 24, 1 << 21, 64})
            EXPECT_NEAR(peakOf(n, 3), n / 2.0, 1e-5 * n) << n;
    }
}

}  // namespace
