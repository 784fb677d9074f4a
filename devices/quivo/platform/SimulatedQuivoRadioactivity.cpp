// The radioactivity sensor: counts events, optionally over a gate time
// (C9 03 for one count, answered by D9 when the time has passed; C1 03 for
// a recording of one D1 frame per gate period), and has a buzzer (CC 03,
// answered by DC 03 with its state).
#include "devices/quivo/platform/SimulatedQuivoRadioactivity.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr std::uint8_t kGateRecording = 0xC1;
constexpr std::uint8_t kGateCount = 0xC9;
constexpr std::uint8_t kBuzzer = 0xCC;
constexpr std::uint8_t kGateData = 0xD1;
constexpr std::uint8_t kGateReply = 0xD9;
constexpr std::uint8_t kBuzzerReply = 0xDC;
constexpr std::uint8_t kSampleType = 0x01;

// Seconds of a gate code, 0 for none.
int gateSeconds(int code) {
    switch (code) {
    case 9: return 1;
    case 10: return 2;
    case 11: return 5;
    case 12: return 10;
    case 13: return 20;
    case 14: return 60;
    default: return 0;
    }
}

}  // namespace

std::uint16_t CRadioactivityBehaviour::countOver(CQuivoKindAccess& sensor, Clock::time_point end, int seconds) const {
    // The channel's signal is the event rate per second.
    const double rate = sensor.raw(1, sensor.secondsAt(end));
    return static_cast<std::uint16_t>(std::lround(std::min(65535.0, rate * seconds)));
}

bool CRadioactivityBehaviour::onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) {
    switch (msg[0]) {
    case kGateCount: {
        if (msg.size() < 3) break;
        const int seconds = gateSeconds(msg[2]);
        if (msg[2] != 0 && seconds == 0) {
            sensor.countGarbage();
            return true;
        }
        countCode = msg[2];
        if (seconds > 0) countDue = sensor.now() + std::chrono::seconds(seconds);
        ++gateRequests;
        return true;
    }
    case kGateRecording: {
        if (msg.size() < 3) break;
        const int seconds = gateSeconds(msg[2]);
        if (msg[2] != 0 && seconds == 0) {
            sensor.countGarbage();
            return true;
        }
        recordingCode = msg[2];
        if (seconds > 0) recordingDue = sensor.now() + std::chrono::seconds(seconds);
        return true;
    }
    case kBuzzer: {
        if (msg.size() < 3) break;
        if (msg[2] == 1) buzzerOn = true;
        else if (msg[2] == 2) buzzerOn = false;
        else if (msg[2] != 3) {
            sensor.countGarbage();
            return true;
        }
        out.push_back(Bytes{kBuzzerReply, 3, static_cast<std::uint8_t>(buzzerOn ? 1 : 2)});
        return true;
    }
    default:
        return false;
    }
    sensor.countGarbage();
    return true;
}

void CRadioactivityBehaviour::onTick(CQuivoKindAccess& sensor, Clock::time_point now, std::vector<Bytes>& out) {
    if (const int seconds = gateSeconds(countCode); seconds > 0 && now >= countDue) {
        const std::uint16_t count = countOver(sensor, countDue, seconds);
        out.push_back(Bytes{kGateReply, 8, 1, 1, kSampleType, 2, static_cast<std::uint8_t>(count & 0xFF),
                            static_cast<std::uint8_t>(count >> 8)});
        lastCount = count;
        countCode = 0;  // one count per request
    }
    const int seconds = gateSeconds(recordingCode);
    // A clock jump sends at most a minute of periods.
    for (int periods = 0; seconds > 0 && now >= recordingDue && periods < 60; ++periods) {
        const std::uint16_t count = countOver(sensor, recordingDue, seconds);
        sensor.appendFrames(kGateData, {1}, {{count}}, out);
        recordingDue += std::chrono::seconds(seconds);
    }
}

std::vector<SimulatedQuivoKind> simulatedRadioactivityKinds() {
    SimulatedQuivoKind kind;
    kind.typeId = 10025;
    kind.typeCode = 98;
    kind.name = "Radioactivity";
    kind.rateCodes = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // Events per second.
    kind.channels = {{0, 0, 1000, 0, 1000, 0, 1000, 25.0, 5.0, 30.0, 1.0, false}};
    kind.behaviour = [] { return std::make_unique<CRadioactivityBehaviour>(); };
    return {kind};
}

}  // namespace sim
