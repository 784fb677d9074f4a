#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

namespace sim {

// The radioactivity sensor's own messages; its state is open to tests
// through CSimulatedQuivoSensor::inspectKind.
class CRadioactivityBehaviour : public CQuivoKindBehaviour {
public:
    bool onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) override;
    void onTick(CQuivoKindAccess& sensor, Clock::time_point now, std::vector<Bytes>& out) override;
    void onLinkEnded() override {
        recordingCode = 0;
        countCode = 0;
    }

    int countCode = 0;      // gate code of the count under way, 0 for none
    Clock::time_point countDue;
    int recordingCode = 0;  // gate code of the recording under way, 0 for none
    Clock::time_point recordingDue;
    bool buzzerOn = false;
    int gateRequests = 0;
    int lastCount = -1;

private:
    std::uint16_t countOver(CQuivoKindAccess& sensor, Clock::time_point end, int seconds) const;
};

std::vector<SimulatedQuivoKind> simulatedRadioactivityKinds();

}  // namespace sim
