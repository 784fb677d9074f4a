#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

namespace core {

// A float in the fixed form with six decimals, as the live frames write it;
// null where JSON has no number for it.
inline std::string fixed6(float value)
{
    if (!std::isfinite(value))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// A float as the standard stream writes it; null where JSON has no number for it.
inline std::string streamFloat(float value)
{
    if (!std::isfinite(value))
        return "null";
    std::ostringstream out;
    out << value;
    return out.str();
}

// {"maxX":…,"minX":…,"maxY":…,"minY":…,"count":…} with the stream's numbers.
inline std::string boundariesRecord(float minX, float maxX, float minY, float maxY, unsigned count)
{
    return "{\"maxX\":" + streamFloat(maxX) + ",\"minX\":" + streamFloat(minX) + ",\"maxY\":" + streamFloat(maxY) +
           ",\"minY\":" + streamFloat(minY) + ",\"count\":" + std::to_string(count) + "}";
}

}  // namespace core
