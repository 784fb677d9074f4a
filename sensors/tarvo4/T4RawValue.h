#pragma once

#include <cmath>
#include <cstdint>

namespace core {

// A raw reading's integer part; a value no interface sends (not finite or
// beyond the 32-bit range) becomes 0 rather than undefined.
inline std::int64_t truncatedRaw(float value)
{
    if (!(std::fabs(value) < 2147483648.0f))
        return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace core
