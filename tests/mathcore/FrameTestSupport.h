#pragma once

#include "mathcore/MultiChannelDataRange.h"
#include "mathcore/SingleChannelDataRange.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace mathcore {
namespace testing {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Arrays of exactly n floats, so that a read past the end shows under the
// address sanitizer.
inline float* newArray(const std::vector<float>& values)
{
    if (values.empty())
        return nullptr;
    float* array = new float[values.size()];
    std::copy(values.begin(), values.end(), array);
    return array;
}

// An owning one-channel slice of the given x and y (same length).
inline void fillSlice(SingleChannelDataRange& slice, const std::vector<float>& x, const std::vector<float>& y,
                      std::uint32_t first = 0, bool xValues = true)
{
    slice.clear();
    slice.x = newArray(x);
    slice.y = newArray(y);
    slice.count = std::uint32_t(y.size());
    slice.first = first;
    slice.end = first + slice.count;
    slice.xValues = xValues;
}

// Samples i = 0 … n - 1 with x = i and the given values.
inline std::vector<float> indexes(std::size_t n)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(i);
    return x;
}

// An owning XY range of x and two channels.
inline void fillRange(MultiChannelDataRange& range, const std::vector<float>& x, const std::vector<float>& c0,
                      const std::vector<float>& c1, int channel)
{
    range.clear();
    range.count = std::uint32_t(x.size());
    range.x = newArray(x);
    range.channelCount = 2;
    range.y = new float*[2]{newArray(c0), newArray(c1)};
    range.channel = channel;
}

}  // namespace testing
}  // namespace mathcore
