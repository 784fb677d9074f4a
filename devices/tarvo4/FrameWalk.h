#pragma once

// Frames of the bytes a Tarvo4 interface sends, found by their start, length
// and end bytes.
#include "devices/tarvo4/Tarvo4ProtParser.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

// Walks the whole frames of bytes from the front by their length bytes, as
// the decoder does, calling visit(start, end) for each until it answers true.
// Where the walk stopped: at that frame, at a frame still arriving, or at the
// end of the bytes.
template <typename Visit>
std::size_t walkFrames(const std::vector<std::uint8_t>& bytes, Visit visit)
{
    const std::size_t n = bytes.size();
    std::size_t p = 0;
    while (p + 1 < n) {
        if (bytes[p] != CTarvo4ProtParser::kFrameStart) {
            ++p;
            continue;
        }
        const std::size_t end = p + bytes[p + 1] + 2;
        if (end >= n)
            return p;
        if (bytes[end] != CTarvo4ProtParser::kFrameEnd) {
            ++p;
            continue;
        }
        if (visit(p, end))
            return p;
        p = end + 1;
    }
    return p;
}

// Counts the end-of-measurement frames of a byte stream read in pieces.
class EndFrameCounter {
public:
    static constexpr std::uint8_t kEndOfMeasurement = 0x38;

    void feed(const std::uint8_t* bytes, int count)
    {
        m_tail.insert(m_tail.end(), bytes, bytes + count);
        const std::size_t stop = walkFrames(m_tail, [this](std::size_t start, std::size_t) {
            m_ends += m_tail[start + 2] == kEndOfMeasurement;
            return false;
        });
        m_tail.erase(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    int ends() const { return m_ends; }

private:
    std::vector<std::uint8_t> m_tail;  // the start of a frame still arriving
    int m_ends = 0;
};

}  // namespace core
