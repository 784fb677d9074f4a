// A tab's settings change applied to a Quivo sensor unit, then the unit's
// settings and properties read back, as the sensor-settings and properties
// commands do. A first line of digits names the unit's type id; otherwise
// (or for an id without a unit) the first byte picks the registered unit at
// that place in the list of registered type ids. The rest holds up to
// kMaxChanges context texts of the command, one a line, each parsed as the
// request dispatcher parses it and applied in order to the same unit (a
// mode, then a diff; a first calibration point, then the second). A change
// may be refused with an exception; nothing else may go wrong, reading back
// never throws, and every channel still converts values.
#include "common/InputLimits.h"
#include "core/QxrBleDevice.h"
#include "core/QxrSensor.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/core/QxrCalibration.h"
#include "tests/core/ScriptedQxrAdapter.h"

#include <boost/property_tree/json_parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

constexpr int kMaxChanges = 8;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "QxrSettingsDiffFuzz: %s\n", what);
    std::abort();
}

const std::vector<int>& registeredIds()
{
    static const std::vector<int> ids = [] {
        core::registerQxrSensorUnits();
        std::vector<int> found;
        for (int id = 10000; id <= 11100; ++id)
            if (core::CQxrSensorFactory::instance().hasUnit(id))
                found.push_back(id);
        // The Stirling engine (USB) lies outside that block.
        for (int id : {50968})
            if (core::CQxrSensorFactory::instance().hasUnit(id))
                found.push_back(id);
        if (found.empty())
            fail("no Quivo unit is registered");
        return found;
    }();
    return ids;
}

std::string readBack(core::CQxrSensor& unit, const pt::ptree& context)
{
    try {
        unit.getSensorProperties(context.get_child("properties", pt::ptree()));
        std::ostringstream text;
        pt::write_json(text, unit.getSettings(), false);
        return text.str();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QxrSettingsDiffFuzz: %s\n", e.what());
        fail("reading the unit back threw");
    }
}

void convertSome(core::CQxrSensor& unit)
{
    for (int position = 0; position < unit.getChannelCount(0); ++position) {
        for (const float raw : {0.0f, 1000.0f, 40000.0f, 65535.0f}) {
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
    const std::vector<int>& ids = registeredIds();
    int id = ids[data[0] % ids.size()];
    std::size_t skip = 1;
    std::size_t digits = 0;
    long named = 0;
    while (digits < size && digits < 6 && data[digits] >= '0' && data[digits] <= '9')
        named = named * 10 + (data[digits++] - '0');
    if (digits > 0 && digits < size && data[digits] == '\n') {
        skip = digits + 1;
        for (int registered : ids)
            if (registered == named)
                id = registered;
    }
    auto adapter = std::make_shared<ScriptedQxrAdapter>();
    for (int number = 1; number <= 8; ++number)
        adapter->records[number] = linearCalibration(number, 1000 * number, number % 3);
    // The adapter owns the unit.
    auto* unit = dynamic_cast<core::CQxrSensor*>(core::CQxrSensorFactory::instance().create(id, adapter));
    if (!unit)
        fail("the factory built no Quivo unit");
    unit->activate(true);
    std::string settings = readBack(*unit, pt::ptree());

    const std::string input(reinterpret_cast<const char*>(data) + skip, size - skip);
    std::size_t begin = 0;
    for (int n = 0; n < kMaxChanges && begin < input.size(); ++n) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string::npos)
            end = input.size();
        pt::ptree context;
        bool refused = false;
        const std::size_t written = adapter->writtenRecords.size() + adapter->offsets.size();
        try {
            context = inputLimits::readJson(input.substr(begin, end - begin));
            unit->applySettingsDiff(context);
        } catch (const std::exception&) {
            refused = true;  // or unparsable
        }
        const std::string after = readBack(*unit, context);
        if (refused && (after != settings || adapter->writtenRecords.size() + adapter->offsets.size() != written)) {
            std::fprintf(stderr, "before: %s\nafter: %s\n", settings.c_str(), after.c_str());
            fail("a refused change changed the unit");
        }
        settings = after;
        convertSome(*unit);
        begin = end + 1;
    }
    adapter->setSensor(nullptr);
    return 0;
}
