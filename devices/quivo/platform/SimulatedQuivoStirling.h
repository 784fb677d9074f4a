#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

namespace sim {

// The Stirling engine sensor's own messages: its name (with "VK3391", by
// which the USB scan knows it), the configuration blocks A9 17
// (laid out as A6 17), the temperature calibration EE 06 (answered by FE
// with the channel's stored value) and, after its angle offset is written,
// the angle mark FE with byte 2 = 3. Its state is open to tests through
// CSimulatedQuivoSensor::inspectKind.
class CStirlingBehaviour : public CQuivoKindBehaviour {
public:
    bool onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) override;
    void onTick(CQuivoKindAccess& sensor, Clock::time_point now, std::vector<Bytes>& out) override;

    // Calibration values of the two temperature channels, in tenths.
    int calibration[2] = {0, 0};
    int configurationsWritten = 0;
    bool angleMarkDue = false;
};

std::vector<SimulatedQuivoKind> simulatedStirlingKinds();

}  // namespace sim
