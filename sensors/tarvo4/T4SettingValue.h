#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace core::t4setting {

// The whole number at the path, `missing` when the path is absent. A value
// that is no number, not finite, not whole or outside [low, high] throws
// std::invalid_argument naming `what`, so a settings change can be refused
// before anything of it is applied.
int wholeNumber(const boost::property_tree::ptree& tree, const std::string& path, int missing, int low, int high,
                const char* what);

// The integer part of a raw reading; 0 for a value no interface sends (not
// finite or beyond the 32-bit range) rather than undefined.
std::int64_t truncatedRaw(float value);

}  // namespace core::t4setting
