/*
 * Tests the scope spectrum analysis. The first test checks the rule that picks the transform size,
 * the largest power of two not above n. The rest check that addWindow collects windows and returns
 * a report only once enough windows have come in and more than a second has passed since the
 * start, and that it then begins collecting again.
 */
#include "core/containers/ScopeSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace std::chrono_literals;
using core::CScopeSpectrum;

TEST(ScopeSpectrum, TransformSizeIsTheLargestPowerOfTwoNotAboveN)
{
    // For example, 20 gives 16 and 1000 gives 512, and 0 is raised to 1.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {20, 16}, {1000, 512}, {1024, 1024}, {2000000, 524288}};
    for (auto [n, size] : cases)
        EXPECT_EQ(CScopeSpectrum::transformSize(n), size) << n;
}

TEST(ScopeSpectrum, ReportsAveragesAfterOneSecondAndSixRecords)
{
    // 1000 samples at 1000 Hz of a 125 Hz sine (bin 64 of the 512-point transform) on an offset of 2.
    std::vector<float> y(1000);
    for (int i = 0; i < 1000; ++i)
        y[i] = 2.0f + 3.0f * std::sin(2.0 * M_PI * 125.0 * i / 1000.0);
    // The epoch is passed as the start, so the time given to each addWindow call sets the elapsed
    // time exactly.
    const auto start = CScopeSpectrum::Clock::time_point{};
    CScopeSpectrum analysis(start);
    for (int window = 0; window < 6; ++window)
        EXPECT_FALSE(analysis.addWindow(y.data(), 1000, 1000.0f, start + 2s));
    // The seventh window, two seconds in, is the first to return a report.
    auto report = analysis.addWindow(y.data(), 1000, 1000.0f, start + 2s);
    ASSERT_TRUE(report);
    EXPECT_NEAR(report->frequency, 125.0f, 0.01f);
    // The period is 1 / 125 Hz = 0.008 s.
    EXPECT_NEAR(report->period, 0.008f, 1e-5f);
    EXPECT_NEAR(report->offset, 2.0f, 0.01f);
    EXPECT_NEAR(report->peakPeak, 6.0f, 0.01f);
    // For 2 + 3·sin, the rms is sqrt(2² + 3²/2) = sqrt(8.5), about 2.92.
    EXPECT_NEAR(report->rms, std::sqrt(4.0f + 4.5f), 0.01f);
    EXPECT_EQ(report->spectrumText.front(), '[');
    EXPECT_EQ(report->spectrumText.back(), ']');
    EXPECT_NE(report->spectrumText.find("\"x\":125}"), std::string::npos);
    // Collecting starts again.
    EXPECT_FALSE(analysis.addWindow(y.data(), 1000, 1000.0f, start + 2s));
}

TEST(ScopeSpectrum, WithinTheFirstSecondNothingIsReported)
{
    std::vector<float> y(64, 1.0f);
    const auto start = CScopeSpectrum::Clock::time_point{};
    CScopeSpectrum analysis(start);
    // Half a second in, even ten windows give no report.
    for (int window = 0; window < 10; ++window)
        EXPECT_FALSE(analysis.addWindow(y.data(), 64, 100.0f, start + 500ms));
}

TEST(ScopeSpectrum, TooShortWindowsAreSkipped)
{
    std::vector<float> y(20, 1.0f);
    CScopeSpectrum analysis;
    testing::internal::CaptureStderr();
    // A 20-sample window is refused with an error on stderr naming the length. rfind at position 0
    // checks that the message starts with that text.
    EXPECT_FALSE(analysis.addWindow(y.data(), 20, 100.0f));
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind("Error: transformation length 20 is not decomposable into small prime factors. ", 0), 0u);
}
