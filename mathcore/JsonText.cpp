/*
 * Writes JSON text to either an std::ostream or a TextBuilder. jsonEscape rewrites a string byte
 * by byte, writeJsonNumber writes null in place of a non-finite value, and TextBuilder formats
 * floats with std::to_chars in general format. The two global writeBoundaries overloads share one
 * template, so both outputs produce the same text.
 */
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
        // Taken as unsigned so that UTF-8 bytes of 0x80 and above do not count as negative and
        // fail the control test.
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

TextBuilder& TextBuilder::operator<<(float value)
{
    // "%.*g" with precision 0 means 1, as the stream does.
    char digits[64];
    // General format with a precision picks fixed or scientific notation the way "%g" does,
    // independent of any locale.
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general,
                                   m_precision > 0 ? m_precision : 1)
                         .ptr;
    m_text.append(digits, end);
    return *this;
}

TextBuilder& writeJsonNumber(TextBuilder& out, float value)
{
    if (std::isfinite(value))
        out << value;
    else
        out << "null";
    return out;
}

}  // namespace mathcore

namespace {

template <typename Out>
Out& writeBoundariesTo(Out& out, float minX, float minY, float maxX, float maxY)
{
    using mathcore::writeJsonNumber;
    // Keys come out in the order maxX, minX, maxY, minY, whatever the parameter order.
    out << "\"boundaries\": {\"maxX\":";
    writeJsonNumber(out, maxX) << ",\"minX\":";
    writeJsonNumber(out, minX) << ",\"maxY\":";
    writeJsonNumber(out, maxY) << ",\"minY\":";
    writeJsonNumber(out, minY) << "}";
    return out;
}

}  // namespace

mathcore::TextBuilder& writeBoundaries(mathcore::TextBuilder& out, float minX, float minY, float maxX, float maxY)
{
    return writeBoundariesTo(out, minX, minY, maxX, maxY);
}

std::ostream& writeBoundaries(std::ostream& out, float minX, float minY, float maxX, float maxY)
{
    return writeBoundariesTo(out, minX, minY, maxX, maxY);
}
