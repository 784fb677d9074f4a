#include "devices/quivo/platform/SimulatedQuivoStirling.h"

#include <algorithm>
#include <cmath>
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
constexpr std::uint8_t kStirlingIdleRequest = 0xA3;
constexpr std::uint8_t kStirlingIdleReply = 0xB3;
constexpr std::uint8_t kStirlingData = 0xB2;
constexpr std::uint8_t kStirlingWordSamples = 0x01;
constexpr std::size_t kStirlingMaxMessage = 255;
constexpr double kStirlingPi = 3.14159265358979323846;

// Sign-magnitude, low byte first, as both sides write it.
int fromField(std::uint8_t low, std::uint8_t high) {
    const int raw = low | high << 8;
    return raw & 0x8000 ? -(raw & 0x7FFF) : raw;
}

std::uint16_t toField(int value) {
    const int magnitude = std::min(std::abs(value), 0x7FFF);
    return static_cast<std::uint16_t>(value < 0 ? magnitude | 0x8000 : magnitude);
}

bool isStirlingTemperature(int channel) { return channel == 1 || channel == 2; }

// Bytes of one sample of a channel.
std::size_t stirlingSampleBytes(int channel) { return isStirlingTemperature(channel) ? 4 : 2; }

void putStirlingSample(std::vector<std::uint8_t>& out, int channel, std::uint32_t word) {
    for (std::size_t b = 0; b < stirlingSampleBytes(channel); ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
}

}  // namespace

std::uint32_t CStirlingBehaviour::sampleWord(int channel, long long set) {
    const double phase = 2 * kStirlingPi * static_cast<double>(set % 400) / 400.0;
    switch (channel) {
    case 1:
    case 2: {
        // The hot and the cold side about 60 °C and 30 °C; about 41 µV per
        // kelvin above the cold junction, 67.3 raw steps per mV from 612.
        const double celsius = channel == 1 ? 60.0 + 5.0 * std::sin(phase) : 30.0 + 1.0 * std::sin(phase);
        const double millivolts = 0.041 * (celsius - 25.0);
        const int word = static_cast<int>(std::lround((channel == 1 ? 612 : 611) + millivolts * 2018.0 / 30.0));
        return static_cast<std::uint32_t>(word & 0xFFFF) | static_cast<std::uint32_t>(kColdJunctionRaw) << 16;
    }
    case 3:
        return static_cast<std::uint32_t>(angleRaw(set));
    case 4:  // tenths of a kPa
        return static_cast<std::uint32_t>(std::lround(1013.0 + 80.0 * std::sin(phase)));
    case 5:  // tenths of a revolution per second
        return static_cast<std::uint32_t>(std::lround(20.0 + std::sin(phase)));
    default:
        return 0;
    }
}

bool CStirlingBehaviour::onStream(CQuivoKindAccess& sensor, long long first, long long count,
                                  std::vector<Bytes>& out) {
    const std::vector<int>& channels = sensor.streamChannels();
    const std::size_t n = channels.size();
    if (n == 0 || n > 5) return true;
    std::size_t setBytes = 0;
    for (int ch : channels) setBytes += stirlingSampleBytes(ch);
    // Code, length, n, ids, per block its type and byte count, the samples
    // and the 4-byte frame counter.
    const std::size_t room = kStirlingMaxMessage - 3 - 3 * n - 4;
    const long long perFrame = std::max<long long>(1, std::min<long long>(kSetsPerFrame, static_cast<long long>(room / setBytes)));
    for (long long start = first; start < first + count; start += perFrame) {
        const long long k = std::min(perFrame, first + count - start);
        Bytes frame{kStirlingData, 0, static_cast<std::uint8_t>(n)};
        for (int ch : channels) frame.push_back(static_cast<std::uint8_t>(ch));
        for (int ch : channels) {
            frame.push_back(kStirlingWordSamples);
            frame.push_back(static_cast<std::uint8_t>(stirlingSampleBytes(ch) * static_cast<std::size_t>(k)));
            for (long long set = start; set < start + k; ++set) putStirlingSample(frame, ch, sampleWord(ch, set));
        }
        const std::uint32_t counter = frames++;
        for (int b = 0; b < 4; ++b) frame.push_back(static_cast<std::uint8_t>(counter >> (8 * b)));
        frame[1] = static_cast<std::uint8_t>(frame.size());
        out.push_back(std::move(frame));
    }
    return true;
}

bool CStirlingBehaviour::onMessage(CQuivoKindAccess& sensor, const Bytes& msg, std::vector<Bytes>& out) {
    switch (msg[0]) {
    case kStirlingIdleRequest: {
        // A3, length, the channels asked for.
        std::vector<int> channels;
        for (std::size_t i = 2; i < msg.size(); ++i)
            if (msg[i] >= 1 && msg[i] <= 5 && std::find(channels.begin(), channels.end(), msg[i]) == channels.end())
                channels.push_back(msg[i]);
        const long long set = static_cast<long long>(sensor.secondsAt(sensor.now()) * kIdleSetsPerSecond);
        Bytes reply{kStirlingIdleReply, 0, static_cast<std::uint8_t>(channels.size())};
        for (int ch : channels) reply.push_back(static_cast<std::uint8_t>(ch));
        for (int ch : channels) {
            reply.push_back(kStirlingWordSamples);
            reply.push_back(static_cast<std::uint8_t>(stirlingSampleBytes(ch)));
            putStirlingSample(reply, ch, sampleWord(ch, set));
        }
        reply[1] = static_cast<std::uint8_t>(reply.size());
        out.push_back(std::move(reply));
        return true;
    }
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
    // Two thermocouples (tenths of a mV, as the factory configuration has
    // them), the angle (tenths of a degree), the pressure (tenths of a kPa)
    // and the speed (tenths of a revolution per second). The signal fields
    // are unused: the behaviour makes every value (sampleWord).
    kind.channels = {
        {1, 612, 2630, 0, 300, -2000, 12000, 0, 0, 1, 1, false, 612},
        {1, 611, 2630, 0, 300, -2000, 12000, 0, 0, 1, 1, false, 611},
        {1, 0, 3600, 0, 3600, 0, 3599, 0, 0, 1, 1, false, 0},
        {1, 0, 4000, 0, 4000, 0, 4000, 0, 0, 1, 1, false, 0},
        {1, 0, 1000, 0, 1000, 0, 1000, 0, 0, 1, 1, false, 0},
    };
    kind.behaviour = [] { return std::make_unique<CStirlingBehaviour>(); };
    return {kind};
}

}  // namespace sim
