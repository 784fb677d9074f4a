#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace mathcore {

// A slice of several channels of a sample store. It owns `x`, the array of
// channel arrays `y` with its `channelCount` arrays, and `order`, unless a
// reader filled it by reference; the holder of a referencing range sets `x`
// and `y` to nullptr before the range is cleared, refilled or destroyed.
struct MultiChannelDataRange {
    MultiChannelDataRange() = default;
    ~MultiChannelDataRange() { clear(); }
    MultiChannelDataRange(const MultiChannelDataRange&) = delete;
    MultiChannelDataRange& operator=(const MultiChannelDataRange&) = delete;
    MultiChannelDataRange(MultiChannelDataRange&& other) noexcept;
    MultiChannelDataRange& operator=(MultiChannelDataRange&& other) noexcept;

    // Frees the arrays and the order and sets channelCount and count to 0.
    void clear();

    // Index i of the segment [X[i], X[next)) that holds the value, next being
    // the following entry of `order` when there is one, else i + 1; the last
    // sample counts when the value equals it exactly (without an order).
    // -1 when no segment holds it.
    std::int32_t findSegmentIndex(float value) const;

    std::uint32_t first = 0;         // store index of the first sample
    std::uint32_t end = 0;           // end index, as the filling reader sets it
    std::uint32_t count = 0;         // samples in the range
    std::int32_t channel = -1;       // channel serving as y in an XY use; -1 none
    std::int32_t xChannel = -1;      // channel serving as x in an XY use; -1 none
    std::int32_t channelCount = 0;   // number of channel arrays
    float* x = nullptr;
    float** y = nullptr;             // channelCount arrays of count values
    std::unique_ptr<std::vector<std::uint32_t>> order;  // plot order, or none
};

}  // namespace mathcore
