#pragma once

#include <cmath>
#include <cstdint>

namespace core {

// A raw reading's integer part (toward zero); a value no interface sends
// (NaN or beyond the 32-bit range) becomes 0 rather than undefined.
inline std::int64_t rawInteger(float value)
{
    if (!(std::fabs(value) < 2147483648.0f))
        return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace core
