#pragma once

#include <utility>

namespace mathcore {
struct MultiChannelDataRange;
struct SingleChannelDataRange;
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

}  // namespace core
