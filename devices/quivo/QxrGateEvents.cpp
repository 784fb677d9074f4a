/*
 * Turns a photogate's B2 frame into triples of gate, state and time, appended to the caller's
 * vector after what it already holds.
 */
#include "devices/quivo/QxrGateEvents.h"

#include <algorithm>

namespace core::qxr {

int decodeGateEvents(Bytes frame, std::vector<std::int32_t>& out)
{
    if (frame.size < 3 || frame[0] != kData)
        return -1;
    const std::size_t length = std::min<std::size_t>(frame[1], frame.size);
    int events = 0;
    // With n = 2 and L = 17, events lie at 7 and 12. One at 17 would need bytes up to 21, so two
    // events are read.
    for (std::size_t at = std::size_t(frame[2]) + 5; at + kGateEventSize <= length; at += kGateEventSize) {
        const std::uint32_t time = std::uint32_t(frame[at + 1]) | std::uint32_t(frame[at + 2]) << 8 |
                                   std::uint32_t(frame[at + 3]) << 16 | std::uint32_t(frame[at + 4]) << 24;
        out.push_back(frame[at] >> 4);
        out.push_back(frame[at] & 0x0F);
        out.push_back(static_cast<std::int32_t>(time));
        ++events;
    }
    return events;
}

}  // namespace core::qxr
