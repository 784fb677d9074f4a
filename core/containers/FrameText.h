#pragma once

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

namespace core {

// A float in the fixed form with six decimals, as the live frames write it;
// null where JSON has no number for it.
inline std::string fixed6(float value)
{
    if (!std::isfinite(value))
        return "null";
    // Exactly printf's "%f" of the value, without its locale and format parsing.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
    return std::string(text, end);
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
