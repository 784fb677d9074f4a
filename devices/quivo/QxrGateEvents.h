#pragma once

// The gate events of the Quivo photogates: a photogate's B2 frame carries,
// after its channel identifiers and two further bytes, events of five bytes
// each (gate number and state in one byte, then the sensor's 32-bit time in
// microseconds, low byte first).
#include "devices/quivo/QxrProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core::qxr {

constexpr std::size_t kGateEventSize = 5;
// Ints one event takes in the sample buffer: gate, state, time.
constexpr int kGateEventInts = 3;

struct GateEvent {
    int gate = 0;            // high nibble of the first byte
    int state = 0;           // low nibble: 1 blocked, 0 free
    std::uint32_t time = 0;  // µs
};

// The events of one whole frame (the first min(L, size) bytes count, L being
// byte 1): byte 2 gives the number n of identifiers, the events start at
// n + 5 and are read while a whole event lies within the frame. Appends
// gate, state and time (the time's 32 bits as an int) per event to `out`;
// the number of events, or -1 when the frame is not a B2 or is shorter than
// 3 bytes.
int decodeGateEvents(Bytes frame, std::vector<std::int32_t>& out);

// One event back from the three ints decodeGateEvents wrote.
inline GateEvent gateEventAt(const std::int32_t* ints)
{
    return {ints[0], ints[1], static_cast<std::uint32_t>(ints[2])};
}

}  // namespace core::qxr
