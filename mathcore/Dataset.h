#pragma once

#include <cstdint>
#include <vector>

namespace mathcore {

// One row of a sample store. A default-constructed row is the empty row.
struct Dataset {
    std::int32_t tag = -1;      // 0 for a row read from a store, -1 for the empty row
    float x = -1.0f;            // x value of the row
    std::vector<float> values;  // one value per channel, in channel order
};

}  // namespace mathcore
