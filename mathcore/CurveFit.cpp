/*
 * Fits curves by least squares with a downhill simplex search. fitCurve checks the model index,
 * parameter count and samples, builds a start vector from the span of x and the range of y, and
 * hands an error function to simplexMinimize. For built-in models, fitModelError sums the squared
 * deviations of a closed-form model; for formula models, FormulaFitError writes the parameters
 * into engine cells and evaluates the formula over the samples. FitArithmetic chooses whether
 * terms and sums are added in float or double. An invalid index or count answers no result, and
 * undeterminable data answers a vector of NaN.
 */
#include "mathcore/CurveFit.h"

#include "common/Cancellation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace mathcore {

// This text is written to the console when the minimizer stops at its iteration limit instead of
// at the tolerance.
const char* const kIterationLimitText = "Iteration limit achieves, result may not be optimal";

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Vertex = std::vector<float>;

void reportLimit(std::ostream* console)
{
    if (console)
        *console << kIterationLimitText << std::endl;
}

// Sum of squared deviations of model(x) from Y, in sample order.
template <typename Model>
float sumOfSquares(const FitSamples& samples, FitArithmetic arithmetic, Model model)
{
    // Single adds in float; the other modes square and add each residual in double and round the
    // sum back to float after every sample.
    float sum = 0;
    if (arithmetic == FitArithmetic::Single) {
        for (std::size_t i = 0; i < samples.count; ++i) {
            const float r = model(samples.x[i]) - samples.y[i];
            sum += r * r;
        }
    } else {
        for (std::size_t i = 0; i < samples.count; ++i) {
            const float r = model(samples.x[i]) - samples.y[i];
            sum = float(double(sum) + double(r) * double(r));
        }
    }
    return sum;
}

// The cubic to quintic polynomial of degree `degree` with p0 on the highest
// power: the terms of x^3 and above come from pow, x^2 as (x·x)·p, the rest
// as p·x and p; Real is the precision the terms are added in.
template <typename Real>
float polynomial(int degree, const std::vector<float>& p, float x)
{
    Real total = 0;
    int k = 0;
    // Example for degree 4: p0·x^4 and p1·x^3 come from this loop, then p2·x², p3·x and p4, five
    // parameters in all.
    for (int e = degree; e >= 3; --e, ++k)
        total += Real(p[k]) * std::pow(Real(x), Real(e));
    total += Real((x * x) * p[k]);
    total += Real(p[k + 1] * x);
    total += Real(p[k + 2]);
    return float(total);
}

bool finite(const std::vector<float>& values)
{
    for (const float v : values) {
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

}  // namespace

std::vector<float> simplexMinimize(const FitErrorFunction& error, const std::vector<float>& start, int iterationLimit,
                                   float tolerance, std::ostream* console)
{
    const std::size_t n = start.size();
    const int limit = std::min(iterationLimit, kMaxFitIterations);
    // Without parameters the simplex is one point that never moves.
    if (n == 0) {
        if (limit >= 0)
            reportLimit(console);
        return {};
    }

    std::vector<Vertex> vertices(n + 1, start);
    // The first n vertices each move one coordinate by 5% of its start value, and the last is the
    // start itself: {1, 1} gives (1.05, 1), (1, 1.05), (1, 1). A zero start coordinate gets no
    // offset.
    for (std::size_t i = 0; i < n; ++i)
        vertices[i][i] += start[i] / 20.0f;
    // previousSum holds the coordinate sums of the simplex from the last pass; starting it at (n +
    // 1) · start makes the first movement the sum of the 5% offsets, 0.1 for {1, 1}.
    Vertex previousSum(n);
    for (std::size_t j = 0; j < n; ++j)
        previousSum[j] = start[j] * float(n + 1);

    Vertex best = vertices[0];
    std::vector<float> errors(n + 1);
    Vertex centroid(n), currentSum(n), trial(n), further(n);
    int iteration = 0;
    for (; iteration < limit; ++iteration) {
        cancellation::checkpoint();
        for (std::size_t i = 0; i <= n; ++i)
            errors[i] = error(vertices[i]);
        // b and h are the first lowest and first highest errors; s becomes the highest error still
        // below the worst, or stays b when there is none.
        std::size_t b = 0, h = 0;
        for (std::size_t i = 1; i <= n; ++i) {
            if (errors[i] < errors[b])
                b = i;
            if (errors[i] > errors[h])
                h = i;
        }
        std::size_t s = b;
        for (std::size_t i = 0; i <= n; ++i) {
            if (errors[i] < errors[h] && errors[i] > errors[s])
                s = i;
        }
        // best is taken before the simplex moves, so the returned vertex is the best one as last
        // evaluated.
        best = vertices[b];

        std::fill(centroid.begin(), centroid.end(), 0.0f);
        for (std::size_t i = 0; i <= n; ++i) {
            if (i == h)
                continue;
            for (std::size_t j = 0; j < n; ++j)
                centroid[j] += vertices[i][j];
        }
        float movement = 0;
        for (std::size_t j = 0; j < n; ++j) {
            currentSum[j] = centroid[j] + vertices[h][j];
            centroid[j] /= float(n);
            movement += std::fabs(previousSum[j] - currentSum[j]);
        }
        // Stops when the mean absolute change of the coordinate sums between passes drops below
        // the tolerance; a NaN movement never stops it.
        if (tolerance > movement / float(n))
            break;
        previousSum.swap(currentSum);

        Vertex& worst = vertices[h];
        // Reflects the worst vertex through the centroid of the others.
        for (std::size_t j = 0; j < n; ++j)
            trial[j] = (centroid[j] - worst[j]) + centroid[j];
        const float trialError = error(trial);
        // A reflection landing between the best and second-worst errors is accepted; a new best is
        // expanded one step further, keeping whichever of the two is lower.
        if (errors[b] <= trialError && trialError <= errors[s]) {
            worst = trial;
        } else if (trialError < errors[b]) {
            for (std::size_t j = 0; j < n; ++j)
                further[j] = (trial[j] - centroid[j]) + trial[j];
            worst = error(further) < trialError ? further : trial;
        } else if (trialError > errors[s]) {
            // Worse than the second worst, the search tries halfway between the worst vertex and
            // the centroid; if that does not beat the worst error, every vertex is pulled halfway
            // toward the best one.
            for (std::size_t j = 0; j < n; ++j)
                further[j] = float(double(worst[j] - centroid[j]) * 0.5 + double(centroid[j]));
            if (error(further) < errors[h]) {
                worst = further;
            } else {
                const Vertex& kept = vertices[b];
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == b)
                        continue;
                    for (std::size_t j = 0; j < n; ++j)
                        vertices[i][j] = float(double(vertices[i][j] - kept[j]) * 0.5 + double(kept[j]));
                }
            }
        }
        // A NaN trial error leaves the simplex as it is.
    }
    if (iteration == limit)
        reportLimit(console);
    return best;
}

int fitModelParameterCount(int index)
{
    // Parameter counts indexed by model, with entry 0 unused; indexes outside 1 .. kFitModelCount
    // answer 0.
    static const int counts[kFitModelCount + 1] = {0, 2, 3, 4, 5, 6, 4, 3, 3, 3, 2, 3, 4};
    return index >= 1 && index <= kFitModelCount ? counts[index] : 0;
}

void fitSpanAndRange(const FitSamples& samples, float& span, float& range)
{
    if (samples.count == 0) {
        span = range = kNaN;
        return;
    }
    // Span is the last x minus the first x and range is the spread of y: x {0, 2, 5} with y {3,
    // -1, 4} gives span 5 and range 5.
    span = samples.x[samples.count - 1] - samples.x[0];
    float low = samples.y[0], high = samples.y[0];
    for (std::size_t i = 1; i < samples.count; ++i) {
        if (samples.y[i] < low)
            low = samples.y[i];
        if (samples.y[i] > high)
            high = samples.y[i];
    }
    range = high - low;
}

std::vector<float> fitStartVector(int index, std::size_t parameterCount, float span, float range)
{
    std::vector<float> start(parameterCount, 1.0f);
    // Only polynomial models 1 .. 5 get scaled starts; other models, formula models and short
    // vectors stay all ones.
    if (index < 1 || index > 5 || parameterCount < std::size_t(fitModelParameterCount(index)))
        return start;
    // p1 … p(index) divide the range by the last `index` of these powers of
    // the span (p(index) always by S itself).
    const float root = std::sqrt(span);
    const float fourthRoot = std::sqrt(root);
    const float divisors[] = {span * fourthRoot, fourthRoot, span * root, root, span};
    const int first = 5 - index;
    for (int k = 1; k <= index; ++k)
        start[std::size_t(k)] = range / divisors[first + k - 1];
    return start;
}

float fitModelError(int index, const std::vector<float>& p, const FitSamples& samples, FitArithmetic arithmetic)
{
    const bool mixed = arithmetic == FitArithmetic::Mixed;
    switch (index) {
    case 1:
        return sumOfSquares(samples, arithmetic, [&](float x) { return p[0] * x + p[1]; });
    case 2:
        return sumOfSquares(samples, arithmetic, [&](float x) { return ((x * x) * p[0] + p[1] * x) + p[2]; });
    case 3:
    case 4:
    case 5:
        return sumOfSquares(samples, arithmetic, [&](float x) {
            // Mixed evaluates the higher polynomials in double; the other modes use float terms.
            return mixed ? polynomial<double>(index, p, x) : polynomial<float>(index, p, x);
        });
    case 6:
        return sumOfSquares(samples, arithmetic, [&](float x) { return p[0] * std::sin(p[1] * x + p[2]) + p[3]; });
    case 7:
        return sumOfSquares(samples, arithmetic, [&](float x) { return p[0] * std::sin(p[1] * x + p[2]); });
    case 8:
    case 9:
        // Models 8 and 9 share this formula.
        return sumOfSquares(samples, arithmetic, [&](float x) { return p[0] * std::exp(p[1] * x) + p[2]; });
    case 10:
    case 11:
    case 12: {
        // The deviates run in sample order and start afresh for every sum.
        FitDeviates deviates;
        // These models ignore x: each sample's model value is p0 plus p1 times the next deviate,
        // scaled by p2 for 11 and also shifted by p3 for 12.
        return sumOfSquares(samples, arithmetic, [&](float) {
            const float value = p[1] * deviates.next() + p[0];
            if (index == 10)
                return value;
            return index == 11 ? p[2] * value : p[2] * value + p[3];
        });
    }
    default:
        // An unknown index, formula indexes included, answers NaN.
        return kNaN;
    }
}

float FitDeviates::uniform()
{
    // This is the minimal standard multiplicative generator modulo 2^31 - 1 with multiplier 48271;
    // the product needs 64 bits before the modulo.
    state = std::uint32_t(std::uint64_t(state) * 48271u % 2147483647u);
    return float(state - 1) * 0x1p-31f;
}

float FitDeviates::next()
{
    if (hasCached) {
        hasCached = false;
        return cached;
    }
    float u, v, s;
    // Polar method: points inside the unit circle, excluding the origin where log(s) is undefined,
    // yield two normal deviates, and the second is cached for the next call.
    do {
        u = 2.0f * uniform() - 1.0f;
        v = 2.0f * uniform() - 1.0f;
        s = u * u + v * v;
    } while (s > 1.0f || s == 0.0f);
    const float w = std::sqrt(std::log(s) * -2.0f / s);
    cached = v * w;
    hasCached = true;
    return u * w;
}

FormulaFitError::FormulaFitError(CMathCore& engine, std::vector<CMathCore::Cell> parameters,
                                 const FitSamples& samples, FitArithmetic arithmetic)
    : engine(engine), parameters(std::move(parameters)), samples(samples), arithmetic(arithmetic),
      modelValues(samples.count)
{
}

float FormulaFitError::operator()(const std::vector<float>& p)
{
    // Writes each parameter into its engine cell; surplus entries on either side are left out.
    for (std::size_t k = 0; k < parameters.size() && k < p.size(); ++k)
        *parameters[k] = p[k];
    // With no samples the error is 0 once the cells are set.
    if (samples.count == 0)
        return 0;
    engine.calculateRows({{"x", samples.x}}, samples.count, modelValues.data());
    std::size_t i = 0;
    // sumOfSquares visits the samples in order, so the counter i lines each computed row up with
    // its y.
    return sumOfSquares(samples, arithmetic, [&](float) { return modelValues[i++]; });
}

std::optional<std::vector<float>> fitCurve(int index, std::size_t parameterCount, const FitSamples& samples,
                                           FitArithmetic arithmetic, int iterationLimit, float tolerance,
                                           FormulaFitError* formula, std::ostream* console)
{
    const bool formulaModel = index <= 0;
    // Indexes of 0 or below select the formula model, which needs a FormulaFitError.
    if (index > kFitModelCount || (formulaModel && !formula))
        return std::nullopt;
    const std::size_t used = formulaModel ? parameterCount : std::size_t(fitModelParameterCount(index));
    // A vector shorter than the model needs answers no result; a longer one is still searched, and
    // its extra entries change no built-in error.
    if (parameterCount < used)
        return std::nullopt;

    const std::vector<float> undetermined(parameterCount, kNaN);
    // Fewer samples than used parameters, or any non-finite sample, gives a vector of NaN instead.
    if (samples.count < used)
        return undetermined;
    for (std::size_t i = 0; i < samples.count; ++i) {
        if (!std::isfinite(samples.x[i]) || !std::isfinite(samples.y[i]))
            return undetermined;
    }
    float span = kNaN, range = kNaN;
    if (samples.count > 0)
        fitSpanAndRange(samples, span, range);
    const std::vector<float> start = fitStartVector(index, parameterCount, span, range);
    if (!finite(start))
        return undetermined;

    if (formulaModel)
        return simplexMinimize(std::ref(*formula), start, iterationLimit, tolerance, console);
    return simplexMinimize([&](const std::vector<float>& p) { return fitModelError(index, p, samples, arithmetic); },
                           start, iterationLimit, tolerance, console);
}

}  // namespace mathcore
