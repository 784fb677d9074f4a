#include "mathcore/SingleChannelDataRange.h"

#include <utility>

namespace mathcore {

SingleChannelDataRange::SingleChannelDataRange(SingleChannelDataRange&& other) noexcept
{
    *this = std::move(other);
}

SingleChannelDataRange& SingleChannelDataRange::operator=(SingleChannelDataRange&& other) noexcept
{
    if (this != &other) {
        clear();
        first = other.first;
        end = other.end;
        count = other.count;
        channel = other.channel;
        x = std::exchange(other.x, nullptr);
        y = std::exchange(other.y, nullptr);
        xValues = other.xValues;
        other.count = 0;
    }
    return *this;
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
