/*
 * Checks the mathcore analysis kernels on slices and ranges filled by the test support helpers:
 * integral and average, loopArea, secantLine, smooth and fillLinear. Most cases compare against
 * numbers worked by hand. smooth is compared sample by sample with a centred moving mean, computed
 * in double on seeded random data. Degenerate inputs (empty, one sample, no x span, an unusable
 * channel) must give fixed answers of 0 or NaN.
 */
#include "mathcore/AnalysisKernels.h"

#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace mathcore;
using mathcore::testing::fillRange;
using mathcore::testing::fillSlice;
using mathcore::testing::indexes;
using mathcore::testing::kNaN;

namespace {

const double kPi = std::acos(-1.0);

struct Series {
    std::vector<float> x;
    std::vector<float> y;
};

// Values run from 0 to 9.999 in steps of 0.001, the same for each seed.
std::vector<float> randomValues(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<float> values(n);
    for (float& v : values)
        v = float(generator() % 10000) / 1000.0f;
    return values;
}

// Centred mean over `window` samples with the ends repeated, in double.
std::vector<double> referenceMovingMean(const std::vector<float>& y, std::int64_t window)
{
    const std::int64_t n = std::int64_t(y.size());
    // Window 3 gives half 1, so sample i averages i−1 to i+1. Indexes past either end are clamped,
    // which repeats the end sample: for {1,2,3}, entry 0 is (1+1+2)/3 = 4/3.
    const std::int64_t half = window / 2;
    std::vector<double> out(y.size());
    for (std::int64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::int64_t k = i - half; k <= i + half; ++k)
            sum += y[std::size_t(std::clamp<std::int64_t>(k, 0, n - 1))];
        out[std::size_t(i)] = sum / double(window);
    }
    return out;
}

}  // namespace

TEST(AnalysisKernelsTest, IntegralAndAverage)
{
    struct Case {
        Series series;
        float integral;
        float average;
    };
    // The average is the mean of y, not the area over the span. The uneven line has area 8 over a
    // span of 2, yet its five y values average 19.25/5 = 3.85. Two samples give (1+3)/2·2 = 4, and
    // falling x gives (1+1)/2·(0−2) = −2.
    const std::vector<Case> cases = {
        {{{}, {}}, 0.0f, 0.0f},
        {{{3.0f}, {7.0f}}, 0.0f, 7.0f},
        {{{0.0f, 2.0f}, {1.0f, 3.0f}}, 4.0f, 2.0f},
        // A line over uneven steps: the trapezoids are exact, 3x + 1 over [0, 2] is 8.
        {{{0.0f, 0.25f, 1.0f, 1.5f, 2.0f}, {1.0f, 1.75f, 4.0f, 5.5f, 7.0f}}, 8.0f, 3.85f},
        // Falling x gives a negative area.
        {{{2.0f, 0.0f}, {1.0f, 1.0f}}, -2.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.series.x, c.series.y);
        EXPECT_FLOAT_EQ(integral(slice), c.integral) << c.series.y.size() << " samples";
        EXPECT_FLOAT_EQ(average(slice), c.average) << c.series.y.size() << " samples";
    }

    // A count of 5, with the arrays as a default range leaves them, must still answer 0 for both.
    SingleChannelDataRange missingArrays;
    missingArrays.count = 5;
    EXPECT_EQ(integral(missingArrays), 0.0f);
    EXPECT_EQ(average(missingArrays), 0.0f);
}

TEST(AnalysisKernelsTest, LoopAreaOfACircleIsItsArea)
{
    // 400 steps around the unit circle. The 400-sided polygon falls short of π by about 1.3e-4,
    // well inside the 2e-3 allowed.
    const int points = 400;
    std::vector<float> x, y, time;
    for (int i = 0; i <= points; ++i) {  // the last sample closes the loop
        const double angle = 2.0 * kPi * i / points;
        x.push_back(float(std::cos(angle)));
        y.push_back(float(std::sin(angle)));
        time.push_back(float(i));
    }
    MultiChannelDataRange range;
    fillRange(range, time, x, y, 1);
    EXPECT_NEAR(loopArea(range, 0), kPi, 2e-3);

    // The same loop with the channels swapped, x in channel 1.
    MultiChannelDataRange swapped;
    fillRange(swapped, time, y, x, 0);
    EXPECT_NEAR(loopArea(swapped, 1), kPi, 2e-3);

    // The last sample takes no part, however far off it lies.
    x.back() = 50.0f;
    y.back() = -50.0f;
    MultiChannelDataRange outlier;
    fillRange(outlier, time, x, y, 1);
    EXPECT_FLOAT_EQ(loopArea(outlier, 0), loopArea(range, 0));
}

TEST(AnalysisKernelsTest, LoopAreaDegenerateRanges)
{
    struct Case {
        std::vector<float> x;
        std::vector<float> y;
        int xChannel;
    };
    const std::vector<Case> cases = {
        {{}, {}, 0},
        // Three samples: each branch holds at most one point.
        {{0.0f, 1.0f, 0.5f}, {0.0f, 5.0f, -5.0f}, 0},
        // No x span: the chord has no slope and nothing is divided by zero.
        {{2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, {0.0f, 1.0f, -1.0f, 3.0f, 0.0f}, 0},
        // Only channels 0 and 1 can serve as x.
        {{0.0f, 1.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f, 0.0f}, 2},
    };
    for (const Case& c : cases) {
        MultiChannelDataRange range;
        fillRange(range, indexes(c.x.size()), c.x, c.y, 1);
        EXPECT_EQ(loopArea(range, c.xChannel), 0.0f) << c.x.size() << " samples";
    }

    MultiChannelDataRange oneChannel;
    fillRange(oneChannel, indexes(5), {0.0f, 1.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f, 0.0f}, 1);
    // With one channel there is no pair to measure, so the answer is 0.
    oneChannel.channelCount = 1;
    EXPECT_EQ(loopArea(oneChannel, 0), 0.0f);
    oneChannel.channelCount = 2;
}

TEST(AnalysisKernelsTest, SecantLineCrossings)
{
    // The secant runs from the first sample to the last. In the first case, (0,5) to (10,15) gives
    // slope 1, meeting the left edge at (0,5) and the top edge at (5,10), while the middle sample
    // (4,0) plays no part.
    const SecantRectangle box{10.0f, 10.0f, 0.0f, 0.0f};  // maxx, maxy, minx, miny
    struct Case {
        const char* name;
        Series series;
        SecantLine expected;
    };
    // (5,10) to (15,−10) has slope −2, and both reported points fall on the corner (10,0). The
    // outside case keeps its slope with zero points, and the empty case expects every field to be
    // 0.
    const std::vector<Case> cases = {
        {"left and top edge", {{0.0f, 4.0f, 10.0f}, {5.0f, 0.0f, 15.0f}}, {1.0f, 0.0f, 5.0f, 5.0f, 10.0f}},
        // Through two corners: every edge accepts, the bottom edge comes last.
        {"diagonal", {{0.0f, 10.0f}, {0.0f, 10.0f}}, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"horizontal", {{2.0f, 8.0f}, {5.0f, 5.0f}}, {0.0f, 0.0f, 5.0f, 10.0f, 5.0f}},
        {"falling through right and bottom", {{5.0f, 15.0f}, {10.0f, -10.0f}}, {-2.0f, 10.0f, 0.0f, 10.0f, 0.0f}},
        {"outside", {{0.0f, 1.0f}, {20.0f, 21.0f}}, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {"empty", {{}, {}}, {}},
    };
    for (const Case& c : cases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.series.x, c.series.y);
        const SecantLine line = secantLine(slice, box);
        EXPECT_FLOAT_EQ(line.m, c.expected.m) << c.name;
        EXPECT_FLOAT_EQ(line.x1, c.expected.x1) << c.name;
        EXPECT_FLOAT_EQ(line.y1, c.expected.y1) << c.name;
        EXPECT_FLOAT_EQ(line.x2, c.expected.x2) << c.name;
        EXPECT_FLOAT_EQ(line.y2, c.expected.y2) << c.name;
    }

    // Equal first and last x: no slope, no crossing.
    SingleChannelDataRange vertical;
    fillSlice(vertical, {3.0f, 4.0f, 3.0f}, {1.0f, 2.0f, 9.0f});
    const SecantLine line = secantLine(vertical, box);
    EXPECT_TRUE(std::isnan(line.m));
    EXPECT_EQ(line.x1, 0.0f);
    EXPECT_EQ(line.y1, 0.0f);
    EXPECT_EQ(line.x2, 0.0f);
    EXPECT_EQ(line.y2, 0.0f);
}

TEST(AnalysisKernelsTest, SmoothIsACentredMeanWithTheEndsRepeated)
{
    struct Case {
        std::size_t count;
        std::uint32_t level;
        std::int64_t window;
    };
    // Below 2000 samples the window is 3 at any level. Above that, the level sets it: 0 gives 3,
    // while 3 at 4000 samples and 2 at 6500 both give 15.
    const std::vector<Case> cases = {
        {5, 4, 3},
        {1999, 7, 3},  // below 2000 samples the level does not matter
        {4000, 0, 3},
        {4000, 3, 15},
        {6500, 2, 15},
    };
    for (const Case& c : cases) {
        // Seeding with the count keeps each case's data reproducible and different from the
        // others.
        const std::vector<float> y = randomValues(c.count, unsigned(c.count));
        SingleChannelDataRange slice;
        fillSlice(slice, indexes(c.count), y);
        smooth(slice, c.level);
        const std::vector<double> expected = referenceMovingMean(y, c.window);
        for (std::size_t i = 0; i < c.count; ++i)
            ASSERT_NEAR(slice.y[i], expected[i], 2e-3) << c.count << " samples, level " << c.level << ", at " << i;
    }

    // One sample averages only copies of itself.
    SingleChannelDataRange single;
    fillSlice(single, {1.0f}, {4.0f});
    smooth(single, 1);
    EXPECT_FLOAT_EQ(single.y[0], 4.0f);
}

TEST(AnalysisKernelsTest, SmoothWithAnAbsurdLevelStaysBounded)
{
    // Any mean of the samples lies between their smallest and largest value. So even the largest
    // level must keep every result inside that range, within 1e-3.
    const std::vector<float> y = randomValues(4000, 11);
    SingleChannelDataRange slice;
    fillSlice(slice, indexes(y.size()), y);
    smooth(slice, 0xFFFFFFFFu);
    const auto [low, high] = std::minmax_element(y.begin(), y.end());
    for (std::uint32_t i = 0; i < slice.count; ++i) {
        ASSERT_GE(slice.y[i], *low - 1e-3f) << i;
        ASSERT_LE(slice.y[i], *high + 1e-3f) << i;
    }
}

TEST(AnalysisKernelsTest, FillLinear)
{
    SingleChannelDataRange slice;
    fillSlice(slice, {9.0f, 8.0f, 7.0f, 6.0f, 5.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    // Five samples from 2 to 12 step by 2, matching (12 − 2) / 5. y becomes 2, 4, …, 10, x is left
    // alone, and the answer is the step.
    EXPECT_FLOAT_EQ(fillLinear(slice, 2.0f, 12.0f), 2.0f);
    EXPECT_EQ(std::vector<float>(slice.y, slice.y + 5), (std::vector<float>{2.0f, 4.0f, 6.0f, 8.0f, 10.0f}));
    EXPECT_EQ(std::vector<float>(slice.x, slice.x + 5), (std::vector<float>{9.0f, 8.0f, 7.0f, 6.0f, 5.0f}));

    SingleChannelDataRange empty;
    // An empty slice answers 0.05, not a step taken from the bounds.
    EXPECT_FLOAT_EQ(fillLinear(empty, 2.0f, 12.0f), 0.05f);
}
