// The simulated drop counter and colorimeter: the sensors' own messages.
//
// Drop counter: channel 1 detects drops (channel code 0x60), 2 measures pH
// (0x14), 3 the temperature (0x40). While recording, each sample set is one
// frame with a pH and a temperature block; every kDropEvery-th set a drop
// falls first, told by two frames of one drop block each (indicator 1 as the
// drop passes, then 0), carrying the drop's time in milliseconds since the
// start. CB 04 a b is answered DB 04 a b; C7 03 v sets the detector.
//
// Colorimeter: three modes, each with its channels: transmittance (channel
// codes 135, 137, 141, 143, 145), absorbance (136, 138, 142, 144, 146),
// turbidity (23, one channel). The host selects a mode with 0B 03 01 /
// 0B 03 02 (then 0A 03 01), or 0A 03 07 then 0B 03 07; A5 02 then announces
// the mode's channels. Values are fixed per mode and channel.
#include "devices/quivo/platform/SimulatedQuivoKind.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A B5 from the sensor's record of the channel, with the channel code given.
bool channelReply(CQuivoKindAccess& access, int number, std::uint8_t code, std::vector<Bytes>& out)
{
    const std::uint8_t* record = access.channelRecord(number);
    if (!record)
        return false;
    Bytes reply(record, record + 23);
    reply[3] = code;
    out.push_back(std::move(reply));
    return true;
}

// ---------------------------------------------------------------- drop counter

constexpr std::uint8_t kData = 0xB2;
constexpr std::uint8_t kDropBlock = 0x60;
constexpr std::uint8_t kWordBlock = 0x01;
constexpr std::array<std::uint8_t, 3> kDropCodes{0x60, 0x14, 0x40};

class DropCounterBehaviour : public CQuivoKindBehaviour {
public:
    static constexpr long long kDropEvery = 2;  // sample sets per drop
    static constexpr std::uint16_t kPhRaw = 7000;          // pH 7.00
    static constexpr std::uint16_t kTemperatureRaw = 1797;  // 20 °C

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override
    {
        switch (msg[0]) {
        case 0xA5:
            for (int number = 1; number <= 3; ++number)
                channelReply(access, number, kDropCodes[static_cast<std::size_t>(number - 1)], out);
            return true;
        case 0xA2:
            drops = 0;
            stamp = 0;
            return false;  // the common start
        case 0xCB:
            if (msg.size() < 4) {
                access.countGarbage();
                return true;
            }
            modeCommand = {msg[2], msg[3]};
            out.push_back(Bytes{0xDB, 4, msg[2], msg[3]});
            return true;
        case 0xC7:
            if (msg.size() < 3) {
                access.countGarbage();
                return true;
            }
            detector = msg[2];
            return true;
        default:
            return false;
        }
    }

    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override
    {
        for (long long set = first; set < first + count; ++set) {
            if (set % kDropEvery == kDropEvery - 1) {
                const auto ms = static_cast<std::uint32_t>(access.setSeconds(set) * 1000.0);
                ++drops;
                out.push_back(dropFrame(ms, 1));
                out.push_back(dropFrame(ms, 0));
            }
            Bytes frame{kData, 0, 2, 2, 3};
            for (std::uint16_t raw : {kPhRaw, kTemperatureRaw})
                frame.insert(frame.end(), {kWordBlock, 2, static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8)});
            put32(frame, stamp++);
            frame[1] = static_cast<std::uint8_t>(frame.size());
            out.push_back(std::move(frame));
        }
        return true;
    }

    long long drops = 0;
    std::array<int, 2> modeCommand{-1, -1};
    int detector = -1;

private:
    Bytes dropFrame(std::uint32_t ms, std::uint32_t indicator)
    {
        Bytes frame{kData, 0, 1, 1, kDropBlock, 8};
        put32(frame, ms);
        put32(frame, indicator);
        put32(frame, stamp);  // a drop frame repeats the running stamp
        frame[1] = static_cast<std::uint8_t>(frame.size());
        return frame;
    }

    std::uint32_t stamp = 0;
};

// ---------------------------------------------------------------- colorimeter

struct ColourMode {
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> raws;  // per channel number - 1
    int rawHigh, valueHigh, exponent;
};

const std::array<ColourMode, 3>& colourModes()
{
    static const std::array<ColourMode, 3> modes{{
        // Percent: raw / 100.
        {{135, 137, 141, 143, 145}, {2000, 4000, 6000, 8000, 10000}, 10000, 1000, 1},
        // Absorbance -log10(raw / 1000).
        {{136, 138, 142, 144, 146}, {500, 250, 100, 50, 1000}, 1000, 1000, 0},
        // NTU: raw / 10, within 0 to 400.
        {{23}, {1234}, 4000, 4000, 1},
    }};
    return modes;
}

class ColorimeterBehaviour : public CQuivoKindBehaviour {
public:
    bool ownsCode(std::uint8_t code) const override { return code == 0x0A || code == 0x0B; }

    bool onMessage(CQuivoKindAccess& access, const Bytes& msg, std::vector<Bytes>& out) override
    {
        switch (msg[0]) {
        case 0x0A:
        case 0x0B:
            if (msg.size() < 3) {
                access.countGarbage();
                return true;
            }
            selections.push_back(msg);
            if (msg[0] == 0x0B && msg[2] >= 1 && msg[2] <= 2)
                mode = msg[2] - 1;
            else if (msg[0] == 0x0B && msg[2] == 7)
                mode = 2;
            return true;
        case 0xA5: {
            const ColourMode& m = colourModes()[static_cast<std::size_t>(mode)];
            for (std::size_t i = 0; i < m.codes.size(); ++i)
                out.push_back(reply(static_cast<int>(i) + 1, m));
            return true;
        }
        case 0xA3: {
            const ColourMode& m = colourModes()[static_cast<std::size_t>(mode)];
            std::vector<int> channels;
            for (std::size_t i = 2; i < msg.size(); ++i)
                if (msg[i] >= 1 && msg[i] <= m.raws.size())
                    channels.push_back(msg[i]);
            Bytes b3{0xB3, 0, static_cast<std::uint8_t>(channels.size())};
            for (int ch : channels)
                b3.push_back(static_cast<std::uint8_t>(ch));
            for (int ch : channels) {
                const std::uint16_t raw = m.raws[static_cast<std::size_t>(ch - 1)];
                b3.insert(b3.end(), {kWordBlock, 2, static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8)});
            }
            b3[1] = static_cast<std::uint8_t>(b3.size());
            out.push_back(std::move(b3));
            return true;
        }
        default:
            return false;
        }
    }

    bool onStream(CQuivoKindAccess& access, long long, long long count, std::vector<Bytes>& out) override
    {
        const ColourMode& m = colourModes()[static_cast<std::size_t>(mode)];
        std::vector<int> channels;
        std::vector<std::vector<std::uint16_t>> samples;
        for (int ch : access.streamChannels()) {
            if (ch < 1 || ch > static_cast<int>(m.raws.size()))
                continue;
            channels.push_back(ch);
            samples.emplace_back(static_cast<std::size_t>(count), m.raws[static_cast<std::size_t>(ch - 1)]);
        }
        access.appendFrames(kData, channels, samples, out);
        return true;
    }

    int mode = 0;
    std::vector<Bytes> selections;

private:
    // B5 of channel `number` in a mode: offset 0, raw 0..rawHigh to value
    // 0..valueHigh, the mode's exponent.
    static Bytes reply(int number, const ColourMode& m)
    {
        auto put24 = [](Bytes& b, int v) {
            const std::uint32_t field = static_cast<std::uint32_t>(v) + 0x800000u;
            b.insert(b.end(), {static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
                               static_cast<std::uint8_t>(field >> 16)});
        };
        Bytes b{0xB5, 23, static_cast<std::uint8_t>(number), m.codes[static_cast<std::size_t>(number - 1)],
                static_cast<std::uint8_t>(m.exponent), 0, 0, 0, 0, static_cast<std::uint8_t>(m.rawHigh),
                static_cast<std::uint8_t>(m.rawHigh >> 8)};
        put24(b, 0);
        put24(b, m.valueHigh);
        put24(b, 0);
        put24(b, m.valueHigh);
        return b;
    }
};

}  // namespace

std::vector<SimulatedQuivoKind> simulatedDropColorKinds()
{
    return {
        {10016, 135, "Colorimeter", {9, 10, 11, 12, 6},
         std::vector<SimulatedQuivoChannel>(5, SimulatedQuivoChannel{1, 0, 10000, 0, 1000, 0, 1000, 0, 0, 1, 1, false}),
         [] { return std::make_unique<ColorimeterBehaviour>(); }},
        {11036, 96, "Drop counter", {4, 5, 6, 7, 8, 9, 10},
         {{0, 0, 1000, 0, 1000, 0, 1000, 0, 0, 1, 1, false},
          {2, 0, 14000, 0, 1400, 0, 1400, DropCounterBehaviour::kPhRaw, 0, 1, 1, false},
          {0, 942, 2653, 0, 40, 0, 40, DropCounterBehaviour::kTemperatureRaw, 0, 1, 1, false}},
         [] { return std::make_unique<DropCounterBehaviour>(); }},
    };
}

}  // namespace sim
