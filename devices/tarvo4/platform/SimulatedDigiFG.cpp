#include "devices/tarvo4/platform/SimulatedKinds.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <algorithm>

namespace sim {
namespace {

constexpr int kGeneratorPort = 0x0100;
constexpr int kUnitPort = 0x0101;
constexpr int kFreqParameter = 5;
constexpr int kMaxPayload = 252;

std::vector<std::uint8_t> frameOf(int code, int port, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out(payload.size() + 6);
    out[0] = 0x7D;
    out[1] = static_cast<std::uint8_t>(payload.size() + 3);
    out[2] = static_cast<std::uint8_t>(code);
    out[3] = static_cast<std::uint8_t>(port & 0xFF);
    out[4] = static_cast<std::uint8_t>(port >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 5);
    out.back() = 0x7E;
    return out;
}

void putLE(std::vector<std::uint8_t>& out, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The function generator: its commands (0x4D lock, 0x4E release, 0x51 and
// 0x52 around a recording), its versions and parameters at the port word
// 0x0100, kept as written; the unit's parameters read at 0x0101; its value,
// the output frequency in tenths of a hertz, in 24-bit samples.
class CDigiFGProtocol : public CKindProtocol {
public:
    void addParameters(std::map<int, std::uint32_t>&, std::map<int, int>&) const override {}

    bool plausible(int code, int length) const override
    {
        return (code == 0x4D || code == 0x4E || code == 0x51) && length == 3;
    }

    bool ownsRequest(int code, int, int port) const override
    {
        if (port == kGeneratorPort)
            return code == 0x01 || code == 0x11 || code == 0x12 || code == 0x52;
        return port == kUnitPort && code == 0x42;
    }

    bool handle(const std::uint8_t* frame, int length, std::vector<std::uint8_t>& out,
                std::uint32_t& recorded) override
    {
        recorded = 0;
        const int code = frame[2];
        const int port = frame[3] | frame[4] << 8;
        const std::uint8_t* payload = frame + 5;
        const int payloadSize = length - 3;
        switch (code) {
        case 0x4D:
        case 0x4E: out = frameOf(0x1B, kGeneratorPort, {}); return true;
        case 0x51:
        case 0x52: out = frameOf(0x38, kGeneratorPort, {}); return true;
        case 0x01: {
            std::vector<std::uint8_t> value = {0x00, 0x00};
            putLE(value, m_parameters.at(kFreqParameter), 3);
            out = frameOf(0x0B, kGeneratorPort, value);
            return true;
        }
        case 0x12: {
            if (payloadSize != 1 || !m_widths.count(payload[0]))
                return true;  // an unknown parameter gets no answer
            std::vector<std::uint8_t> value = {payload[0]};
            putLE(value, m_parameters.at(payload[0]), m_widths.at(payload[0]));
            out = frameOf(0x1A, port, value);
            return true;
        }
        case 0x11: {
            if (payloadSize < 2 || payloadSize > 5)
                return true;
            std::uint32_t value = 0;
            for (int i = 1; i < payloadSize; ++i)
                value |= static_cast<std::uint32_t>(payload[i]) << (8 * (i - 1));
            m_parameters[payload[0]] = value;
            m_widths[payload[0]] = payloadSize - 1;
            recorded = value;
            out = frameOf(0x18, 0, {});
            return true;
        }
        case 0x42: {
            // Sensor id 254 and one channel; every other parameter reads 0.
            std::vector<std::uint8_t> values;
            for (int i = 0; i < payloadSize; ++i) {
                const int id = payload[i];
                values.push_back(static_cast<std::uint8_t>(id));
                putLE(values, id == 1 ? 254u : id == 7 ? 1u : 0u, payloadSize == 1 ? 1 : 4);
            }
            if (values.size() <= kMaxPayload)
                out = frameOf(0x1A, port, values);
            return true;
        }
        default: return false;
        }
    }

    int dataPayload(std::int64_t first, int sets, const std::vector<int>& channelBits,
                    std::vector<std::uint8_t>& payload) const override
    {
        const int channels = static_cast<int>(channelBits.size());
        // Size code 2 and wide mask 1: the first value of a set has 3 bytes.
        const int setBytes = 3 + 2 * std::max(0, channels - 1);
        const int fit = std::max(1, std::min(sets, (kMaxPayload - 6) / setBytes));
        payload = {0x02, 0x01};
        putLE(payload, static_cast<std::uint32_t>(first), 4);
        for (int s = 0; s < fit; ++s) {
            putLE(payload, m_parameters.at(kFreqParameter), 3);
            for (int c = 1; c < channels; ++c)
                putLE(payload, 0, 2);
        }
        return fit;
    }

private:
    // Versions 3.0 and 1.5, then the generator parameters: a 1 kHz sine of
    // 1 V without offset, ramps from 10 Hz to 1 kHz and from 0 to 1 V.
    std::map<int, std::uint32_t> m_parameters = {
        {0, 0x0003}, {1, 0x0105}, {3, 1},     {4, 0},   {5, 10000}, {6, 1000}, {7, 0},
        {8, 100},    {9, 10000},  {10, 100},  {11, 10}, {12, 0},    {13, 0},   {14, 1000},
        {15, 100},   {16, 100},   {19, 0},    {20, 0},  {21, 0},    {22, 0},   {23, 0},
        {24, 1000},  {25, 0},
    };
    std::map<int, int> m_widths = {
        {0, 1},  {1, 2},  {3, 1},  {4, 1},  {5, 4},  {6, 2},  {7, 2},  {8, 4},  {9, 4},  {10, 4}, {11, 4},
        {12, 1}, {13, 2}, {14, 2}, {15, 4}, {16, 2}, {19, 1}, {20, 1}, {21, 1}, {22, 2}, {23, 1}, {24, 2},
        {25, 2},
    };
};

}  // namespace

std::unique_ptr<CKindProtocol> digiFGProtocol(const InterfaceSetup& setup)
{
    if (setup.productName.rfind("Function Generator 40817.55", 0) == 0)
        return std::make_unique<CDigiFGProtocol>();
    return nullptr;
}

}  // namespace sim
