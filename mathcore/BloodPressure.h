#pragma once

#include "mathcore/SingleChannelDataRange.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace mathcore {

// Centred running median of a fixed odd window with the ends repeated, in
// one pass over an ordered count map. An even window w acts as w + 1. NaN
// values order above every number.
class RunningMedian {
public:
    explicit RunningMedian(int windowSize = 19) { setWindowSize(windowSize); }

    void setWindowSize(int windowSize) { m_half = windowSize > 0 ? windowSize / 2 : 0; }
    int windowSize() const { return int(2 * m_half + 1); }

    // Replaces the output by the running median of the values, or by the
    // values themselves when not enabled. The values must not be output().
    const std::vector<float>& apply(const float* values, std::size_t count, bool enabled = true);
    const std::vector<float>& output() const { return m_output; }

private:
    struct Order {
        bool operator()(float a, float b) const
        {
            if (std::isnan(a) || std::isnan(b))
                return !std::isnan(a);
            return a < b;
        }
    };
    using Counts = std::map<float, std::int64_t, Order>;

    void medianFilter(const float* values, std::size_t count);
    void insertValue(float value, std::int64_t times = 1);
    void removeValue(float value);
    // Moves the median position by one entry, dropping the entry it leaves
    // when that one has no occurrence left.
    void moveMedian(bool forward);

    std::int64_t m_half = 9;
    std::vector<float> m_output;
    Counts m_counts;
    Counts::iterator m_median;
    std::int64_t m_below = 0;  // window values ordered before the median position
};

// Systole, diastole and pulse of an oscillometric cuff-pressure curve (x time,
// y pressure), appended to the cleared output as whole numbers. The slice's
// y array becomes the median-filtered curve scaled through the measured
// peak. A curve without a pulse oscillation after its peak whose rate lies
// in 20 .. 200 answers NaN for all three; a diastole that no oscillation
// marks is NaN.
void bloodPressure(SingleChannelDataRange& slice, std::vector<float>& output);

}  // namespace mathcore
