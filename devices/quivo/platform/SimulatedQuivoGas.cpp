// Simulated gas and weather sensors: methane and ethanol vapour describe
// their channel with calibration points (F2), the weather sensor sends its
// position as 3-byte samples, and the oxygen sensor switches between air and
// fluid on its own command (0A 02), which its channel information tells.
#include "devices/quivo/platform/SimulatedQuivoFrames.h"
#include "devices/quivo/platform/SimulatedQuivoKind.h"
#include "devices/quivo/platform/SimulatedQuivoSimple.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace sim {

namespace {

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kIdle = 0xA3;
constexpr std::uint8_t kIdleReply = 0xB3;
constexpr std::uint8_t kChannelInfo = 0xA5;
constexpr std::uint8_t kChannelReply = 0xB5;
constexpr std::uint8_t kPointsReply = 0xF2;
constexpr std::uint8_t kTwoByteSamples = 0x01;
constexpr std::uint8_t kThreeByteSamples = 0xAE;

// 24-bit offset coding: v >= 0 as v + 0x800000, v < 0 as |v|.
void push24(std::vector<std::uint8_t>& out, int v) {
    const std::uint32_t field = v >= 0 ? static_cast<std::uint32_t>(v) + 0x800000u : static_cast<std::uint32_t>(-v);
    out.insert(out.end(), {static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
                           static_cast<std::uint8_t>(field >> 16)});
}

void push16(std::vector<std::uint8_t>& out, int v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

// A sensor whose channel 1 is described by calibration points: A5 02 is
// answered with F2 instead of B5.
class PointsBehaviour : public CQuivoKindBehaviour {
public:
    PointsBehaviour(std::uint8_t typeCode, int decimals, std::vector<int> raws, std::vector<int> values)
        : typeCode_(typeCode), decimals_(decimals), raws_(std::move(raws)), values_(std::move(values)) {}

    bool onMessage(CQuivoKindAccess&, const Bytes& msg, std::vector<Bytes>& out) override {
        if (msg[0] != kChannelInfo) return false;
        Bytes reply{kPointsReply, 0, 1, typeCode_, static_cast<std::uint8_t>(decimals_), 0, 0};
        for (int raw : raws_) push16(reply, raw);
        for (int value : values_) push24(reply, value);
        reply[1] = static_cast<std::uint8_t>(reply.size());
        out.push_back(std::move(reply));
        return true;
    }

private:
    std::uint8_t typeCode_;
    int decimals_;
    std::vector<int> raws_;
    std::vector<int> values_;
};

// The weather sensor: seventeen channels in 2-byte samples, but for the
// position (channels 14 and 15, ten-thousandths of a degree) in 3-byte
// samples, two's complement; recorded and polled alike.
class WeatherBehaviour : public CQuivoKindBehaviour {
public:
    static bool wide(int channel) { return channel == weather::kLatitudeChannel || channel == weather::kLongitudeChannel; }

    static std::uint32_t position(int channel) {
        const int v = channel == weather::kLatitudeChannel ? weather::kLatitude : weather::kLongitude;
        return static_cast<std::uint32_t>(v) & 0xFFFFFFu;
    }

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override {
        if (msg[0] != kIdle) return false;
        std::vector<int> channels;
        for (std::size_t i = 2; i < msg.size(); ++i)
            if (msg[i] >= 1 && msg[i] <= access.channelCount() &&
                std::find(channels.begin(), channels.end(), msg[i]) == channels.end())
                channels.push_back(msg[i]);
        const double t = access.secondsAt(access.now());
        Bytes reply{kIdleReply, 0, static_cast<std::uint8_t>(channels.size())};
        for (int channel : channels) reply.push_back(static_cast<std::uint8_t>(channel));
        for (int channel : channels) {
            if (wide(channel)) {
                const std::uint32_t p = position(channel);
                reply.insert(reply.end(), {kThreeByteSamples, 3, static_cast<std::uint8_t>(p),
                                           static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p >> 16)});
            } else {
                const std::uint16_t raw = access.raw(channel, t);
                reply.insert(reply.end(), {kTwoByteSamples, 2, static_cast<std::uint8_t>(raw),
                                           static_cast<std::uint8_t>(raw >> 8)});
            }
        }
        reply[1] = static_cast<std::uint8_t>(reply.size());
        out.push_back(std::move(reply));
        return true;
    }

    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override {
        std::vector<SimulatedSampleBlock> blocks;
        for (int channel : access.streamChannels()) {
            const bool threeBytes = wide(channel);
            SimulatedSampleBlock block{channel, threeBytes ? kThreeByteSamples : kTwoByteSamples, threeBytes ? 3 : 2, {}};
            for (long long k = 0; k < count; ++k) {
                const double t = access.setSeconds(first + k);
                block.samples.push_back(threeBytes ? position(channel) : access.raw(channel, t));
            }
            blocks.push_back(std::move(block));
        }
        appendSampleFrames(kData, blocks, counter_, out);
        return true;
    }

private:
    std::uint32_t counter_ = 0;
};

// The oxygen sensor: 0A 02 switches between measuring in air (code 23, %)
// and in fluid (code 28, mg/l); the channel information tells which.
class OxygenBehaviour : public CQuivoKindBehaviour {
public:
    static constexpr std::uint8_t kModeSwitch = 0x0A;
    static constexpr std::uint8_t kAir = 23;
    static constexpr std::uint8_t kFluid = 28;

    bool ownsCode(std::uint8_t code) const override { return code == kModeSwitch; }

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override {
        if (msg[0] == kModeSwitch) {
            fluid_ = !fluid_;
            return true;
        }
        if (msg[0] != kChannelInfo) return false;
        for (int number = 1; number <= access.channelCount(); ++number) {
            const std::uint8_t* record = access.channelRecord(number);
            if (!record) continue;
            Bytes reply(record, record + 23);
            reply[0] = kChannelReply;
            reply[3] = fluid_ ? kFluid : kAir;
            if (fluid_) reply[4] = 2;  // mg/l in hundredths
            out.push_back(std::move(reply));
        }
        return true;
    }

private:
    bool fluid_ = false;
};

}  // namespace

std::vector<SimulatedQuivoKind> simulatedGasKinds() {
    const std::vector<int> upTo1kHz = {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo100Hz = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo10Hz = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    std::vector<SimulatedQuivoKind> kinds;

    // Oxygen: 20.9 % of the air in tenths of a per cent.
    kinds.push_back({10015, 23, "Oxygen", upTo100Hz,
                     {{1, 0, 1000, 0, 1000, 0, 1000, 209.0, 5.0, 60.0, 1.0, false}},
                     [] { return std::make_unique<OxygenBehaviour>(); }});

    // Methane: raw 100 to 400 through four points to 0 to 150 ppm.
    kinds.push_back({10040, 181, "Methane", upTo1kHz,
                     {{0, 100, 400, 0, 150, 0, 150, 250.0, 100.0, 30.0, 1.0, false}},
                     [] { return std::make_unique<PointsBehaviour>(181, 0, std::vector<int>{100, 200, 300, 400},
                                                                   std::vector<int>{0, 50, 100, 150}); }});

    // Ethanol vapour: five points, tenths of a per mille.
    kinds.push_back({10042, 160, "Ethanol vapour", upTo1kHz,
                     {{1, 100, 500, 0, 700, 0, 700, 300.0, 150.0, 40.0, 1.0, false}},
                     [] {
                         return std::make_unique<PointsBehaviour>(160, 1, std::vector<int>{100, 200, 300, 400, 500},
                                                                  std::vector<int>{0, 100, 250, 450, 700});
                     }});

    // Weather: 1:1 records; °C of channel 3 in hundredths, % of channel 4 in
    // tenths, hPa of channel 8 in tenths, the position in ten-thousandths.
    {
        auto plain = [](int exponent, double base, double amplitude, double period) {
            return SimulatedQuivoChannel{exponent, 0, 10000, 0, 10000, -32000, 32000, base, amplitude, period, 1.0, false};
        };
        kinds.push_back({10044, 83, "Weather", upTo10Hz,
                         {plain(0, 3.0, 1.0, 60.0),              // 1 wind speed
                          plain(0, 180.0, 90.0, 300.0),          // 2 wind direction, °
                          {0, 0, 1, 0, 1, -4000, 8500, 18.0, 3.0, 900.0, 100.0, true},  // 3 °C
                          {0, 0, 1, 0, 1, 0, 1000, 55.0, 10.0, 1200.0, 10.0, false},   // 4 %
                          plain(0, 2.0, 0.0, 1.0),               // 5
                          plain(1, 12.0, 2.0, 600.0),            // 6 dew point, °C
                          plain(1, 17.0, 2.0, 600.0),            // 7 felt temperature, °C
                          {1, 0, 10000, 0, 10000, 3000, 11000, 1013.2, 2.0, 600.0, 10.0, false},  // 8 hPa
                          plain(0, 800.0, 100.0, 120.0),         // 9 lx
                          plain(0, 5.0, 0.0, 1.0),               // 10
                          plain(0, 6.0, 0.0, 1.0),               // 11
                          plain(0, 7.0, 0.0, 1.0),               // 12
                          plain(0, 8.0, 0.0, 1.0),               // 13
                          {4, 0, 1, 0, 1, -900000, 900000, 0.0, 0.0, 1.0, 1.0, false},    // 14 latitude
                          {4, 0, 1, 0, 1, -1800000, 1800000, 0.0, 0.0, 1.0, 1.0, false},  // 15 longitude
                          plain(0, 4.0, 0.0, 1.0),               // 16
                          plain(0, 9.0, 0.0, 1.0)},              // 17
                         [] { return std::make_unique<WeatherBehaviour>(); }});
    }
    return kinds;
}

}  // namespace sim
