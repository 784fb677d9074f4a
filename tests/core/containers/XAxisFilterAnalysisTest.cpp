/*
 * Tests the x-axis filter's analyses over stored (x, y) pairings. Pairing loads a DataPool at 1000
 * Hz into a filter, so each row's sample x is its index / 1000, while channels 0 and 1 hold the
 * paired x and y. The cases show intervals selecting rows by their channel-0 value. The tests
 * cover selection and the integral, average and secant, the loop area once a scope is attached,
 * curve, peak and equivalence rows, formula fits that rewrite channel 1 in sample order, and
 * analyses running while another thread inserts rows.
 */
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/AnalysisTestData.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace analysis_data;

namespace {

// The default y for at(), so an interval point carries only an x.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Passed to getYSourceCallback and expected back as the "id" of peak rows.
constexpr int kYSource = 3;

// A filter over a stored pairing: sample x = index / 1000, channel 0 the x
// source, channel 1 the y source.
struct Pairing {
    Pairing(const std::vector<float>& x, const std::vector<float>& y)
        : filter(std::make_shared<core::CXAxisFilter>("v9dataset9", mathcore::DataSetDescriptor()))
    {
        file.setSampleRate(1000.0f);
        file.setSamples(x, y);
        // The file is loaded before the y source is set.
        filter->loadFromDataFile(file);
        filter->getYSourceCallback(kYSource);
    }

    // (sample x, channel 0, channel 1) of every row.
    std::vector<std::vector<float>> rows() const
    {
        std::vector<std::vector<float>> result;
        for (const auto& row : filter->getAllDatasets())
            result.push_back({row.x, row.values.at(0), row.values.at(1)});
        return result;
    }

    // Declared before the filter, so it is destroyed after it.
    database::DataPool file;  // outlives the filter
    std::shared_ptr<core::CXAxisFilter> filter;
};

core::IntervalPoint at(float x, float y = kNaN)
{
    return {x, y};
}

std::vector<float> valuesOf(const float* values, std::uint32_t count)
{
    // A null pointer gives an empty vector, so an empty selection compares equal to {}.
    return values ? std::vector<float>(values, values + count) : std::vector<float>();
}

// The closed regular 64-gon of radius 1, run anticlockwise from (1, 0).
Pairing circle()
{
    std::vector<float> x, y;
    // k runs from 0 to 64 inclusive, so the last point repeats the first and the polygon is
    // closed.
    for (int k = 0; k <= 64; ++k) {
        x.push_back(float(std::cos(2.0 * kPi * k / 64.0)));
        y.push_back(float(std::sin(2.0 * kPi * k / 64.0)));
    }
    return Pairing(x, y);
}

}  // namespace

TEST(XAxisFilterAnalysis, SelectsThePairsStrictlyInsideTheInterval)
{
    const auto x = grid(6);
    Pairing pairs(x, curveAt(x, [](double v) { return v * v; }));
    struct Case {
        float from, to;
        std::vector<float> x;
        float integral;
    };
    // Trapezoids of y = x² over the selected rows only: for (1, 4), rows 2 and 3 give (4 + 9) / 2
    // = 6.5. A single row or an empty selection gives 0.
    const std::vector<Case> cases = {
        {1, 4, {2, 3}, 6.5f},
        {0, 5, {1, 2, 3, 4}, 2.5f + 6.5f + 12.5f},
        {0.5f, 1.5f, {1}, 0.0f},
        {3, 3, {}, 0.0f},
    };
    for (const auto& c : cases) {
        const auto slice = pairs.filter->selectRange(at(c.from), at(c.to));
        EXPECT_EQ(slice.first, 0u);
        EXPECT_EQ(valuesOf(slice.x, slice.count), c.x) << c.from;
        std::vector<float> squares;
        for (const float v : c.x)
            squares.push_back(v * v);
        EXPECT_EQ(valuesOf(slice.y, slice.count), squares) << c.from;
        EXPECT_FLOAT_EQ(pairs.filter->integral(at(c.from), at(c.to)), c.integral) << c.from;
    }
    // Averages rows 1 to 4: (1 + 4 + 9 + 16) / 4 = 7.5.
    EXPECT_FLOAT_EQ(pairs.filter->average(at(0), at(5)), (1.0f + 4 + 9 + 16) / 4);
    // The secant from (1, 1) to (4, 16) has slope 15 / 3 = 5.
    EXPECT_FLOAT_EQ(pairs.filter->secantLine(at(1), at(4), {10, 10, 0, 0}).m, 5.0f);
}

TEST(XAxisFilterAnalysis, IntegralOfAFilterFeedingAScopeIsTheLoopArea)
{
    // The polygon's area; run anticlockwise, its trapezoid integral is negative.
    const float polygon = float(32.0 * std::sin(2.0 * kPi / 64.0));
    auto pairs = circle();
    auto diagram = std::make_shared<database::CVisualElement>();
    diagram->setType(database::kElementDiagram);
    pairs.filter->addVisualElement(diagram);
    // With only a diagram attached, the result is the signed trapezoid sum, which is −area for
    // this anticlockwise run.
    EXPECT_NEAR(pairs.filter->integral(at(-2, -2), at(2, 2)), -polygon, 1e-4f);

    auto scope = std::make_shared<database::CVisualElement>();
    scope->setType(database::kElementScope);
    pairs.filter->addVisualElement(scope);
    // With a scope attached, the integral becomes a positive loop area within 5% of the polygon's.
    const float loop = pairs.filter->integral(at(-2, -2), at(2, 2));
    EXPECT_GT(loop, 0.95f * polygon);
    EXPECT_LT(loop, 1.0001f * polygon);

    // A scope that has gone no longer counts.
    scope.reset();
    // Once the test drops its pointer, the scope no longer counts and the result is signed again.
    EXPECT_NEAR(pairs.filter->integral(at(-2, -2), at(2, 2)), -polygon, 1e-4f);
}

TEST(XAxisFilterAnalysis, CurveRowsCountFromZeroOverTheSelection)
{
    const auto x = grid(250);
    Pairing pairs(x, curveAt(x, shiftedCosine));
    expectShiftedCosineRows(pairs.filter->curveAnalysis(at(29.5f), at(260), 10.0f), 0, kYSource);
}

TEST(XAxisFilterAnalysis, PeakRowsAndEquivalencePointsReferToTheSelection)
{
    const auto x = grid(400, 0.5);
    // x runs on half steps while y is computed on the unscaled grid, so the reported peak
    // positions of 50 and 150 are channel-0 values.
    const auto y = curveAt(grid(400), twoBumps);
    Pairing bumps(x, y);
    const auto rows = bumps.filter->peakAnalysis(at(10), at(250), 1.0f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.front().second.get<int>("no"), 1);
    EXPECT_EQ(rows.front().second.get<int>("id"), kYSource);
    EXPECT_EQ(rows.front().second.get<float>("max"), 50.0f);
    EXPECT_FLOAT_EQ(rows.front().second.get<float>("height"), 6.0f);
    EXPECT_EQ(rows.back().second.get<float>("max"), 150.0f);
    EXPECT_FLOAT_EQ(rows.back().second.get<float>("maxY"), 4.0f);

    const auto titration = grid(201, 0.1);
    Pairing steps(titration, curveAt(titration, [](double v) { return twoSteps(v, false); }));
    const auto r = steps.filter->equivalencePoint(at(0.95f), at(30), 1);
    EXPECT_NEAR(r.x1, 6.0f, 0.02f);
    EXPECT_NEAR(r.x2, 14.0f, 0.02f);
    // Indices count from the first selected row. On a 0.1 grid starting at 0.95, that row has x =
    // 1.0.
    EXPECT_NEAR(r.p1X, 1.0f + 0.1f * float(r.p1Index), 1e-4f);
    EXPECT_NEAR(r.p2X, 1.0f + 0.1f * float(r.p2Index), 1e-4f);
    EXPECT_NEAR(r.pks1X, 3.0f, 0.02f);
    EXPECT_NEAR(r.pks2X, 10.0f, 0.02f);
    EXPECT_NEAR(r.pks2, twoSteps(r.pks2X, false), 1e-3);
}

TEST(XAxisFilterAnalysis, FitRewritesTheCurveInSampleOrder)
{
    Pairing pairs({}, {});
    // Rows out of time order; least squares: m = 3.15, b = 1.9.
    pairs.filter->getStore().assign({0.002f, 0.0f, 0.001f, 0.003f}, {{2, 0, 1, 3}, {8, 2, 5, 11.5f}},
                                    {&pairs.filter->getDescriptor()});
    const auto fitted = pairs.filter->fitFormula("m*x+b", 20000, 1, 1e-8f);
    const float m = fitted.at("m"), b = fitted.at("b");
    EXPECT_NEAR(m, 3.15f, 0.05f);
    EXPECT_NEAR(b, 1.9f, 0.05f);
    const auto rows = pairs.rows();
    ASSERT_EQ(rows.size(), 4u);
    // After the fit, rows come back in sample order and channel 1 holds the fitted m·x + b.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FLOAT_EQ(rows[i][0], 0.001f * float(i)) << i;
        EXPECT_EQ(rows[i][1], float(i)) << i;
        EXPECT_FLOAT_EQ(rows[i][2], m * float(i) + b) << i;
    }
}

TEST(XAxisFilterAnalysis, SineFitFindsEveryRoleWhateverTheNames)
{
    const auto x = grid(61, 0.1);
    const auto y = curveAt(x, [](double v) { return 2.0 * std::sin(1.1 * v + 0.5) + 0.3; });
    // In byte order of the names the offset k would take the frequency.
    Pairing pairs(x, y);
    const auto fitted = pairs.filter->fitFormula("k + A*sin(w*x + p)", 20000, 6, 1e-9f);
    EXPECT_NEAR(fitted.at("A"), 2.0f, 0.05f);
    EXPECT_NEAR(fitted.at("w"), 1.1f, 0.05f);
    EXPECT_NEAR(fitted.at("p"), 0.5f, 0.05f);
    EXPECT_NEAR(fitted.at("k"), 0.3f, 0.05f);
}

TEST(XAxisFilterAnalysis, FitRefusesAMissingIterationCount)
{
    Pairing pairs(grid(4), {1, 2, 3, 4});
    const auto before = pairs.rows();
    // An iteration count of −1 throws invalid_argument, and the rows stay unchanged.
    EXPECT_THROW(pairs.filter->fitFormula("a*x+b", -1, 1, 1e-6f), std::invalid_argument);
    EXPECT_EQ(pairs.rows(), before);
}

TEST(XAxisFilterAnalysis, AnalysesAndFitsWhileRowsArrive)
{
    Pairing pairs(grid(4), {1, 2, 3, 4});
    auto& store = pairs.filter->getStore();
    constexpr int kRows = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRows; ++i) {
            const float at = 1.0f + 0.001f * float(i);
            // Both channels get a value at the same x, and this runs while the main thread keeps
            // analysing.
            store.insertValueSorted(0, true, at, float(i % 100));
            store.insertValueSorted(1, true, at, float(i % 7));
        }
        done = true;
    });
    // Every analysis reads copies and writes back under the store's lock.
    do {
        pairs.filter->integral(at(-1), at(1000));
        pairs.filter->peakAnalysis(at(-1), at(1000), 1.0f);
        pairs.filter->fitFormula("a*x+b", 20, 1, 1e-6f);
    } while (!done);
    writer.join();
    // The 4 starting rows plus 20000 inserted ones are all there, so no insert was lost while fits
    // wrote back.
    EXPECT_EQ(store.getCount(), 4u + kRows);
}
