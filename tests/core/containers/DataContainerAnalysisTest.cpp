/*
 * Exercises the analysis operations of core::CDataContainer over a database::DataPool: interval
 * selection, integral, average, secant, spectrum, curve and peak rows, equivalence points,
 * smoothing, linear fill and formula fitting. DataSet gives the pool the id kPoolId, stores the
 * samples and builds a container named for that id over the same pool. fileValues reads the pool
 * back, and storeValues reads channel 0 of the container's rows, so a test can check that a write
 * reached both. Each interval end comes from at(x), and a NaN x stands for the newest sample.
 */
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "mathcore/CurveFit.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/AnalysisTestData.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace analysis_data;

namespace {

// Used both as a missing interval end and, in the iteration-limit test, as the fit tolerance.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Curve and peak rows are checked to carry this id, so it must match what the container was named
// for.
constexpr int kPoolId = 7;

// A data container over a data pool of the samples.
struct DataSet {
    // The id and the samples are set before the container is built, so the container starts over a
    // filled pool with its final id.
    DataSet(const std::vector<float>& x, const std::vector<float>& y) : pool(std::make_shared<database::DataPool>())
    {
        pool->setId(kPoolId);
        pool->setSamples(x, y);
        container = std::make_unique<core::CDataContainer>(core::CDataContainer::nameFor(kPoolId), pool);
    }

    // Only y is returned; comparing it with storeValues shows whether an operation wrote its
    // result back to the pool.
    std::vector<float> fileValues() const
    {
        std::vector<float> x, y;
        pool->getSamples(x, y);
        return y;
    }

    // values.at(0) throws if a row has no channel, which fails the test instead of reading past
    // the row.
    std::vector<float> storeValues() const
    {
        std::vector<float> y;
        for (const auto& row : container->getAllDatasets())
            y.push_back(row.values.at(0));
        return y;
    }

    std::shared_ptr<database::DataPool> pool;
    std::unique_ptr<core::CDataContainer> container;
};

// Only x matters to these tests; the second member is always NaN.
core::IntervalPoint at(float x)
{
    return {x, kNaN};
}

// NaN as the property tree writes it.
bool isNaNText(const std::string& text)
{
    // The printed sign of a NaN is not fixed, so both spellings count.
    return text == "nan" || text == "-nan";
}

// A null pointer gives an empty vector, which the empty-set test relies on.
std::vector<float> valuesOf(const mathcore::SingleChannelDataRange& slice, bool x)
{
    const float* values = x ? slice.x : slice.y;
    return values ? std::vector<float>(values, values + slice.count) : std::vector<float>();
}

}  // namespace

TEST(DataContainerAnalysis, IntervalRunsFromTheStartSampleUpToButNotIncludingTheEndIndex)
{
    DataSet data(grid(10), {5, 1, 4, 2, 8, 3, 7, 6, 0, 9});
    struct Case {
        float from;
        float to;
        std::vector<float> x;  // the samples taken
        float integral;
        float average;
    };
    // Worked case from 0 to 3: samples 0, 1, 2 with y 5, 1, 4; trapezoids (5+1)/2 + (1+4)/2 = 3 +
    // 2.5; average (5+1+4)/3 = 10/3. The end sample 3 is never included.
    const std::vector<Case> cases = {
        {0, 3, {0, 1, 2}, 3.0f + 2.5f, 10.0f / 3.0f},
        {1, 3, {1, 2}, 2.5f, 2.5f},
        // Ends between samples: from the sample at or before the start, up to the end.
        {0, 2.5f, {0, 1, 2}, 3.0f + 2.5f, 10.0f / 3.0f},
        {6, 7.5f, {6, 7}, 6.5f, 6.5f},  // the index search alone answers 9 for 7.5
        {0.5f, 5.5f, {0, 1, 2, 3, 4, 5}, 3.0f + 2.5f + 3.0f + 5.0f + 5.5f, 23.0f / 6.0f},
        // A missing end is the newest sample, which the interval leaves out.
        {6, kNaN, {6, 7, 8}, 6.5f + 3.0f, 13.0f / 3.0f},
        {-5, kNaN, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 33.5f, 4.0f},
    };
    for (const auto& c : cases) {
        auto& container = *data.container;
        // grid(10) has x equal to the index, so slice.first must equal the first selected x.
        const auto slice = container.selectRange(at(c.from), at(c.to));
        EXPECT_EQ(valuesOf(slice, true), c.x) << c.from;
        EXPECT_EQ(slice.first, static_cast<std::uint32_t>(c.x.front())) << c.from;
        EXPECT_FLOAT_EQ(container.integral(at(c.from), at(c.to)), c.integral) << c.from;
        EXPECT_FLOAT_EQ(container.average(at(c.from), at(c.to)), c.average) << c.from;
    }
    // The slope (4 - 5) / 2 runs from sample 0 to sample 2, so the secant also stops before the
    // end index 3.
    const auto secant = data.container->secantLine(at(0), at(3), {10, 10, -1, -1});
    EXPECT_FLOAT_EQ(secant.m, (4.0f - 5.0f) / 2.0f);
}

TEST(DataContainerAnalysis, EmptyDataSetAnswersTheEmptyResults)
{
    // Empty x and y: every operation must return its empty or zero result without touching
    // samples.
    DataSet data({}, {});
    auto& container = *data.container;
    EXPECT_EQ(container.intervalIndexes(at(0), at(kNaN)), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(container.integral(at(0), at(kNaN)), 0.0f);
    EXPECT_EQ(container.average(at(0), at(kNaN)), 0.0f);
    EXPECT_EQ(container.selectRange(at(0), at(kNaN)).count, 0u);
    EXPECT_EQ(container.amplitudeSpectrum(at(0), at(kNaN), 0.0f).count, 0u);
    EXPECT_TRUE(container.peakAnalysis(at(0), at(kNaN), 1.0f).empty());
    EXPECT_EQ(container.equivalencePoint(at(0), at(kNaN), 1).p1Index, -1);
    // The kernel's single zero point of an empty interval refers to no sample.
    const auto rows = container.curveAnalysis(at(0), at(kNaN), 1.0f);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(isNaNText(rows.front().second.get<std::string>("time")));
    container.smooth(at(0), at(kNaN), 0, 1);
    EXPECT_FLOAT_EQ(container.fillLinear(0, 1), 0.05f);
    // Nothing to fit: the parameters are undetermined, not their start values.
    const auto fitted = container.fitFormula("a*x+b", 100, 1, 1e-6f);
    EXPECT_TRUE(std::isnan(fitted.at("a")));
    EXPECT_TRUE(data.fileValues().empty());
}

TEST(DataContainerAnalysis, CurveRowsCountFromOneWithAbsoluteSamples)
{
    const auto x = grid(250);
    // Starting at sample 30 checks that row numbering starts at 1 and sample references stay
    // absolute.
    DataSet data(x, curveAt(x, shiftedCosine));
    // From sample 30 on: the rows must address the whole series, not the interval.
    expectShiftedCosineRows(data.container->curveAnalysis(at(30), at(kNaN), 10.0f), 1, kPoolId);
}

TEST(DataContainerAnalysis, ZeroPointBetweenTwoZeroValuesHasNoTime)
{
    // Zeros at samples 1 and 2 give three rows; the middle one, spanning two zero values, has a
    // NaN time.
    DataSet data(grid(5), {2, 0, 0, 3, 5});
    std::vector<std::string> times;
    for (const auto& [key, row] : data.container->curveAnalysis(at(0), at(kNaN), 1000.0f))
        times.push_back(row.get<std::string>("time"));
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0], "1");
    EXPECT_TRUE(isNaNText(times[1])) << times[1];
    EXPECT_EQ(times[2], "2");
}

TEST(DataContainerAnalysis, PeakRowsDescribeThePeaksOfTheWholeSeries)
{
    // x in half units: a row that mixed up indexes and x would show it.
    const auto x = grid(400, 0.5);
    // y is evaluated on the unit grid while x uses half units, so index i sits at x = i/2 and
    // twoBumps(2 * x) gives the expected y.
    const auto y = curveAt(grid(400), twoBumps);
    DataSet data(x, y);
    const auto rows = data.container->peakAnalysis(at(10), at(kNaN), 1.0f);
    ASSERT_EQ(rows.size(), 2u);
    const float maxima[] = {50.0f, 150.0f};
    int k = 0;
    for (const auto& [key, row] : rows) {
        EXPECT_EQ(row.get<int>("no"), k + 1);
        EXPECT_EQ(row.get<int>("id"), kPoolId);
        EXPECT_EQ(row.get<float>("max"), maxima[k]);
        EXPECT_FLOAT_EQ(row.get<float>("maxY"), float(twoBumps(2.0 * maxima[k])));
        EXPECT_FLOAT_EQ(row.get<float>("height"), row.get<float>("maxY"));
        const float begin = row.get<float>("begin"), end = row.get<float>("end");
        EXPECT_FLOAT_EQ(row.get<float>("beginY"), float(twoBumps(2.0 * begin)));
        EXPECT_FLOAT_EQ(row.get<float>("endY"), float(twoBumps(2.0 * end)));
        // Trapezoids from the begin sample up to the one before the end.
        double area = 0;
        // Each trapezoid has width 0.5, so its area is (y[i] + y[i+1]) * 0.5 / 2 = 0.25 times the
        // sum.
        for (int i = int(2 * begin); i + 1 < int(2 * end); ++i)
            area += (y[i] + y[i + 1]) * 0.25;
        EXPECT_NEAR(row.get<float>("area"), area, 1e-3 * area);
        ++k;
    }
}

TEST(DataContainerAnalysis, EquivalencePointsAndTheirHalfWayPoints)
{
    struct Case {
        bool strongFirst;
        int mode;
        float x1, x2;
        float pks1X, pks2X;
    };
    const std::vector<Case> cases = {
        {false, 1, 6, 14, 3, 10},   // the later point's half-way point lies between the two
        {true, 1, 14, 6, 10, 3},    // the second point before the first
        {false, 0, 14, 14, 7, 7},   // one point
    };
    // x runs 0, 0.1, …, 20.1; from x = 1, interval index i sits at x = 1 + 0.1 * i, which is what
    // the p1X and p2X checks rely on.
    const auto x = grid(202, 0.1);
    for (const auto& c : cases) {
        DataSet data(x, curveAt(x, [&](double v) { return twoSteps(v, c.strongFirst); }));
        // From x = 1: the indexes count from the interval's first sample.
        const auto r = data.container->equivalencePoint(at(1.0f), at(kNaN), c.mode);
        const std::string name = std::to_string(c.strongFirst) + " mode " + std::to_string(c.mode);
        EXPECT_NEAR(r.x1, c.x1, 0.02f) << name;
        EXPECT_NEAR(r.x2, c.x2, 0.02f) << name;
        ASSERT_GE(r.p1Index, 0) << name;
        ASSERT_GE(r.p2Index, 0) << name;
        EXPECT_NEAR(r.p1X, c.x1, 0.051f) << name;
        // This ties p1Index to the interval's first sample and not to the start of the series.
        EXPECT_NEAR(r.p1X, 1.0f + 0.1f * float(r.p1Index), 1e-4f) << name;
        EXPECT_FLOAT_EQ(r.p1Y, float(twoSteps(r.p1X, c.strongFirst))) << name;
        EXPECT_NEAR(r.p2X, 1.0f + 0.1f * float(r.p2Index), 1e-4f) << name;
        EXPECT_NEAR(r.pks1X, c.pks1X, 0.02f) << name;
        EXPECT_NEAR(r.pks2X, c.pks2X, 0.02f) << name;
        EXPECT_NEAR(r.pks1, twoSteps(r.pks1X, c.strongFirst), 1e-3) << name;
        EXPECT_NEAR(r.pks2, twoSteps(r.pks2X, c.strongFirst), 1e-3) << name;
    }
}

TEST(DataContainerAnalysis, SmoothingRewritesTheIntervalAndTheFile)
{
    DataSet data(grid(7), {0, 0, 9, 0, 0, 0, 7});
    // Samples 0 … 5, averaged over three with the ends repeated; the newest stays.
    data.container->smooth(at(0), at(kNaN), 0, 1);
    // Worked: sample 1 = (0+0+9)/3 = 3, sample 2 = (0+9+0)/3 = 3, sample 3 = (9+0+0)/3 = 3; sample
    // 0 repeats its end, giving 0; sample 6 is the newest and stays 7.
    const std::vector<float> smoothed = {0, 3, 3, 3, 0, 0, 7};
    EXPECT_EQ(data.storeValues(), smoothed);
    EXPECT_EQ(data.fileValues(), smoothed);

    // With the skip flag set the store's values still reach the file.
    int position = 0;
    // Writes 42 into the store only; after the second smooth the file shows 42 for the newest
    // sample, with the earlier smoothed values unchanged.
    data.container->getStore().setValueAt(position, 0, 42.0f, 6.0f);
    data.container->smooth(at(0), at(kNaN), 1, 1);
    EXPECT_EQ(data.fileValues(), (std::vector<float>{0, 3, 3, 3, 0, 0, 42}));
}

TEST(DataContainerAnalysis, LinearFillReplacesTheWholeChannel)
{
    DataSet data(grid(5), {9, 9, 9, 9, 9});
    // Five samples from 2 up to but not including 12 step by 2, giving 2, 4, 6, 8, 10; the call
    // returns 2.
    EXPECT_FLOAT_EQ(data.container->fillLinear(2, 12), 2.0f);
    const std::vector<float> ramp = {2, 4, 6, 8, 10};
    EXPECT_EQ(data.storeValues(), ramp);
    EXPECT_EQ(data.fileValues(), ramp);
}

TEST(DataContainerAnalysis, AmplitudeSpectrumAtTheIntervalsRate)
{
    // Eight samples of the interval at 2 per second (the ninth is the newest):
    // a cosine of two periods over the offset 1.
    const auto x = grid(9, 0.5);
    std::vector<float> y;
    for (int i = 0; i < 9; ++i)
        y.push_back(float(1.0 + std::cos(2.0 * kPi * 2.0 * i / 8.0)));
    DataSet data(x, y);
    const auto spectrum = data.container->amplitudeSpectrum(at(-1), at(kNaN), 1.0f);
    EXPECT_EQ(valuesOf(spectrum, true), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
    const auto magnitudes = valuesOf(spectrum, false);
    ASSERT_EQ(magnitudes.size(), 4u);
    const float expected[] = {0, 0, 4, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(magnitudes[i], expected[i], 1e-5f) << i;

    // One sample comes back as it was.
    const auto single = data.container->amplitudeSpectrum(at(1.0f), at(1.5f), 0.0f);
    EXPECT_EQ(valuesOf(single, true), std::vector<float>{1.0f});
    EXPECT_EQ(valuesOf(single, false), std::vector<float>{y[2]});
}

TEST(DataContainerAnalysis, LineFitAssignsSlopeAndInterceptByRole)
{
    const auto x = grid(10);
    const auto y = curveAt(x, [](double v) { return 3.0 * v + 2.0; });
    // Each formula names its slope and intercept differently, and the fit must return them under
    // those names.
    for (const auto& line : lineFormulas()) {
        DataSet data(x, y);
        // A fresh DataSet per formula keeps one fit's written-back curve from feeding the next.
        const auto fitted = data.container->fitFormula(line.formula, 20000, 1, 1e-7f);
        ASSERT_EQ(fitted.size(), 2u) << line.formula;
        EXPECT_NEAR(fitted.at(line.slope), 3.0f, 1e-2f) << line.formula;
        EXPECT_NEAR(fitted.at(line.intercept), 2.0f, 5e-2f) << line.formula;
        // Channel 0 and the file hold the fitted line.
        const auto stored = data.storeValues();
        ASSERT_EQ(stored.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i)
            EXPECT_NEAR(stored[i], y[i], 5e-2f) << line.formula << " " << i;
        EXPECT_EQ(data.fileValues(), stored) << line.formula;
    }
}

TEST(DataContainerAnalysis, FormulaModelFitsEveryParameterByName)
{
    const auto x = grid(21, 0.5);
    DataSet data(x, curveAt(x, [](double v) { return 0.5 * v * v - 1.0; }));
    // p and q are found by name from the formula text, whatever their order.
    const auto fitted = data.container->fitFormula("q + p*x^2", 20000, 0, 1e-8f);
    EXPECT_NEAR(fitted.at("p"), 0.5f, 1e-3f);
    EXPECT_NEAR(fitted.at("q"), -1.0f, 1e-2f);
}

TEST(DataContainerAnalysis, FitsWithoutASearch)
{
    const std::vector<float> y = {1, 5, 2, 4};
    struct Case {
        const char* formula;
        int model;
        std::vector<float> stored;  // channel 0 and the file afterwards
    };
    const std::vector<Case> cases = {
        {"a+b", 0, y},           // no "x": nothing to search, no curve
        {"a*x+b", 13, {0, 0, 0, 0}},  // no model: the curve of parameters 0
    };
    for (const auto& c : cases) {
        DataSet data(grid(4), y);
        // Overwriting the pool with -1 shows that the fit writes the file even when the values are
        // unchanged.
        data.pool->setSamples(grid(4), std::vector<float>(4, -1.0f));  // the file is written anew
        const auto fitted = data.container->fitFormula(c.formula, 100, c.model, 1e-6f);
        for (const auto& [name, value] : fitted)
            EXPECT_EQ(value, 0.0f) << c.formula << " " << name;
        EXPECT_EQ(fitted.size(), 2u) << c.formula;
        EXPECT_EQ(data.storeValues(), c.stored) << c.formula;
        EXPECT_EQ(data.fileValues(), c.stored) << c.formula;
    }
}

TEST(DataContainerAnalysis, FitRefusesAMissingIterationCountAndABadFormula)
{
    const std::vector<float> y = {1, 5, 2, 4};
    DataSet data(grid(4), y);
    // Both throw before any write, so the store and the file keep the original y.
    EXPECT_THROW(data.container->fitFormula("a*x+b", -1, 1, 1e-6f), std::invalid_argument);
    EXPECT_THROW(data.container->fitFormula("a*x+", 100, 1, 1e-6f), std::invalid_argument);
    EXPECT_EQ(data.storeValues(), y);
    EXPECT_EQ(data.fileValues(), y);
}

TEST(DataContainerAnalysis, IterationLimitIsReportedOnTheGivenStreamOnly)
{
    const auto x = grid(10);
    DataSet data(x, curveAt(x, [](double v) { return 3.0 * v + 2.0; }));
    std::ostringstream console;
    ::testing::internal::CaptureStdout();
    // Five iterations with a NaN tolerance hit the limit. Only the call given a stream reports it,
    // and nothing reaches stdout.
    data.container->fitFormula("a*x+b", 5, 1, kNaN, &console);
    data.container->fitFormula("a*x+b", 5, 1, kNaN);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(console.str(), std::string(mathcore::kIterationLimitText) + "\n");
}

TEST(DataContainerAnalysis, LongRecordingsLimitTheFitsIterations)
{
    struct Case {
        int limit;
        std::size_t samples;
        int expected;
    };
    // Worked: 10^9 / 10^6 = 1000 iterations; 10^9 / 10^8 = 10 is below the floor, so 200; a limit
    // already under the bound (50, 0) is kept.
    const Case cases[] = {
        {5000, 100, 5000},             // small fits keep their limit
        {100000, 1000000, 1000},       // a million samples: 10^9 / 10^6
        {100000, 100000000, 200},      // never below the floor
        {50, 100000000, 50},           // a smaller limit stays
        {0, 10, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::boundedFitIterations(c.limit, c.samples), c.expected) << c.limit << " " << c.samples;
}
