#include "mathcore/BloodPressure.h"

#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace mathcore;
using mathcore::testing::fillSlice;
using mathcore::testing::indexes;
using mathcore::testing::kNaN;

namespace {

// The (h + 1)-th smallest of the window around each sample, the ends
// repeated, by sorting every window.
std::vector<float> referenceMedian(const std::vector<float>& v, int window)
{
    const long n = long(v.size());
    const long h = window / 2;
    std::vector<float> out;
    for (long j = 0; j < n; ++j) {
        std::vector<float> w;
        for (long k = j - h; k <= j + h; ++k)
            w.push_back(v[std::size_t(std::clamp(k, 0L, n - 1))]);
        std::nth_element(w.begin(), w.begin() + h, w.end());
        out.push_back(w[std::size_t(h)]);
    }
    return out;
}

std::vector<float> run(const std::vector<float>& values, int window, bool enabled = true)
{
    RunningMedian median(window);
    return median.apply(values.data(), values.size(), enabled);
}

// A cuff curve, 100 samples per time unit: pumped up to 180 over 2 units,
// then let down by 2 per unit to 44 while a pulse of period 1 (rise 0.2,
// fall 0.8) rides on it with an amplitude that peaks at a pressure of 100.
struct CuffCurve {
    std::vector<float> x;
    std::vector<float> y;
};

CuffCurve cuffCurve(double timeScale)
{
    CuffCurve c;
    const int n = 7000;
    for (int i = 0; i < n; ++i) {
        const double t = i * 0.01;
        double p;
        if (t < 2.0) {
            p = 90.0 * t;
        } else {
            p = 180.0 - 2.0 * (t - 2.0);
            const double u = (p - 100.0) / 20.0;
            const double phase = std::fmod(t - 2.0, 1.0);
            const double wave = phase < 0.2 ? phase / 0.2 : 1.0 - (phase - 0.2) / 0.8;
            p += 6.0 * std::exp(-u * u) * wave;
        }
        c.x.push_back(float(t * timeScale));
        c.y.push_back(float(p));
    }
    return c;
}

std::vector<float> evaluate(const CuffCurve& curve, std::vector<float>& output)
{
    SingleChannelDataRange slice;
    fillSlice(slice, curve.x, curve.y);
    bloodPressure(slice, output);
    return output;
}

}  // namespace

TEST(BloodPressureTest, RunningMedianCases)
{
    struct Case {
        const char* name;
        std::vector<float> values;
        int window;
        std::vector<float> expected;
    };
    std::vector<float> spike9(40, 1.0f), spike10(40, 1.0f);
    std::fill(spike9.begin() + 15, spike9.begin() + 24, 8.0f);
    std::fill(spike10.begin() + 15, spike10.begin() + 25, 8.0f);
    const std::vector<Case> cases = {
        {"window 3", {1.0f, 5.0f, 2.0f}, 3, {1.0f, 2.0f, 2.0f}},
        {"constant", std::vector<float>(30, 4.5f), 19, std::vector<float>(30, 4.5f)},
        {"spike of 9", spike9, 19, std::vector<float>(40, 1.0f)},
        {"spike of 10", spike10, 19, spike10},  // a window over all of it holds 10 of 19
        {"one value", {3.0f}, 19, {3.0f}},
        {"empty", {}, 19, {}},
        {"NaN orders last", {1.0f, kNaN, 3.0f}, 3, {1.0f, 3.0f, 3.0f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.values, c.window), c.expected) << c.name;

    const std::vector<float> raw = {3.0f, 1.0f, 2.0f};
    EXPECT_EQ(run(raw, 19, false), raw);
}

TEST(BloodPressureTest, RunningMedianMatchesSortedWindows)
{
    std::mt19937 generator(5);
    for (std::size_t n : {5u, 18u, 300u}) {
        std::vector<float> values(n);
        for (float& v : values)
            v = float(generator() % 12);  // many equal values
        for (int window : {1, 3, 4, 19, 51}) {
            const int odd = window % 2 == 0 ? window + 1 : window;
            EXPECT_EQ(run(values, window), referenceMedian(values, odd)) << n << " values, window " << window;
        }
    }

    // The same object serves several series, each from a clear start.
    RunningMedian median(5);
    const std::vector<float> a = {9.0f, 9.0f, 1.0f, 9.0f, 9.0f, 9.0f};
    const std::vector<float> b = {1.0f, 2.0f, 3.0f};
    median.apply(a.data(), a.size());
    EXPECT_EQ(median.apply(b.data(), b.size()), referenceMedian(b, 5));
}

TEST(BloodPressureTest, CuffCurve)
{
    // Half the largest amplitude at 100 + 20 sqrt(ln 2) = 116.7, 85 % of it
    // at 100 - 20 sqrt(-ln 0.85) = 91.9, each within one pulse's fall of
    // the pressure. A rise of 0.2 is a rate of 60; the filter and the
    // falling pressure stretch the measured rise a little.
    std::vector<float> output;
    evaluate(cuffCurve(1.0), output);
    ASSERT_EQ(output.size(), 3u);
    EXPECT_NEAR(output[0], 116.7f, 3.0f);
    EXPECT_NEAR(output[1], 91.9f, 3.0f);
    EXPECT_GE(output[2], 48.0f);
    EXPECT_LE(output[2], 60.0f);
    for (float v : output)
        EXPECT_EQ(v, std::round(v));
}

TEST(BloodPressureTest, RateLimitsAndEmptyResults)
{
    std::vector<float> normal;
    evaluate(cuffCurve(1.0), normal);
    // Rises half as long are twice the rate, still counted; at a fifth the
    // rates pass 200 and no oscillation is left.
    std::vector<float> output;
    evaluate(cuffCurve(0.5), output);
    EXPECT_EQ(output[0], normal[0]);
    EXPECT_EQ(output[1], normal[1]);
    EXPECT_NEAR(output[2], 2.0f * normal[2], 4.0f);
    evaluate(cuffCurve(0.2), output);
    ASSERT_EQ(output.size(), 3u);
    for (float v : output)
        EXPECT_TRUE(std::isnan(v));

    // The largest value last: no stretch after the peak.
    CuffCurve rising{indexes(100), indexes(100)};
    evaluate(rising, output);
    ASSERT_EQ(output.size(), 3u);
    EXPECT_TRUE(std::isnan(output[0]));

    // Nothing is carried from one data set to the next.
    evaluate(cuffCurve(1.0), output);
    EXPECT_EQ(output, normal);

    SingleChannelDataRange empty;
    bloodPressure(empty, output);
    EXPECT_EQ(output.size(), 3u);
}
