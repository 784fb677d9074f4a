#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <cstdint>

namespace sim {

// The rotary motion sensor's stream: its data frames carry one block of
// 32-bit positions (sample type BA, low byte first) and a trailer with the
// frame's number since the stream started; every frame of a stream holds
// the same number of samples (one per 100 ms of the rate, at least one).
class CRotaryBehaviour : public CQuivoKindBehaviour {
public:
    bool onStream(CQuivoKindAccess& sensor, long long first, long long count, std::vector<Bytes>& out) override;

    // The position in steps at a time on the sensor's clock.
    static std::int32_t position(double seconds);

    std::uint32_t frameNumber = 0;  // frames of the current stream
    long long samplesSent = 0;

private:
    std::vector<std::int32_t> m_pending;  // samples waiting for a full frame
    int m_perFrame = 1;
};

std::vector<SimulatedQuivoKind> simulatedRotaryKinds();

}  // namespace sim
