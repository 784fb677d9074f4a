#pragma once

#include "mathcore/CurveAnalysis.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mathcore {
class CMathCore;
struct MultiChannelDataRange;
struct SingleChannelDataRange;
enum class FitArithmetic;
}  // namespace mathcore

namespace core {

// One end of an analysis interval: (x, y), NaN where the request gave none.
using IntervalPoint = std::pair<float, float>;

// The channel's value at x over the range's x array: the sample's value when
// x lies on a sample, else, when interpolate is set, the straight line
// between the neighbouring samples; NaN outside the range or without a segment.
float valueAtX(const mathcore::MultiChannelDataRange& range, int channel, bool interpolate, float x);

// The slice's value at x, interpolated between neighbouring samples; NaN
// with fewer than two samples or outside them.
float interpolateAtX(const mathcore::SingleChannelDataRange& slice, float x);

// --- Shared by the time-series and the XY analyses ---

// A slice that owns copies of x and y (first index 0).
mathcore::SingleChannelDataRange ownedSlice(const std::vector<float>& x, const std::vector<float>& y);

// Rows {"no", "id", "kind", "time", "vals"} of the curve points over the
// arrays x and y of count samples that the points' indexes address; "no"
// counts from firstNo. A zero point's "time" is the crossing interpolated
// from its sample to the next (NaN where the values do not change or no next
// sample exists); an extremum's is its sample's x.
boost::property_tree::ptree curvePointRows(const std::vector<mathcore::CurvePoint>& points, const float* x,
                                           const float* y, std::size_t count, int firstNo, int id);

// Fills area and height of the peaks from the arrays and returns the rows
// {"no", "id", "begin", "end", "max", "beginY", "endY", "maxY", "height",
// "area"}, "no" counting from 1; values outside the arrays are NaN.
boost::property_tree::ptree peakRows(std::vector<mathcore::PeakInfo>& peaks, const float* x, const float* y,
                                     std::size_t count, int id);

// Fills the values of the equivalence points that the kernel found in the
// slice: their samples, and the half-way points with the slice's value there.
void completeEquivalence(mathcore::EquivalenceResult& result, const mathcore::SingleChannelDataRange& slice,
                         int pointMode);

// A fit evaluates its model at every sample in each of its iterations; so
// that a fit over a long recording ends within seconds, its iterations are
// limited to kMaxFitSampleEvaluations / samples (never below
// kMinFitIterations). A search cut short reports its iteration limit.
constexpr std::size_t kMaxFitSampleEvaluations = 1000000000;
constexpr std::size_t kMinFitIterations = 200;
int boundedFitIterations(int iterationLimit, std::size_t samples);

// A formula fitted to samples (x, y) by the model index: the formula set in
// the engine, its parameters' fitted values in their cells and by name, and
// with a variable "x", the formula's value at every sample in curve.
struct FormulaFit {
    std::map<std::string, float> parameters;
    bool hasX = false;
    std::vector<float> curve;
};

// Throws std::invalid_argument for a formula the engine refuses and for a
// missing (negative) iteration limit, which would answer the start values.
FormulaFit fitFormulaToSamples(mathcore::CMathCore& engine, const std::string& formula, int iterationLimit,
                               int modelIndex, float tolerance, const std::vector<float>& x,
                               const std::vector<float>& y, mathcore::FitArithmetic arithmetic,
                               std::ostream* console);

}  // namespace core
