#pragma once

#include <iosfwd>
#include <string>

namespace mathcore {

// Escapes text for a JSON string literal: quote, backslash and the control
// characters U+0000 … U+001F. Other bytes, UTF-8 sequences included, pass
// unchanged.
std::string jsonEscape(const std::string& text);

// Writes value in the stream's current formatting, or null when it is NaN
// or infinite (JSON has no literal for them).
std::ostream& writeJsonNumber(std::ostream& out, float value);

}  // namespace mathcore

// Writes "boundaries": {"maxX":…,"minX":…,"maxY":…,"minY":…} with the
// numbers in the stream's current formatting; a NaN or infinite boundary is
// written as null. Shared by the frame formatters and the containers.
std::ostream& writeBoundaries(std::ostream& out, float minX, float minY, float maxX, float maxY);
