/*
 * Stateless kernels over caller-selected slices. integral, average, smooth and fillLinear walk the
 * y array directly. secantLine builds its line with slopeOf. loopArea sorts the samples by x,
 * splits them at the chord between the extreme x values, and hands each side to branchSum.
 */
#include "mathcore/AnalysisKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace mathcore {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A window this wide already covers any realistic slice many times; the
// bound keeps an absurd level from stalling the first sum.
constexpr std::uint32_t kMaxSmoothHalfWidth = 1u << 24;

// A slice counts as usable only with at least one sample and both arrays.
bool usable(const SingleChannelDataRange& slice)
{
    return slice.count > 0 && slice.x != nullptr && slice.y != nullptr;
}

struct LoopPoint {
    float x;
    float y;
    // The original sample index breaks ties between equal x values, so the sort order stays strict
    // and repeatable.
    std::uint32_t index;
};

// Negated trapezoid area along one branch, x growing.
float branchSum(const std::vector<LoopPoint>& branch)
{
    float sum = 0.0f;
    for (std::size_t k = 0; k + 1 < branch.size(); ++k) {
        // Since x grows along the branch, run is negative, so each trapezoid adds its negated
        // area. Example: (0,1) then (2,3) gives run −2, height 2, sum −4.
        const double run = branch[k].x - branch[k + 1].x;
        const double height = double(branch[k].y + branch[k + 1].y) * 0.5;
        sum += float(run * height);
    }
    return sum;
}

}  // namespace

float integral(const SingleChannelDataRange& slice)
{
    if (!usable(slice) || slice.count < 2)
        return 0.0f;
    const float* x = slice.x;
    const float* y = slice.y;
    float sum = 0.0f;
    // Example: x 0,1,2 and y 0,2,2 give 1 + 2 = 3.
    for (std::uint32_t i = 0; i + 1 < slice.count; ++i)
        sum += (y[i] + y[i + 1]) * ((x[i + 1] - x[i]) * 0.5f);
    return sum;
}

float loopArea(const MultiChannelDataRange& range, int xChannel)
{
    if (range.count == 0 || range.y == nullptr || range.channelCount < 2 || (xChannel != 0 && xChannel != 1))
        return 0.0f;
    const float* x = range.y[xChannel];
    const float* y = range.y[xChannel == 0 ? 1 : 0];
    if (x == nullptr || y == nullptr)
        return 0.0f;

    // With a single sample, last is 0, so the loops and the point list stay empty and the area is
    // 0.
    const std::uint32_t last = range.count - 1;  // the closing sample takes no part
    std::uint32_t mi = 0;
    for (std::uint32_t i = 1; i < last; ++i)
        if (x[i] < x[mi])
            mi = i;
    // The maximum is searched only from the minimum's index onward, so ma never precedes mi.
    std::uint32_t ma = mi;
    for (std::uint32_t i = mi + 1; i < last; ++i)
        if (x[i] > x[ma])
            ma = i;
    const float xmin = x[mi];
    const float xmax = x[ma];

    std::vector<LoopPoint> points;
    points.reserve(last);
    for (std::uint32_t i = 0; i < last; ++i)
        points.push_back({x[i], y[i], i});
    std::sort(points.begin(), points.end(), [](const LoopPoint& a, const LoopPoint& b) {
        // NaN sorts last, so the order stays strict.
        const bool aNaN = std::isnan(a.x);
        const bool bNaN = std::isnan(b.x);
        if (aNaN != bNaN)
            return bNaN;
        if (!aNaN && a.x != b.x)
            return a.x < b.x;
        return a.index < b.index;
    });

    // Without an x span the chord has no slope: every point goes up.
    const float s = xmax == xmin ? kNaN : (y[ma] - y[mi]) / (xmax - xmin);
    std::vector<LoopPoint> lower;
    std::vector<LoopPoint> upper;
    // The last sorted point (largest x, or a NaN x) is never assigned. A point on or above the
    // chord goes to upper.
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const LoopPoint& p = points[k];
        const float chord = (p.x - xmax) * s + y[ma];
        (chord > p.y ? lower : upper).push_back(p);
    }
    // Both sums are negated areas, so this difference is the upper area minus the lower area.
    return branchSum(lower) - branchSum(upper);
}

float average(const SingleChannelDataRange& slice)
{
    if (slice.count == 0 || slice.y == nullptr)
        return 0.0f;
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < slice.count; ++i)
        sum += slice.y[i];
    return sum / float(slice.count);
}

SecantLine secantLine(const SingleChannelDataRange& slice, const SecantRectangle& r)
{
    SecantLine line;
    if (!usable(slice))
        return line;
    const float* x = slice.x;
    const float* y = slice.y;
    const std::uint32_t last = slice.count - 1;
    // With one sample, or equal end x values, m is NaN. Every comparison below is then false, so
    // no crossing is set.
    const float m = slopeOf(y[last] - y[0], x[last] - x[0]);
    const float b = y[0] - x[0] * m;
    line.m = m;

    bool first = true;
    // The first crossing fills x1/y1; every later one overwrites x2/y2. A line through a corner is
    // found on both edges at that corner.
    auto accept = [&](float px, float py) {
        if (first) {
            line.x1 = px;
            line.y1 = py;
            first = false;
        } else {
            line.x2 = px;
            line.y2 = py;
        }
    };
    const float left = m * r.minx + b;
    if (r.miny <= left && left <= r.maxy)
        accept(r.minx, left);
    const float right = m * r.maxx + b;
    if (r.miny <= right && right <= r.maxy)
        accept(r.maxx, right);
    if (m != 0.0f) {  // a horizontal line meets neither the top nor the bottom edge
        const float top = (r.maxy - b) / m;
        if (r.minx <= top && top <= r.maxx)
            accept(top, r.maxy);
        const float bottom = (r.miny - b) / m;
        if (r.minx <= bottom && bottom <= r.maxx)
            accept(bottom, r.miny);
    }
    return line;
}

void smooth(SingleChannelDataRange& slice, std::uint32_t level)
{
    if (slice.count == 0 || slice.y == nullptr)
        return;
    const std::int64_t n = slice.count;
    float* y = slice.y;
    // Example: n = 10000 and level 3 give h = 3 · 5 = 15, so the window w is 33 samples.
    const std::int64_t h = std::min(level * std::uint32_t(n / 2000), kMaxSmoothHalfWidth);
    const float w = float(2 * h + 3);
    auto at = [&](std::int64_t k) { return y[std::clamp<std::int64_t>(k, 0, n - 1)]; };

    float sum = 0.0f;
    // The window covers indices −h−1 to h, one short of full. Each output then adds the next
    // sample and removes the oldest.
    for (std::int64_t k = -h - 1; k <= h; ++k)
        sum += at(k) / w;
    // The output is kept apart because the running sum later subtracts samples the loop would
    // already have overwritten.
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        out[std::size_t(i)] = sum + at(i + h + 1) / w;
        sum = out[std::size_t(i)] - at(i - h - 1) / w;
    }
    std::copy(out.begin(), out.end(), y);
}

float fillLinear(SingleChannelDataRange& slice, float min, float max)
{
    if (slice.count == 0 || slice.y == nullptr)
        return 0.05f;
    // Example: min 0, max 10 and four samples give step 2.5 and y values 2.5, 5, 7.5, 10. min is
    // not added to y.
    const float step = (max - min) / float(slice.count);
    for (std::uint32_t i = 0; i < slice.count; ++i)
        slice.y[i] = float(i + 1) * step;
    return step;
}

}  // namespace mathcore
