// Simulated standard sensors: force, current, magnetic field, humidity,
// pressure, motion, EKG, heart rate, wide-range temperature, skin resistance
// and blood pressure. Each streams a cycle of raw readings in 2-byte samples.
#include "devices/quivo/platform/SimulatedQuivoStandard.h"

#include <map>
#include <memory>
#include <utility>

namespace sim {

namespace {

constexpr std::uint8_t kStandardData = 0xB2;

struct StandardCycle {
    int typeId;
    std::vector<std::uint16_t> raws;
};

// Readings chosen to show each conversion: signed words, the ends of tables
// and a point inside.
const std::vector<StandardCycle>& standardCycles() {
    static const std::vector<StandardCycle> cycles = {
        {10002, {1250, 65535, 0, 40000}},        // hundredths of a newton
        {10004, {5000, 65036}},                  // tenths of a mA: 500.0 and -50.0
        {10005, {1234, 64302}},                  // hundredths of a mT: 12.34 and -12.34
        {10006, {456, 0, 1000}},                 // tenths of a per cent
        {10010, {1013, 500}},                    // tenths of a kPa
        {10011, {1500, 250}},                    // tenths of a cm
        {10018, {1000, 64536}},                  // thousandths of a mV: 1 and -1
        {10019, {72, 120}},                      // beats per minute
        {10026, {10000, 13851, 8000, 24709}},    // Pt1000 tenths of an ohm: 0, 100, -50, 400 °C
        {10029, {1000, 3000}},                   // the electrode bridge
        {10053, {120, 80}},                      // mmHg
    };
    return cycles;
}

// Streams the kind's cycle on every channel that records.
class CycleBehaviour : public CQuivoKindBehaviour {
public:
    explicit CycleBehaviour(const std::vector<std::uint16_t>& raws) : raws_(raws) {}

    bool onStream(CQuivoKindAccess& access, long long first, long long count, std::vector<Bytes>& out) override {
        const std::vector<int>& channels = access.streamChannels();
        std::vector<std::vector<std::uint16_t>> samples(channels.size());
        for (auto& list : samples)
            for (long long k = 0; k < count; ++k)
                list.push_back(raws_[static_cast<std::size_t>((first + k) % static_cast<long long>(raws_.size()))]);
        access.appendFrames(kStandardData, channels, samples, out);
        return true;
    }

private:
    const std::vector<std::uint16_t>& raws_;
};

// A record for linear readings of 10^-exponent units per count, the range
// in whole units; the idle signal holds the cycle's first reading.
SimulatedQuivoChannel linearChannel(int typeId, int exponent, int rangeLow, int rangeHigh) {
    const double first = standard::rawCycle(typeId).front();
    return {exponent, 0, 10000, 0, 10000, rangeLow, rangeHigh, first, 0.0, 1.0, 1.0, false};
}

SimulatedQuivoKind standardKind(int typeId, std::uint8_t typeCode, const char* name, std::vector<int> rates,
                                SimulatedQuivoChannel channel) {
    const std::vector<std::uint16_t>& raws = standard::rawCycle(typeId);
    return {typeId, typeCode, name, std::move(rates), {channel},
            [&raws] { return std::make_unique<CycleBehaviour>(raws); }};
}

}  // namespace

namespace standard {

const std::vector<std::uint16_t>& rawCycle(int typeId) {
    static const std::vector<std::uint16_t> none;
    for (const auto& cycle : standardCycles())
        if (cycle.typeId == typeId) return cycle.raws;
    return none;
}

}  // namespace standard

std::vector<SimulatedQuivoKind> simulatedStandardKinds() {
    const std::vector<int> upTo10kHz = {26, 24, 21, 20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo1kHz = {20, 25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo500Hz = {25, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const std::vector<int> upTo20Hz = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    const std::vector<int> upTo10Hz = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    return {
        standardKind(10002, 7, "Force", upTo1kHz, linearChannel(10002, 2, -50, 50)),
        standardKind(10004, 18, "Current", upTo10kHz, linearChannel(10004, 1, -1000, 1000)),
        standardKind(10005, 3, "Magnetic field", upTo500Hz, linearChannel(10005, 2, -100, 100)),
        standardKind(10006, 31, "Humidity", upTo10Hz, linearChannel(10006, 1, 0, 100)),
        standardKind(10010, 1, "Pressure", upTo500Hz, linearChannel(10010, 1, 0, 200)),
        standardKind(10011, 108, "Motion", upTo20Hz, linearChannel(10011, 1, 15, 400)),
        standardKind(10018, 27, "EKG", upTo1kHz, linearChannel(10018, 3, -5, 5)),
        standardKind(10019, 78, "Heart rate", upTo10Hz, linearChannel(10019, 0, 0, 250)),
        standardKind(10026, 151, "Wide-range temperature", upTo10Hz, linearChannel(10026, 1, -50, 400)),
        standardKind(10029, 153, "Skin resistance", upTo1kHz, linearChannel(10029, 2, 0, 100)),
        standardKind(10053, 53, "Blood pressure", upTo500Hz, linearChannel(10053, 0, 0, 300)),
    };
}

}  // namespace sim
