/*
 * Moves and builds channel slices. The move constructor delegates to the move assignment, which
 * frees the target's arrays and takes over the source's. fromPair makes an owning slice from a
 * one- or two-channel range by copying its two arrays.
 */
#include "mathcore/SingleChannelDataRange.h"

#include "mathcore/MultiChannelDataRange.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace mathcore {

SingleChannelDataRange::SingleChannelDataRange(SingleChannelDataRange&& other) noexcept
{
    *this = std::move(other);
}

SingleChannelDataRange& SingleChannelDataRange::operator=(SingleChannelDataRange&& other) noexcept
{
    if (this != &other) {
        // Frees whatever this slice owned before it takes the source's arrays.
        clear();
        first = other.first;
        end = other.end;
        count = other.count;
        channel = other.channel;
        // The source is left with no pointers, so its destructor cannot free the arrays the target
        // now holds.
        x = std::exchange(other.x, nullptr);
        y = std::exchange(other.y, nullptr);
        xValues = other.xValues;
        other.count = 0;
    }
    return *this;
}

SingleChannelDataRange SingleChannelDataRange::fromPair(const MultiChannelDataRange& range)
{
    const float* xs = nullptr;
    const float* ys = nullptr;
    if (range.channelCount == 2 && range.y) {
        xs = range.y[0];
        ys = range.y[1];
    } else if (range.channelCount == 1 && range.y) {
        xs = range.x;
        ys = range.y[0];
    } else {
        throw std::runtime_error("could not make Singlechannel dataRange");
    }
    SingleChannelDataRange slice;
    slice.first = range.first;
    slice.end = range.end;
    slice.count = range.count;
    auto copyOf = [&range](const float* values) {
        // Zero-filled, so a missing source array becomes count zeros; a count of 0 gives an empty
        // array.
        auto* copy = new float[range.count]();
        if (values)
            std::copy(values, values + range.count, copy);
        return copy;
    };
    slice.x = copyOf(xs);
    slice.y = copyOf(ys);
    slice.xValues = true;
    return slice;
}

void SingleChannelDataRange::clear()
{
    delete[] x;
    delete[] y;
    x = nullptr;
    y = nullptr;
    count = 0;
}

}  // namespace mathcore
