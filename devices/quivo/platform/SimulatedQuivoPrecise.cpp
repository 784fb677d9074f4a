// Simulated light and high-precision sensors: their data frames carry
// six-byte samples where the sensor sends them.
#include "devices/quivo/platform/SimulatedQuivoFrames.h"
#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <memory>
#include <vector>

namespace sim {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kSixByteSamples = 0xBA;
constexpr std::uint8_t kTwoByteSamples = 0x01;

// The light sensor: six-byte samples whose value carries the reading in its
// low 16 bits and the range it was measured in above them.
class LightBehaviour : public CQuivoKindBehaviour {
public:
    static constexpr std::uint32_t kRangeBits = 0x10000;

    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override {
        std::vector<SimulatedSampleBlock> blocks;
        for (int channel : access.streamChannels()) {
            SimulatedSampleBlock block{channel, kSixByteSamples, 6, {}};
            for (long long k = 0; k < count; ++k)
                block.samples.push_back(kRangeBits | access.raw(channel, access.setSeconds(first + k)));
            blocks.push_back(std::move(block));
        }
        appendSampleFrames(kData, blocks, counter_, out);
        return true;
    }

private:
    std::uint32_t counter_ = 0;
};

// The high-precision conductivity sensor: each conductivity sample is six
// bytes, the value and the cell's temperature reading measured with it; the
// temperature channel's samples are two bytes.
class ConductivityBehaviour : public CQuivoKindBehaviour {
public:
    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override {
        std::vector<SimulatedSampleBlock> blocks;
        for (int channel : access.streamChannels()) {
            const bool conductivity = channel == 1;
            SimulatedSampleBlock block{channel, conductivity ? kSixByteSamples : kTwoByteSamples,
                                       conductivity ? 6 : 2, {}};
            for (long long k = 0; k < count; ++k) {
                const double t = access.setSeconds(first + k);
                std::uint64_t sample = access.raw(channel, t);
                if (conductivity) sample |= std::uint64_t(access.raw(2, t)) << 32;
                block.samples.push_back(sample);
            }
            blocks.push_back(std::move(block));
        }
        appendSampleFrames(kData, blocks, counter_, out);
        return true;
    }

private:
    std::uint32_t counter_ = 0;
};

}  // namespace

std::vector<SimulatedQuivoKind> simulatedPreciseKinds() {
    const std::vector<int> upTo10Hz = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    std::vector<SimulatedQuivoKind> kinds;

    // 9029 lx, measured in the range above 65535.
    SimulatedQuivoChannel light{0, 0, 65535, 0, 65535, 0, 65535, 9029.0, 0.0, 1.0, 1.0, false};
    kinds.push_back({10008, 104, "Light", upTo10Hz, {light},
                     [] { return std::make_unique<LightBehaviour>(); }});

    // Two elements in hundredths of a degree, through the record 1:1.
    SimulatedQuivoChannel first{2, 0, 10000, 0, 10000, -2000, 11000, 22.5, 1.5, 120.0, 100.0, true};
    SimulatedQuivoChannel second{2, 0, 10000, 0, 10000, -2000, 11000, 21.0, 0.5, 300.0, 100.0, true};
    kinds.push_back({10058, 0, "High-precision temperature", upTo10Hz, {first, second}, {}});

    // Conductivity through the sensor's two-point record (raw units of 512
    // counts from the offset 5120): 7680 counts are 1.5 at the cell's 25 °C,
    // which its element reads as 2024.
    SimulatedQuivoChannel conductivity{2, 10, 20, 100, 200, 0, 200000, 7680.0, 0.0, 1.0, 1.0, false, 5120};
    SimulatedQuivoChannel cell{0, 0, 1, 0, 1, 0, 40, 2024.0, 0.0, 1.0, 1.0, false};
    kinds.push_back({10059, 0, "High-precision conductivity", upTo10Hz, {conductivity, cell},
                     [] { return std::make_unique<ConductivityBehaviour>(); }});
    return kinds;
}

}  // namespace sim
