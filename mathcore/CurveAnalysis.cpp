/*
 * Provides curve kernels built on slopes: a three-point derivative, a scan for maxima, minima and
 * zero crossings, a block-mean peak finder for slope series, equivalence points of a titration
 * curve, and rise-and-fall peak detection. curveAnalysis and peakAnalysis both smooth the raw
 * values with recursiveSmooth and turn them into slopes with slopeInPlace. They then compare those
 * slopes with a threshold scaled from spanWithZero and the caller's sensitivity. equivalencePoints
 * takes the derivative, hands the inner slopes to findSlopePeaks and refines the two strongest by
 * a parabola through three neighbours. completePeaks adds heights and areas to the index ranges
 * that peakAnalysis reports.
 */
#include "mathcore/CurveAnalysis.h"

#include "mathcore/AnalysisKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace mathcore {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// findSlopePeaks keeps at most this many candidates; any found later are dropped.
constexpr std::size_t kMaxSlopeCandidates = 30;

using Index = std::int64_t;

bool usable(const SingleChannelDataRange& slice)
{
    return slice.count > 0 && slice.x != nullptr && slice.y != nullptr;
}

// Recursive smoother of window 2 * reach + 1 with the ends repeated: each
// step adds the raw value reach ahead and takes off the already smoothed
// value reach behind, divided by the window.
std::vector<float> recursiveSmooth(const float* raw, Index n, Index reach)
{
    const float w = float(2 * reach + 1);
    auto rawAt = [&](Index k) { return raw[std::clamp<Index>(k, 0, n - 1)]; };
    float sum = 0.0f;
    // Primes the sum with samples -reach .. reach - 1, clamped to the ends, so the first step only
    // has to add raw[reach].
    for (Index k = -reach; k < reach; ++k)
        sum += rawAt(k) / w;
    std::vector<float> out(static_cast<std::size_t>(n));
    for (Index j = 0; j < n; ++j) {
        out[std::size_t(j)] = sum + rawAt(j + reach) / w;
        sum = out[std::size_t(j)] - out[std::size_t(std::max<Index>(j - reach, 0))] / w;
    }
    return out;
}

// Replaces the smoothed values s by their slope over the neighbours,
// (s[k+1] - s[k-1]) / (x[k+1] - x[k - runBack]) for k = 1 .. n - 2, and 0 at
// the first sample; the last sample is the caller's.
void slopeInPlace(std::vector<float>& s, const float* x, Index runBack)
{
    const Index n = Index(s.size());
    // before holds the smoothed s[k - 1], because that slot already holds its slope.
    float before = s[0];
    for (Index k = 1; k + 1 < n; ++k) {
        const float here = s[std::size_t(k)];
        s[std::size_t(k)] = slopeOf(s[std::size_t(k + 1)] - before, x[k + 1] - x[k - runBack]);
        before = here;
    }
    s[0] = 0.0f;
}

// Largest span of the values, 0 included.
float spanWithZero(const std::vector<float>& d)
{
    // Both bounds start at 0, so an all-positive series yields its maximum; NaN entries fail both
    // tests and are ignored.
    float high = 0.0f;
    float low = 0.0f;
    for (float v : d) {
        if (v > high)
            high = v;
        if (v < low)
            low = v;
    }
    return high - low;
}

// Returns the index of the first best value in from .. to inclusive; ties keep the earlier index,
// and an empty range returns from.
template <typename Better>
Index extremeIndex(const float* values, Index from, Index to, Better better)
{
    Index best = from;
    for (Index i = from + 1; i <= to; ++i)
        if (better(values[i], values[best]))
            best = i;
    return best;
}

// Returns the first index at or after from whose value meets the condition, or the size when none
// does.
template <typename Condition>
Index firstFrom(const std::vector<float>& d, Index from, Condition condition)
{
    const Index n = Index(d.size());
    for (Index i = from; i < n; ++i)
        if (condition(d[std::size_t(i)]))
            return i;
    return n;
}

}  // namespace

void derivative(SingleChannelDataRange& slice)
{
    if (!usable(slice))
        return;
    const Index n = slice.count;
    const float* x = slice.x;
    float* y = slice.y;
    // A single sample has no neighbour to take a slope against.
    if (n < 2) {
        y[0] = kNaN;
        return;
    }
    // The slopes go to a separate buffer because each central difference reads both neighbours,
    // which an in-place update would already have replaced.
    std::vector<float> d(static_cast<std::size_t>(n));
    d[0] = slopeOf(y[1] - y[0], x[1] - x[0]);
    for (Index k = 1; k + 1 < n; ++k)
        d[std::size_t(k)] = slopeOf(y[k + 1] - y[k - 1], x[k + 1] - x[k - 1]);
    // With two samples the end slope equals the start slope, since both are the same one-sided
    // difference.
    d[std::size_t(n - 1)] = n < 3 ? d[0] : slopeOf(y[n - 1] - y[n - 2], x[n - 1] - x[n - 2]);
    std::copy(d.begin(), d.end(), y);
}

std::vector<CurvePoint> curveAnalysis(const SingleChannelDataRange& slice, std::int32_t offset, float sensitivity)
{
    if (!usable(slice))
        return {CurvePoint{CurvePoint::kZero, 0}};
    const Index n = slice.count;
    const float* x = slice.x;
    const float* raw = slice.y;

    // The window grows with length: n = 1000 gives reach 1 (window 3), and n = 5000 gives reach 5
    // (window 11).
    std::vector<float> d = recursiveSmooth(raw, n, 2 * (n / 2000) + 1);
    // The one-sided end slope must come from the smoothed values before slopeInPlace overwrites
    // them.
    const float lastSlope = n >= 2 ? slopeOf(d[std::size_t(n - 1)] - d[std::size_t(n - 2)], x[n - 1] - x[n - 2]) : 0.0f;
    slopeInPlace(d, x, 1);
    if (n >= 2)
        d[std::size_t(n - 1)] = lastSlope;

    // Example: slopes spanning -1 .. 3 with sensitivity 10 give t = 4 * 10 / 200 = 0.2.
    const float t = spanWithZero(d) * sensitivity / 200.0f;
    std::vector<CurvePoint> points;
    auto at = [&](Index i) { return d[std::size_t(i)]; };

    // The scan starts at the first slope that is steep either way; NaN slopes never pass.
    Index k = firstFrom(d, 0, [&](float v) { return std::fabs(v) >= t; });
    while (k < n) {
        Index j;
        Index m;
        CurvePoint point;
        // After a rise, j is where the slope drops under t and m where it first reaches -t; the
        // maximum of the raw values is sought in j - 2 .. m. A rise that is never followed by a
        // fall ends the scan.
        if (at(k) > 0.0f) {
            j = at(k) < t ? k : firstFrom(d, k + 1, [&](float v) { return v < t; });
            m = firstFrom(d, j, [&](float v) { return v <= -t; });
            if (m >= n)
                break;
            point = {CurvePoint::kMaximum,
                     std::int32_t(extremeIndex(raw, std::max<Index>(j - 2, 0), m, [](float a, float b) { return a > b; }))};
        } else {
            j = at(k) > -t ? k : firstFrom(d, k + 1, [&](float v) { return v > -t; });
            m = firstFrom(d, j, [&](float v) { return v >= t; });
            if (m >= n)
                break;
            point = {CurvePoint::kMinimum,
                     std::int32_t(extremeIndex(raw, std::max<Index>(j - 2, 0), m, [](float a, float b) { return a < b; }))};
        }
        point.index = std::int32_t(point.index + Index(offset));
        points.push_back(point);
        // Restarting at m, which slopes steeply the other way, makes maxima and minima alternate
        // when t is positive.
        k = m;
    }

    // Each adjacent pair with a sign change or a zero reports its left index, so a 0 sample inside
    // the curve gives two points: {1, 0, -1} yields indexes 0 and 1.
    for (Index i = 0; i + 1 < n; ++i) {
        const float a = raw[i];
        const float b = raw[i + 1];
        if ((a >= 0.0f && b <= 0.0f) || (a <= 0.0f && b >= 0.0f))
            points.push_back({CurvePoint::kZero, std::int32_t(i + offset)});
    }
    return points;
}

std::pair<SlopePeak, SlopePeak> findSlopePeaks(const float* values, std::size_t count)
{
    std::pair<SlopePeak, SlopePeak> result;
    if (values == nullptr)
        return result;
    const Index n = Index(count);
    // Example: 60 values give blocks of 1 + round(61 / 30) = 3 samples.
    const float blockSize = 1.0f + std::round(float(n + 1) / 30.0f);
    const Index bi = Index(blockSize);
    // A series too short for one block leaves both results at their none value.
    if (bi - 1 >= n)
        return result;

    std::array<Index, kMaxSlopeCandidates> candidates{};
    std::size_t found = 0;
    Index start = 0;
    Index block = 0;
    float u = 0.0f;  // mean of the previous block
    float t = 0.0f;  // mean of the block before it
    Index rise = -1;
    Index top = -1;
    Index end = -1;
    // u and t hold the means of the last two blocks. top is set to the start of the block after a
    // locally highest mean that followed a rise, and end to the start of the block after a locally
    // lowest mean once top is set.
    while (start + bi - 1 < n) {
        float v = 0.0f;
        for (Index k = start; k < start + bi; ++k)
            v += values[k] / blockSize;
        Index riseNow = block == 1 && v > u ? start : rise;
        if (block >= 2) {
            bool endTest = true;
            if (u >= v && u > t && top == -1 && riseNow >= 0) {
                top = start;
            } else if (u > v) {
                if (top == -1 && riseNow >= 0 && u >= t)
                    top = start;
            } else if (v > u && riseNow == -1) {
                riseNow = start;
                endTest = false;
            }
            if (endTest && t > u && v >= u && top >= 0)
                end = start;
        }
        // A peak also completes when the means are still falling near the end of the series, where
        // no further full block fits.
        const bool complete = end >= 0 || (top >= 0 && v < u && start + 2 * bi - 1 > n);
        if (complete) {
            // Searches from 1.5 blocks before top to half a block after it: with 3-sample blocks
            // and top 30, that is samples 26 .. 31.
            const Index lo = std::max<Index>(Index(std::round(double(top) - 1.5 * double(bi))), 0);
            const Index hi = std::min<Index>(Index(double(top) + 0.5 * double(bi)), n - 1);
            const Index candidate =
                lo >= hi ? lo : extremeIndex(values, lo, hi, [](float a, float b) { return a > b; });
            if (found < kMaxSlopeCandidates)
                candidates[found++] = candidate;
            top = rise = end = -1;
            // start does not advance, so the closing block is read again as the possible start of
            // the next rise; because rise was cleared, that second pass cannot complete at once.
            u = t;  // the same block is taken again
        } else {
            t = u;
            u = v;
            rise = riseNow;
            start += bi;
        }
        ++block;
    }

    SlopePeak& second = result.first;
    SlopePeak& best = result.second;
    // Strict comparisons keep the earlier of equal values and skip NaN ones; the pair comes back
    // as (second, best).
    for (std::size_t c = 0; c < found; ++c) {
        const SlopePeak peak{values[candidates[c]], std::int32_t(candidates[c])};
        if (peak.value > best.value) {
            second = best;
            best = peak;
        } else if (peak.value > second.value) {
            second = peak;
        }
    }
    return result;
}

EquivalenceResult equivalencePoints(const SingleChannelDataRange& slice, int pointMode)
{
    EquivalenceResult result;
    if (!usable(slice) || slice.count < 20)
        return result;
    const Index n = slice.count;
    const float* x = slice.x;
    const float* y = slice.y;

    std::vector<float> d(y, y + n);
    {
        SingleChannelDataRange copy;
        copy.count = slice.count;
        copy.x = const_cast<float*>(x);
        copy.y = d.data();
        derivative(copy);
        copy.x = copy.y = nullptr;  // borrowed arrays
    }
    // A curve that ends lower than it starts has its slopes negated, so the steepest change is
    // always a positive peak.
    if (y[0] + y[1] + y[2] > y[n - 1] + y[n - 2] + y[n - 3])
        for (float& v : d)
            v = -v;

    // The three slopes at each end are left out, so an index p of this series is sample p + 3.
    const auto [second, strongest] = findSlopePeaks(d.data() + 3, std::size_t(n - 6));

    // Vertex of the parabola through the slopes around series index p.
    struct Refined {
        bool flat;
        std::int32_t index;
        float x;
    };
    // Through (x1, d1), (x2, d2), (x3, d3) at samples p + 2 .. p + 4, the vertex lies at 0.5 * top
    // / t, and t is zero in exact arithmetic just when the points are collinear. Example: (0, 0),
    // (1, 1), (2, 0) give t = 2, top = 4 and a vertex at 1.
    auto refine = [&](std::int32_t p) {
        const float x1 = x[p + 2], x2 = x[p + 3], x3 = x[p + 4];
        const float d1 = d[std::size_t(p + 2)], d2 = d[std::size_t(p + 3)], d3 = d[std::size_t(p + 4)];
        const float t = x1 * d3 - x1 * d2 - x2 * d3 + x3 * d2 + x2 * d1 - x3 * d1;
        if (t == 0.0f)
            return Refined{true, p + 3, x3};
        const float top = x1 * x1 * d3 + x2 * x2 * d1 + x3 * x3 * d2 - x3 * x3 * d1 - x1 * x1 * d2 - x2 * x2 * d3;
        return Refined{false, p + 3, 0.5f * top / t};
    };

    // A flat second peak also suppresses the strongest one, leaving p2Index at -1.
    bool evaluateSecond = true;
    if (second.index >= 0) {
        const Refined first = refine(second.index);
        result.p1Index = first.index;
        result.x1 = first.x;
        evaluateSecond = !first.flat;
    }
    if (evaluateSecond && strongest.index >= 0) {
        const Refined point = refine(strongest.index);
        if (!point.flat) {
            result.p2Index = point.index;
            result.x2 = point.x;
        }
    }
    // Mode 0 copies the later refined point into p1 as well.
    if (pointMode == 0 && result.p2Index > result.p1Index) {
        result.p1Index = result.p2Index;
        result.x1 = result.x2;
    }
    return result;
}

std::vector<PeakInfo> peakAnalysis(const SingleChannelDataRange& slice, float sensitivity)
{
    std::vector<PeakInfo> peaks;
    if (!usable(slice) || slice.count < 3)
        return peaks;
    const Index n = slice.count;
    const float* x = slice.x;
    const float* raw = slice.y;

    // Here the reach is n / 4000 + 1, so 5000 samples give reach 2 and a 5-sample window.
    std::vector<float> d = recursiveSmooth(raw, n, n / 4000 + 1);
    // The end slope spans two steps of the smoothed values and is read before slopeInPlace
    // replaces them.
    const float lastSlope = slopeOf(d[std::size_t(n - 1)] - d[std::size_t(n - 3)], x[n - 1] - x[n - 3]);
    // The rise over two steps is divided by the run of one step.
    slopeInPlace(d, x, 0);
    d[std::size_t(n - 1)] = lastSlope;

    // The divisor of 300 makes this threshold lower than curveAnalysis's for the same sensitivity.
    const float a = spanWithZero(d) * sensitivity / 300.0f;
    const Index first = slice.first;
    Index p = 0;
    while (p < n) {
        // A NaN slope also passes !(v < a) and then stops the scan.
        const Index b = firstFrom(d, p, [&](float v) { return !(v < a); });
        if (b >= n || std::isnan(d[std::size_t(b)]))
            break;
        const Index fall = firstFrom(d, b + 1, [&](float v) { return v < -a || std::isnan(v); });
        if (fall >= n)
            break;
        const Index e = firstFrom(d, fall, [&](float v) { return v > -a || std::isnan(v); });
        // The stretch runs from the steep rise at b, through the first steep fall, to the sample
        // before the slope climbs back above -a; stretches spanning fewer than three samples are
        // dropped.
        const Index last = e - 1;
        if (last - b >= 2) {
            // The top is sought in b .. last - 1, so the final sample of the fall is never the
            // top.
            const Index top = extremeIndex(raw, b, last - 1, [](float u, float v) { return u > v; });
            peaks.push_back({std::int32_t(first + b), std::int32_t(first + top), std::int32_t(first + last)});
        }
        p = e;
    }
    return peaks;
}

void completePeaks(std::vector<PeakInfo>& peaks, const float* x, const float* y, std::size_t count)
{
    // Null arrays act as zero samples, so every height becomes NaN.
    const Index n = (x == nullptr || y == nullptr) ? 0 : Index(count);
    for (PeakInfo& peak : peaks) {
        peak.height = peak.max >= 0 && peak.max < n ? y[peak.max] : kNaN;
        // end may equal n, because the area covers begin .. end - 1.
        if (peak.begin < 0 || peak.end > n || peak.begin > peak.end) {
            peak.area = kNaN;
            continue;
        }
        SingleChannelDataRange stretch;
        stretch.count = std::uint32_t(peak.end - peak.begin);
        stretch.x = const_cast<float*>(x + peak.begin);
        stretch.y = const_cast<float*>(y + peak.begin);
        peak.area = integral(stretch);
        stretch.x = stretch.y = nullptr;  // borrowed arrays
    }
}

}  // namespace mathcore
