#pragma once

// The drop counter's data frame (B2): n blocks, each a type byte, a length
// byte and its data, then a four-byte frame stamp. A drop block (type 0x60)
// always holds eight data bytes: the drop's time in milliseconds and the drop
// indicator, each 32-bit little-endian; every other block holds 16-bit
// little-endian values.
#include "devices/quivo/QxrProtocol.h"

#include <cstdint>
#include <vector>

namespace core::qxr {

constexpr std::uint8_t kDropBlock = 0x60;
constexpr std::size_t kDropBlockData = 8;

struct DropFrame {
    // Two ints per drop block (time, indicator), one per 16-bit value (an odd
    // last byte makes a value of its own).
    std::vector<std::int32_t> ints;
    int blocks = 0;
    bool hasDrop = false;
    std::uint32_t stamp = 0;  // the last four bytes
};

// Decodes one whole frame (exactly its L bytes); false, with `out` emptied,
// when it is no B2 or its blocks run into the stamp or past the frame.
bool decodeDropFrame(Bytes frame, DropFrame& out);

}  // namespace core::qxr
