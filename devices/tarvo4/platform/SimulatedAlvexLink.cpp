#include "devices/tarvo4/platform/SimulatedAlvexLink.h"

#include "devices/tarvo4/platform/SimulatedKinds.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace sim {
namespace {

constexpr int kInputs = 4;
constexpr int kMaxPayload = 252;
// A code the adapter does not map: the meter's type comes from its name.
constexpr std::uint32_t kHardwareCode = 14;
constexpr int kEepromValid = 208;

std::mutex g_faultsMutex;
std::map<std::string, int> g_calibrationFaults;

// Whether this calibration request of the meter gets a bad answer.
bool takeCalibrationFault(const std::string& serial)
{
    std::lock_guard lock(g_faultsMutex);
    auto found = g_calibrationFaults.find(serial);
    if (found == g_calibrationFaults.end() || found->second <= 0)
        return false;
    --found->second;
    return true;
}

void putLE(std::vector<std::uint8_t>& out, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// 7D, length, code, port word 0, payload, 7E.
std::vector<std::uint8_t> frame(std::uint8_t code, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> out = {0x7D, static_cast<std::uint8_t>(payload.size() + 3), code, 0x00, 0x00};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x7E);
    return out;
}

// The raw value of an input (0-3) at a step of its wave.
std::uint32_t rawValue(int input, std::int64_t step)
{
    const double wave = std::sin(2.0 * 3.14159265358979 * static_cast<double>(step % 100) / 100.0 + input);
    const auto swing = static_cast<int>(std::lround(AlvexRaw::kSwing * wave));
    if (input < 2)
        return static_cast<std::uint32_t>(AlvexRaw::kCurrentRange << 14 | (AlvexRaw::kCurrentBase + swing));
    return static_cast<std::uint32_t>(AlvexRaw::kVoltageRange << 12 | (AlvexRaw::kVoltageBase + swing));
}

int sampleBytes(int input) { return input < 2 ? 3 : 2; }

// The meter: reset, settings parameters, calibration block, ranges, AC/DC,
// sample types, channel values and data frames of mixed sample widths.
class CAlvexLinkProtocol : public CKindProtocol {
public:
    explicit CAlvexLinkProtocol(std::string serial) : m_serial(std::move(serial)) { reset(); }

    void addParameters(std::map<int, std::uint32_t>& values, std::map<int, int>& sizes) const override
    {
        // Id, size and value after a reset.
        static constexpr int kTable[][3] = {{3, 2, kHardwareCode}, {10, 1, 0}, {11, 1, 3}, {12, 1, 3}, {13, 1, 0},
                                            {14, 1, 1},  {15, 1, 0}, {16, 1, 0}, {17, 2, 0}, {18, 4, 0},
                                            {19, 4, 0},  {20, 1, 1}, {22, 1, 0}, {24, 4, 0}, {25, 1, 0},
                                            {26, 1, 0},  {28, 1, 15}, {32, 1, 1}, {40, 2, 1}, {41, 2, 1},
                                            {42, 2, 1},  {43, 2, 1}};
        for (const auto& entry : kTable) {
            values[entry[0]] = static_cast<std::uint32_t>(entry[2]);
            sizes[entry[0]] = entry[1];
        }
    }

    void addSensorParameters(std::map<int, std::uint32_t>& values) const override { values[0] = kEepromValid; }

    bool plausible(int code, int length) const override
    {
        switch (code) {
        case 0x43: return length == 4;
        case 0x4C:
        case 0x63:
        case 0x51: return length == 3;
        case 0x4D: return length == 3 || length == 5;
        default: return false;
        }
    }

    bool ownsRequest(int code, int length, int) const override
    {
        return (code == 0x01 || code == 0x4C || code == 0x63) && length == 3;
    }

    bool handle(const std::uint8_t* request, int length, std::vector<std::uint8_t>& out,
                std::uint32_t& recorded) override
    {
        recorded = 0;
        std::lock_guard lock(m_mutex);
        switch (request[2]) {
        case 0x01: {
            // Bytes 5 and 6 are not read; inputs 1-2 in 24 bits, 3-4 in 16.
            std::vector<std::uint8_t> payload = {0x00, 0x00};
            ++m_valueReads;
            for (int input = 0; input < kInputs; ++input)
                putLE(payload, rawValue(input, m_valueReads), sampleBytes(input));
            out = frame(0x0B, payload);
            return true;
        }
        case 0x43:
            if (takeCalibrationFault(m_serial)) {
                out.assign(247, 0x00);
                return true;
            }
            out = frame(0x43, calibrationPayload());
            return true;
        case 0x4C:
            out = frame(0x4C, {m_ranges[0], m_ranges[1], m_ranges[2], m_ranges[3]});
            return true;
        case 0x4D:
            if (length == 5) {
                // Position + 1 and the coupling; recorded as position + 1 times 256 plus the value.
                const int position = request[5] - 1;
                if (position == 2 || position == 3)
                    m_coupling[static_cast<std::size_t>(position - 2)] = request[6];
                recorded = static_cast<std::uint32_t>(request[5]) << 8 | request[6];
                out = frame(0x18, {});
            } else {
                out = frame(0x4D, {m_coupling[0], m_coupling[1]});
            }
            return true;
        case 0x51:
            reset();
            out = frame(0x51, {0x00, 0x00});
            return true;
        case 0x63: {
            std::vector<std::uint8_t> payload;
            for (const std::uint16_t type : m_sampleTypes)
                putLE(payload, type, 2);
            out = frame(0x63, payload);
            return true;
        }
        default: return false;
        }
    }

    void noteWrite(int code, int id, std::uint32_t value) override
    {
        std::lock_guard lock(m_mutex);
        const int position = id - 1;
        if (position < 0 || position >= kInputs)
            return;
        if (code == 0x4C)
            m_ranges[static_cast<std::size_t>(position)] = static_cast<std::uint8_t>(value);
        else if (code == 0x63)
            m_sampleTypes[static_cast<std::size_t>(position)] = static_cast<std::uint16_t>(value);
    }

    int maxSetsPerFrame(const std::vector<int>& channels) const override
    {
        int setBytes = 0;
        for (const int bit : channels)
            setBytes += bit < kInputs ? sampleBytes(bit) : 0;
        return setBytes == 0 ? 0 : (kMaxPayload - 6) / setBytes;
    }

    // Wide-sample size code, wide mask (the current inputs' positions), index
    // word, then the samples.
    int dataPayload(std::int64_t first, int sets, const std::vector<int>& channels,
                    std::vector<std::uint8_t>& payload) const override
    {
        if (maxSetsPerFrame(channels) == 0)
            return 0;
        std::uint8_t wideMask = 0;
        for (std::size_t k = 0; k < channels.size() && k < 8; ++k)
            if (channels[k] < 2)
                wideMask = static_cast<std::uint8_t>(wideMask | 1u << k);
        payload = {2, wideMask};
        putLE(payload, static_cast<std::uint32_t>(first), 4);
        for (std::int64_t set = first; set < first + sets; ++set)
            for (const int bit : channels)
                if (bit < kInputs)
                    putLE(payload, rawValue(bit, set), sampleBytes(bit));
        return sets;
    }

    // The end frame that gives the valid bytes of the last data frame (all of
    // them), then that count.
    void afterLastData(std::vector<std::uint8_t>& out) const override
    {
        out = {0x7D, 0x02, 0x48, 0x00, 0x7E, 0xFF};
    }

private:
    void reset()
    {
        m_ranges.fill(1);
        m_sampleTypes.fill(1);
        m_coupling.fill(0);
    }

    // Record 1 to 6 of ten floats each: gains a little above 1, small offsets.
    static std::vector<std::uint8_t> calibrationPayload()
    {
        std::vector<std::uint8_t> payload = {0x01};
        for (int kind = 1; kind <= 6; ++kind)
            for (int range = 1; range <= 5; ++range) {
                const float values[2] = {1.0f + 0.001f * static_cast<float>(kind), 0.0001f * static_cast<float>(range)};
                for (const float value : values) {
                    std::uint32_t bits;
                    std::memcpy(&bits, &value, sizeof bits);
                    putLE(payload, bits, 4);
                }
            }
        return payload;
    }

    const std::string m_serial;
    std::mutex m_mutex;  // guards the state below
    std::array<std::uint8_t, kInputs> m_ranges{};
    std::array<std::uint16_t, kInputs> m_sampleTypes{};
    std::array<std::uint8_t, 2> m_coupling{};
    std::int64_t m_valueReads = 0;
};

}  // namespace

void setAlvexCalibrationFaults(const std::string& serial, int count)
{
    std::lock_guard lock(g_faultsMutex);
    g_calibrationFaults[serial] = count;
}

std::unique_ptr<CKindProtocol> alvexLinkProtocol(const InterfaceSetup& setup)
{
    if (setup.productName.rfind("Tarvo4 Alvex-Link", 0) == 0)
        return std::make_unique<CAlvexLinkProtocol>(setup.serial);
    return nullptr;
}

}  // namespace sim
