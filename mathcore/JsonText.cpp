#include "mathcore/JsonText.h"

#include <cmath>
#include <ostream>

namespace mathcore {

std::string jsonEscape(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0f];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::ostream& writeJsonNumber(std::ostream& out, float value)
{
    if (std::isfinite(value))
        out << value;
    else
        out << "null";
    return out;
}

}  // namespace mathcore

std::ostream& writeBoundaries(std::ostream& out, float minX, float minY, float maxX, float maxY)
{
    using mathcore::writeJsonNumber;
    out << "\"boundaries\": {\"maxX\":";
    writeJsonNumber(out, maxX) << ",\"minX\":";
    writeJsonNumber(out, minX) << ",\"maxY\":";
    writeJsonNumber(out, maxY) << ",\"minY\":";
    writeJsonNumber(out, minY) << "}";
    return out;
}
