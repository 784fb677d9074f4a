#pragma once

#include "mathcore/MultiChannelDataRange.h"
#include "mathcore/SingleChannelDataRange.h"

#include <cstdint>
#include <limits>

namespace mathcore {

// The simple analysis kernels over a slice the caller selected. They keep no
// state and never throw; a slice that lacks its arrays counts as empty, and a
// zero run never divides: the affected values are NaN. All arithmetic is in
// single precision unless a kernel says otherwise.

// The line through the first and the last sample of a slice and where it
// crosses the edges of a rectangle: the first crossing found (left, right,
// top, bottom edge in this order) in x1/y1, the last one in x2/y2; 0 unset.
struct SecantLine {
    float m = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
};

// The visible area a secant line is clipped to.
struct SecantRectangle {
    float maxx = 0.0f;
    float maxy = 0.0f;
    float minx = 0.0f;
    float miny = 0.0f;
};

// Trapezoid rule over the slice; 0 below two samples.
float integral(const SingleChannelDataRange& slice);

// Area enclosed by a closed XY curve: x is channel xChannel (0 or 1) of the
// range and y the other one. The last sample takes no part. The area under
// the upper branch minus the area under the lower one; 0 for an empty range,
// a range without both channels or another xChannel.
float loopArea(const MultiChannelDataRange& range, int xChannel);

// Mean of the y values; 0 for an empty slice.
float average(const SingleChannelDataRange& slice);

// m is NaN when the first and the last x are equal; a horizontal line has
// no crossing with the top or the bottom edge.
SecantLine secantLine(const SingleChannelDataRange& slice, const SecantRectangle& rectangle);

// Centred moving average with the ends repeated, written over y: the window
// grows by 2 * level samples per 2000 samples of the slice, from 3 samples.
void smooth(SingleChannelDataRange& slice, std::uint32_t level);

// y[i] = (i + 1) * step with step = (max - min) / count; returns step. An
// empty slice stays untouched and answers 0.05.
float fillLinear(SingleChannelDataRange& slice, float min, float max);

// Sample-to-sample quotient used by the kernels: NaN for a zero run.
inline float slopeOf(float rise, float run)
{
    return run == 0.0f ? std::numeric_limits<float>::quiet_NaN() : rise / run;
}

}  // namespace mathcore
