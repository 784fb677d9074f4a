/*
 * Moves and frees the owned arrays of a channel slice, and finds the x segment that holds a value.
 * A move takes x, y, order and the counts, leaving the source with null arrays and zero counts, so
 * its destructor frees nothing. clear frees each of the channelCount channel arrays before y
 * itself.
 */
#include "mathcore/MultiChannelDataRange.h"

#include <utility>

namespace mathcore {

MultiChannelDataRange::MultiChannelDataRange(MultiChannelDataRange&& other) noexcept
{
    *this = std::move(other);
}

MultiChannelDataRange& MultiChannelDataRange::operator=(MultiChannelDataRange&& other) noexcept
{
    if (this != &other) {
        // Frees what this range owned before taking over the other's arrays.
        clear();
        first = other.first;
        end = other.end;
        count = std::exchange(other.count, 0);
        channel = other.channel;
        xChannel = other.xChannel;
        channelCount = std::exchange(other.channelCount, 0);
        x = std::exchange(other.x, nullptr);
        y = std::exchange(other.y, nullptr);
        order = std::move(other.order);
    }
    return *this;
}

void MultiChannelDataRange::clear()
{
    if (y) {
        for (std::int32_t c = 0; c < channelCount; ++c)
            delete[] y[c];
        delete[] y;
        y = nullptr;
    }
    delete[] x;
    x = nullptr;
    order.reset();
    channelCount = 0;
    count = 0;
}

// With an order, segments join consecutive order entries, so x need not ascend in storage.
// Example: order [2,0,1] and x = [5,9,1]; value 3 lies in [x[2], x[0]) and returns 2.
std::int32_t MultiChannelDataRange::findSegmentIndex(float value) const
{
    if (!x || count == 0)
        return -1;
    if (order) {
        const std::vector<std::uint32_t>& entries = *order;
        for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
            const std::uint32_t i = entries[k];
            const std::uint32_t j = entries[k + 1];
            if (i >= count || j >= count)  // an entry outside the slice has no x
                continue;
            if (x[i] <= value && value < x[j])
                return std::int32_t(i);
        }
        return -1;
    }
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        if (x[i] <= value && value < x[i + 1])
            return std::int32_t(i);
    }
    return value == x[count - 1] ? std::int32_t(count - 1) : -1;
}

}  // namespace mathcore
