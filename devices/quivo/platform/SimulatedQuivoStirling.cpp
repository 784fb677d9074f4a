#include "devices/quivo/platform/SimulatedQuivoStirling.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr std::uint8_t kConfiguration = 0xA9;
constexpr std::uint8_t kOffset = 0xA7;
constexpr std::uint8_t kCalibration = 0xEE;
constexpr std::uint8_t kCalibrationReply = 0xFE;
constexpr std::uint8_t kNameRequest = 0xCD;
constexpr std::uint8_t kNameReply = 0xDD;
// The name this sensor gives, in place of the others' "C<4 digits>".
constexpr char kName[] = "VK3391 Stirling engine";
constexpr std::uint8_t kAngleMark = 3;
constexpr std::size_t kRecordLength = 23;

// Sign-magnitude, low byte first, as both sides write it.
int fromField(std::uint8_t low, std::uint8_t high) {
    const int raw = low | high << 8;
    return raw & 0x8000 ? -(raw & 0x7FFF) : raw;
}

std::uint16_t toField(int value) {
    const int magnitude = std::min(std::abs(value), 0x7FFF);
    return static_cast<std::uint16_t>(value < 0 ? magnitude | 0x8000 : magnitude);
}

}  // namespace

bool CStirlingBehaviour::onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) {
    switch (msg[0]) {
    case kConfiguration: {
        std::uint8_t* record = msg.size() >= kRecordLength ? sensor.channelRecord(msg[2]) : nullptr;
        if (!record) {
            sensor.countGarbage();
            return true;
        }
        std::memcpy(record + 3, msg.data() + 3, kRecordLength - 3);
        ++configurationsWritten;
        return true;
    }
    case kCalibration: {
        // EE 06, channel, 01 (ask) or 00 (set), value.
        if (msg.size() < 6 || (msg[2] != 1 && msg[2] != 2) || msg[3] > 1) {
            sensor.countGarbage();
            return true;
        }
        int& value = calibration[msg[2] - 1];
        if (msg[3] == 0) value = fromField(msg[4], msg[5]);
        const std::uint16_t field = toField(value);
        // Byte 2 counts the temperature channels from 0.
        out.push_back(Bytes{kCalibrationReply, 5, static_cast<std::uint8_t>(msg[2] - 1),
                            static_cast<std::uint8_t>(field & 0xFF), static_cast<std::uint8_t>(field >> 8)});
        return true;
    }
    case kNameRequest: {
        Bytes reply{kNameReply, static_cast<std::uint8_t>(2 + sizeof kName - 1)};
        reply.insert(reply.end(), kName, kName + sizeof kName - 1);
        out.push_back(std::move(reply));
        return true;
    }
    case kOffset:
        sensor.common(msg, out);
        // The next pass of the flywheel past its mark is reported.
        if (msg.size() >= 3 && msg[2] == 3) angleMarkDue = true;
        return true;
    default:
        return false;
    }
}

void CStirlingBehaviour::onTick(CQuivoKindAccess&, Clock::time_point, std::vector<Bytes>& out) {
    if (!angleMarkDue) return;
    angleMarkDue = false;
    out.push_back(Bytes{kCalibrationReply, 5, kAngleMark, 0, 0});
}

std::vector<SimulatedQuivoKind> simulatedStirlingKinds() {
    SimulatedQuivoKind kind;
    kind.typeId = 50968;
    kind.typeCode = 95;
    kind.name = "Stirling engine";
    kind.rateCodes = {24, 21, 20, 25, 2, 3, 4, 5, 6, 7, 8, 9};
    // Two temperatures (°C, tenths), the angle (tenths of a degree), the
    // pressure (hPa) and the speed (revolutions per minute).
    kind.channels = {
        {1, 0, 10000, 0, 10000, -200, 1200, 60.0, 10.0, 120.0, 10.0, true},
        {1, 0, 10000, 0, 10000, -200, 1200, 25.0, 2.0, 120.0, 10.0, true},
        {1, 0, 3600, 0, 3600, 0, 3599, 180.0, 179.0, 0.5, 10.0, false},
        {1, 0, 4000, 0, 4000, 0, 4000, 1013.0, 80.0, 0.5, 1.0, false},
        {0, 0, 1000, 0, 1000, 0, 1000, 120.0, 5.0, 10.0, 1.0, false},
    };
    kind.behaviour = [] { return std::make_unique<CStirlingBehaviour>(); };
    return {kind};
}

}  // namespace sim
