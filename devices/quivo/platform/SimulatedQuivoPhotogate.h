#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <cstdint>
#include <deque>
#include <vector>

// The simulated photogates (dual photogate 10043, photogate 10021): gate
// sockets that report a plugged gate (presence 150) or none (0) in their
// B5 reply to A5, and gate events in B2 frames while recording.
namespace sim {

class CSimulatedPhotogate : public CQuivoKindBehaviour {
public:
    static constexpr std::uint8_t kPresent = 150;
    // Events per B2 frame at most: 6 + 5 * 49 bytes.
    static constexpr int kMaxFrameEvents = 49;
    // The pattern's period of blocking, µs.
    static constexpr std::uint32_t kPeriodUs = 100000;

    struct GateEvent {
        int gate = 0;
        int state = 0;           // 1 blocked, 0 free
        std::uint32_t time = 0;  // µs since the start of the recording
    };

    // Sockets 1..sockets; the plugged ones report a gate.
    CSimulatedPhotogate(int sockets, std::vector<int> plugged);

    // The B2 frame of these events: B2 L 01 00 BA 5k, then 5 bytes each.
    static Bytes frame(const std::vector<GateEvent>& events);
    // Event `index` of the recording's pattern: first the frame's two events (gate 1 state 2 at 10 ms,
    // gate 2 blocked at 20 ms), then per period k the gates free at
    // 10 / 20 ms + (k - 1/2) periods and blocked at 10 / 20 ms + k periods.
    static GateEvent patternEvent(long long index);
    // Its time in µs, not wrapped.
    static long long patternTime(long long index);

    // Test controls (through CSimulatedQuivoSensor::inspectKind).
    void plug(int socket, bool present);
    // Frames sent at the next tick instead of the pattern (the pattern
    // stops for the rest of the recording once one is queued).
    void queueFrame(Bytes frame) { queued_.push_back(std::move(frame)); }
    bool recording() const { return recording_; }
    long long eventsSent() const { return eventsSent_; }

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override;
    void onTick(CQuivoKindAccess& access, Clock::time_point now, std::vector<Bytes>& out) override;
    void onLinkEnded() override { recording_ = false; }

private:
    Bytes gateReport(int socket) const;

    std::vector<bool> present_;  // by socket - 1
    bool recording_ = false;
    bool scripted_ = false;
    Clock::time_point start_;
    long long next_ = 0;  // the pattern's next event
    long long eventsSent_ = 0;
    std::deque<Bytes> queued_;
};

// The photogate kinds, for the list of every simulated kind.
std::vector<SimulatedQuivoKind> simulatedPhotogateKinds();

}  // namespace sim
