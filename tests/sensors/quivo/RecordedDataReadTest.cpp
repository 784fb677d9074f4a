// What each Quivo unit's read of recorded values answers at the edges of the
// adapter's hand-off: nothing new, a refusal, data without channels, and a
// hand-off without data.
#include "sensors/quivo/QXRSU_3AxisMagneticField.h"
#include "sensors/quivo/QXRSU_DualPhotogate.h"
#include "sensors/quivo/QXRSU_HighPrecision.h"
#include "sensors/quivo/QXRSU_Light.h"
#include "sensors/quivo/QXRSU_Oxygen.h"
#include "sensors/quivo/QXRSU_Photogate.h"
#include "sensors/quivo/QXRSU_RotaryMotion.h"
#include "sensors/quivo/QXRSU_SimpleUnits.h"
#include "sensors/quivo/QXRSU_Sound.h"
#include "sensors/quivo/QXRSU_Spirometer.h"
#include "sensors/quivo/QXRSU_StirlingEngine.h"
#include "sensors/quivo/QXRSU_Temperature.h"
#include "sensors/quivo/QXRSU_dropcounter.h"
#include "tests/sensors/quivo/RecordingQxrAdapter.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace core;

namespace {

// A unit on the scripted adapter, switched on with its first channels shown
// and in the mode given.
using MakeUnit = std::function<CQxrSensor*(const std::shared_ptr<CAdapter>&)>;

// Returns a factory rather than a unit, so each test instance attaches a new unit to its own
// adapter. A mode of -1 skips setSensorMode and leaves the unit in the mode it starts in.
template <class Unit>
MakeUnit make(int mask = 1, int mode = -1)
{
    return [mask, mode](const std::shared_ptr<CAdapter>& adapter) -> CQxrSensor* {
        Unit* unit = attachSensor<Unit>(adapter);
        unit->activate(true);
        if (mode >= 0)
            unit->setSensorMode(mode);
        unit->setChannelMask(0, mask);
        return unit;
    };
}

struct UnitCase {
    const char* name;
    MakeUnit makeUnit;
    // The answers to: nothing new, a refusal (-4), data of no channel, a
    // hand-off of no data.
    std::array<int, 4> answers;
};

// Lets gtest print a case by its name instead of by its bytes.
std::ostream& operator<<(std::ostream& out, const UnitCase& c) { return out << c.name; }

// The third answer splits the units: Light, both photogates, RotaryMotion, Conductivity,
// Thermocouple and StirlingEngine answer 0 to data of no channel, and the rest answer -1.
// DropCounter alone answers -1 rather than -4 to the refusal. Every unit answers -1 to nothing new
// and 0 to a hand-off of no data.
std::vector<UnitCase> unitCases()
{
    return {
        {"Temperature", make<CQXRSU_Temperature>(), {-1, -4, -1, 0}},
        {"MagneticField3Axis", make<CQXRSU_3AxisMagneticField>(), {-1, -4, -1, 0}},
        {"HighPrecisionConductivity", make<CQXRSU_Conductivity_High_Precise>(), {-1, -4, -1, 0}},
        {"Light", make<CQXRSU_Light>(), {-1, -4, 0, 0}},
        {"OxygenInAir", make<CQXRSU_Oxygen>(1, 0), {-1, -4, -1, 0}},
        {"OxygenInFluid", make<CQXRSU_Oxygen>(1, 1), {-1, -4, -1, 0}},
        {"OxygenThirdMode", make<CQXRSU_Oxygen>(1, 2), {-1, -4, -1, 0}},
        {"Photogate", make<CQXRSU_Photogate>(), {-1, -4, 0, 0}},
        {"DualPhotogate", make<CQXRSU_DualPhotogate>(), {-1, -4, 0, 0}},
        {"RotaryMotion", make<CQXRSU_RotaryMotion>(), {-1, -4, 0, 0}},
        {"Conductivity", make<CQXRSU_Conductivity>(), {-1, -4, 0, 0}},
        {"Thermocouple", make<CQXRSU_Thermocouple>(), {-1, -4, 0, 0}},
        {"SoundLevel", make<CQXRSU_Sound>(1, 0), {-1, -4, -1, 0}},
        {"SoundSignal", make<CQXRSU_Sound>(1, 1), {-1, -4, -1, 0}},
        {"Spirometer", make<CQXRSU_Spirometer>(), {-1, -4, -1, 0}},
        {"StirlingEngine", make<CQXRSU_StirlingEngine>(), {-1, -4, 0, 0}},
        {"DropCounter", make<CQXRSU_dropcounter>(), {-1, -1, -1, 0}},
    };
}

class RecordedDataReadTest : public ::testing::TestWithParam<UnitCase> {
protected:
    // Clears the adapter's sensor before the fixture releases the adapter.
    ~RecordedDataReadTest() override { adapter->setSensor(nullptr); }

    std::shared_ptr<RecordingQxrAdapter> adapter = std::make_shared<RecordingQxrAdapter>();
};

TEST_P(RecordedDataReadTest, AnswersAtTheEdgesOfTheHandOff)
{
    const UnitCase& c = GetParam();
    CQxrSensor* unit = c.makeUnit(adapter);
    ASSERT_TRUE(unit);
    unit->setMode(1);
    // The chunks follow the order of UnitCase::answers after the first read: the refusal carrying
    // -4, six values with no channel, then a hand-off with no values.
    const std::array<ScriptedQxrAdapter::Chunk, 3> chunks = {
        ScriptedQxrAdapter::Chunk{0, 1, {}, -4},
        ScriptedQxrAdapter::Chunk{0, 0, {1, 1, 1, 1, 1, 1}, 0},
        ScriptedQxrAdapter::Chunk{0, 1, {}, 0},
    };
    std::array<int, 4> answers{};
    answers[0] = unit->readValues();  // nothing scripted: nothing new
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Each chunk is pushed just before its read, so every read sees exactly one new chunk.
        adapter->chunks.push_back(chunks[i]);
        answers[i + 1] = unit->readValues();
    }
    EXPECT_EQ(answers, c.answers) << c.name << ": " << answers[0] << ", " << answers[1] << ", " << answers[2] << ", "
                                  << answers[3];
}

// Each instance is named after its case. Every case name is letters and digits only, as gtest's
// parameter names require.
INSTANTIATE_TEST_SUITE_P(EveryReader, RecordedDataReadTest, ::testing::ValuesIn(unitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
