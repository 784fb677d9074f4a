#include "devices/quivo/platform/SimulatedQuivoSound.h"

#include <algorithm>
#include <memory>

namespace sim::sound {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kChannelInfo = 0xA5;
constexpr std::uint8_t kChannelReply = 0xB5;
constexpr std::uint8_t kIdleValues = 0xA3;
constexpr std::uint8_t kRead = 0xC3;
constexpr std::uint8_t kRate = 0xA8;
constexpr std::uint8_t kIdentify = 0xAD;
constexpr std::uint8_t kIdentReply = 0xBD;
constexpr std::size_t kIdentRatesAt = 22;  // the rate codes close the identification

bool contains(const std::vector<int>& list, int code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

const std::vector<std::uint16_t>& levelRaws() {
    static const std::vector<std::uint16_t> raws{550, 600, 700, 1000, 2000, 400};
    return raws;
}

std::array<std::uint8_t, kBlockBytes> signalBlock(long long index) {
    std::array<std::uint8_t, kBlockBytes> block{};
    // Predictor 0 (two bytes), step index 0, one unused byte, then the codes.
    block[4] = index % 2 == 0 ? 0x77 : 0x0F;
    return block;
}

const std::vector<int>& levelRates() {
    static const std::vector<int> codes{3, 4, 5, 6};  // 100, 50, 20, 10 Hz
    return codes;
}

const std::vector<int>& signalRates() {
    static const std::vector<int> codes{30, 31};  // 8 and 16 kHz
    return codes;
}

bool CSoundBehaviour::onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) {
    switch (msg[0]) {
    case kSwitch: {
        if (msg.size() != 2) {
            access.countGarbage();
            return true;
        }
        signal_ = !signal_;
        ++switches_;
        // A rate the new configuration does not have gives way to its first.
        if (!contains(rates(), access.rateCode())) {
            std::vector<Bytes> none;
            access.common(Bytes{kRate, 3, static_cast<std::uint8_t>(rates().front())}, none);
        }
        channelInfo(access, Bytes{kChannelInfo, 2}, out);
        return true;
    }
    case kChannelInfo:
    case kRead:
        // The read of a stored experiment starts with the channel information too.
        channelInfo(access, msg, out);
        return true;
    case kIdentify: {
        std::vector<Bytes> common;
        access.common(msg, common);
        for (Bytes& reply : common) {
            if (reply.size() >= kIdentRatesAt && reply[0] == kIdentReply) {
                reply.resize(kIdentRatesAt);
                for (int code : rates()) reply.push_back(static_cast<std::uint8_t>(code));
                reply[1] = static_cast<std::uint8_t>(reply.size());
            }
            out.push_back(std::move(reply));
        }
        return true;
    }
    case kRate:
        // A rate of the other configuration is ignored.
        return msg.size() >= 3 && !contains(rates(), msg[2]);
    case kIdleValues:
        // The signal has no idle values: no answer.
        return signal_;
    default:
        return false;
    }
}

void CSoundBehaviour::channelInfo(CQuivoKindAccess& access, const Bytes& request, std::vector<Bytes>& out) {
    std::vector<Bytes> common;
    access.common(request, common);
    for (Bytes& reply : common) {
        if (reply.size() > 3 && reply[0] == kChannelReply) reply[3] = signal_ ? kSignalCode : kLevelCode;
        out.push_back(std::move(reply));
    }
}

bool CSoundBehaviour::onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) {
    const std::vector<int>& channels = access.streamChannels();
    if (channels.empty()) return true;
    if (!signal_) {
        const auto& raws = levelRaws();
        std::vector<std::vector<std::uint16_t>> samples(channels.size());
        for (long long k = 0; k < count; ++k)
            for (auto& list : samples) list.push_back(raws[static_cast<std::size_t>((first + k) % static_cast<long long>(raws.size()))]);
        access.appendFrames(kData, channels, samples, out);
        return true;
    }
    // A block leaves once its last sample is due; one block per frame, of
    // the first channel streamed.
    for (long long b = first / kBlockSamples; b < (first + count) / kBlockSamples; ++b) {
        const auto block = signalBlock(b);
        Bytes frame{kData, 0, 1, static_cast<std::uint8_t>(channels.front()), kBlockSampleType,
                    static_cast<std::uint8_t>(kBlockBytes)};
        frame.insert(frame.end(), block.begin(), block.end());
        const std::uint32_t counter = blockCounter_++;
        frame.insert(frame.end(), {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                                   static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)});
        frame[1] = static_cast<std::uint8_t>(frame.size());
        out.push_back(std::move(frame));
        ++blocksSent_;
    }
    return true;
}

}  // namespace sim::sound

namespace sim {

std::vector<SimulatedQuivoKind> simulatedSoundKinds() {
    std::vector<int> rates = sound::levelRates();
    rates.insert(rates.end(), sound::signalRates().begin(), sound::signalRates().end());
    // One channel: raw 0..1000 is 0..1000 (the signal's mV as decoded); the
    // idle level moves around raw 700.
    SimulatedQuivoKind kind{sound::kTypeId, sound::kSignalCode, "Sound", rates,
                            {{0, 0, 1000, 0, 1000, 0, 130, 700.0, 300.0, 5.0, 1.0, false}}, {}};
    kind.behaviour = [] { return std::make_unique<sound::CSoundBehaviour>(); };
    return {kind};
}

}  // namespace sim
