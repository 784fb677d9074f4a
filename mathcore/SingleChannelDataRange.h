#pragma once

#include <cstdint>

namespace mathcore {

struct MultiChannelDataRange;

// A slice of one channel of a sample store. It owns `x` and `y` unless a
// reader filled it by reference; the holder of a referencing slice sets both
// pointers to nullptr before the slice is cleared, refilled or destroyed.
struct SingleChannelDataRange {
    SingleChannelDataRange() = default;
    ~SingleChannelDataRange() { clear(); }
    SingleChannelDataRange(const SingleChannelDataRange&) = delete;
    SingleChannelDataRange& operator=(const SingleChannelDataRange&) = delete;
    SingleChannelDataRange(SingleChannelDataRange&& other) noexcept;
    SingleChannelDataRange& operator=(SingleChannelDataRange&& other) noexcept;

    // Copies of a range's first, end and count; x = its channel 0 and y = its
    // channel 1, or from a one-channel range x = its x and y = its channel 0.
    // Throws std::runtime_error "could not make Singlechannel dataRange" for
    // any other channel count.
    static SingleChannelDataRange fromPair(const MultiChannelDataRange& range);

    // Frees the arrays that are set and empties the slice.
    void clear();

    std::uint32_t first = 0;  // store index of the first sample
    std::uint32_t end = 0;    // store index behind the last sample
    std::uint32_t count = 0;  // samples in the slice
    std::int32_t channel = 0; // channel the values come from
    float* x = nullptr;       // x values, or sample indexes
    float* y = nullptr;       // the channel's values
    // true: consumers print the x values; false: they print first + i instead.
    // Set by whoever creates the slice; the store's readers leave it alone.
    bool xValues = false;
};

}  // namespace mathcore
