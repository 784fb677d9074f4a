#include "devices/quivo/platform/SimulatedQuivoRotary.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kSampleType = 0xBA;
constexpr int kMaxPerFrame = 50;  // 3 + 1 + 2 + 4 * 50 + 4 bytes fit a message
// The axle's steps in hundredths of a degree, over and over.
constexpr int kStepPattern[] = {350, 350, -125, 36};

void put32(CQuivoKindBehaviour::Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

}  // namespace

int CRotaryBehaviour::stepHundredths(long long index) {
    return kStepPattern[index % (sizeof kStepPattern / sizeof kStepPattern[0])];
}

std::uint32_t CRotaryBehaviour::stepWord(long long index) {
    // The sensor's order of bytes: b0 the middle byte of the whole degrees,
    // b1 the sign and their high bits, b2 the hundredths, b3 their low byte.
    const int hundredths = stepHundredths(index);
    const std::uint32_t magnitude = static_cast<std::uint32_t>(std::abs(hundredths));
    const std::uint32_t whole = magnitude / 100;
    const std::uint32_t b0 = (whole >> 8) & 0xFF;
    const std::uint32_t b1 = ((whole >> 16) & 0x7F) | (hundredths < 0 ? 0x80 : 0);
    const std::uint32_t b2 = magnitude % 100;
    const std::uint32_t b3 = whole & 0xFF;
    return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

bool CRotaryBehaviour::onStream(CQuivoKindAccess& sensor, long long first, long long count, std::vector<Bytes>& out) {
    if (first == 0) {
        // A new stream.
        frameNumber = 0;
        m_pending.clear();
        m_perFrame = std::clamp(static_cast<int>(sensor.rateHz() / 10.0), 1, kMaxPerFrame);
    }
    for (long long k = 0; k < count; ++k) {
        m_pending.push_back(stepWord(first + k));
        if (static_cast<int>(m_pending.size()) < m_perFrame) continue;
        const int n = m_perFrame;
        Bytes frame{kData, 0, 1, 1, kSampleType, static_cast<std::uint8_t>(4 * n)};
        for (std::uint32_t v : m_pending) put32(frame, v);
        put32(frame, ++frameNumber);
        frame[1] = static_cast<std::uint8_t>(frame.size());
        out.push_back(std::move(frame));
        samplesSent += n;
        m_pending.clear();
    }
    return true;
}

std::vector<SimulatedQuivoKind> simulatedRotaryKinds() {
    SimulatedQuivoKind kind;
    kind.typeId = 10028;
    kind.typeCode = 113;
    kind.name = "Rotary motion";
    kind.rateCodes = {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    kind.channels = {{0, 0, 2048, 0, 360, -100000, 100000, 0.0, 0.0, 1.0, 1.0, false}};
    kind.behaviour = [] { return std::make_unique<CRotaryBehaviour>(); };
    return {kind};
}

}  // namespace sim
