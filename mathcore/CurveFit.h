#pragma once

#include "mathcore/MathCore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

namespace mathcore {

// Written with a line end when a search uses up its iteration limit.
extern const char* const kIterationLimitText;

// Iteration limits above this are cut to it, so a search always ends.
constexpr int kMaxFitIterations = 100000;

// Highest index of a built-in model; model indexes 0 and below fit the formula.
constexpr int kFitModelCount = 12;

using FitErrorFunction = std::function<float(const std::vector<float>&)>;

// Nelder–Mead downhill simplex (reflection 1, expansion 1, contraction and
// shrink 0.5) from a start simplex of `start` and `start` with one coordinate
// increased by a twentieth each. Ends when the mean movement of the simplex
// sum falls below tolerance or after min(iterationLimit, kMaxFitIterations)
// iterations; using up the limit (also a limit of 0) writes
// kIterationLimitText to `console` when given. Returns the best vertex of
// the last iteration's ranking (start vertex 0 when none ran). Each iteration
// is a cancellation checkpoint: a cancelled task ends with
// cancellation::Cancelled.
std::vector<float> simplexMinimize(const FitErrorFunction& error, const std::vector<float>& start, int iterationLimit,
                                   float tolerance, std::ostream* console = nullptr);

// How the sum of squared deviations is formed: all in single precision, or
// summed in double and rounded per sample (with the cubic to quintic
// polynomials' terms in double).
enum class FitArithmetic { Single, Mixed };

// m sample points (X, Y), read only.
struct FitSamples {
    const float* x = nullptr;
    const float* y = nullptr;
    std::size_t count = 0;
};

// Parameters the built-in model `index` reads: 2 for the line (1) up to 6 for
// the quintic (5), 4 and 3 for the sines (6, 7), 3 for the exponentials (8,
// 9) and 2, 3, 4 for the noise models (10 to 12); 0 for any other index.
int fitModelParameterCount(int index);

// span = X[m-1] - X[0]; range = max Y - min Y, where a NaN after the first
// point never counts. Both NaN without samples.
void fitSpanAndRange(const FitSamples& samples, float& span, float& range);

// parameterCount ones, changed by the start rule of the polynomial models
// (1 to 5) from span and range.
std::vector<float> fitStartVector(int index, std::size_t parameterCount, float span, float range);

// E(p) = sum of (f(X_i; p) - Y_i)^2 of the built-in model `index` (1 to 12,
// p holding at least fitModelParameterCount(index) values); 0 without samples.
float fitModelError(int index, const std::vector<float>& p, const FitSamples& samples, FitArithmetic arithmetic);

// The deviates of the noise models: standard normal values by the polar
// method over the minimal standard generator, starting from state 1.
class FitDeviates {
public:
    float next();

private:
    float uniform();

    std::uint32_t state = 1;
    float cached = 0;
    bool hasCached = false;
};

// E(p) of a formula over the variable "x": writes p into the parameter cells
// and evaluates the engine at every X. Holds the engine, its cells and the
// samples by reference; the engine must not be used elsewhere meanwhile.
class FormulaFitError {
public:
    FormulaFitError(CMathCore& engine, std::vector<CMathCore::Cell> parameters, const FitSamples& samples,
                    FitArithmetic arithmetic);
    float operator()(const std::vector<float>& p);

private:
    CMathCore& engine;
    std::vector<CMathCore::Cell> parameters;
    FitSamples samples;
    FitArithmetic arithmetic;
    std::vector<float> modelValues;
};

// A fit of parameterCount parameters by model `index`: the formula (index 0
// and below; needs `formula`, which the caller builds only for a formula
// over "x") or a built-in model. Empty when no search runs: no model (13
// and above), no formula, or fewer parameters than the model reads. All NaN
// without searching when the samples cannot determine the parameters: fewer
// samples than parameters, a NaN or infinite sample, or a start vector that
// is not finite (the polynomials' start rule over a span of 0).
std::optional<std::vector<float>> fitCurve(int index, std::size_t parameterCount, const FitSamples& samples,
                                           FitArithmetic arithmetic, int iterationLimit, float tolerance,
                                           FormulaFitError* formula, std::ostream* console = nullptr);

}  // namespace mathcore
