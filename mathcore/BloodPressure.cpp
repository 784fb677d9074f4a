/*
 * Estimates systolic, diastolic and pulse values from an oscillometric cuff-pressure curve.
 * bloodPressure runs RunningMedian over the pressures and writes the filtered curve back into the
 * slice. It rescales that curve so its peak matches the raw sample there, then takes its slope
 * with derivative. Walking back from the end to the peak, it pairs neighbouring upstrokes into
 * oscillations with an amplitude and a rate, and reads systole and diastole where the amplitudes
 * cross fractions of the largest one. RunningMedian keeps a sorted count map of the window plus an
 * iterator to the entry holding the middle element, and moves that iterator one entry at a time.
 */
#include "mathcore/BloodPressure.h"

#include "mathcore/CurveAnalysis.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace mathcore {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A window of 19 gives a half window of 9 on each side of the centre.
constexpr int kPressureMedianWindow = 19;

// The rate of an oscillation whose rise takes `rise` time units.
constexpr float kRateFactor = 12.0f;
// Rises from 0.06 to 0.6 time units pass these bounds, up to float rounding at the ends; a rise of
// 0.1 gives 120.
constexpr float kMinRate = 20.0f;
constexpr float kMaxRate = 200.0f;

using Index = std::int64_t;

// Nearest tenth of fraction * amplitude, halves away from zero.
float tenthOf(double fraction, float amplitude)
{
    return float(std::round(fraction * double(amplitude) * 10.0) / 10.0);
}

struct Oscillation {
    float amplitude;
    Index index;
};

}  // namespace

// Each call starts from an empty map and output, so one object can filter several series in turn;
// null or empty input leaves the output empty.
const std::vector<float>& RunningMedian::apply(const float* values, std::size_t count, bool enabled)
{
    m_output.clear();
    m_counts.clear();
    m_below = 0;
    if (values == nullptr || count == 0)
        return m_output;
    if (enabled)
        medianFilter(values, count);
    else
        m_output.assign(values, values + count);
    return m_output;
}

void RunningMedian::medianFilter(const float* v, std::size_t count)
{
    const Index n = Index(count);
    const Index h = m_half;
    // The window over k = -h .. h with the ends repeated, counted per sample.
    insertValue(v[0], n == 1 ? 2 * h + 1 : h + 1);
    // Example with h = 9 and n = 4: v[0] counts 10 times, v[1] and v[2] once each, and v[3] 7
    // times for positions 3 .. 9, giving the 19 window entries.
    for (Index k = 1; k < n && k <= h; ++k)
        insertValue(v[k], k == n - 1 ? h - k + 1 : 1);

    std::int64_t sum = 0;
    m_median = m_counts.begin();
    // Walks to the entry holding the element at sorted position h (0-based), the middle of the 2h
    // + 1 window; m_below then counts the elements in earlier entries.
    while (sum + m_median->second <= h) {
        sum += m_median->second;
        ++m_median;
    }
    m_below = sum;
    m_output.reserve(count);
    m_output.push_back(m_median->first);

    const Order less;
    for (Index j = 1; j < n; ++j) {
        // Output j covers j - h .. j + h, so it drops the value at j - h - 1 and takes in the one
        // at j + h, both clamped to the repeated ends.
        const float leaving = v[std::max<Index>(j - h - 1, 0)];
        const float entering = v[std::min<Index>(j + h, n - 1)];
        // Values equal under Order, two NaNs included, leave the counts unchanged, so the previous
        // median is reused.
        if (less(leaving, entering) || less(entering, leaving)) {
            const float f = m_median->first;
            // removeValue keeps the median entry even at count 0, so m_median stays valid across
            // this update.
            removeValue(leaving);
            insertValue(entering);
            // Keeps m_below relative to the old median value f: a value ordered before f that
            // enters adds one, and one that leaves takes one away.
            m_below += (less(entering, f) ? 1 : 0) - (less(leaving, f) ? 1 : 0);
            // Too many values below means stepping back until position h lies inside the median
            // entry again; otherwise the iterator steps forward while the entry ends at or before
            // position h.
            if (m_below > h) {
                while (m_below > h && m_median != m_counts.begin())
                    moveMedian(false);
            } else {
                while (h >= m_below + m_median->second && std::next(m_median) != m_counts.end())
                    moveMedian(true);
            }
        }
        m_output.push_back(m_median->first);
    }
}

void RunningMedian::insertValue(float value, std::int64_t times)
{
    m_counts[value] += times;
}

void RunningMedian::removeValue(float value)
{
    const auto it = m_counts.find(value);
    if (it == m_counts.end())
        return;
    // The median position keeps its entry at 0 until it moves on.
    if (--it->second == 0 && it != m_median)
        m_counts.erase(it);
}

void RunningMedian::moveMedian(bool forward)
{
    const auto left = m_median;
    // Going forward, the count of the entry left joins m_below; going back, the count of the entry
    // reached leaves it.
    if (forward) {
        m_below += m_median->second;
        ++m_median;
    } else {
        --m_median;
        m_below -= m_median->second;
    }
    if (left->second == 0)
        m_counts.erase(left);
}

void bloodPressure(SingleChannelDataRange& slice, std::vector<float>& output)
{
    output.clear();
    // The three slots are systole, diastole and pulse; every early return leaves them NaN.
    output.assign(3, kNaN);
    if (slice.count == 0 || slice.x == nullptr || slice.y == nullptr)
        return;
    const Index n = slice.count;
    const float* x = slice.x;
    float* y = slice.y;

    // The unfiltered pressures are kept for the rescaling below, because y is overwritten next.
    const std::vector<float> raw(y, y + n);
    RunningMedian median(kPressureMedianWindow);
    const std::vector<float>& filtered = median.apply(y, std::size_t(n));
    std::copy(filtered.begin(), filtered.end(), y);

    std::vector<float> d(y, y + n);
    {
        SingleChannelDataRange copy;
        copy.count = slice.count;
        copy.x = slice.x;
        copy.y = d.data();
        derivative(copy);
        copy.x = copy.y = nullptr;  // borrowed arrays
    }

    // Example: a filtered peak of 150 where the raw sample is 153 gives a scale of 1.02 for every
    // sample.
    const Index a = std::max_element(y, y + n) - y;
    // A peak at 0 pressure cannot be scaled; NaN then spreads to the results.
    const float scale = y[a] == 0.0f ? kNaN : raw[std::size_t(a)] / y[a];
    for (Index i = 0; i < n; ++i)
        y[i] *= scale;

    // Upstrokes after the peak, walking back from the end: the steepest
    // point of each rising stretch that a falling slope precedes.
    std::vector<Index> upstrokes;
    for (Index i = n - 1; i > a;) {
        if (!(d[std::size_t(i)] > 0.0f)) {
            --i;
            continue;
        }
        Index steepest = i;
        Index k = i - 1;
        while (k > a && !(d[std::size_t(k)] < 0.0f)) {
            if (d[std::size_t(k)] > d[std::size_t(steepest)])
                steepest = k;
            --k;
        }
        // A rise that reaches back to the peak with no falling slope before it ends the search.
        if (k <= a)
            break;
        upstrokes.push_back(steepest);
        i = k - 1;
    }

    std::vector<Oscillation> oscillations;
    float rateSum = 0.0f;
    Index upper = n - 1;
    // upstrokes run from latest to earliest; each pair (p, next) yields at most one oscillation,
    // so the earliest upstroke only bounds the one after it.
    for (std::size_t j = 0; j + 1 < upstrokes.size(); ++j) {
        const Index p = upstrokes[j];
        const Index next = upstrokes[j + 1];
        float top = y[upper];
        float topX = 0.0f;
        // The top is the highest filtered value after p up to the previous upstroke or the last
        // sample; the foot is the lowest between the earlier upstroke and p, and their x positions
        // give the rise time.
        for (Index s = upper - 1; s > p; --s)
            if (y[s] > top) {
                top = y[s];
                topX = x[s];
            }
        float foot = y[p];
        float footX = 0.0f;
        for (Index s = p - 1; s > next; --s)
            if (y[s] < foot) {
                foot = y[s];
                footX = x[s];
            }
        const float rise = topX - footX;
        if (rise > 0.0f) {
            const float rate = kRateFactor / rise;
            // Only rates within kMinRate .. kMaxRate count; a rejected pair still moves upper on
            // to p.
            if (rate >= kMinRate && rate <= kMaxRate) {
                oscillations.push_back({top - foot, p});
                rateSum += rate;
            }
        }
        upper = p;
    }
    if (oscillations.empty())
        return;
    // Reversed into time order, so the systole search below runs from the earliest oscillation up
    // to the largest.
    std::reverse(oscillations.begin(), oscillations.end());

    float largest = 0.0f;
    std::size_t largestAt = 0;
    for (std::size_t k = 0; k < oscillations.size(); ++k)
        if (oscillations[k].amplitude > largest) {
            largest = oscillations[k].amplitude;
            largestAt = k;
        }

    // Example: a largest amplitude of 4 gives a systole threshold of 2 and a diastole threshold of
    // 3.4.
    const float systoleThreshold = tenthOf(0.5, largest);
    Index systole = 0;
    // Systole is the first oscillation before the largest that reaches the threshold; when there
    // is none, the pressure at sample 0 is reported.
    for (std::size_t k = 0; k < largestAt; ++k)
        if (oscillations[k].amplitude >= systoleThreshold) {
            systole = oscillations[k].index;
            break;
        }
    const float diastoleThreshold = tenthOf(0.85, largest);
    float diastole = kNaN;
    // Diastole needs two oscillations in a row, from the largest on, that both stay under the
    // threshold.
    for (std::size_t k = largestAt; k + 1 < oscillations.size(); ++k)
        if (oscillations[k].amplitude < diastoleThreshold && oscillations[k + 1].amplitude < diastoleThreshold) {
            diastole = std::round(y[oscillations[k].index]);
            break;
        }

    output[0] = std::round(y[systole]);
    output[1] = diastole;
    // The pulse is the mean of the accepted rates, truncated toward zero.
    output[2] = std::trunc(rateSum / float(oscillations.size()));
}

}  // namespace mathcore
