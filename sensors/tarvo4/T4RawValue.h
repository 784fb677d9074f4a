#pragma once

#include <cmath>
#include <cstdint>

namespace core::t4raw {

// A raw reading's integer part. Readings are 16-bit words given as floats; a
// value no interface sends (NaN, infinite or beyond the 32-bit range) becomes
// 0 rather than undefined.
inline std::int64_t truncated(float value)
{
    if (!(std::fabs(value) < 2147483648.0f))
        return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace core::t4raw
