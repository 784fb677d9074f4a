#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <cstdint>

namespace sim {

// The rotary motion sensor's stream: its data frames carry one block of
// 32-bit angle steps (sample type BA) and a trailer with the frame's number
// since the stream started; every frame of a stream holds the same number of
// samples (one per 100 ms of the rate, at least one). The axle turns by a
// fixed pattern of steps from the start of each stream.
class CRotaryBehaviour : public CQuivoKindBehaviour {
public:
    bool onStream(CQuivoKindAccess& sensor, long long first, long long count, std::vector<Bytes>& out) override;

    // Step `index` of a stream in hundredths of a degree (3.5°, 3.5°,
    // -1.25°, 0.36°, over and over), and as the sensor sends it: bytes b0 to
    // b3 (b0 lowest) hold bits 8 to 15 of the whole degrees, the sign (bit 7)
    // with bits 16 to 22, the hundredths, and bits 0 to 7.
    static int stepHundredths(long long index);
    static std::uint32_t stepWord(long long index);

    std::uint32_t frameNumber = 0;  // frames of the current stream
    long long samplesSent = 0;

private:
    std::vector<std::uint32_t> m_pending;  // samples waiting for a full frame
    int m_perFrame = 1;
};

std::vector<SimulatedQuivoKind> simulatedRotaryKinds();

}  // namespace sim
