#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

namespace sim {

// The Stirling engine sensor's own messages: its name (with "VK3391", by
// which the USB scan knows it), the configuration blocks A9 17
// (laid out as A6 17), the temperature calibration EE 06 (answered by FE
// with the channel's stored value) and, after its angle offset is written,
// the angle mark FE with byte 2 = 3. Its idle values (B3) and data frames
// (B2) carry each temperature as 4 bytes: the thermocouple's 16-bit word,
// then the cold junction's. Its state is open to tests through
// CSimulatedQuivoSensor::inspectKind.
class CStirlingBehaviour : public CQuivoKindBehaviour {
public:
    // Sample sets per data frame at most (14 bytes a set with all five channels).
    static constexpr int kSetsPerFrame = 16;
    // Idle values follow the engine at this many sample sets per second.
    static constexpr double kIdleSetsPerSecond = 10.0;
    // The crank passes eight marked positions, one per sample set: 0°, 45°,
    // ..., 315°, in tenths of a degree.
    static int angleRaw(long long set) { return static_cast<int>(set % 8) * 450; }
    // The cold junction's reading at about 25 °C.
    static constexpr int kColdJunctionRaw = 2133;
    // The raw words of sensor channel 1 to 5 at a sample set: for 1 and 2
    // the thermocouple word (low 16 bits) and the cold junction's (high 16 bits).
    static std::uint32_t sampleWord(int channel, long long set);

    bool onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) override;
    bool onStream(CQuivoKindAccess& sensor, long long first, long long count, std::vector<Bytes>& out) override;
    void onTick(CQuivoKindAccess& sensor, Clock::time_point now, std::vector<Bytes>& out) override;

    // Calibration values of the two temperature channels, in tenths.
    int calibration[2] = {0, 0};
    int configurationsWritten = 0;
    std::uint32_t frames = 0;  // data frames sent
    bool angleMarkDue = false;
};

std::vector<SimulatedQuivoKind> simulatedStirlingKinds();

}  // namespace sim
