/*
 * Implements the digital function generator's built-in unit. It has one frequency channel,
 * delivered in tenths of a hertz, plus the generator's parameters, which are driven by the
 * kSettings table. Each table row links a request key, a settings-tree key and a diff key to a
 * parameter id, and says how the device value is shown and written. Reading the settings reads
 * each parameter and scales it for display. Applying a diff first checks every generator change,
 * then applies the base diff, then writes each parameter and pauses after it.
 */
#include "sensors/tarvo4/VirtualSU_DigiFG.h"

#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/DigiFGAdapter.h"
#include "core/T4Adapter.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace vsu_digifg {

namespace {

constexpr int kHertz = 25;
constexpr int kFrequencyNameText = 110;

}  // namespace

void CT4CalValFrequency::convertRaw(float& value)
{
    // Raw 12345 becomes 1234.5 Hz.
    if (value != 0.0f)
        value /= 10.0f;
}

CChannelFrequency::CChannelFrequency(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    // This calculator stays for the channel's life because no calibration block is requested.
    installCalculator(std::make_unique<CT4CalValFrequency>(kHertz, 1, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f));
    setUnit(kHertz);
    setNameTextId(kFrequencyNameText);
}

}  // namespace vsu_digifg

namespace {

using namespace std::chrono_literals;

constexpr auto kChangePause = 50ms;

// How a device value d shows in the settings tree.
enum class Shown { value, tenths, thousandths };

// How a front-end value v becomes the device value.
enum class Written {
    signalForm,          // v, only 0 to 4
    output,              // v, unless -1
    integer,             // v
    integerTimesTen,     // v x 10
    truncated,           // trunc(v)
    timesTen,            // trunc(v x 10), in double precision
    timesThousand,       // trunc(v x 1000), in double precision
    singleTimesThousand  // trunc(v x 1000), in single precision
};

// requestKey filters getSettingsFor and is what gets listed under "unread". treeKey names the
// value under "sonder.". diffKey is matched against the first path item of a diff. The three keys
// can differ, as in the amplitude-frequency row.
struct Setting {
    const char* requestKey;
    const char* treeKey;
    const char* diffKey;
    int id;
    Shown shown;
    Written written;
};

using P = IDigiFGAdapter;
// Row order is the order in which parameters are read, and the first row with a matching diffKey
// wins.
constexpr Setting kSettings[] = {
    {"signal", "signal", "signal", P::kSignal, Shown::value, Written::signalForm},
    {"output", "output", "output", P::kOutput, Shown::value, Written::output},
    {"freq", "freq", "freq", P::kFreq, Shown::tenths, Written::timesTen},
    {"ampl", "ampl", "ampl", P::kAmpl, Shown::thousandths, Written::timesThousand},
    {"offset", "offset", "offset", P::kOffset, Shown::thousandths, Written::timesThousand},
    {"startfreq", "startfreq", "startfreq", P::kStartFreq, Shown::tenths, Written::integerTimesTen},
    {"stopfreq", "stopfreq", "stopfreq", P::kStopFreq, Shown::tenths, Written::integerTimesTen},
    {"ampFreq", "ampfreq", "amplfreq", P::kAmplFreq, Shown::thousandths, Written::timesThousand},
    {"offsetFreq", "offsetfreq", "offsetfreq", P::kOffsetFreq, Shown::thousandths, Written::timesThousand},
    {"pausetimefreq", "pausetimefreq", "pausetimefreq", P::kPauseTimeFreq, Shown::value, Written::integer},
    {"incrementfreq", "incrementfreq", "incrementfreq", P::kIncrementFreq, Shown::value, Written::truncated},
    {"outscale", "outscale", "outscale", P::kOutScale, Shown::value, Written::integer},
    {"subsignal", "subsignal", "subsignal", P::kSubSignal, Shown::value, Written::integer},
    {"startvolt", "startvolt", "startvolt", P::kStartVolt, Shown::thousandths, Written::singleTimesThousand},
    {"stopvolt", "stopvolt", "stopvolt", P::kStopVolt, Shown::thousandths, Written::singleTimesThousand},
    {"pausetimevolt", "pausetimevolt", "pausetimevolt", P::kPauseTimeVolt, Shown::value, Written::integer},
    {"incrementvolt", "incrementvolt", "incrementvolt", P::kIncrementVolt, Shown::thousandths,
     Written::singleTimesThousand},
    {"autorampfreq", "autorampfreq", "autorampfreq", P::kAutoRampFreq, Shown::value, Written::integer},
    {"autorampvolt", "autorampvolt", "autorampvolt", P::kAutoRampVolt, Shown::value, Written::integer},
    {"uf", "uf", "uf", P::kUf, Shown::value, Written::integer},
    {"sweep", "sweep", "sweep", P::kSweep, Shown::thousandths, Written::singleTimesThousand},
};

const Setting* settingOfDiffKey(const std::string& key)
{
    for (const Setting& setting : kSettings)
        if (key == setting.diffKey)
            return &setting;
    return nullptr;
}

bool readsInteger(Written written)
{
    return written == Written::signalForm || written == Written::output || written == Written::integer ||
           written == Written::integerTimesTen;
}

// The device value of a front-end value, none when the setting skips it.
// Throws std::invalid_argument for a value that is missing, not a number or
// beyond 32 bits.
std::optional<std::int64_t> deviceValue(const Setting& setting, const pt::ptree& change)
{
    const auto refuse = [&setting](const std::string& why) {
        return std::invalid_argument(std::string("settings refused: the generator setting \"") + setting.diffKey +
                                     "\" " + why);
    };
    const auto lhs = change.get_child_optional("lhs");
    if (readsInteger(setting.written)) {
        // Integer settings need a whole number in "lhs"; text that is not an int throws.
        const boost::optional<int> v = lhs ? lhs->get_value_optional<int>() : boost::none;
        if (!v)
            throw refuse("needs a whole number");
        switch (setting.written) {
        case Written::signalForm:
            if (*v < 0 || *v > 4)
                return std::nullopt;
            break;
        case Written::output:
            if (*v == -1)
                return std::nullopt;
            break;
        // The product is taken in 64 bits, so 500 becomes 5000.
        case Written::integerTimesTen: return std::int64_t{*v} * 10;
        default: break;
        }
        return *v;
    }
    // The float path sends a missing or non-numeric value in as NaN. NaN fails the comparison
    // below, so it is refused just like a value of 2^31 or more.
    const float v = ptreeExtension::getFloatOrNaN(change, "lhs");
    double scaled = 0.0;
    switch (setting.written) {
    case Written::truncated: scaled = v; break;
    // A freq of 1234.56 becomes 12345.6 and is truncated to 12345.
    case Written::timesTen: scaled = static_cast<double>(v) * 10.0; break;
    case Written::timesThousand: scaled = static_cast<double>(v) * 1000.0; break;
    // Only singleTimesThousand reaches this case, and it multiplies in float before widening; an
    // ampl of 2.5 on the double path gives 2500.
    default: scaled = v * 1000.0f; break;
    }
    if (!(std::fabs(scaled) < 2147483648.0))
        throw refuse("needs a number");
    return static_cast<std::int64_t>(std::trunc(scaled));
}

IDigiFGAdapter* generatorOf(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IDigiFGAdapter*>(adapter.get());
}

// Whether the child of "additional" is a generator change: anything with
// members but the channel field. Plain values there are the common fields
// (mode, calibration).
bool isGeneratorChange(const std::string& key, const pt::ptree& child)
{
    return key != "channelField" && !child.empty();
}

}  // namespace

CVirtualSU_DigiFG::CVirtualSU_DigiFG(std::shared_ptr<CAdapter> adapter) : CT4Sensor(std::move(adapter))
{
    m_sensorType = kSensorId;
    buildChannels();
}

void CVirtualSU_DigiFG::buildChannels()
{
    addChannel<vsu_digifg::CChannelFrequency>(m_adapter, 1);
}

void CVirtualSU_DigiFG::onCreated()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    // The channel is switched on only when the adapter is an IT4Adapter.
    if (auto* adapter = dynamic_cast<IT4Adapter*>(held.get()))
        adapter->setSensorChannelMask(1, 1);
}

int CVirtualSU_DigiFG::readCurrentValues()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (!held)
        return -1;
    int raw = 0;
    // Any count other than exactly one value counts as a failed read, and nothing is converted.
    if (held->getSingleValues(kGeneratorPort, 1, &raw) != 1)
        return -1;
    float value = static_cast<float>(raw);
    // Index 0 is the only channel, the frequency; its calculator turns tenths into Hz.
    convertChannelValue(0, value, 0);
    return 0;
}

pt::ptree CVirtualSU_DigiFG::getSettings()
{
    return getSettingsFor("");
}

pt::ptree CVirtualSU_DigiFG::getSettingsFor(const std::string& key)
{
    pt::ptree settings = CT4Sensor::getSettings();
    settings.erase("mode");
    IDigiFGAdapter* generator = generatorOf(m_adapter.lock());
    // Without a generator, the result holds only the base settings, minus "mode".
    if (!generator)
        return settings;
    pt::ptree unread;
    for (const Setting& setting : kSettings) {
        if (!key.empty() && key != setting.requestKey)
            continue;
        const auto d = generator->readGeneratorParameter(setting.id);
        const std::string treeKey = std::string("sonder.") + setting.treeKey;
        if (!d) {
            // Children with empty keys form a list of the request keys whose read failed.
            unread.push_back({"", pt::ptree(setting.requestKey)});
            continue;
        }
        switch (setting.shown) {
        case Shown::value: settings.put(treeKey, *d); break;
        // A device value of 12345 shows as 1234.5; under thousandths, 2500 shows as 2.5.
        case Shown::tenths: settings.put(treeKey, static_cast<double>(*d) / 10.0); break;
        case Shown::thousandths: settings.put(treeKey, static_cast<double>(*d) / 1000.0); break;
        }
    }
    if (!unread.empty()) {
        std::cout << "Function generator " << getAdapterSerial() << ": " << unread.size()
                  << " settings could not be read" << std::endl;
        settings.add_child("unread", unread);
    }
    return settings;
}

void CVirtualSU_DigiFG::applySettingsDiff(const pt::ptree& diff)
{
    // Every generator change is checked before anything is applied or written.
    struct Change {
        int id = 0;
        std::optional<std::int64_t> value;  // none: nothing to write, only the pause
    };
    std::vector<Change> changes;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IDigiFGAdapter* generator = generatorOf(held);
    // Any throw in this loop comes before the base diff and before any generator write, so a
    // refused diff changes nothing.
    if (const auto additional = diff.get_child_optional("additional")) {
        for (const auto& [key, child] : *additional) {
            if (!isGeneratorChange(key, child))
                continue;
            const auto path = child.get_child_optional("path");
            if (!path)
                throw std::invalid_argument("settings refused: a generator change without \"path\"");
            const std::vector<std::string> items = ptreeExtension::getChildStrings(*path, "");
            if (items.empty())
                throw std::invalid_argument("settings refused: a generator change with an empty \"path\"");
            Change change;
            // A path whose first item names no setting still records a change, with id 0 and no
            // value, so it causes a pause but no write.
            if (const Setting* setting = settingOfDiffKey(items.front())) {
                change.id = setting->id;
                change.value = deviceValue(*setting, child);
                // Throwing here, when a value exists, also guarantees generator is non-null for
                // the write below.
                if (change.value && !generator)
                    throw std::invalid_argument("settings refused: the unit has no function generator");
                if (change.value && !generator->fitsGeneratorParameter(setting->id, *change.value))
                    throw std::invalid_argument(std::string("settings refused: the generator setting \"") +
                                                setting->diffKey + "\" is out of its range");
            }
            changes.push_back(change);
        }
    }

    // The base diff is applied only after every generator change has passed its checks.
    CT4Sensor::applySettingsDiff(diff);
    for (const Change& change : changes) {
        // A write that is not acknowledged is logged, not thrown, and the remaining changes still
        // go out.
        if (change.value && generator->writeGeneratorParameter(change.id, *change.value) != 1)
            std::cout << "Function generator " << getAdapterSerial() << ": parameter " << change.id
                      << " was not acknowledged" << std::endl;
        // The pause follows every change, including those with nothing to write.
        if (generator)
            generator->pauseAfterChange(kChangePause);
    }
}

void registerDigiFGUnit(CT4SensorFactory& factory)
{
    factory.registerUnit(CVirtualSU_DigiFG::kSensorId,
                         [](const std::shared_ptr<CAdapter>& adapter) { return attachSensor<CVirtualSU_DigiFG>(adapter); });
}

}  // namespace core
