// Simulated conductivity, thermocouple, ion, CO2, pH, ORP, surface
// temperature, energy and force/acceleration sensors. The conductivity and
// thermocouple sensors send two readings in each sample; the others speak
// only the common messages.
#include "devices/quivo/platform/SimulatedQuivoFrames.h"
#include "devices/quivo/platform/SimulatedQuivoKind.h"
#include "devices/quivo/platform/SimulatedQuivoSimple.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace sim {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kIdle = 0xA3;
constexpr std::uint8_t kIdleReply = 0xB3;
constexpr std::uint8_t kTwoByteSamples = 0x01;
constexpr std::uint8_t kFourByteSamples = 0x02;
constexpr std::uint8_t kSixByteSamples = 0xBA;

// The channels an idle request (A3 L c1 c2 ...) names, each once.
std::vector<int> requestedChannels(const std::vector<std::uint8_t>& msg, int channelCount) {
    std::vector<int> channels;
    for (std::size_t i = 2; i < msg.size(); ++i)
        if (msg[i] >= 1 && msg[i] <= channelCount &&
            std::find(channels.begin(), channels.end(), msg[i]) == channels.end())
            channels.push_back(msg[i]);
    return channels;
}

// An idle reply whose values have the given widths (2, 4 or 6 bytes).
struct IdleValue {
    int channel;
    std::uint8_t sampleType;
    int width;
    std::uint64_t bits;
};

std::vector<std::uint8_t> idleReply(const std::vector<IdleValue>& values) {
    std::vector<std::uint8_t> reply{kIdleReply, 0, static_cast<std::uint8_t>(values.size())};
    for (const auto& v : values) reply.push_back(static_cast<std::uint8_t>(v.channel));
    for (const auto& v : values) {
        reply.push_back(v.sampleType);
        reply.push_back(static_cast<std::uint8_t>(v.width));
        for (int byte = 0; byte < v.width; ++byte) reply.push_back(static_cast<std::uint8_t>(v.bits >> (8 * byte)));
    }
    reply[1] = static_cast<std::uint8_t>(reply.size());
    return reply;
}

// Conductivity: channel 1's samples are six bytes, the conductivity reading
// and the cell's temperature reading (twice: in the 32-bit value's upper
// half and in the extra word); channel 2's are the temperature reading.
class ConductivitySensorBehaviour : public CQuivoKindBehaviour {
public:
    static std::uint64_t packed() {
        const std::uint64_t t = conductivity::kCellReading;
        return conductivity::kReading | (t << 16) | (t << 32);
    }

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override {
        if (msg[0] != kIdle) return false;
        std::vector<IdleValue> values;
        for (int channel : requestedChannels(msg, access.channelCount())) {
            if (channel == 1)
                values.push_back({1, kSixByteSamples, 6, packed()});
            else
                values.push_back({channel, kTwoByteSamples, 2, conductivity::kCellReading});
        }
        out.push_back(idleReply(values));
        return true;
    }

    bool onStream(CQuivoKindAccess& access, long long, long long count, std::vector<Bytes>& out) override {
        std::vector<SimulatedSampleBlock> blocks;
        for (int channel : access.streamChannels()) {
            const bool pair = channel == 1;
            SimulatedSampleBlock block{channel, pair ? kSixByteSamples : kTwoByteSamples, pair ? 6 : 2, {}};
            block.samples.assign(static_cast<std::size_t>(count), pair ? packed() : conductivity::kCellReading);
            blocks.push_back(std::move(block));
        }
        appendSampleFrames(kData, blocks, counter_, out);
        return true;
    }

private:
    std::uint32_t counter_ = 0;
};

// Thermocouple: channel 1 streams pairs of 2-byte samples, the
// thermocouple's reading then the cold junction's; an idle value is both in
// four bytes, the cold junction in the upper half.
class ThermocoupleSensorBehaviour : public CQuivoKindBehaviour {
public:
    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override {
        if (msg[0] != kIdle) return false;
        std::vector<IdleValue> values;
        for (int channel : requestedChannels(msg, access.channelCount()))
            if (channel == 1)
                values.push_back({1, kFourByteSamples, 4,
                                  thermocouple::kReading | (std::uint64_t(thermocouple::kColdJunction) << 16)});
        out.push_back(idleReply(values));
        return true;
    }

    bool onStream(CQuivoKindAccess& access, long long, long long count, std::vector<Bytes>& out) override {
        const auto& channels = access.streamChannels();
        if (std::find(channels.begin(), channels.end(), 1) == channels.end()) return true;
        SimulatedSampleBlock block{1, kTwoByteSamples, 2, {}};
        for (long long k = 0; k < count; ++k) {
            block.samples.push_back(thermocouple::kReading);
            block.samples.push_back(thermocouple::kColdJunction);
        }
        appendSampleFrames(kData, {block}, counter_, out);
        return true;
    }

private:
    std::uint32_t counter_ = 0;
};

// A constant reading through a 1:1 record with the decimals given.
SimulatedQuivoChannel constantChannel(int exponent, int raw) {
    return {exponent, 0, 10000, 0, 10000, -32000, 32000, double(raw), 0.0, 1.0, 1.0, false};
}

}  // namespace

std::vector<SimulatedQuivoKind> simulatedSimpleKinds() {
    const std::vector<int> upTo1Hz = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    const std::vector<int> upTo10Hz = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    const std::vector<int> upTo100Hz = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo500Hz = {25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo1kHz = {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::vector<SimulatedQuivoKind> kinds;

    // pH 7.00 in hundredths.
    kinds.push_back({10013, 20, "pH", upTo100Hz, {constantChannel(2, 700)}, {}});

    // Conductivity in tenths of µS/cm; the cell's temperature element.
    SimulatedQuivoChannel cell{0, 0, 10000, 0, 10000, 0, 10000, double(conductivity::kCellReading), 0.0, 1.0, 1.0,
                               false};
    kinds.push_back({10014, 106, "Conductivity", upTo10Hz,
                     {{conductivity::kExponent, 0, 10000, 0, 10000, 0, 200000, 0.0, 0.0, 1.0, 1.0, false}, cell},
                     [] { return std::make_unique<ConductivitySensorBehaviour>(); }});

    // CO2: the reading counts 2 ppm.
    kinds.push_back({10017, 76, "CO2", upTo1Hz, {constantChannel(0, co2::kReading)}, {}});

    // Thermocouple: the record turns counts into µV.
    kinds.push_back({10024, 149, "Thermocouple", upTo10Hz,
                     {{3, 0, 1000, 0, 1000, -2700, 13720, 0.0, 0.0, 1.0, 1.0, false}},
                     [] { return std::make_unique<ThermocoupleSensorBehaviour>(); }});

    // Surface temperature: the thermistor's reading for 0 °C.
    kinds.push_back({10027, 152, "Surface temperature", upTo10Hz,
                     {{0, 0, 1, 0, 1, -55, 155, double(surface::kReading), 0.0, 1.0, 1.0, false}}, {}});

    // Ion electrodes: the reading at the first calibration point, 10 mg/l.
    const std::uint8_t ionCodes[] = {42, 44, 63, 40, 33};
    for (int i = 0; i < 5; ++i) {
        SimulatedQuivoChannel electrode{ion::kExponent, ion::kRaw1, ion::kRaw2, ion::kValue1, ion::kValue2,
                                        ion::kLower, ion::kUpper, double(ion::kRaw1), 0.0, 1.0, 1.0, false};
        kinds.push_back({10030 + i, ionCodes[i], "Ion", upTo100Hz, {electrode}, {}});
    }

    // ORP: 250 mV.
    kinds.push_back({10035, 21, "ORP", upTo100Hz, {constantChannel(0, 250)}, {}});

    // Force in hundredths of a newton; 2048 counts per g; angular velocity
    // in hundredths.
    kinds.push_back({10037, 158, "Force and acceleration", upTo1kHz,
                     {{2, 0, 10000, 0, 10000, -5000, 5000, 1.5, 0.5, 2.0, 100.0, false},
                      {0, 0, 1, 0, 1, -16, 16, 0.0, 0.5, 3.0, 2048.0, false},
                      {0, 0, 1, 0, 1, -16, 16, 0.25, 0.25, 5.0, 2048.0, false},
                      {0, 0, 1, 0, 1, -16, 16, 1.0, 0.1, 7.0, 2048.0, false},
                      {0, 0, 1, 0, 1, -300, 300, 0.0, 20.0, 2.0, 100.0, false},
                      {0, 0, 1, 0, 1, -300, 300, 5.0, 10.0, 3.0, 100.0, false},
                      {0, 0, 1, 0, 1, -300, 300, -5.0, 10.0, 4.0, 100.0, false}},
                     {}});

    // Energy: mV through the record to V, and mA.
    kinds.push_back({10041, 156, "Energy", upTo500Hz,
                     {{0, 0, 10000, 0, 10000, -12000, 12000, 3.3, 1.0, 0.5, 1000.0, false},
                      {0, 0, 10000, 0, 10000, -1000, 1000, 120.0, 30.0, 0.5, 1.0, false}},
                     {}});
    return kinds;
}

}  // namespace sim
