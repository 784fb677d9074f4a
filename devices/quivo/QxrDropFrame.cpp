/*
 * Decodes a drop counter's B2 frame into one flat list of ints. It skips the n identifier bytes,
 * then walks the blocks up to the four-byte stamp; any failed check empties `out` before it
 * returns false.
 */
#include "devices/quivo/QxrDropFrame.h"

namespace core::qxr {

bool decodeDropFrame(Bytes frame, DropFrame& out)
{
    out = DropFrame{};
    // Code, length, block count, then the stamp at least.
    if (frame.size < 7 || frame[0] != kData || frame[1] != frame.size)
        return false;
    const std::size_t n = frame[2];
    const std::size_t end = frame.size - 4;  // the stamp follows the blocks
    // With n = 0, a seven-byte frame holds only the code, length, count and stamp. Bytes left
    // between the last block and the stamp are skipped.
    std::size_t at = 3 + n;
    for (std::size_t block = 0; block < n; ++block) {
        if (at + 2 > end)
            return out = DropFrame{}, false;
        const std::uint8_t type = frame[at];
        // A drop block's own length byte is stepped over, not read.
        const std::size_t length = type == kDropBlock ? kDropBlockData : frame[at + 1];
        at += 2;
        if (at + length > end)
            return out = DropFrame{}, false;
        if (type == kDropBlock) {
            out.ints.push_back(static_cast<std::int32_t>(le32(frame, at)));
            out.ints.push_back(static_cast<std::int32_t>(le32(frame, at + 4)));
            out.hasDrop = true;
        } else {
            for (std::size_t i = 0; i < length; i += 2) {
                // Data bytes a, b, c give the ints b<<8|a and then c.
                const int high = i + 1 < length ? frame[at + i + 1] : 0;
                out.ints.push_back(frame[at + i] | high << 8);
            }
        }
        at += length;
    }
    out.blocks = static_cast<int>(n);
    out.stamp = le32(frame, end);
    return true;
}

}  // namespace core::qxr
