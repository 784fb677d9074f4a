#include "devices/quivo/platform/SimulatedQuivoRotary.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kSampleType = 0xBA;
constexpr int kMaxPerFrame = 50;  // 3 + 1 + 2 + 4 * 50 + 4 bytes fit a message
constexpr double kPi = 3.14159265358979323846;

void put32(CQuivoKindBehaviour::Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

}  // namespace

std::int32_t CRotaryBehaviour::position(double seconds) {
    // Swings of 1.5 turns each way (2048 steps a turn) every 8 s.
    return static_cast<std::int32_t>(std::lround(3072.0 * std::sin(2 * kPi * seconds / 8.0)));
}

bool CRotaryBehaviour::onStream(CQuivoKindAccess& sensor, long long first, long long count, std::vector<Bytes>& out) {
    if (first == 0) {
        // A new stream.
        frameNumber = 0;
        m_pending.clear();
        m_perFrame = std::clamp(static_cast<int>(sensor.rateHz() / 10.0), 1, kMaxPerFrame);
    }
    for (long long k = 0; k < count; ++k) {
        m_pending.push_back(position(sensor.setSeconds(first + k)));
        if (static_cast<int>(m_pending.size()) < m_perFrame) continue;
        const int n = m_perFrame;
        Bytes frame{kData, 0, 1, 1, kSampleType, static_cast<std::uint8_t>(4 * n)};
        for (std::int32_t v : m_pending) put32(frame, static_cast<std::uint32_t>(v));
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
