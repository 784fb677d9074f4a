/*
 * Drives the timer-counter unit through a scripted adapter. Each test hands the unit rows of five
 * values, then checks the samples it returns, the values its gate channels show, the commands it
 * sends and how often it asks the adapter to stop. A row holds four gate words and a fifth value,
 * which is 1 for a high record and the status word for a low record; a high and a low record pair
 * up to give each gate's count or time. started() must run before read() and gates(), which use
 * the unit it creates. State carries from one read to the next, so the rows of each case table
 * arrive in order on one unit.
 */
#include "sensors/tarvo4/T4SU_TimerCounter.h"
#include "tests/sensors/tarvo4/T4UnitTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using t4unit::SentCommand;
using t4unit::sentCommands;
using Row = std::vector<int>;

// A high record: each gate's high word, fifth value 1.
Row high(int g0, int g1 = 0, int g2 = 0, int g3 = 0)
{
    // Gates not given hold 0, so high(1) is {1, 0, 0, 0, 1}.
    return {g0, g1, g2, g3, 1};
}

// A low record: each gate's low word and the status word.
Row low(int status, int g0, int g1 = 0, int g2 = 0, int g3 = 0)
{
    // The status word takes the last place, where a high record has its 1; for example
    // low(status(1, 0), 8) is {8, 0, 0, 0, 256}.
    return {g0, g1, g2, g3, status};
}

// Status words: gate bits from bit 8, the status nibble in bits 4 to 7.
constexpr int status(int gates, int nibble)
{
    // For example status(0b11, 1) is 768 | 16 = 784: gates 1 and 2 connected, nibble 1. The shifts
    // bind tighter than |.
    return gates << 8 | nibble << 4;
}

class TimerCounterUnitTest : public ::testing::Test {
protected:
    TimerCounterUnitTest()
    {
        // Plain blocks for all five interface channels, so values pass through unchanged unless a
        // test replaces them.
        for (int block = 1; block <= 5; ++block)
            adapter->calibration[block] = t4unit::kPlain;
        // Five mask bits, one for each channel the unit builds.
        adapter->maxMask = 0b11111;
    }

    // Built by the factory, initialised and switched on, in the mode; the
    // writes so far forgotten.
    core::CT4SU_TimerCounter* started(const std::string& mode)
    {
        // The factory result is cast without a check, so type 18 must give a timer counter.
        unit = static_cast<core::CT4SU_TimerCounter*>(core::CT4SensorFactory::instance().create(18, adapter));
        unit->onCreated();
        unit->activate(true);
        // The mode text is set before setMode(1) starts the recording, so the recording runs in
        // that mode; setMode(1) also clears earlier times, as the mode-zero test shows.
        unit->setSensorModeByName(mode);
        unit->setMode(1);
        // Drops the commands written during setup, so tests compare only what later calls send.
        adapter->sensorCommands.clear();
        return unit;
    }

    // The converted values of one read of the rows.
    std::vector<float> read(const std::vector<Row>& rows)
    {
        // All rows are queued before a single readValues call, so one case's rows arrive as one
        // batch.
        for (const Row& row : rows)
            adapter->pending.insert(adapter->pending.end(), row.begin(), row.end());
        unit->readValues();
        // The count and pointer are copied into a vector so that cases can compare whole rows.
        const auto [count, values] = unit->getSamples();
        return std::vector<float>(values, values + count);
    }

    // What the four gate channels show.
    std::vector<float> gates() const
    {
        std::vector<float> shown;
        // Only the four gates; channel 4 holds the status word.
        for (int i = 0; i < 4; ++i)
            shown.push_back(unit->getChannel(i)->getValue());
        return shown;
    }

    // The tests read stopRequests, pending, calibration, channelMask and sensorCommands from this
    // adapter.
    std::shared_ptr<t4unit::StopCountingAdapter> adapter = std::make_shared<t4unit::StopCountingAdapter>();
    core::CT4SU_TimerCounter* unit = nullptr;
};

}  // namespace

TEST_F(TimerCounterUnitTest, FactoryBuildsItAndInitialisingSetsMaskModeOneAndSettingTwo)
{
    t4unittest::expectFactoryBuilds(18, 50.0f);
    unit = static_cast<core::CT4SU_TimerCounter*>(core::CT4SensorFactory::instance().create(18, adapter));
    unit->onCreated();
    // onCreated runs alone here, with no activate before it: the mask is 7, and the range command
    // goes out before the 0x63 command.
    EXPECT_EQ(adapter->channelMask, 7);
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(t4unittest::commands(*adapter), (std::vector<std::vector<int>>{{0x4C, 255, 0, 1}, {0x63, 255, 0, 2}}));
}

TEST_F(TimerCounterUnitTest, FiveChannelsInSecondsShowWhatTheyAreHandedWhateverTheCalibration)
{
    // A block that would change any value its calculator applied.
    for (int block = 1; block <= 5; ++block)
        adapter->calibration[block] = {3.0f, 2.0f, 0.5f, 2.0f, 1.0f};
    unit = t4unit::activated<core::CT4SU_TimerCounter>(adapter);
    ASSERT_EQ(unit->getChannelCount(0), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(unit->getChannel(i)->getChannelNumber(), i + 1);
        EXPECT_EQ(unit->getChannel(i)->getUnit(), 5) << i;
    }
    // The non-plain block changes nothing: 1234 stays 1234, and the status channel returns 0x3F1
    // as it was given.
    EXPECT_FLOAT_EQ(t4unittest::converted(*unit, 0, 1234.0f), 1234.0f);
    EXPECT_FLOAT_EQ(t4unittest::converted(*unit, 3, 0.25f), 0.25f);
    EXPECT_FLOAT_EQ(t4unittest::converted(*unit, 4, 0x3F1), 0x3F1);  // the status word as it came

    // Idle values: one per channel, the status word last.
    adapter->singleValues = {10, 20, 30, 40, 0x110};
    // An idle read takes one value per channel from singleValues, with no pairing, so 0x110 = 272
    // reaches the status channel unchanged.
    EXPECT_GE(unit->readCurrentValues(), 0);
    EXPECT_EQ(gates(), (std::vector<float>{10.0f, 20.0f, 30.0f, 40.0f}));
    EXPECT_FLOAT_EQ(unit->getChannel(4)->getValue(), 272.0f);

    // Rows keep their five positions whatever mask a container writes.
    EXPECT_EQ(unit->getActiveChannelCount(0), 5);
    // Container 1 asks for channel 2 alone. The mask reaches the adapter, but positions stay equal
    // to row indices, because each row still carries all five values.
    unit->setChannelMask(1, 0b100);
    EXPECT_EQ(adapter->channelMask, 0b100);
    EXPECT_EQ(unit->getActiveChannelPosition(2), 2);
    EXPECT_EQ(unit->getActiveChannelPosition(4), 4);

    // Switching off drops every channel; switching on again rebuilds them numbered from 1.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    unit->activate(true);
    EXPECT_EQ(unit->getChannel(0)->getChannelNumber(), 1);
}

TEST_F(TimerCounterUnitTest, ModeTextSendsTheModesRangeOnlyForModesZeroToSix)
{
    unit = t4unit::activated<core::CT4SU_TimerCounter>(adapter);
    // onCreated sets mode 1 again, so the first case, "3", counts as a change.
    unit->onCreated();
    adapter->sensorCommands.clear();
    // The cases run in order on one unit, so "changed" is judged against the mode the case before
    // left.
    const struct {
        const char* text;
        bool changed;
        int mode;
        std::vector<SentCommand> sent;
    } cases[] = {
        {"3", true, 3, {{SentCommand::kRange, 0, 3}}},
        {"3", false, 3, {}},  // the current mode
        {"7", true, 7, {}},   // stored, nothing sent
        {"0", true, 0, {{SentCommand::kRange, 0, 0}}},
        {"6 gates", true, 6, {{SentCommand::kRange, 0, 6}}},
        {"none", true, 0, {{SentCommand::kRange, 0, 0}}},  // no number reads as 0
        {"-1", true, -1, {}},
        {"99999999999", false, -1, {}},  // beyond int: refused
        {"1", true, 1, {{SentCommand::kRange, 0, 1}}},
    };
    for (const auto& c : cases) {
        adapter->sensorCommands.clear();
        // Modes 7 and -1 are stored but send nothing, so the range goes out only for 0 to 6; a
        // number too large for int is refused and leaves -1.
        EXPECT_EQ(unit->setSensorModeByName(c.text), c.changed) << c.text;
        EXPECT_EQ(unit->getSensorMode(), c.mode) << c.text;
        EXPECT_EQ(sentCommands(*adapter), c.sent) << c.text;
        for (const auto& command : adapter->sensorCommands)
            EXPECT_EQ(command.port, 255) << c.text;
    }
}

TEST_F(TimerCounterUnitTest, RecordingStartSendsTheStartCommandAndItsStopTheStopCommand)
{
    unit = t4unit::activated<core::CT4SU_TimerCounter>(adapter);
    adapter->sensorCommands.clear();
    unit->setMode(1);
    unit->onRecordingStopped();
    // Exactly two writes: the start from setMode(1), then the stop; neither step sends anything
    // else.
    EXPECT_EQ(t4unittest::commands(*adapter), (std::vector<std::vector<int>>{{0x63, 255, 1, 257}, {0x63, 255, 1, 1}}));
}

TEST_F(TimerCounterUnitTest, RowsPairAsHighAndLowRecordsAndEveryRowCarriesTheCurrentValues)
{
    // Mode 2 shows each pair's counts at once: (high << 16) | (high << 8) | low.
    started("2");
    // The status channel's expected value: status(1, 0) = 256.
    const float s = status(1, 0);
    const struct {
        const char* what;
        std::vector<Row> rows;
        std::vector<float> converted;
    } cases[] = {
        {"a high record alone waits", {high(1)}, {0, 0, 0, 0, 0}},
        {"a second high record replaces the first", {high(0, 0, 7, 7)}, {0, 0, 0, 0, 0}},
        {"the low record completes the pair",
         {low(status(1, 0), 40, 5, 9, 9)},
         {40, 5, 0, 0, s}},  // gates 3 and 4 are not counted in mode 2
        {"low before high pairs too; every row carries what is shown",
         {low(status(1, 0), 7, 0), high(1, 0)},
         {40, 5, 0, 0, s, 65536 + 256 + 7, 0, 0, 0, s}},
        {"a word beyond 32 bits reads as 0", {high(INT_MAX), low(status(1, 0), 3)}, {65799, 0, 0, 0, s, 3, 0, 0, 0, s}},
    };
    // A high record held by one case pairs with the low record of the next. Case three pairs
    // high(0, 0, 7, 7) with 40 and 5. Case four holds the low 7 until high(1) arrives, giving (1
    // << 16) | (1 << 8) | 7 = 65799. In case five, INT_MAX << 16 overflows 32 bits, so the high
    // part counts as 0 and gate 1 shows 3.
    for (const auto& c : cases)
        EXPECT_EQ(read(c.rows), c.converted) << c.what;
    EXPECT_EQ(gates(), (std::vector<float>{3, 0, 0, 0}));
    EXPECT_EQ(adapter->stopRequests, 0);  // counting never stops by itself
}

TEST_F(TimerCounterUnitTest, ModeZeroStopsOnceEveryConnectedGateHasItsTime)
{
    started("0");
    // Nibble 1 with gates 1 and 2 connected, so both gates need a time before the stop.
    const int gatesOneAndTwo = status(0b11, 1);
    // A gate's time is its count over 1000: 1500 gives 1.5 s.
    read({high(0), low(gatesOneAndTwo, 1500)});
    EXPECT_EQ(gates(), (std::vector<float>{1.5f, 0, 0, 0}));
    EXPECT_EQ(adapter->stopRequests, 0) << "gate 2 has no time yet";

    read({high(0), low(status(0b11, 0), 0, 999)});
    EXPECT_EQ(adapter->stopRequests, 0) << "a status nibble of 0 gives no time";

    // Gate 2's time in two words: (1 << 16 | 1 << 8 | 2250) / 1000.
    read({high(0, 1), low(gatesOneAndTwo, 0, 2250)});
    // Gate 1 keeps its 1.5 although its new word is 0. 65536 + 256 + 2250 = 68042 gives 68.042,
    // and with both gates timed the stop is requested.
    EXPECT_EQ(gates(), (std::vector<float>{1.5f, 68.042f, 0, 0}));
    EXPECT_EQ(adapter->stopRequests, 1);

    read({high(0), low(gatesOneAndTwo, 1700, 1800)});
    EXPECT_EQ(adapter->stopRequests, 1) << "the stop is asked for once per recording";

    // A new recording starts from nothing and may stop again.
    unit->setMode(1);
    // A high record alone shows a row of zeros, because setMode(1) cleared the earlier times.
    EXPECT_EQ(read({high(0)}), (std::vector<float>{0, 0, 0, 0, 0}));
    read({low(gatesOneAndTwo, 100, 200)});
    EXPECT_EQ(gates(), (std::vector<float>{0.1f, 0.2f, 0, 0}));
    // 100 and 200 give 0.1 and 0.2, and the new recording asks for a second stop.
    EXPECT_EQ(adapter->stopRequests, 2);
}

TEST_F(TimerCounterUnitTest, ModeOneTimesTheIntervalBetweenTwoEventsOfAGate)
{
    started("1");
    // 272 is an event on gate 1; 256, with nibble 0, restarts the interval.
    const int event = status(1, 1);
    const int restart = status(1, 0);
    const struct {
        const char* what;
        Row lowRecord;
        float shown;
        int stops;
    } steps[] = {
        {"the first value only starts the interval", low(event, 1000), 0.0f, 0},
        {"no value: nothing", low(event, 0), 0.0f, 0},
        {"a status nibble of 0 starts it again", low(restart, 1800), 0.0f, 0},
        {"the second value gives the interval", low(event, 3050), 1.25f, 1},
        {"later values give later intervals", low(event, 3550), 1.75f, 1},
    };
    // The restart sets the start to 1800, so 3050 gives (3050 - 1800) / 1000 = 1.25 and 3550 gives
    // 1.75: each later value is measured from the same start, not from the value before it. Gate 1
    // alone is connected, so its first interval asks for the stop once.
    for (const auto& step : steps) {
        read({high(0), step.lowRecord});
        EXPECT_FLOAT_EQ(unit->getChannel(0)->getValue(), step.shown) << step.what;
        EXPECT_EQ(adapter->stopRequests, step.stops) << step.what;
    }
}

TEST_F(TimerCounterUnitTest, ModeOneWaitsForTheTriggerOnGateOne)
{
    started("1");
    // Gate 2 alone connected: bit 8 is clear, so nothing is timed yet.
    read({high(0), low(status(0b10, 1), 0, 500)});
    read({high(0), low(status(0b10, 1), 0, 900)});
    EXPECT_EQ(gates(), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(adapter->stopRequests, 0);
    // Once triggered it stays so, and gate 2 alone completes the set.
    read({high(0), low(status(0b11, 1), 0, 1000)});
    read({high(0), low(status(0b10, 1), 0, 1600)});
    EXPECT_EQ(gates(), (std::vector<float>{0, 0.6f, 0, 0}));
    EXPECT_EQ(adapter->stopRequests, 1);
}

TEST_F(TimerCounterUnitTest, ConsoleTellsTheClearTriggerGatesAndIntervals)
{
    started("1");
    // The output is compared whole, so any change to the unit's prints breaks this test; 2500 -
    // 1000 = 1500 gives the 1.5.
    testing::internal::CaptureStdout();
    unit->clearValues();
    read({high(0), low(status(0b11, 1), 1000), high(0), low(status(0b11, 1), 2500)});
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console,
              "CLEARVALUES DONE\n"
              "connectedgates: 1\n"
              "connectedgates: 2\n"
              "+++++++ wastriggered\n"
              "Mode: 1  RAWVALUE 0: 1.5\n");
}

TEST_F(TimerCounterUnitTest, ARowCutShortIsDroppedNotReadPast)
{
    started("2");
    // The adapter may hand over part of a row; the three values after the high record are dropped,
    // not joined to later data.
    adapter->wholeRows = false;
    // A high record and three values of a row that never completes.
    EXPECT_EQ(read({high(0), {4, 4, 4}}), (std::vector<float>{0, 0, 0, 0, 0}));
    adapter->wholeRows = true;
    // The held high(0) pairs with the next low record, giving 8 on gate 1 and 256 on the status
    // channel, so the dropped values left no trace.
    EXPECT_EQ(read({low(status(1, 0), 8)}), (std::vector<float>{8, 0, 0, 0, 256}));
}

TEST_F(TimerCounterUnitTest, AFailedReadHandsNothingOver)
{
    started("2");
    adapter->readAnswer = -3;
    // A whole row is waiting, yet the failed read returns the adapter's -3 and no samples.
    adapter->pending = {0, 0, 0, 0, 1};
    EXPECT_EQ(unit->readValues(), -3);
    EXPECT_EQ(unit->getSamples().first, 0);
}
