// A tab's settings change applied to a Tarvo4 sensor unit, then the unit's
// settings and properties read back, as the sensor-settings and properties
// commands do. The first byte picks the unit: the registered unit whose id is
// its low six bits, or else the one at that place in the list of registered
// ids; its top two bits pick which interface channels the sensor reports.
// The rest holds up to kMaxChanges context texts of the command, one a line,
// each parsed as the request dispatcher parses it and applied in order to the
// same unit, so that changes build on earlier ones (a mode, then its ranges; a
// first calibration point, then the second). A change may be refused with an
// exception; nothing else may go wrong, reading back never throws, and every
// channel still converts values through what the change selected.
#include "common/InputLimits.h"
#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SU_Energy.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <boost/property_tree/json_parser.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

constexpr int kHighestId = 255;
constexpr int kMaxChanges = 8;
// The longest a unit may wait on the interface within one change.
constexpr std::chrono::milliseconds kLongestWait{1000};
// Interface channels the sensor reports: all, the first, the first two, none.
constexpr int kMaxMasks[] = {0xFF, 0x01, 0x03, 0x00};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "T4SettingsDiffFuzz: %s\n", what);
    std::abort();
}

const std::vector<int>& registeredIds()
{
    static const std::vector<int> ids = [] {
        core::registerT4SensorUnits();
        std::vector<int> found;
        for (int id = 0; id <= kHighestId; ++id)
            if (core::CT4SensorFactory::instance().hasUnit(id))
                found.push_back(id);
        if (found.empty())
            fail("no sensor unit is registered");
        return found;
    }();
    return ids;
}

int pickId(std::uint8_t selector)
{
    const std::vector<int>& ids = registeredIds();
    const int low = selector & 0x3F;
    return core::CT4SensorFactory::instance().hasUnit(low) ? low : ids[static_cast<std::size_t>(low) % ids.size()];
}

// The unit's settings as stored, after asking for its properties as the
// properties command does.
std::string readBack(core::CT4Sensor& unit, const pt::ptree& context)
{
    try {
        unit.getSensorProperties(context.get_child("properties", pt::ptree()));
        unit.getSensorProperties(pt::ptree());
        std::ostringstream text;
        pt::write_json(text, unit.getSettings(), false);
        return text.str();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "T4SettingsDiffFuzz: %s\n", e.what());
        fail("reading the unit back threw");
    }
}

// Raw words as a recording hands them to the channels: zero, mid-scale, and
// one with the top bit set.
void convertSome(core::CT4Sensor& unit)
{
    for (int position = 0; position < unit.getChannelCount(0); ++position) {
        for (const float raw : {0.0f, 1000.0f, 40000.0f}) {
            float value = raw;
            unit.convertChannelValue(position, value, 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int id = pickId(data[0]);
    auto adapter = t4unit::adapterWithBlocks(8);
    adapter->sensorId = id;
    adapter->maxMask = kMaxMasks[data[0] >> 6];
    // The interface owns the unit.
    auto* unit = dynamic_cast<core::CT4Sensor*>(core::CT4SensorFactory::instance().create(id, adapter));
    if (!unit)
        fail("the factory built no Tarvo4 unit");
    // The energy unit's settling waits are added up rather than slept.
    std::chrono::milliseconds waited{0};
    if (auto* energy = dynamic_cast<core::CT4SU_Energy*>(unit))
        energy->setSleeper([&waited](std::chrono::milliseconds pause) { waited += pause; });
    unit->activate(true);
    std::string settings = readBack(*unit, pt::ptree());

    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t begin = 0;
    for (int n = 0; n < kMaxChanges && begin < input.size(); ++n) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string::npos)
            end = input.size();
        pt::ptree context;
        bool refused = false;
        const std::size_t written = adapter->sensorCommands.size() + adapter->calibrationWrites.size();
        try {
            context = inputLimits::readJson(input.substr(begin, end - begin));
            unit->applySettingsDiff(context);
        } catch (const std::exception&) {
            refused = true;  // or unparsable
        }
        const std::string after = readBack(*unit, context);
        if (refused && (after != settings ||
                        adapter->sensorCommands.size() + adapter->calibrationWrites.size() != written)) {
            std::fprintf(stderr, "before: %s\nafter: %s\n", settings.c_str(), after.c_str());
            fail("a refused change changed the unit");
        }
        settings = after;
        if (waited > kLongestWait)
            fail("a change waited too long on the interface");
        waited = std::chrono::milliseconds(0);
        convertSome(*unit);
        begin = end + 1;
    }
    return 0;
}
