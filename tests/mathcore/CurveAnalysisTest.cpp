#include "mathcore/CurveAnalysis.h"

#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

using namespace mathcore;
using mathcore::testing::fillSlice;
using mathcore::testing::indexes;
using mathcore::testing::kNaN;

namespace {

const double kPi = std::acos(-1.0);

std::vector<float> sample(std::size_t n, const std::function<double(double)>& f, double step = 1.0)
{
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = float(f(double(i) * step));
    return y;
}

std::vector<float> steps(std::size_t n, float step)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(i) * step;
    return x;
}

double bump(double x, double centre, double width)
{
    const double u = (x - centre) / width;
    return std::exp(-u * u);
}

std::vector<std::int32_t> ofKind(const std::vector<CurvePoint>& points, std::int32_t kind)
{
    std::vector<std::int32_t> found;
    for (const CurvePoint& p : points)
        if (p.kind == kind)
            found.push_back(p.index);
    return found;
}

}  // namespace

TEST(CurveAnalysisTest, DerivativeIsTheThreePointSlope)
{
    struct Case {
        std::vector<float> x;
        std::vector<float> y;
        std::vector<float> slope;
    };
    const std::vector<Case> cases = {
        {{0.0f, 1.0f, 3.0f, 4.0f}, {0.0f, 2.0f, 4.0f, 10.0f}, {2.0f, 4.0f / 3.0f, 8.0f / 3.0f, 6.0f}},
        {{1.0f, 3.0f}, {5.0f, 1.0f}, {-2.0f, -2.0f}},
        // A zero run gives NaN instead of a division by zero.
        {{1.0f, 1.0f, 2.0f}, {0.0f, 3.0f, 5.0f}, {kNaN, 5.0f, 2.0f}},
        // One sample has no slope.
        {{1.0f}, {3.0f}, {kNaN}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        SingleChannelDataRange slice;
        fillSlice(slice, c.x, c.y);
        derivative(slice);
        for (std::size_t i = 0; i < c.slope.size(); ++i) {
            if (std::isnan(c.slope[i]))
                EXPECT_TRUE(std::isnan(slice.y[i])) << c.x.size() << " samples, at " << i;
            else
                EXPECT_FLOAT_EQ(slice.y[i], c.slope[i]) << c.x.size() << " samples, at " << i;
        }
    }
}

TEST(CurveAnalysisTest, ExtremaAndZeroPointsOfACosine)
{
    // -cos + 0.1 over 250 samples: minima at 100 and 200, maxima at 50 and 150
    // (the first sample's slope is 0, so the minimum at 0 is not seen), and
    // crossings of 0 at acos(0.1) / 2 pi * 100 = 23.4 and then 76.6, 123.4, ...
    SingleChannelDataRange slice;
    fillSlice(slice, indexes(250), sample(250, [](double i) { return -std::cos(2.0 * kPi * i / 100.0) + 0.1; }), 7);
    const std::vector<CurvePoint> points = curveAnalysis(slice, 1000, 10.0f);

    ASSERT_EQ(points.size(), 9u);
    const std::vector<std::pair<std::int32_t, std::int32_t>> extrema = {
        {CurvePoint::kMaximum, 1050}, {CurvePoint::kMinimum, 1100}, {CurvePoint::kMaximum, 1150}, {CurvePoint::kMinimum, 1200}};
    for (std::size_t k = 0; k < extrema.size(); ++k) {
        EXPECT_EQ(points[k].kind, extrema[k].first) << k;
        EXPECT_EQ(points[k].index, extrema[k].second) << k;
    }
    EXPECT_EQ(ofKind(points, CurvePoint::kZero), (std::vector<std::int32_t>{1023, 1076, 1123, 1176, 1223}));
    // The slice is left as it was.
    EXPECT_FLOAT_EQ(slice.y[50], 1.1f);

    // Slopes below the threshold leave the zero points only.
    const std::vector<CurvePoint> flat = curveAnalysis(slice, 0, 250.0f);
    EXPECT_EQ(flat.size(), 5u);
    EXPECT_EQ(ofKind(flat, CurvePoint::kZero), (std::vector<std::int32_t>{23, 76, 123, 176, 223}));
}

TEST(CurveAnalysisTest, ZeroPointsAndSmallSlices)
{
    struct Case {
        const char* name;
        std::vector<float> y;
        std::vector<std::int32_t> zeroPoints;
    };
    const std::vector<Case> cases = {
        {"exact zero between signs", {1.0f, 0.0f, -1.0f}, {0, 1}},
        {"two zeros in a row", {2.0f, 0.0f, 0.0f, 3.0f}, {0, 1, 2}},
        {"touching zero", {2.0f, 1.0f, 0.0f, 1.0f, 2.0f}, {1, 2}},
        {"no crossing", {2.0f, 3.0f, 2.5f}, {}},
        {"one sample", {0.0f}, {}},
    };
    for (const Case& c : cases) {
        SingleChannelDataRange slice;
        fillSlice(slice, indexes(c.y.size()), c.y);
        const std::vector<CurvePoint> points = curveAnalysis(slice, 0, 1000.0f);
        EXPECT_EQ(ofKind(points, CurvePoint::kZero), c.zeroPoints) << c.name;
        EXPECT_EQ(points.size(), c.zeroPoints.size()) << c.name;
    }

    // An empty slice answers one zero point at 0, without the offset.
    SingleChannelDataRange empty;
    const std::vector<CurvePoint> none = curveAnalysis(empty, 40, 1.0f);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].kind, CurvePoint::kZero);
    EXPECT_EQ(none[0].index, 0);
}

TEST(CurveAnalysisTest, OddInputsEndTheScan)
{
    // Negative, NaN and infinite sensitivities and NaN samples must neither
    // hang nor read outside the slice.
    std::vector<float> y = sample(300, [](double i) { return std::sin(i / 10.0); });
    y[40] = kNaN;
    SingleChannelDataRange slice;
    fillSlice(slice, indexes(y.size()), y);
    for (float sensitivity : {-10.0f, 0.0f, kNaN, std::numeric_limits<float>::infinity()}) {
        curveAnalysis(slice, 0, sensitivity);
        peakAnalysis(slice, sensitivity);
    }
}

TEST(CurveAnalysisTest, SlopePeaksOfSeparatedBumps)
{
    const std::vector<float> series =
        sample(200, [](double k) { return 3.0 * bump(k, 60.0, 6.0) + 5.0 * bump(k, 140.0, 6.0); });
    const auto [second, strongest] = findSlopePeaks(series.data(), series.size());
    EXPECT_EQ(strongest.index, 140);
    EXPECT_FLOAT_EQ(strongest.value, 5.0f);
    EXPECT_EQ(second.index, 60);
    EXPECT_FLOAT_EQ(second.value, 3.0f);

    for (std::size_t count : {0u, 1u}) {
        const auto [a, b] = findSlopePeaks(series.data(), count);
        EXPECT_EQ(a.index, -1) << count;
        EXPECT_EQ(b.index, -1) << count;
        EXPECT_EQ(b.value, -1e33f) << count;
    }
    EXPECT_EQ(findSlopePeaks(nullptr, 50).second.index, -1);
}

TEST(CurveAnalysisTest, EquivalencePointOfOneStep)
{
    // 201 samples over x = 0 .. 20, the step at x = 10.
    const std::vector<float> x = steps(201, 0.1f);
    const auto rising = sample(201, [](double v) { return 7.0 + 5.0 * std::tanh((v - 10.0) / 0.5); }, 0.1);
    const auto falling = sample(201, [](double v) { return 7.0 - 5.0 * std::tanh((v - 10.0) / 0.5); }, 0.1);

    SingleChannelDataRange up, down;
    fillSlice(up, x, rising);
    fillSlice(down, x, falling);
    const EquivalenceResult a = equivalencePoints(up, 0);
    const EquivalenceResult b = equivalencePoints(down, 0);
    EXPECT_EQ(a.p1Index, 100);
    EXPECT_NEAR(a.x1, 10.0f, 0.02f);
    EXPECT_EQ(b.p1Index, a.p1Index);
    EXPECT_FLOAT_EQ(b.x1, a.x1);
    EXPECT_EQ(b.p2Index, a.p2Index);
    EXPECT_FLOAT_EQ(b.x2, a.x2);
    EXPECT_EQ(up.y[0], rising[0]);  // works on its own copy

    // 20 samples are enough: a series of 14 slope values is searched.
    for (int centre : {9, 10, 11}) {
        SingleChannelDataRange twenty;
        fillSlice(twenty, steps(20, 0.5f), sample(20, [&](double i) { return std::tanh((i - centre) / 1.5); }));
        const EquivalenceResult r = equivalencePoints(twenty, 1);
        EXPECT_EQ(r.p1Index, -1) << centre;
        EXPECT_EQ(r.p2Index, centre) << centre;
        EXPECT_NEAR(r.x2, 0.5f * float(centre), 1e-3f) << centre;
    }

    // Below 20 samples nothing is searched.
    SingleChannelDataRange shortSlice;
    fillSlice(shortSlice, steps(19, 0.1f), std::vector<float>(rising.begin() + 90, rising.begin() + 109));
    const EquivalenceResult none = equivalencePoints(shortSlice, 0);
    EXPECT_EQ(none.p1Index, -1);
    EXPECT_EQ(none.p2Index, -1);
    EXPECT_EQ(none.x1, 0.0f);
    EXPECT_EQ(none.x2, 0.0f);
}

TEST(CurveAnalysisTest, EquivalencePointsOfTwoSteps)
{
    // Steps at x = 6 and x = 14; `strongFirst` makes the step at 6 the steeper.
    const std::vector<float> x = steps(201, 0.1f);
    struct Case {
        bool strongFirst;
        int mode;
        float x1;
        float x2;
    };
    const std::vector<Case> cases = {
        {false, 1, 6.0f, 14.0f},   // first: second-strongest, second: strongest
        {false, 0, 14.0f, 14.0f},  // one point: the later one
        {true, 1, 14.0f, 6.0f},
        {true, 0, 14.0f, 6.0f},    // the later one is already the first
    };
    for (const Case& c : cases) {
        const double weak = 1.0, strong = 2.0;
        const double a = c.strongFirst ? strong : weak;
        const double b = c.strongFirst ? weak : strong;
        SingleChannelDataRange slice;
        fillSlice(slice, x, sample(201, [&](double v) {
            return a * std::tanh((v - 6.0) / 0.4) + b * std::tanh((v - 14.0) / 0.4);
        }, 0.1));
        const EquivalenceResult r = equivalencePoints(slice, c.mode);
        EXPECT_NEAR(r.x1, c.x1, 0.02f) << c.strongFirst << " mode " << c.mode;
        EXPECT_NEAR(r.x2, c.x2, 0.02f) << c.strongFirst << " mode " << c.mode;
        EXPECT_EQ(r.p1Index, int(std::lround(c.x1 * 10.0f))) << c.strongFirst << " mode " << c.mode;
        EXPECT_EQ(r.p2Index, int(std::lround(c.x2 * 10.0f))) << c.strongFirst << " mode " << c.mode;
    }
}

TEST(CurveAnalysisTest, EquivalencePointOnAStraightSlope)
{
    // A weak straight ramp (constant slope: the parabola through three slope
    // values has no vertex) and a steep step: the ramp's point takes the x of
    // the sample after its own, and the second point is not evaluated.
    const std::size_t n = 400;
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double ramp = i < 50 ? 0.0 : i > 150 ? 100.0 : double(i) - 50.0;
        y[i] = float(ramp + 200.0 * (1.0 + std::tanh((double(i) - 300.0) / 5.0)));
    }
    SingleChannelDataRange slice;
    fillSlice(slice, indexes(n), y);
    const EquivalenceResult r = equivalencePoints(slice, 1);
    ASSERT_GE(r.p1Index, 50);
    ASSERT_LE(r.p1Index, 150);
    EXPECT_EQ(r.x1, float(r.p1Index + 1));
    EXPECT_EQ(r.p2Index, -1);
    EXPECT_EQ(r.x2, 0.0f);
}

TEST(CurveAnalysisTest, PeaksOfSeparatedBumps)
{
    SingleChannelDataRange slice;
    fillSlice(slice, indexes(400),
              sample(400, [](double i) { return 1.0 + 5.0 * bump(i, 100.0, 8.0) + 3.0 * bump(i, 300.0, 8.0); }), 1000);
    const std::vector<PeakInfo> peaks = peakAnalysis(slice, 1.0f);
    ASSERT_EQ(peaks.size(), 2u);
    const std::int32_t centres[] = {1100, 1300};
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(peaks[k].max, centres[k]) << k;
        EXPECT_LT(peaks[k].begin, centres[k] - 3) << k;
        EXPECT_GT(peaks[k].begin, centres[k] - 30) << k;
        EXPECT_GT(peaks[k].end, centres[k] + 3) << k;
        EXPECT_LT(peaks[k].end, centres[k] + 30) << k;
        EXPECT_EQ(peaks[k].area, 0.0f);
        EXPECT_EQ(peaks[k].height, 0.0f);
    }
    EXPECT_FLOAT_EQ(slice.y[100], 6.0f);  // the slice is left as it was

    // With sensitivity 0 the first peak begins at sample 0, whose slope is 0.
    const std::vector<PeakInfo> everything = peakAnalysis(slice, 0.0f);
    ASSERT_FALSE(everything.empty());
    EXPECT_EQ(everything[0].begin, 1000);
}

TEST(CurveAnalysisTest, PeaksAtTheEndOfTheData)
{
    struct Case {
        const char* name;
        std::function<double(double)> curve;
        std::vector<std::int32_t> maxima;
        std::int32_t lastEnd;  // -1: not checked
    };
    const std::vector<Case> cases = {
        // The steep fall runs into the last sample.
        {"fall to the end", [](double i) { return 4.0 * bump(i, 190.0, 4.0); }, {190}, 199},
        // A rise without a fall after it adds nothing.
        {"rise at the end", [](double i) { return 4.0 * bump(i, 60.0, 4.0) + 4.0 * bump(i, 230.0, 20.0); }, {60}, -1},
        {"flat", [](double) { return 1.0; }, {}, -1},
    };
    for (const Case& c : cases) {
        SingleChannelDataRange slice;
        fillSlice(slice, indexes(200), sample(200, c.curve));
        const std::vector<PeakInfo> peaks = peakAnalysis(slice, 1.0f);
        std::vector<std::int32_t> maxima;
        for (const PeakInfo& p : peaks)
            maxima.push_back(p.max);
        EXPECT_EQ(maxima, c.maxima) << c.name;
        if (c.lastEnd >= 0 && !peaks.empty()) {
            EXPECT_EQ(peaks.back().end, c.lastEnd) << c.name;
        }
    }

    SingleChannelDataRange twoSamples;
    fillSlice(twoSamples, {0.0f, 1.0f}, {0.0f, 5.0f});
    EXPECT_TRUE(peakAnalysis(twoSamples, 1.0f).empty());
}

TEST(CurveAnalysisTest, CompletePeaksMeasuresAreaAndHeight)
{
    const std::vector<float> x = {0.0f, 1.0f, 2.0f, 3.0f, 5.0f};
    const std::vector<float> y = {2.0f, 4.0f, 6.0f, 1.0f, 3.0f};
    std::vector<PeakInfo> peaks = {
        {0, 0, 3},  // a peak at the first sample has its real height
        {1, 2, 5},
        {2, 2, 3},  // one sample: no area
        {3, 4, 6},  // past the end
        {-1, 0, 2},
    };
    completePeaks(peaks, x.data(), y.data(), x.size());
    EXPECT_FLOAT_EQ(peaks[0].height, 2.0f);
    EXPECT_FLOAT_EQ(peaks[0].area, 8.0f);  // (2 + 4) / 2 + (4 + 6) / 2
    EXPECT_FLOAT_EQ(peaks[1].height, 6.0f);
    EXPECT_FLOAT_EQ(peaks[1].area, 5.0f + 3.5f + 4.0f);
    EXPECT_FLOAT_EQ(peaks[2].area, 0.0f);
    EXPECT_FLOAT_EQ(peaks[3].height, 3.0f);
    EXPECT_TRUE(std::isnan(peaks[3].area));
    EXPECT_TRUE(std::isnan(peaks[4].area));
}
