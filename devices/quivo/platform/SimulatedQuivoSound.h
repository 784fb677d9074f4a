#pragma once

#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <array>
#include <cstdint>
#include <vector>

// The simulated Quivo sound sensor: one channel in the level configuration
// (channel code 0xA4, ordinary samples and idle values) or the signal
// configuration (0xA1, the waveform as IMA ADPCM blocks), toggled by 0A 02
// and announced with B5; each configuration has rates of its own.
namespace sim::sound {

constexpr int kTypeId = 10039;
constexpr std::uint8_t kLevelCode = 0xA4;
constexpr std::uint8_t kSignalCode = 0xA1;
constexpr std::uint8_t kSwitch = 0x0A;
constexpr std::size_t kBlockBytes = 128;
constexpr int kBlockSamples = 248;
constexpr std::uint8_t kBlockSampleType = 0x01;

// The level samples the sensor streams, over and over from the start.
const std::vector<std::uint16_t>& levelRaws();
// Block `index` (from 0 at the start) of the signal stream: even blocks
// predictor 0, step index 0 and the codes 0x77, 0, 0, ...; odd ones the
// codes 0x0F, 0, 0, ...
std::array<std::uint8_t, kBlockBytes> signalBlock(long long index);
// Rate codes of each configuration.
const std::vector<int>& levelRates();
const std::vector<int>& signalRates();

// The kind's state, as CSimulatedQuivoSensor::inspectKind shows it.
class CSoundBehaviour : public CQuivoKindBehaviour {
public:
    bool signal() const { return signal_; }
    long long blocksSent() const { return blocksSent_; }
    int switches() const { return switches_; }

    bool ownsCode(std::uint8_t code) const override { return code == kSwitch; }
    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override;
    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override;

private:
    const std::vector<int>& rates() const { return signal_ ? signalRates() : levelRates(); }
    // The common channel information with this configuration's code.
    void channelInfo(CQuivoKindAccess& access, const Bytes& request, std::vector<Bytes>& out);

    bool signal_ = false;
    long long blocksSent_ = 0;
    int switches_ = 0;
    std::uint32_t blockCounter_ = 0;
};

}  // namespace sim::sound

namespace sim {
std::vector<SimulatedQuivoKind> simulatedSoundKinds();
}  // namespace sim
