#include "devices/tarvo4/platform/SimulatedHallEffectUnit.h"

#include "devices/tarvo4/platform/SimulatedKinds.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <cstring>
#include <mutex>
#include <set>

namespace sim {
namespace {

constexpr int kReadChannelValues = 0x01;
constexpr std::uint8_t kNoSample = 0x39;
constexpr int kMemoryValidParameter = 0;
constexpr int kSensorIdParameter = 1;
constexpr int kMaxMaskParameter = 7;
constexpr int kBuiltInUnit = 252;

// Serials of the units whose sample is out.
std::mutex g_samplesMutex;
std::set<std::string> g_samplesOut;

bool samplePresent(const std::string& serial)
{
    std::lock_guard lock(g_samplesMutex);
    return g_samplesOut.count(serial) == 0;
}

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The Hall-effect unit: a valid memory, its built-in unit with five
// channels, a gain (id 2k + 16) and an offset (id 2k + 17) for each channel
// k, and the "no sample" reply while its sample is out.
class CHallEffectUnitProtocol : public CKindProtocol {
public:
    explicit CHallEffectUnitProtocol(std::string serial) : m_serial(std::move(serial)) {}

    void addParameters(std::map<int, std::uint32_t>&, std::map<int, int>&) const override {}

    void addSensorParameters(std::map<int, std::uint32_t>& values) const override
    {
        values[kMemoryValidParameter] = 1;
        values[kSensorIdParameter] = kBuiltInUnit;
        values[kMaxMaskParameter] = 0x1F;
        for (int k = 1; k <= 5; ++k) {
            // The Hall voltage is calibrated with gain 2 and offset 0.5 mV.
            values[2 * k + 16] = bitsOf(k == 1 ? 2.0f : 1.0f);
            values[2 * k + 17] = bitsOf(k == 1 ? 0.5f : 0.0f);
        }
    }

    bool plausible(int, int) const override { return false; }

    // Without a sample the channel values are answered "no sample".
    bool ownsRequest(int code, int, int) const override
    {
        return code == kReadChannelValues && !samplePresent(m_serial);
    }

    bool handle(const std::uint8_t* frame, int, std::vector<std::uint8_t>& out, std::uint32_t&) override
    {
        if (frame[2] != kReadChannelValues)
            return false;
        out = {0x7D, 0x03, kNoSample, frame[3], frame[4], 0x7E};
        return true;
    }

private:
    const std::string m_serial;
};

}  // namespace

void setHallEffectSamplePresent(const std::string& serial, bool present)
{
    std::lock_guard lock(g_samplesMutex);
    if (present)
        g_samplesOut.erase(serial);
    else
        g_samplesOut.insert(serial);
}

std::unique_ptr<CKindProtocol> hallEffectUnitProtocol(const InterfaceSetup& setup)
{
    if (setup.productName.rfind("Hall-effect-unit", 0) == 0)
        return std::make_unique<CHallEffectUnitProtocol>(setup.serial);
    return nullptr;
}

}  // namespace sim
