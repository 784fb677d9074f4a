#pragma once

#include <cstdint>

namespace mathcore {

// Smallest and largest x and value of a store or slice and the number of
// samples they were computed over. The initial values are the record that
// empty or unusable input yields.
struct DataBoundaries {
    float minX = 0.0f;
    float maxX = 0.01f;
    float minY = 0.0f;
    float maxY = 0.01f;
    std::uint32_t count = 0;
};

}  // namespace mathcore
