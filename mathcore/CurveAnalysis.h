#pragma once

#include "mathcore/SingleChannelDataRange.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mathcore {

// Kernels that look at the slope of a curve. They never throw and never read
// outside the slice; a slice that lacks its arrays counts as empty.

// An extremum or a zero point of a curve.
struct CurvePoint {
    static constexpr std::int32_t kMaximum = -1;
    static constexpr std::int32_t kZero = 0;
    static constexpr std::int32_t kMinimum = 1;

    std::int32_t kind = kZero;
    std::int32_t index = 0;  // sample index plus the caller's offset
};

// A peak as sample indexes; area and height are filled by completePeaks.
struct PeakInfo {
    std::int32_t begin = 0;
    std::int32_t max = 0;
    std::int32_t end = 0;
    float area = 0.0f;
    float height = 0.0f;
};

// Equivalence points of a titration curve. equivalencePoints sets the
// indexes (relative to the slice, -1 none) and x1/x2; the rest is the
// caller's.
struct EquivalenceResult {
    std::int32_t p1Index = -1;
    std::int32_t p2Index = -1;
    float p1Y = 0.0f;
    float p2Y = 0.0f;
    float x1 = 0.0f;
    float x2 = 0.0f;
    float pks1 = 0.0f;
    float pks2 = 0.0f;
    float p1X = 0.0f;
    float p2X = 0.0f;
    float pks1X = 0.0f;
    float pks2X = 0.0f;
};

// A candidate of findSlopePeaks: the series value and its index, or
// (-1e33, -1) for none.
struct SlopePeak {
    float value = -1e33f;
    std::int32_t index = -1;
};

// Replaces y by the three-point slope (one-sided at the ends). One sample
// becomes NaN; a zero run gives NaN.
void derivative(SingleChannelDataRange& slice);

// Maxima (kind -1) and minima (kind 1) of the smoothed curve in scan order,
// then every zero crossing of the raw values in ascending order. Larger
// sensitivities need steeper slopes. An empty slice answers the single
// point {kind 0, index 0}. The slice is left as it is.
std::vector<CurvePoint> curveAnalysis(const SingleChannelDataRange& slice, std::int32_t offset, float sensitivity);

// The two strongest peaks of a slope series found by block means:
// (second strongest, strongest).
std::pair<SlopePeak, SlopePeak> findSlopePeaks(const float* values, std::size_t count);

// The one or two points of steepest slope, refined between samples. Point
// mode 0 asks for the later one in p1 as well. Nothing below 20 samples.
EquivalenceResult equivalencePoints(const SingleChannelDataRange& slice, int pointMode);

// Stretches of a steep rise followed by a steep fall, as sample indexes plus
// slice.first, in ascending order; area and height left 0. Fewer than
// three samples answer none. The slice is left as it is.
std::vector<PeakInfo> peakAnalysis(const SingleChannelDataRange& slice, float sensitivity);

// Fills area (trapezoids over samples begin .. end - 1) and height (y at
// max) of each peak from x and y arrays of count samples that the peaks'
// indexes address; a peak whose indexes leave the arrays gets NaN.
void completePeaks(std::vector<PeakInfo>& peaks, const float* x, const float* y, std::size_t count);

}  // namespace mathcore
