/*
 * Simulates photogate sockets. Each socket answers A5 with its own B5 record, marked present or
 * not. A2 starts a recording that replays a fixed pattern of gate events against the time since
 * the start, and A4 stops it. onTick turns the events that are due into BA-block B2 frames, with a
 * cap on frames per tick. Frames found queued at a tick are sent first, and they halt the pattern
 * until the next A2.
 */
#include "devices/quivo/platform/SimulatedQuivoPhotogate.h"

#include <algorithm>
#include <memory>

namespace sim {

namespace {

constexpr std::uint8_t kStart = 0xA2;
constexpr std::uint8_t kStop = 0xA4;
constexpr std::uint8_t kChannelInfo = 0xA5;
constexpr std::uint8_t kRate = 0xA8;
constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kChannelReply = 0xB5;
constexpr std::uint8_t kEventBlock = 0xBA;
// Frames a tick sends at most; later events wait for the next tick.
constexpr int kMaxFramesPerTick = 64;

// Offset coding: 4096 becomes 0x801000, sent as the bytes 00 10 80. A negative value such as -5 is
// sent as 5.
void put24(std::uint8_t* at, int v) {
    const std::uint32_t field = v >= 0 ? static_cast<std::uint32_t>(v) + 0x800000u : static_cast<std::uint32_t>(-v);
    at[0] = field & 0xFF;
    at[1] = (field >> 8) & 0xFF;
    at[2] = (field >> 16) & 0xFF;
}

}  // namespace

// The sensor always has at least one socket, even when sockets is zero or below. plug ignores
// socket numbers outside the range.
CSimulatedPhotogate::CSimulatedPhotogate(int sockets, std::vector<int> plugged)
    : present_(static_cast<std::size_t>(std::max(sockets, 1)), false) {
    for (int socket : plugged) plug(socket, true);
}

void CSimulatedPhotogate::plug(int socket, bool present) {
    if (socket >= 1 && socket <= static_cast<int>(present_.size())) present_[static_cast<std::size_t>(socket - 1)] = present;
}

// Only the first kMaxFrameEvents events are sent. Each event takes 5 bytes: gate in the high
// nibble and state in the low nibble (gate 1, state 2 gives 0x12), then the time as 4 bytes,
// little-endian.
CSimulatedPhotogate::Bytes CSimulatedPhotogate::frame(const std::vector<GateEvent>& events) {
    const std::size_t k = std::min<std::size_t>(events.size(), kMaxFrameEvents);
    Bytes f{kData, static_cast<std::uint8_t>(6 + 5 * k), 0x01, 0x00, kEventBlock, static_cast<std::uint8_t>(5 * k)};
    for (std::size_t i = 0; i < k; ++i) {
        const GateEvent& e = events[i];
        f.push_back(static_cast<std::uint8_t>((e.gate & 0x0F) << 4 | (e.state & 0x0F)));
        for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(e.time >> (8 * b)));
    }
    return f;
}

// Times are in microseconds. Events 0 and 1 fall at 10000 and 20000. After that, gate 1's events
// fall at 10000 + P/2, 10000 + P, 10000 + 1.5P, and so on, and gate 2's at the same steps from
// 20000, where P is kPeriodUs.
long long CSimulatedPhotogate::patternTime(long long index) {
    if (index <= 1) return index == 0 ? 10000 : 20000;
    const long long k = (index - 2) / 4 + 1;
    const long long gate = (index - 2) % 2 == 0 ? 10000 : 20000;
    return gate + k * kPeriodUs - ((index - 2) % 4 < 2 ? kPeriodUs / 2 : 0);
}

// Event 0 is gate 1 in state 2 and event 1 is gate 2 in state 1. After that the pattern cycles
// through gate 1 to 0, gate 2 to 0, gate 1 to 1, gate 2 to 1.
CSimulatedPhotogate::GateEvent CSimulatedPhotogate::patternEvent(long long index) {
    const auto time = static_cast<std::uint32_t>(patternTime(index));  // the sensor's clock wraps
    if (index <= 1) return index == 0 ? GateEvent{1, 2, time} : GateEvent{2, 1, time};
    const int position = static_cast<int>((index - 2) % 4);
    return {position % 2 == 0 ? 1 : 2, position < 2 ? 0 : 1, time};
}

// The socket must lie between 1 and the socket count. Bytes 9 and 10 hold raw high 4096, which
// three decimal places map to 0.000 to 100.000.
CSimulatedPhotogate::Bytes CSimulatedPhotogate::gateReport(int socket) const {
    Bytes b(23, 0);
    b[0] = kChannelReply;
    b[1] = 23;
    b[2] = static_cast<std::uint8_t>(socket);
    b[3] = present_[static_cast<std::size_t>(socket - 1)] ? kPresent : 0;
    b[4] = 3;  // decimal places
    b[10] = 0x10;  // raw points 0 and 4096
    put24(&b[11], 0);
    put24(&b[14], 4096);
    put24(&b[17], 0);
    put24(&b[20], 100000);
    return b;
}

bool CSimulatedPhotogate::onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) {
    switch (msg[0]) {
    case kChannelInfo:
        for (int socket = 1; socket <= static_cast<int>(present_.size()); ++socket) out.push_back(gateReport(socket));
        return true;
    // Returning true skips the common start. The pattern restarts from its first event, and any
    // frames still queued are dropped.
    case kStart:
        recording_ = true;
        scripted_ = false;
        start_ = access.now();
        next_ = 0;
        queued_.clear();
        return true;
    case kStop:
        recording_ = false;
        return true;
    case kRate:
        return true;  // the photogates take no rate
    default:
        return false;
    }
}

void CSimulatedPhotogate::onTick(CQuivoKindAccess&, Clock::time_point now, std::vector<Bytes>& out) {
    if (!queued_.empty()) {
        scripted_ = true;
        while (!queued_.empty()) {
            out.push_back(std::move(queued_.front()));
            queued_.pop_front();
        }
    }
    // Any queued frames, once sent, stop the pattern until the next A2.
    if (!recording_ || scripted_ || now < start_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    // The first frame holds the pattern's first two events together.
    if (next_ == 0) {
        if (elapsed < patternTime(1)) return;
        out.push_back(frame({patternEvent(0), patternEvent(1)}));
        next_ = 2;
        eventsSent_ += 2;
    }
    // At most kMaxFramesPerTick frames go out per tick. next_ is kept, so events that are due but
    // unsent go out on later ticks.
    for (int frames = 0; frames < kMaxFramesPerTick; ++frames) {
        std::vector<GateEvent> events;
        while (static_cast<int>(events.size()) < kMaxFrameEvents &&
               patternTime(next_) <= elapsed)
            events.push_back(patternEvent(next_++));
        if (events.empty()) return;
        eventsSent_ += static_cast<long long>(events.size());
        out.push_back(frame(events));
    }
}

}  // namespace sim

namespace sim {

// Photogate has one socket, plugged. Dual photogate has five sockets, of which 1 and 2 are
// plugged.
std::vector<SimulatedQuivoKind> simulatedPhotogateKinds() {
    // Rates: 1 kHz, 100 Hz, 10 Hz, 1 Hz. Neither kind has common channels:
    // the sockets answer A5 themselves.
    return {
        {10021, 97, "Photogate", {20, 3, 6, 9}, {}, [] { return std::make_unique<CSimulatedPhotogate>(1, std::vector<int>{1}); }},
        {10043, 150, "Dual photogate", {20, 3, 6, 9}, {},
         [] { return std::make_unique<CSimulatedPhotogate>(5, std::vector<int>{1, 2}); }},
    };
}

}  // namespace sim
