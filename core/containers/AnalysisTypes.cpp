/*
 * Helpers shared by the analyses. They read or interpolate a channel's value at an x, copy vectors
 * into a slice, and turn kernel results (curve points, peaks, equivalence points) into
 * property-tree rows or filled fields. They also fit a formula to samples. Row building wraps the
 * caller's arrays in a BorrowedRange, so valueAtX can search them without copying.
 * fitFormulaToSamples sets the formula in the engine, bounds the iterations with
 * boundedFitIterations, fits, and matches the fitted values to the formula's parameters through
 * parameterRoles. It then evaluates the fitted curve, leaving the formula and the fitted cells in
 * the engine.
 */
#include "core/containers/AnalysisTypes.h"

#include "mathcore/AnalysisKernels.h"
#include "mathcore/CurveFit.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataRange.h"
#include "mathcore/SingleChannelDataRange.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace core {

namespace {

// Answer of every lookup that falls outside the arrays or has no segment to interpolate on.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Two x values closer than this count as the same sample.
constexpr float kSameX = 1.1920929e-7f;

// A one-channel range over arrays it does not own.
struct BorrowedRange {
    // The const is cast away only so that the range type can point at the caller's arrays. range.y
    // points at this object's own column member, which is why copying is deleted: a copy's range.y
    // would point into the source object.
    BorrowedRange(const float* x, const float* y, std::size_t count) : column(const_cast<float*>(y))
    {
        range.x = const_cast<float*>(x);
        range.y = &column;
        range.channelCount = 1;
        range.count = static_cast<std::uint32_t>(count);
        range.end = range.count;
    }
    // Leaves the range holding no pointers to the caller's arrays by the time it is destroyed.
    ~BorrowedRange()
    {
        range.x = nullptr;
        range.y = nullptr;
    }
    BorrowedRange(const BorrowedRange&) = delete;
    BorrowedRange& operator=(const BorrowedRange&) = delete;

    mathcore::MultiChannelDataRange range;
    float* column;
};

// Bounds-checked read: with count 5, indexes -1 and 5 both give NaN, and index 4 gives the last
// value.
float at(const float* values, std::size_t count, std::int64_t index)
{
    return index >= 0 && static_cast<std::size_t>(index) < count ? values[index] : kNaN;
}

}  // namespace

// A bad channel, a null array or a negative segment index from findSegmentIndex all give NaN.
// Example: x {0,1,2}, y {10,20,30}, x 1.5 on segment 1 gives 20 + (30-20)/1*0.5 = 25.
float valueAtX(const mathcore::MultiChannelDataRange& range, int channel, bool interpolate, float x)
{
    if (!range.x || !range.y || channel < 0 || channel >= range.channelCount || !range.y[channel])
        return kNaN;
    const std::int32_t i = range.findSegmentIndex(x);
    if (i < 0)
        return kNaN;
    const float* values = range.y[channel];
    const std::uint32_t at = static_cast<std::uint32_t>(i);
    // A sample hit within kSameX answers the stored value even when interpolate is off.
    if (std::fabs(range.x[at] - x) < kSameX)
        return values[at];
    // Without interpolation only exact hits count, and the last sample has no next sample to draw
    // a line to.
    if (!interpolate || at + 1 >= range.count)
        return kNaN;
    const float run = range.x[at + 1] - range.x[at];
    // Two samples with the same x would divide by zero.
    if (run == 0.0f)
        return kNaN;
    return values[at] + (values[at + 1] - values[at]) / run * (x - range.x[at]);
}

// Linear scan over half-open intervals [x[i], x[i+1]). Example: x {0,2,4}, y {0,10,20}, x 3 gives
// 10 + 10/2*1 = 15. x 4 equals the last sample and lies in no interval, so it gives NaN.
float interpolateAtX(const mathcore::SingleChannelDataRange& slice, float x)
{
    if (!slice.x || !slice.y || slice.count < 2)
        return kNaN;
    for (std::uint32_t i = 0; i + 1 < slice.count; ++i) {
        if (!(slice.x[i] <= x && x < slice.x[i + 1]))
            continue;
        if (std::fabs(slice.x[i] - x) < kSameX)
            return slice.y[i];
        return slice.y[i] + (slice.y[i + 1] - slice.y[i]) / (slice.x[i + 1] - slice.x[i]) * (x - slice.x[i]);
    }
    return kNaN;
}

// Only the shorter of the two lengths is copied. Both arrays are allocated with new[] and belong
// to the returned slice, and xValues marks x as explicit values.
mathcore::SingleChannelDataRange ownedSlice(const std::vector<float>& x, const std::vector<float>& y)
{
    mathcore::SingleChannelDataRange slice;
    const std::size_t n = std::min(x.size(), y.size());
    slice.x = new float[n];
    slice.y = new float[n];
    std::copy_n(x.begin(), n, slice.x);
    std::copy_n(y.begin(), n, slice.y);
    slice.count = static_cast<std::uint32_t>(n);
    slice.end = slice.count;
    slice.xValues = true;
    return slice;
}

// Null x or y makes the borrowed count 0, so every at() and valueAtX call on those arrays answers
// NaN.
boost::property_tree::ptree curvePointRows(const std::vector<mathcore::CurvePoint>& points, const float* x,
                                           const float* y, std::size_t count, int firstNo, int id)
{
    boost::property_tree::ptree rows;
    const BorrowedRange data(x, y, x && y ? count : 0);
    int no = firstNo;
    for (const auto& point : points) {
        const std::int64_t i = point.index;
        float time = at(x, data.range.count, i);
        // A zero point's sample lies just before the crossing. Its time is moved back by slopeOf
        // of the step to the next sample, scaled by the sample's value; a missing next sample
        // yields NaN through at().
        if (point.kind == mathcore::CurvePoint::kZero) {
            // The crossing on the line to the next sample.
            const float correction =
                mathcore::slopeOf(at(x, data.range.count, i + 1) - time, at(y, data.range.count, i + 1) -
                                                                             at(y, data.range.count, i)) *
                at(y, data.range.count, i);
            time -= correction;
        }
        boost::property_tree::ptree row;
        row.put("no", no++);
        row.put("id", id);
        row.put("kind", point.kind);
        row.put("time", time);
        // Interpolation is requested only for zero points, whose corrected time falls between
        // samples; an extremum's time is its sample's own x, so an exact lookup suffices.
        row.put("vals", valueAtX(data.range, 0, point.kind == mathcore::CurvePoint::kZero, time));
        rows.push_back({"", row});
    }
    return rows;
}

// Null arrays leave completePeaks and at() with no samples. The peaks are completed in place, so
// the caller's vector keeps the filled heights and areas.
boost::property_tree::ptree peakRows(std::vector<mathcore::PeakInfo>& peaks, const float* x, const float* y,
                                     std::size_t count, int id)
{
    boost::property_tree::ptree rows;
    if (!x || !y)
        count = 0;
    mathcore::completePeaks(peaks, x, y, count);
    int no = 1;
    for (const auto& peak : peaks) {
        boost::property_tree::ptree row;
        row.put("no", no++);
        row.put("id", id);
        row.put("begin", at(x, count, peak.begin));
        row.put("end", at(x, count, peak.end));
        row.put("max", at(x, count, peak.max));
        row.put("beginY", at(y, count, peak.begin));
        row.put("endY", at(y, count, peak.end));
        row.put("maxY", at(y, count, peak.max));
        row.put("height", peak.height);
        row.put("area", peak.area);
        rows.push_back({"", row});
    }
    return rows;
}

// Each point is filled only if its index lies inside the slice; the other one keeps its earlier
// fields. The half-way x is x*0.5. With pointMode > 0 and x1 = 10, x2 = 4, pks1X becomes (10+4)/2
// = 7 instead of 5.
void completeEquivalence(mathcore::EquivalenceResult& result, const mathcore::SingleChannelDataRange& slice,
                         int pointMode)
{
    const std::size_t n = slice.x && slice.y ? slice.count : 0;
    const bool first = result.p1Index >= 0 && static_cast<std::size_t>(result.p1Index) < n;
    const bool second = result.p2Index >= 0 && static_cast<std::size_t>(result.p2Index) < n;
    if (first) {
        result.p1Y = slice.y[result.p1Index];
        result.p1X = slice.x[result.p1Index];
        result.pks1X = result.x1 * 0.5f;
        result.pks1 = interpolateAtX(slice, result.pks1X);
    }
    if (second) {
        result.p2Y = slice.y[result.p2Index];
        result.p2X = slice.x[result.p2Index];
        result.pks2X = result.x2 * 0.5f;
        result.pks2 = interpolateAtX(slice, result.pks2X);
    }
    if (pointMode <= 0)
        return;
    // With two points the later one's half-way point lies between them.
    if (first && result.x1 > result.x2) {
        result.pks1X = (result.x1 + result.x2) * 0.5f;
        result.pks1 = interpolateAtX(slice, result.pks1X);
    }
    if (second && result.x1 < result.x2) {
        result.pks2X = (result.x1 + result.x2) * 0.5f;
        result.pks2 = interpolateAtX(slice, result.pks2X);
    }
}

namespace {

// Sample points at which a formula is compared with the fitted model.
constexpr std::size_t kRoleSamples = 256;
// Up to 6! orderings are tried.
constexpr std::size_t kMaxRoleParameters = 6;

// A built-in model addresses its parameters by position, while a formula
// names them freely: "m*x+b" and "b+m*x" both mean slope m and intercept b,
// though the byte order of the names would hand the slope to b. So the
// fitted values go to the formula's parameters in the order under which the
// formula reproduces the fitted model curve best, compared at up to
// kRoleSamples sample x values spread over the data; a tie keeps the byte
// order. Formulas of more than kMaxRoleParameters parameters keep the byte
// order. Returns, for every parameter of the formula, the index of its value.
std::vector<std::size_t> parameterRoles(mathcore::CMathCore& engine, const std::vector<mathcore::CMathCore::Cell>& cells,
                                        const std::vector<float>& fitted, int modelIndex, const std::vector<float>& x)
{
    // The identity order, which is also the answer whenever no comparison is made.
    std::vector<std::size_t> order(cells.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Non-finite fitted values would make every ordering's error meaningless.
    const bool determined = std::all_of(fitted.begin(), fitted.end(), [](float v) { return std::isfinite(v); });
    if (cells.size() < 2 || cells.size() > kMaxRoleParameters || x.empty() || !determined)
        return order;

    std::vector<float> points;
    const std::size_t n = std::min(x.size(), kRoleSamples);
    for (std::size_t k = 0; k < n; ++k)
        points.push_back(x[n == x.size() ? k : k * (x.size() - 1) / (n - 1)]);
    std::vector<float> values(points.size());
    const mathcore::FitSamples compared{points.data(), values.data(), values.size()};

    // Writes the candidate values into the cells, resets the engine's running state so candidates
    // do not influence each other, and evaluates the formula at the points. NaN becomes infinity
    // so it never wins. The cells are left holding the last candidate, which the caller
    // overwrites.
    auto mismatch = [&](const std::vector<std::size_t>& candidate) {
        for (std::size_t k = 0; k < cells.size(); ++k)
            *cells[k] = fitted[candidate[k]];
        engine.initConstants();
        engine.calculateRows({{"x", points.data()}}, points.size(), values.data());
        const float error = mathcore::fitModelError(modelIndex, fitted, compared, mathcore::FitArithmetic::Mixed);
        return std::isnan(error) ? std::numeric_limits<float>::infinity() : error;
    };
    std::vector<std::size_t> best = order;
    float bestError = mismatch(order);
    // Starting from the sorted identity, next_permutation visits every ordering once. Only a
    // strictly smaller error replaces best, so ties keep the earlier order.
    while (std::next_permutation(order.begin(), order.end())) {
        const float error = mismatch(order);
        if (error < bestError) {
            bestError = error;
            best = order;
        }
    }
    return best;
}

}  // namespace

// Samples 0 counts as 1 and a negative limit as 0. Example: 1,000,000 samples give a budget of
// max(200, 1000) = 1000, so a limit of 5000 becomes 1000. At 10,000,000 samples the budget is 100,
// raised to 200.
int boundedFitIterations(int iterationLimit, std::size_t samples)
{
    const std::size_t budget =
        std::max<std::size_t>(kMinFitIterations, kMaxFitSampleEvaluations / std::max<std::size_t>(samples, 1));
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(iterationLimit, 0)), budget));
}

FormulaFit fitFormulaToSamples(mathcore::CMathCore& engine, const std::string& formula, int iterationLimit,
                               int modelIndex, float tolerance, const std::vector<float>& x,
                               const std::vector<float>& y, mathcore::FitArithmetic arithmetic,
                               std::ostream* console)
{
    if (iterationLimit < 0)
        throw std::invalid_argument("The curve fit needs an iteration count");
    // Throws for a formula the engine refuses, before anything is fitted.
    engine.setFormula(formula);
    mathcore::CMathCore::Variables variables;
    engine.getVariables(variables);

    FormulaFit fit;
    std::vector<std::string> names;
    std::vector<mathcore::CMathCore::Cell> cells;
    // "x" is the sample variable, not a parameter; every other variable becomes a fitted cell, in
    // the map's order.
    for (const auto& [name, cell] : variables) {
        if (name == "x") {
            fit.hasX = true;
            continue;
        }
        names.push_back(name);
        cells.push_back(cell);
    }

    const std::size_t m = std::min(x.size(), y.size());
    iterationLimit = boundedFitIterations(iterationLimit, m);
    const mathcore::FitSamples samples{x.data(), y.data(), m};
    std::optional<mathcore::FormulaFitError> formulaError;
    // A formula without x has no error term to evaluate over the samples, so fitCurve gets a null
    // pointer for it.
    if (fit.hasX)
        formulaError.emplace(engine, cells, samples, arithmetic);
    const auto fitted = mathcore::fitCurve(modelIndex, cells.size(), samples, arithmetic, iterationLimit, tolerance,
                                           formulaError ? &*formulaError : nullptr, console);
    // When the fit returns nothing, the cells keep the values they had, and those values are what
    // parameters reports.
    if (fitted) {
        std::vector<std::size_t> roles(cells.size());
        std::iota(roles.begin(), roles.end(), std::size_t(0));
        // Model index 0 and formulas without x keep the identity mapping.
        if (modelIndex >= 1 && fit.hasX)
            roles = parameterRoles(engine, cells, *fitted, modelIndex, x);
        for (std::size_t k = 0; k < cells.size(); ++k)
            *cells[k] = (*fitted)[roles[k]];
    }
    for (std::size_t k = 0; k < cells.size(); ++k)
        fit.parameters[names[k]] = *cells[k];
    if (fit.hasX) {
        fit.curve.resize(m);
        // Reset after parameterRoles' trial evaluations, so the curve's running sums count only
        // this pass.
        engine.initConstants();  // running sums start afresh for the curve
        if (m > 0)
            engine.calculateRows({{"x", x.data()}}, m, fit.curve.data());
    }
    return fit;
}

}  // namespace core
