/*
 * Checks the radioactivity unit, which has a count channel and a voltage channel. The tube voltage
 * is sent as a sensor command, gate modes are set through the count channel's range, and gated
 * counting sums counts over fixed spans of sample numbers. The fixture's adapter records sensor
 * commands and numbers each read's samples from nextSetIndex, and the gating follows those
 * numbers. A refused settings diff sends nothing and changes nothing. After activation the voltage
 * stands at 500 and is resent only when it changes.
 */
#include "sensors/tarvo4/T4SU_Radioactivity.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pt = boost::property_tree;

using Command = std::pair<int, int>;  // sensor command and its value, on port 1

namespace {

class RadioactivityUnitTest : public ::testing::Test {
protected:
    // Only the count channel in each sample unless a test switches on more.
    RadioactivityUnitTest() { adapter->maxMask = 0b1; }

    // Clears the commands from activation so each test sees only those its own calls send.
    core::CT4SU_Radioactivity* activated()
    {
        auto* unit = t4unit::activated<core::CT4SU_Radioactivity>(adapter);
        adapter->sensorCommands.clear();
        return unit;
    }

    // Every recorded command must be a sensor command on port 1; each is kept as its (what, value)
    // pair.
    std::vector<Command> commands() const
    {
        std::vector<Command> sent;
        for (const auto& c : adapter->sensorCommands) {
            EXPECT_EQ(c.code, 0x63);
            EXPECT_EQ(c.port, 1);
            sent.emplace_back(c.what, c.value);
        }
        return sent;
    }

    // Samples numbered from `first`, read in one go.
    std::vector<float> read(int first, std::initializer_list<int> counts)
    {
        // The unit gates by these sample numbers, so the first number places the row in a chosen
        // gate.
        adapter->nextSetIndex = first;
        return t4unit::readRows(*unit, *adapter, counts);
    }

    std::shared_ptr<ScriptedT4Adapter> adapter = t4unit::adapterWithBlocks(2);
    core::CT4SU_Radioactivity* unit = nullptr;
};

// A settings change: the tube voltage when given, and one diff per (field, value)
// on the channel at the index.
pt::ptree settings(std::optional<std::string> volts, int channel,
                   std::vector<std::pair<std::string, std::string>> fields)
{
    // channelField is always 1, and the mode key carries the tube voltage as text.
    pt::ptree diff;
    diff.put("additional.channelField", 1);
    if (volts)
        diff.put("additional.mode", *volts);
    pt::ptree diffs;
    for (const auto& [field, value] : fields) {
        // Each path part is an unnamed child, the form read_json gives a JSON array, so the unit
        // sees the same tree it would get from text.
        pt::ptree path;
        for (const std::string& part : {std::string("channels"), std::to_string(channel), field})
            path.push_back({"", pt::ptree(part)});
        pt::ptree entry;
        entry.add_child("path", path);
        entry.put("lhs", value);
        diffs.push_back({"", entry});
    }
    diff.add_child("diffs", diffs);
    return diff;
}

}  // namespace

TEST_F(RadioactivityUnitTest, ActivationBuildsTwoChannelsAndAsksFor500VoltsOnce)
{
    core::registerT4SensorUnits();
    // Created through the factory by id 24, which also checks that the unit is registered.
    unit = static_cast<core::CT4SU_Radioactivity*>(core::CT4SensorFactory::instance().create(24, adapter));
    EXPECT_EQ(unit->getSensorType(), 24);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 200.0f);

    unit->activate(true);
    ASSERT_EQ(unit->getChannelCount(0), 2);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
    EXPECT_EQ(unit->getChannel(0)->getUnit(), 51);
    EXPECT_EQ(unit->getChannel(1)->getChannelNumber(), 2);
    EXPECT_EQ(unit->getChannel(1)->getUnit(), 11);
    // The mask written opens three bits even though maxMask has one, and 500 V goes out as command
    // 0 with value 322.
    EXPECT_EQ(adapter->channelMask, 0b111);
    EXPECT_EQ(commands(), (std::vector<Command>{{0, 322}}));
    EXPECT_EQ(unit->getSensorMode(), 500);

    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    unit->activate(true);
    // The list still holds only the first command, since 500 V is already set.
    EXPECT_EQ(commands(), (std::vector<Command>{{0, 322}}));  // 500 V stands: nothing more sent
}

TEST_F(RadioactivityUnitTest, VoltageChannelShowsTheVoltageSetWhateverArrives)
{
    adapter->maxMask = 0b11;
    // The voltage passes gain and offset by; the channel drops the calibration pair.
    adapter->calibration[2] = {5.0f, 2.0f, 0.0f, 2.0f, 3.0f};
    unit = activated();
    // Raw 7777 still shows 500, the voltage last set, and the channel shows 400 once the voltage
    // changes.
    EXPECT_EQ(read(1, {12, 7777}), (std::vector<float>{12.0f, 500.0f}));
    ASSERT_TRUE(unit->setTubeVoltage(400));
    EXPECT_EQ(read(2, {3, 0}), (std::vector<float>{3.0f, 400.0f}));
}

TEST_F(RadioactivityUnitTest, TubeVoltageCommands)
{
    unit = activated();
    // Voltages from 0 to 613 are taken, and the value sent falls as the voltage rises: 0 sends
    // 1751 and 613 sends 0. Repeating the current voltage returns false and sends nothing, and -5
    // and 614 are refused.
    const struct {
        int volts;
        bool applied;
        std::vector<Command> sent;
    } cases[] = {
        {400, true, {{0, 608}}},  {400, false, {}},         {0, true, {{0, 1751}}},
        {-5, false, {}},          {613, true, {{0, 0}}},    {614, false, {}},
        {500, true, {{0, 322}}},
    };
    for (const auto& c : cases) {
        adapter->sensorCommands.clear();
        EXPECT_EQ(unit->setTubeVoltage(c.volts), c.applied) << c.volts;
        EXPECT_EQ(commands(), c.sent) << c.volts;
    }
    EXPECT_EQ(unit->getSensorMode(), 500);
}

TEST_F(RadioactivityUnitTest, SettingsSendGateModesAndTheVoltage)
{
    unit = activated();
    // The count channel's range picks the gate. Ranges 1 and 2 send command 2 with 0, then command
    // 1 with 10 or 60, range 0 sends command 1 with 0, and range 3 sends only command 2 with 2. A
    // voltage goes out before the gate, and an index outside the list changes nothing.
    const struct {
        const char* what;
        pt::ptree diff;
        int countRange;
        std::vector<Command> sent;
    } cases[] = {
        {"gates of 10", settings(std::nullopt, 0, {{"range", "1"}}), 1, {{2, 0}, {1, 10}}},
        {"gates of 60", settings(std::nullopt, 0, {{"range", "2"}}), 2, {{2, 0}, {1, 60}}},
        {"mode 3", settings(std::nullopt, 0, {{"range", "3"}}), 3, {{2, 2}}},
        {"every count", settings(std::nullopt, 0, {{"range", "0"}}), 0, {{2, 0}, {1, 0}}},
        {"named on the voltage channel, still the count channel's", settings(std::nullopt, 1, {{"range", "1"}}), 1,
         {{2, 0}, {1, 10}}},
        {"voltage, then the gate", settings("400", 0, {{"range", "2"}}), 2, {{0, 608}, {2, 0}, {1, 60}}},
        {"no mode given: no voltage", settings(std::nullopt, 0, {{"color", "#ff0000"}}), 2, {}},
        {"channel outside the list", settings(std::nullopt, 9, {{"range", "1"}}), 2, {}},
    };
    for (const auto& c : cases) {
        adapter->sensorCommands.clear();
        unit->applySettingsDiff(c.diff);
        EXPECT_EQ(commands(), c.sent) << c.what;
        EXPECT_EQ(unit->getChannel(0)->getRange(), c.countRange) << c.what;
    }
    // The color case applied its field although it sent no command.
    EXPECT_EQ(unit->getChannel(0)->getColor(), "#ff0000");
}

TEST_F(RadioactivityUnitTest, BadSettingsAreRefusedWholeAndChangeNothing)
{
    unit = activated();
    // The case "after a good voltage" shows that 400 V is not sent when a later field in the same
    // diff fails.
    const struct {
        const char* what;
        pt::ptree diff;
    } cases[] = {
        {"voltage not a number", settings("high", 0, {})},
        {"voltage not whole", settings("450.5", 0, {})},
        {"voltage too high", settings("9999", 0, {})},
        {"voltage negative", settings("-5", 0, {})},
        {"gate mode out of range, after a good voltage", settings("400", 0, {{"range", "7"}})},
        {"gate mode not a number", settings(std::nullopt, 0, {{"range", "ten"}})},
        {"unit not a number", settings("400", 0, {{"unit", "V"}})},
    };
    for (const auto& c : cases) {
        adapter->sensorCommands.clear();
        EXPECT_THROW(unit->applySettingsDiff(c.diff), std::invalid_argument) << c.what;
        EXPECT_TRUE(commands().empty()) << c.what;
        EXPECT_EQ(unit->getSensorMode(), 500) << c.what;
        EXPECT_EQ(unit->getChannel(0)->getRange(), 0) << c.what;
        EXPECT_EQ(unit->getChannel(0)->getUnit(), 51) << c.what;
    }
}

TEST_F(RadioactivityUnitTest, EveryCountWithoutGates)
{
    adapter->calibration[1] = {1.0f, 0.5f, 0.0f, 2.0f, 3.0f};  // calibration pair unused
    unit = activated();
    // Only the count channel is open, so each raw value is one sample: 1 + 0.5 × 12 = 7 and 1 +
    // 0.5 × 0 = 1.
    EXPECT_EQ(read(1, {12, 0}), (std::vector<float>{7.0f, 1.0f}));
}

// Gates of 10: samples 1-10, 11-20, ... by each sample's own running number.
TEST_F(RadioactivityUnitTest, GatesFollowEachSamplesNumberAndCarryAcrossReads)
{
    unit = activated();
    // Gate mode 1 sums over spans of ten sample numbers, and setMode(1) starts measuring at gate
    // 1.
    unit->setGateMode(1);
    unit->setMode(1);

    // Samples 5 and 6 sum to 7; nothing is shown yet.
    EXPECT_EQ(read(5, {3, 4}), (std::vector<float>{0.0f, 0.0f}));
    // Sample 11 completes the gate in a later read and starts the next one.
    EXPECT_EQ(read(11, {2}), (std::vector<float>{7.0f}));
    // Samples 12 to 20 join that gate; sample 21 shows 2 + 9 × 1.
    EXPECT_EQ(read(12, {1, 1, 1, 1, 1, 1, 1, 1, 1, 5}),
              (std::vector<float>{7, 7, 7, 7, 7, 7, 7, 7, 7, 11}));

    // A measuring start begins at gate 1 again: one read of samples 1 to 12
    // completes it at sample 11, inside the read.
    unit->setMode(1);
    // The 11s are the sum of the last completed gate (2 + 9 × 1), still shown after the restart
    // until sample 11 closes the new gate, whose ten ones give 10.
    EXPECT_EQ(read(1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4}),
              (std::vector<float>{11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 10, 10}));
}

TEST_F(RadioactivityUnitTest, GatesOf60AndAJumpInNumbers)
{
    unit = activated();
    unit->setGateMode(2);
    unit->setMode(1);
    // Sample 60 closes gate 1 (samples 1 to 60) only once a later number arrives, so its 6 is not
    // yet shown.
    EXPECT_EQ(read(60, {6}), (std::vector<float>{0.0f}));
    // Sample 200 lies in gate 4 (181-240): gate 1 is shown, its gap is no gate.
    EXPECT_EQ(read(200, {1}), (std::vector<float>{6.0f}));
    // Sample 241 opens gate 5, so gate 4 is shown with the single count from sample 200.
    EXPECT_EQ(read(241, {0}), (std::vector<float>{1.0f}));
}
