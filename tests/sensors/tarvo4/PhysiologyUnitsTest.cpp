/*
 * Checks the skin-conductance and electro-physiology sensor units against a scripted adapter that
 * records every command it is sent. The calculator table pins how a raw word becomes a value:
 * first a fold or a scale, then offset and gain, then the calibration stage. The unit tests
 * activate a unit and drive it through modes, gains and settings diffs. They then compare the
 * recorded range (0x4C) and gain (0x63) commands in the order they were sent. Refused settings
 * must throw before any command goes out or any field changes.
 */
#include "sensors/tarvo4/T4SU_Physiology.h"
#include "tests/sensors/tarvo4/ScriptedUnit.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

using namespace scriptedunit;

namespace {

// Each recorded write as {code, port, what, value}.
using Command = std::array<int, 4>;

// Copies the recorded commands, port included, into plain arrays so a whole sequence compares with
// one EXPECT_EQ and prints readably on failure.
std::vector<Command> sent(const ScriptedT4Adapter& adapter)
{
    std::vector<Command> result;
    for (const auto& c : adapter.sensorCommands)
        result.push_back({c.code, c.port, c.what, c.value});
    return result;
}

// Range values per mode, as the tests below expect, all with port 1 and what 1: mode 0 (ekg) sends
// 1, mode 1 (eog) sends 2 and mode 2 (emg) sends 4.
const Command kRangeEkg{0x4C, 1, 1, 1};
const Command kRangeEog{0x4C, 1, 1, 2};
const Command kRangeEmg{0x4C, 1, 1, 4};
// Gain commands for gains 2, 5 and 10; setGain(7) below stores its value but sends nothing.
const Command kGain2{0x63, 1, 1, '!'};
const Command kGain5{0x63, 1, 1, '1'};
const Command kGain10{0x63, 1, 1, 'A'};

}  // namespace

TEST(PhysiologyCalculators, RawToValue)
{
    const core::CalibrationCoefficients scaled{1.0f, 2.0f, 0.0f, 1.0f, 0.0f};  // offset 1, gain 2
    // The last two fields form a second stage after offset and gain: 12.5 µS becomes 12.5 × 2 + 5
    // = 30, and -1000 becomes -1000 × 2 + 5 = -1995.
    const core::CalibrationCoefficients calibrated{0.0f, 1.0f, 0.0f, 2.0f, 5.0f};
    // Skin conductance divides the raw value by 1000, so 12500 gives 12.5, or 1 + 2 × 12.5 = 26
    // when scaled. Electro-physiology drops any fraction and folds around 2048: below it the value
    // is negated (1000 gives -1000), and from it up it gives 4095 minus the raw value (2048 gives
    // 2047, 4095 gives 0).
    const struct {
        const char* what;
        bool gsr;
        core::CalibrationCoefficients record;
        float raw;
        float expected;
        float tolerance;
    } cases[] = {
        {"skin conductance in µS", true, kPlain, 12500, 12.5f, 0.0f},
        {"skin conductance 0", true, kPlain, 0, 0.0f, 0.0f},
        {"skin conductance gain and offset", true, scaled, 12500, 26.0f, 1e-5f},
        {"skin conductance calibration stage", true, calibrated, 12500, 30.0f, 1e-5f},
        {"electro-physiology 0", false, kPlain, 0, 0.0f, 0.0f},
        {"electro-physiology top of the positive half", false, kPlain, 2047, -2046.9999f, 1e-3f},
        {"electro-physiology 2048 is the most negative", false, kPlain, 2048, 2046.9999f, 1e-3f},
        {"electro-physiology 4095 is back at 0", false, kPlain, 4095, 0.0f, 1e-3f},
        {"electro-physiology 1000", false, kPlain, 1000, -1000.0f, 1e-3f},
        {"electro-physiology fraction dropped", false, kPlain, 1000.7f, -1000.0f, 1e-3f},
        // Offset and gain once: 1 + 2 × (-1000), not 1 + 2 × (1 + 2 × (-1000)).
        {"electro-physiology gain and offset once", false, scaled, 1000, -1999.0f, 1e-3f},
        {"electro-physiology calibration stage", false, calibrated, 1000, -1995.0f, 1e-3f},
    };
    // Each case builds a fresh calculator, so nothing carries over between rows; units 18 and 16
    // are the ones the channels report in the next test.
    for (const auto& c : cases) {
        std::unique_ptr<core::CT4ValueCalculator> calculator;
        if (c.gsr)
            calculator = std::make_unique<core::su_gsr::CT4ValCalGSRConductivity>(18, 1, c.record);
        else
            calculator = std::make_unique<core::su_ep::CT4ValCalElectroPhysiology>(16, 1, c.record);
        EXPECT_NEAR(run(*calculator, c.raw), c.expected, c.tolerance) << c.what;
    }
}

TEST(PhysiologyUnits, ChannelsOfEachUnit)
{
    auto gsrAdapter = adapterWith(0x1, 1);
    auto* gsr = activated<core::CT4SU_GSR>(gsrAdapter);
    EXPECT_EQ(gsr->getSensorType(), 30);
    EXPECT_FLOAT_EQ(gsr->getMaxRate(), 100.0f);
    EXPECT_EQ(numbers(*gsr), (std::vector<int>{1}));
    EXPECT_EQ(units(*gsr), (std::vector<int>{18}));
    EXPECT_EQ(gsr->getChannel(0)->getChannelKind(), 106);
    // Each row holds the one open channel; the raw values are divided by 1000.
    EXPECT_EQ(readRows(*gsr, *gsrAdapter, {12500, 3000}), (std::vector<float>{12.5f, 3.0f}));

    // Without a calibration block the channel still reports its unit and name text.
    auto epAdapter = adapterWith(0x1, 0);
    auto* ep = activated<core::CT4SU_ePhysiology>(epAdapter);
    EXPECT_EQ(ep->getSensorType(), 17);
    EXPECT_FLOAT_EQ(ep->getMaxRate(), 1000.0f);
    EXPECT_EQ(numbers(*ep), (std::vector<int>{1}));
    EXPECT_EQ(units(*ep), (std::vector<int>{16}));
    EXPECT_EQ(ep->getChannel(0)->getNameTextId(), 101);
    EXPECT_EQ(ep->getChannel(0)->getChannelKind(), 101);
}

// The adapter member is declared before unit, so it is built first and unit is activated against
// it; swapping the two declarations would hand activated an empty pointer.
class ElectroPhysiologyTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedT4Adapter> adapter = adapterWith(0x1, 1);
    core::CT4SU_ePhysiology* unit = activated<core::CT4SU_ePhysiology>(adapter);
};

TEST_F(ElectroPhysiologyTest, ModesAndGains)
{
    // Activation: mode 0 already, so only the gain goes out.
    EXPECT_EQ(sent(*adapter), (std::vector<Command>{kGain2}));
    // Cleared so the next comparison sees only commands from the calls below, not the activation
    // gain.
    adapter->sensorCommands.clear();

    EXPECT_TRUE(unit->setSensorMode(1));
    // Repeating the mode in force returns false and sends nothing; only modes 0 to 2 are taken.
    EXPECT_FALSE(unit->setSensorMode(1));
    EXPECT_FALSE(unit->setSensorMode(3));
    EXPECT_FALSE(unit->setSensorMode(-1));
    EXPECT_TRUE(unit->setSensorModeByName("emg"));
    EXPECT_EQ(unit->getSensorMode(), 2);
    // Names must match exactly: upper case and a trailing space are both refused.
    EXPECT_FALSE(unit->setSensorModeByName("EKG"));
    EXPECT_FALSE(unit->setSensorModeByName("ekg "));
    EXPECT_TRUE(unit->setSensorModeByName("ekg"));
    // Gains 5 and 10 each send one gain command, in call order, after the three range commands.
    unit->setGain(5);
    unit->setGain(10);
    unit->setGain(7);  // stored, nothing sent
    EXPECT_EQ(sent(*adapter), (std::vector<Command>{kRangeEog, kRangeEmg, kRangeEkg, kGain5, kGain10}));
    // The settings report the stored gain 7, though the device last received 10, and mode 0 after
    // "ekg".
    EXPECT_EQ(unit->getSettings().get<int>("gain"), 7);
    EXPECT_EQ(unit->getSettings().get<int>("mode"), 0);

    // Switched off and on again: mode 0 (sent as it was not 0) and gain 2.
    unit->setSensorMode(2);
    adapter->sensorCommands.clear();
    // Reactivation brings the mode back to 0 and the gain back to 2; the range goes out because
    // the mode was 2, and gain 2 goes out as at first activation.
    unit->activate(false);
    unit->activate(true);
    EXPECT_EQ(sent(*adapter), (std::vector<Command>{kRangeEkg, kGain2}));
    // One channel remains after switching off and on again.
    EXPECT_EQ(unit->getChannelCount(0), 1);
}

TEST_F(ElectroPhysiologyTest, SettingsDiffSendsModeAndGain)
{
    adapter->sensorCommands.clear();
    // The mode goes out before the gain, and the channel fields in the diffs land on channel 0,
    // chosen by the index in each path.
    unit->applySettingsDiff(json(R"({"additional": {"mode": 1, "gain": 10, "channelField": 1},
        "diffs": [{"path": ["channels", "0", "decimalplaces"], "lhs": 4},
                  {"path": ["channels", "0", "color"], "lhs": "#ff0000"}]})"));
    EXPECT_EQ(sent(*adapter), (std::vector<Command>{kRangeEog, kGain10}));
    EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 4);
    EXPECT_EQ(unit->getChannel(0)->getColor(), "#ff0000");
    EXPECT_EQ(unit->getSettings().get<int>("gain"), 10);

    // Without mode and gain nothing is sent and both stay.
    adapter->sensorCommands.clear();
    unit->applySettingsDiff(json(R"({"additional": {"channelField": 1},
        "diffs": [{"path": ["channels", "0", "lineType"], "lhs": 2}]})"));
    EXPECT_TRUE(adapter->sensorCommands.empty());
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getSettings().get<int>("gain"), 10);
    EXPECT_EQ(unit->getChannel(0)->getLineType(), 2);
}

TEST_F(ElectroPhysiologyTest, BadSettingsAreRefusedWholeAndChangeNothing)
{
    adapter->sensorCommands.clear();
    // Each text breaks one rule: a mode outside 0 to 2 or not a whole number, a gain outside 2, 5
    // and 10 (setGain stores 7, this refuses it), a non-numeric channelField, a field this unit
    // does not take, or a bad field value. The last text pairs a good color with a bad unit, so
    // the color must not apply either.
    const char* bad[] = {
        R"({"additional": {"mode": 3}})",
        R"({"additional": {"mode": -1}})",
        R"({"additional": {"mode": "eog"}})",
        R"({"additional": {"mode": 1.5}})",
        R"({"additional": {"gain": 7}})",
        R"({"additional": {"mode": 1, "gain": 3}})",
        R"({"additional": {"mode": 1, "channelField": "x"}})",
        R"({"additional": {"mode": 1, "channelField": 1},
            "diffs": [{"path": ["channels", "0", "range"], "lhs": 1}]})",
        R"({"additional": {"mode": 1, "channelField": 1},
            "diffs": [{"path": ["channels", "0", "decimalplaces"], "lhs": "many"}]})",
        R"({"additional": {"mode": 1, "channelField": 1},
            "diffs": [{"path": ["channels", "0", "color"], "lhs": "#00ff00"},
                      {"path": ["channels", "0", "unit"], "lhs": -4}]})",
    };
    for (const char* text : bad)
        EXPECT_THROW(unit->applySettingsDiff(json(text)), std::invalid_argument) << text;
    // Checked after all ten texts: no command went out, and mode, gain, color and unit keep their
    // activation values.
    EXPECT_TRUE(adapter->sensorCommands.empty());
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_EQ(unit->getSettings().get<int>("gain"), 2);
    EXPECT_EQ(unit->getChannel(0)->getColor(), "");
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 16);
}
