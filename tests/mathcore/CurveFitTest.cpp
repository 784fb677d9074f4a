/*
 * Exercises the curve-fitting routines in mathcore: the deviate generator, the simplex minimizer
 * and its stop rules, start vectors, the span and range helper, fitCurve over numbered models, and
 * the formula-driven error. The helpers sample() and noise() build sample vectors and deviate
 * sequences that several tests share. Where a console stream is passed, the test compares the
 * whole printed text, so every warning the library prints is part of the expected result.
 */
#include "mathcore/CurveFit.h"
#include "common/Cancellation.h"
#include "mathcore/MathCore.h"

#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using mathcore::CMathCore;
using mathcore::FitArithmetic;
using mathcore::FitDeviates;
using mathcore::fitCurve;
using mathcore::FitSamples;
using mathcore::FormulaFitError;
using mathcore::simplexMinimize;

namespace {

using mathcore::testing::kNaN;
// Exact text the minimizer prints when it stops at its iteration limit; tests compare whole
// console strings against it, so it must match the library character for character.
const std::string kLimitLine = "Iteration limit achieves, result may not be optimal\n";

// samples() returns a view into x and y, so the Points must outlive every use of that view and
// must not be resized while the view is in use.
struct Points {
    std::vector<float> x, y;
    FitSamples samples() const { return {x.data(), y.data(), x.size()}; }
};

// Builds count points with x = first + step·i and y = f(i, x); f also gets the index so a case can
// look up per-index data such as noise. For example, sample(3, 2, 1, f) gives x = 2, 3, 4.
Points sample(std::size_t count, float first, float step, const std::function<float(std::size_t, float)>& f)
{
    Points points;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = first + step * float(i);
        points.x.push_back(x);
        points.y.push_back(f(i, x));
    }
    return points;
}

// Draws from a fresh FitDeviates, so every call returns the same leading values; noise(4) yields
// the four values checked below.
std::vector<float> noise(std::size_t count)
{
    FitDeviates deviates;
    std::vector<float> z;
    for (std::size_t i = 0; i < count; ++i)
        z.push_back(deviates.next());
    return z;
}

TEST(CurveFitTest, DeviatesFollowTheMinimalStandardPolarSequence)
{
    const std::vector<float> z = noise(4);
    const float expected[] = {0.2306845f, 0.8913302f, 0.3651094f, -2.4865444f};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(z[i], expected[i], 2e-6) << i;

    // The noise model restarts the sequence for every sum: with p0 = 0, p1 = 1
    // and Y = 0 its error is the sum of the squared deviates, every time.
    const Points zeros = sample(4, 0, 1, [](std::size_t, float) { return 0.0f; });
    // Sum of squares of the same four deviates that the noise model uses for four zero samples
    // with offset 0 and scale 1.
    float squares = 0;
    for (const float v : z)
        squares += v * v;
    // Two calls give the same sum, so the error does not depend on how often the model was
    // evaluated before.
    for (int repeat = 0; repeat < 2; ++repeat)
        EXPECT_FLOAT_EQ(mathcore::fitModelError(10, {0, 1}, zeros.samples(), FitArithmetic::Single), squares);
}

TEST(CurveFitTest, SimplexFindsTheMinimumOfABowl)
{
    // The minimum is 0 at (3, -2); the search starts at (1, 1).
    const auto bowl = [](const std::vector<float>& p) {
        return (p[0] - 3) * (p[0] - 3) + 2 * (p[1] + 2) * (p[1] + 2);
    };
    std::ostringstream console;
    const std::vector<float> best = simplexMinimize(bowl, {1, 1}, 1000, 1e-6f, &console);
    ASSERT_EQ(best.size(), 2u);
    EXPECT_NEAR(best[0], 3, 1e-2);
    EXPECT_NEAR(best[1], -2, 1e-2);
    EXPECT_EQ(console.str(), "") << "a stop by the tolerance prints nothing";
}

TEST(CurveFitTest, IterationLimits)
{
    const auto bowl = [](const std::vector<float>& p) { return p[0] * p[0] + p[1] * p[1]; };
    // Each case gives a limit, a tolerance and whether the limit line is expected.
    struct Case {
        int limit;
        float tolerance;
        bool warned;
    };
    // No iteration: the first start vertex, the start with p0 up by a twentieth.
    for (const Case c : {Case{0, 1e-3f, true}, Case{-1, 1e-3f, false}, Case{INT_MIN, kNaN, false}}) {
        std::ostringstream console;
        const std::vector<float> best = simplexMinimize(bowl, {1, 2}, c.limit, c.tolerance, &console);
        EXPECT_EQ(best, (std::vector<float>{1.05f, 2})) << c.limit;
        EXPECT_EQ(console.str(), c.warned ? kLimitLine : "") << c.limit;
    }
    // A tolerance that cannot be met runs to the limit and warns once.
    for (const float tolerance : {kNaN, 0.0f, -1.0f}) {
        std::ostringstream console;
        simplexMinimize(bowl, {1, 2}, 50, tolerance, &console);
        EXPECT_EQ(console.str(), kLimitLine) << tolerance;
    }
    // Without parameters there is nothing to move.
    std::ostringstream console;
    // An empty start vector returns empty but still prints the limit warning.
    EXPECT_TRUE(simplexMinimize(bowl, {}, 10, 1e-3f, &console).empty());
    EXPECT_EQ(console.str(), kLimitLine);
}

TEST(CurveFitTest, HugeIterationLimitStillEnds)
{
    long evaluations = 0;
    const auto flat = [&](const std::vector<float>&) {
        ++evaluations;
        return 0.0f;
    };
    std::ostringstream console;
    // A flat error with a NaN tolerance never converges, so the requested INT_MAX must be capped;
    // the bound allows four evaluations per capped iteration.
    simplexMinimize(flat, {1}, INT_MAX, kNaN, &console);
    EXPECT_LE(evaluations, 4L * mathcore::kMaxFitIterations);
    EXPECT_EQ(console.str(), kLimitLine);
}

TEST(CurveFitTest, ACancelledTaskEndsItsSearchAtTheNextIteration)
{
    cancellation::Token token;
    // No token is passed to simplexMinimize, so this Scope is what lets the search see the cancel.
    const cancellation::Scope scope(token);
    long evaluations = 0, afterCancel = 0;
    const auto flat = [&](const std::vector<float>&) {
        if (token.isCancelled())
            ++afterCancel;
        // Cancels on the 50th evaluation, in the middle of the search; afterCancel counts the
        // evaluations that follow.
        if (++evaluations == 50)
            token.cancel();
        return 0.0f;
    };
    EXPECT_THROW(simplexMinimize(flat, {1, 2}, INT_MAX, kNaN), cancellation::Cancelled);
    // At most the rest of the iteration that saw the cancel: its reflection,
    // expansion or contraction, and a shrink of the other two vertices.
    EXPECT_LE(afterCancel, 4);
}

TEST(CurveFitTest, EqualSmallestErrorsRankTheLowerVertexBest)
{
    // Vertices (1.05, 1), (1, 1.05) and (1, 1): the first two tie at 0.
    const auto error = [](const std::vector<float>& p) {
        // The error is zero on the line p0 + p1 = 2.05. With one iteration and a NaN tolerance,
        // returning (1.05, 1) shows the tie is broken toward the lower-index vertex.
        const float d = p[0] + p[1] - 2.05f;
        return d * d;
    };
    EXPECT_EQ(simplexMinimize(error, {1, 1}, 1, kNaN), (std::vector<float>{1.05f, 1}));
}

TEST(CurveFitTest, StartVectorsOfThePolynomials)
{
    // S = 16 (√S = 4, √√S = 2) and D = 8.
    struct Case {
        int index;
        std::vector<float> expected;
    };
    // Polynomial indices 1 to 5 get one parameter more than their degree. Index 6 and the formula
    // index 0 start every parameter at 1, and the vector length always comes from the case's
    // expected size.
    const Case cases[] = {
        {1, {1, 0.5f}},
        {2, {1, 2, 0.5f}},
        {3, {1, 0.125f, 2, 0.5f}},
        {4, {1, 4, 0.125f, 2, 0.5f}},
        {5, {1, 0.25f, 4, 0.125f, 2, 0.5f}},
        {6, {1, 1, 1, 1}},
        {0, {1, 1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mathcore::fitStartVector(c.index, c.expected.size(), 16, 8), c.expected) << c.index;
}

TEST(CurveFitTest, SpanIsLastLessFirstAndRangeSkipsLaterNaN)
{
    const std::vector<float> x = {3, 1, 5, 2};
    const std::vector<float> y = {2, kNaN, 7, -1};
    float span = 0, range = 0;
    // Span is last x minus first x, 2 - 3 = -1, not max minus min. Range is 7 - (-1) = 8 over y,
    // with the NaN at index 1 skipped.
    mathcore::fitSpanAndRange({x.data(), y.data(), x.size()}, span, range);
    EXPECT_EQ(span, -1);
    EXPECT_EQ(range, 8);
}

// One built-in model fit: model index, arithmetic for the sums, samples, expected parameters, and
// a tolerance applied to each parameter.
struct ModelCase {
    const char* name;
    int index;
    FitArithmetic arithmetic;
    Points points;
    std::vector<float> expected;
    float tolerance;
};

TEST(CurveFitTest, ModelsFitBackExactSamples)
{
    const std::vector<float> z = noise(40);
    // The noise case uses y = 2·z + 3, so p0 is the offset and p1 the scale, the same order as the
    // {0, 1} call in the deviate test.
    const ModelCase cases[] = {
        {"line", 1, FitArithmetic::Single,
         sample(20, 0, 0.5f, [](std::size_t, float x) { return 2.5f * x - 1; }), {2.5f, -1}, 1e-3f},
        {"line, mixed sums", 1, FitArithmetic::Mixed,
         sample(20, -3, 0.5f, [](std::size_t, float x) { return -0.75f * x + 4; }), {-0.75f, 4}, 1e-3f},
        {"quadratic", 2, FitArithmetic::Single,
         sample(25, -3, 0.25f, [](std::size_t, float x) { return 0.5f * x * x - 2 * x + 3; }), {0.5f, -2, 3}, 1e-2f},
        {"cubic, mixed sums", 3, FitArithmetic::Mixed,
         sample(30, -2, 0.2f, [](std::size_t, float x) { return 0.4f * x * x * x - 0.5f * x * x + x + 2; }),
         {0.4f, -0.5f, 1, 2}, 2e-2f},
        {"sine with offset", 6, FitArithmetic::Single,
         sample(60, 0, 0.1f, [](std::size_t, float x) { return 1.5f * std::sin(1.2f * x + 0.5f) + 0.8f; }),
         {1.5f, 1.2f, 0.5f, 0.8f}, 1e-2f},
        {"sine", 7, FitArithmetic::Mixed,
         sample(60, 0, 0.1f, [](std::size_t, float x) { return 1.3f * std::sin(0.9f * x + 0.7f); }),
         {1.3f, 0.9f, 0.7f}, 1e-2f},
        {"exponential", 8, FitArithmetic::Single,
         sample(40, 0, 0.1f, [](std::size_t, float x) { return 2 * std::exp(-0.5f * x) + 1; }), {2, -0.5f, 1}, 2e-2f},
        {"noise", 10, FitArithmetic::Single,
         sample(40, 0, 1, [&](std::size_t i, float) { return 2 * z[i] + 3; }), {3, 2}, 1e-3f},
    };
    for (const ModelCase& c : cases) {
        const std::optional<std::vector<float>> fitted =
            fitCurve(c.index, c.expected.size(), c.points.samples(), c.arithmetic, 20000, 1e-9f, nullptr);
        ASSERT_TRUE(fitted) << c.name;
        ASSERT_EQ(fitted->size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < c.expected.size(); ++k)
            EXPECT_NEAR((*fitted)[k], c.expected[k], c.tolerance) << c.name << " p" << k;
    }
}

TEST(CurveFitTest, RepeatedAndAliasedModelsGiveEqualResults)
{
    const Points points = sample(30, 0, 0.1f, [](std::size_t, float x) { return 3 * std::exp(0.4f * x) - 1; });
    const auto fit = [&](int index) {
        return fitCurve(index, 3, points.samples(), FitArithmetic::Mixed, 500, 1e-7f, nullptr);
    };
    // Indices 8 and 9 give identical results on the same data, and repeated fits with index 11 are
    // deterministic; optional vectors are compared exactly.
    EXPECT_EQ(fit(8), fit(9));
    EXPECT_EQ(fit(11), fit(11));
}

TEST(CurveFitTest, UnusedParametersOnlyDrift)
{
    // Three parameters for the line: the third starts at 1 and does not matter.
    const Points points = sample(20, 1, 0.5f, [](std::size_t, float x) { return 1.5f * x + 0.5f; });
    // The line model has three parameters here, and only the first two are checked.
    const auto fitted = fitCurve(1, 3, points.samples(), FitArithmetic::Single, 20000, 1e-9f, nullptr);
    ASSERT_TRUE(fitted);
    EXPECT_NEAR((*fitted)[0], 1.5f, 1e-3);
    EXPECT_NEAR((*fitted)[1], 0.5f, 1e-3);
}

TEST(CurveFitTest, FormulaFitsByRoleOfItsParameters)
{
    CMathCore engine;
    engine.setFormula("m*x+b");
    CMathCore::Variables variables;
    engine.getVariables(variables);
    // The cells are listed b first and m second, so fitted[0] is b whatever order the formula text
    // uses.
    std::vector<CMathCore::Cell> parameters = {variables.at("b"), variables.at("m")};
    const Points points = sample(20, 0, 0.5f, [](std::size_t, float x) { return 2 * x + 5; });
    FormulaFitError error(engine, parameters, points.samples(), FitArithmetic::Mixed);
    const auto fitted = fitCurve(0, 2, points.samples(), FitArithmetic::Mixed, 20000, 1e-9f, &error);
    ASSERT_TRUE(fitted);
    EXPECT_NEAR((*fitted)[0], 5, 1e-2) << "b is the intercept";
    EXPECT_NEAR((*fitted)[1], 2, 1e-3) << "m is the slope";
    // The error at the exact parameters is the engine's curve through the points.
    EXPECT_FLOAT_EQ(error({5, 2}), 0);
    // With m = 3 each residual is (3x + 5) - (2x + 5) = x, so the error is the sum of x², which
    // shows it is a sum of squared residuals.
    EXPECT_FLOAT_EQ(error({5, 3}), [&] {
        float sum = 0;
        for (const float x : points.x)
            sum += x * x;
        return sum;
    }());
}

TEST(CurveFitTest, FitsThatCannotRun)
{
    const Points line = sample(10, 0, 1, [](std::size_t, float x) { return x; });
    const Points one = sample(1, 0, 1, [](std::size_t, float x) { return x; });
    Points flatSpan = sample(3, 2, 1, [](std::size_t, float x) { return x; });
    // The x values become 2, 3, 2, so the span (last minus first) is 0.
    flatSpan.x.back() = flatSpan.x.front();
    Points withNaN = line;
    withNaN.y[4] = kNaN;
    const std::vector<float> none;
    const std::vector<float> nan2 = {kNaN, kNaN};
    struct Case {
        const char* name;
        int index;
        std::size_t parameters;
        FitSamples samples;
        std::optional<std::vector<float>> expected;  // NaN entries compare as NaN
    };
    // The first three cases are refused with nullopt; the rest return one NaN per parameter. None
    // print anything.
    const Case cases[] = {
        {"no model", 13, 2, line.samples(), std::nullopt},
        {"formula model without a formula", 0, 2, line.samples(), std::nullopt},
        {"fewer parameters than the model reads", 6, 3, line.samples(), std::nullopt},
        {"no samples", 1, 2, FitSamples{}, nan2},
        {"fewer samples than parameters", 1, 2, one.samples(), nan2},
        {"a span of 0 for the start rule", 1, 2, flatSpan.samples(), nan2},
        {"a NaN sample", 7, 3, withNaN.samples(), std::vector<float>(3, kNaN)},
    };
    for (const Case& c : cases) {
        std::ostringstream console;
        const auto fitted = fitCurve(c.index, c.parameters, c.samples, FitArithmetic::Single, 100, 1e-6f, nullptr,
                                     &console);
        EXPECT_EQ(console.str(), "") << c.name;
        ASSERT_EQ(fitted.has_value(), c.expected.has_value()) << c.name;
        if (!fitted)
            continue;
        ASSERT_EQ(fitted->size(), c.expected->size()) << c.name;
        for (const float v : *fitted)
            EXPECT_TRUE(std::isnan(v)) << c.name;
    }
}

}  // namespace
