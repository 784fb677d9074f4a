/*
 * Checks the energy unit at three levels. Calculators are built through at, which fixes a variant
 * and a rate, and each case traces one raw word to a value. The work channel is checked on its own
 * to show it sums only while accumulating. A fixture then drives the unit over a scripted adapter,
 * logging every command and every pause so tests can see the order of settling waits and range
 * commands. It covers modes, ranges, refused settings, work summing while recording and idle
 * reads, and a simulated interface confirms that ac readings reach both signs.
 */
#include "sensors/tarvo4/T4SU_Energy.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using core::CalibrationCoefficients;
using core::CT4ValueCalculator;
namespace energy = core::su_energy;

namespace {

using t4unit::kPlain;

// The case holds a factory rather than an instance, so each case builds its own calculator.
struct CalculatorCase {
    const char* what;
    std::function<std::unique_ptr<CT4ValueCalculator>()> make;
    float raw;
    float expected;
};

// A calculator of the kind at a variant (and, for work, a rate in Hz).
template <class Calculator>
std::function<std::unique_ptr<CT4ValueCalculator>()> at(int variant, float rate = 1.0f,
                                                        CalibrationCoefficients record = kPlain)
{
    // Captures variant, rate and record by value, so the returned factory stays usable after at
    // returns.
    return [=] {
        auto calculator = std::make_unique<Calculator>(0, 1, record);
        calculator->setVariant(variant);
        calculator->setFactor(rate);
        return calculator;
    };
}

}  // namespace

TEST(EnergyCalculators, RawToValue)
{
    // Steps read from the cases: voltage is 0.0014190674 V per word and 0.047149658 V in the high
    // range. The sign bit 0x8000 negates voltage and current but is dropped for the powers and the
    // phase. Active power takes 0.01 at range 0 and 0.1 at range 2. Work is power ÷ rate, so 10 at
    // 4 Hz gives 2.5 Ws. A variant outside the table falls back to variant 0's factors.
    const std::vector<CalculatorCase> cases = {
        {"voltage", at<energy::CT4CalValEnergyVoltage>(0), 1000, 1.4190674f},
        {"voltage, sign bit", at<energy::CT4CalValEnergyVoltage>(0), 0x8000 + 1000, -1.4190674f},
        {"voltage, high range", at<energy::CT4CalValEnergyVoltage>(1), 1000, 47.149658f},
        {"voltage, gain and offset", at<energy::CT4CalValEnergyVoltage>(0, 1, {1.0f, 2.0f, 0, 1, 0}), 1000,
         3.8381348f},
        {"current", at<energy::CT4CalValEnergyCurrent>(0), 1000, 0.26597513f},
        {"current, sign bit", at<energy::CT4CalValEnergyCurrent>(0), 33768, -0.26597513f},
        {"current, high range", at<energy::CT4CalValEnergyCurrent>(1), 1000, 26.927276f},
        {"current, variant past the table is not taken", at<energy::CT4CalValEnergyCurrent>(2), 1000, 0.26597513f},
        {"current, negative variant is not taken", at<energy::CT4CalValEnergyCurrent>(-1), 1000, 0.26597513f},
        {"active power, sign bit dropped", at<energy::CT4CalValActivePower>(0), 0x8000 + 500, 5.0f},
        {"active power, range 2", at<energy::CT4CalValActivePower>(2), 500, 50.0f},
        {"active power, range 4 is not taken", at<energy::CT4CalValActivePower>(4), 500, 5.0f},
        {"apparent power", at<energy::CT4ValCalApparentPower>(1), 5000, 5.0f},
        {"apparent power, sign bit dropped", at<energy::CT4ValCalApparentPower>(1), 37768, 5.0f},
        {"reactive power", at<energy::CT4ValCalReactivePower>(3), 500, 5.0f},
        {"frequency", at<energy::CT4ValCalFrequency>(0), 500, 50.0f},
        {"phase shift, sign bit dropped", at<energy::CT4ValCalPhaseShift>(0), 0x8000 + 900, 90.0f},
        {"work in Ws at 4 Hz", at<energy::CT4CalValElectricWork>(0, 4.0f), 10.0f, 2.5f},
        {"work in Wh at 4 Hz", at<energy::CT4CalValElectricWork>(1, 4.0f), 10.0f, 2.5f / 3600.0f},
        {"work without a rate adds nothing", at<energy::CT4CalValElectricWork>(0, 0.0f), 10.0f, 0.0f},
        {"work with a negative rate adds nothing", at<energy::CT4CalValElectricWork>(0, -4.0f), 10.0f, 0.0f},
    };
    for (const auto& c : cases) {
        auto calculator = c.make();
        float value = c.raw;
        // The tolerance is relative with a tiny absolute floor, so cases expecting 0 still get a
        // bound above zero.
        EXPECT_NEAR(calculator->calculate(value), c.expected, std::fabs(c.expected) * 1e-6f + 1e-9f) << c.what;
    }
}

TEST(EnergyWorkChannel, SumsOnlyWhileAccumulating)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->calibration[4] = kPlain;
    energy::CT4Channel_ElectricWork work(adapter, 4);
    EXPECT_EQ(work.getUnit(), 15);

    // The current value set here does not show in getValue, and calculateValue returns 0 until
    // accumulation is on.
    work.setCurrentValue(7.0f);
    EXPECT_FLOAT_EQ(work.calculateValue(2.0f), 0.0f);
    EXPECT_FLOAT_EQ(work.getValue(), 0.0f);

    work.setAccumulating(1);
    // calculateValue returns the running sum: 2, then 2 + 3 = 5, then 5 + 5 = 10.
    EXPECT_FLOAT_EQ(work.calculateValue(2.0f), 2.0f);
    EXPECT_FLOAT_EQ(work.calculateValue(3.0f), 5.0f);
    EXPECT_FLOAT_EQ(work.calculateValue(5.0f), 10.0f);

    float step = 0.5f;
    // accumulate adds the step and writes the new sum back into it: 10 + 0.5 = 10.5.
    work.accumulate(step);
    EXPECT_FLOAT_EQ(step, 10.5f);
    // The scale factor divides each step: 500 ÷ 1000 = 0.5, so the sum goes from 10.5 to 11.
    work.setScaleFactor(1000.0f);
    step = 500.0f;
    work.accumulate(step);
    EXPECT_FLOAT_EQ(step, 11.0f);

    // Once accumulation is off, accumulate leaves the step as it was and the channel reads 0.
    work.setAccumulating(0);
    step = 0.5f;
    work.accumulate(step);
    EXPECT_FLOAT_EQ(step, 0.5f);
    EXPECT_FLOAT_EQ(work.getValue(), 0.0f);
}

namespace {

using Sent = t4unit::SentCommand;
constexpr int kRange = t4unit::SentCommand::kRange;
constexpr int kCommand = t4unit::SentCommand::kCommand;

class EnergyUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Five mask bits, enough for the fifth channel that ac mode adds.
        adapter->maxMask = 0x1F;
        unit = core::attachSensor<core::CT4SU_Energy>(adapter);
        // Replaces real waits. Each pause is recorded in milliseconds together with the number of
        // commands sent by then, so tests can tell whether a command went out before or after its
        // wait.
        unit->setSleeper([this](std::chrono::milliseconds pause) {
            sleeps.push_back(static_cast<int>(pause.count()));
            sentBeforeSleep.push_back(adapter->sensorCommands.size());
        });
        // Activation sends one mode command, the baseline later tests count from, and builds four
        // channels.
        unit->activate(true);
    }

    std::vector<Sent> sent() const { return t4unit::sentCommands(*adapter); }

    std::vector<int> units()
    {
        std::vector<int> result;
        // Also checks that channel numbers run 1, 2, 3 and so on in position order.
        for (int i = 0; i < unit->getChannelCount(0); ++i) {
            EXPECT_EQ(unit->getChannel(i)->getChannelNumber(), i + 1);
            result.push_back(unit->getChannel(i)->getUnit());
        }
        return result;
    }

    float convert(int position, float raw)
    {
        // convertChannelValue converts in place, so the raw argument comes back holding the value.
        unit->convertChannelValue(position, raw, 0);
        return raw;
    }

    static void expectNear(const std::vector<float>& actual, const std::vector<float>& expected)
    {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(actual[i], expected[i], std::fabs(expected[i]) * 1e-5f) << i;
    }

    void apply(const std::string& json) { unit->applySettingsDiff(testsupport::parseJson(json)); }
    void range(int position, const std::string& value)
    {
        apply(R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels",")" + std::to_string(position) +
              R"(","range"],"lhs":")" + value + R"("}]})");
    }

    std::vector<float> row(std::deque<int> words)
    {
        // Queued words form whole rows, channel after channel; the result is a copy of the unit's
        // sample buffer.
        adapter->pending = std::move(words);
        unit->readValues();
        auto [count, values] = unit->getSamples();
        return std::vector<float>(values, values + count);
    }

    std::shared_ptr<ScriptedT4Adapter> adapter = t4unit::adapterWithBlocks(5);
    core::CT4SU_Energy* unit = nullptr;
    std::vector<int> sleeps;
    std::vector<std::size_t> sentBeforeSleep;
};

}  // namespace

TEST_F(EnergyUnitTest, ModesBuildTheirChannelsAndSendTheirCommands)
{
    EXPECT_EQ(unit->getSensorMode(), 0);
    // Mode 0 sends command 0 to target 255 and builds voltage, current, power and work channels.
    EXPECT_EQ(sent(), (std::vector<Sent>{{kCommand, 255, 0}}));
    EXPECT_EQ(units(), (std::vector<int>{11, 12, 13, 15}));
    EXPECT_EQ(unit->getChannel(0)->getNameTextId(), 101);
    EXPECT_EQ(unit->getChannel(3)->getNameTextId(), 104);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 4.0f);

    // ui at 100 Hz keeps the rate; dc again brings it down to 4 Hz for four channels.
    adapter->rates = {{100.0f, 4}};
    EXPECT_TRUE(unit->setSensorModeByName("ui"));
    EXPECT_EQ(units(), (std::vector<int>{11, 12}));
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), 2000.0f);
    EXPECT_EQ(adapter->rates.size(), 1u);
    EXPECT_TRUE(unit->setSensorModeByName("dc"));
    ASSERT_EQ(adapter->rates.size(), 2u);
    EXPECT_EQ(adapter->rates.back(), (std::pair<float, int>{4.0f, 4}));

    // ac with each channel mode: command 1 + 8 × channel mode, channel 5 of its kind.
    const int fifthUnits[] = {25, 26, 27, 28};
    // Channel mode 3, for example, sends 1 + 8 × 3 = 25 and gives a fifth channel of unit 28. Each
    // pass is checked against a freshly cleared command log.
    for (int channelMode = 3; channelMode >= 0; --channelMode) {
        adapter->sensorCommands.clear();
        apply(R"({"additional":{"mode":"1","channelMode":")" + std::to_string(channelMode) + R"("}})");
        EXPECT_EQ(sent(), (std::vector<Sent>{{kCommand, 255, 1 + 8 * channelMode}})) << channelMode;
        EXPECT_EQ(units(), (std::vector<int>{11, 12, 13, 15, fifthUnits[channelMode]})) << channelMode;
        EXPECT_EQ(unit->getSettings().get<int>("sonder.channelmode"), channelMode);
    }

    // Channel changes reach the channels the new mode built.
    apply(R"({"additional":{"mode":"0","channelField":"1"},)"
          R"("diffs":[{"path":["channels","0","decimalplaces"],"lhs":"4"}]})");
    // The decimal-places diff lands on the four channels that mode 0 just rebuilt.
    EXPECT_EQ(unit->getChannelCount(0), 4);
    EXPECT_EQ(unit->getChannel(0)->getDecimalPlaces(), 4);
    apply(R"({"additional":{"mode":"1","channelMode":"0"}})");

    // "ac" by name in ac resets the channel mode but does not rebuild.
    apply(R"({"additional":{"mode":"1","channelMode":"2"}})");
    // Returns false because nothing is rebuilt. Even so, the channel mode falls back to 0, while
    // channel 5 keeps unit 27 from channel mode 2.
    EXPECT_FALSE(unit->setSensorModeByName("ac"));
    EXPECT_EQ(unit->getChannelMode(), 0);
    EXPECT_EQ(unit->getChannel(4)->getUnit(), 27);
    EXPECT_FALSE(unit->setSensorModeByName("AC"));

    // A new channel mode without a mode rebuilds in the current mode.
    apply(R"({"additional":{"channelMode":"1"}})");
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getChannel(4)->getUnit(), 26);
    // A diff without either leaves mode and channels alone.
    auto* kept = unit->getChannel(4);
    apply(R"({"additional":{"channelField":"1"}})");
    EXPECT_EQ(unit->getSensorMode(), 1);
    EXPECT_EQ(unit->getChannel(4), kept);

    unit->activate(false);
    EXPECT_EQ(unit->getSensorMode(), -1);
    EXPECT_EQ(unit->getChannelCount(0), 0);
}

TEST_F(EnergyUnitTest, RangesSelectFactorsAndSwitchTheInputs)
{
    // Power range 3: nothing sent, factor 0.01, work steps divided by 1000.
    range(2, "3");
    // Only the activation command is logged, because a power range changes a factor, not the
    // interface.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FLOAT_EQ(convert(2, 500), 5.0f);
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getScaleFactor(), 1000.0f);
    range(2, "1");
    // Range 1 gives factor 0.001: 500 × 0.001 = 0.5.
    EXPECT_FLOAT_EQ(convert(2, 500), 0.5f);
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getScaleFactor(), 1.0f);

    // Current range 1: the input's range command after the settling wait.
    range(1, "1");
    EXPECT_EQ(sent().back(), (Sent{kRange, 1, 1}));
    EXPECT_EQ(sleeps, std::vector<int>{200});
    // Only one command had been sent when the pause ran, so the 200 ms wait comes before the range
    // command.
    EXPECT_EQ(sentBeforeSleep, std::vector<std::size_t>{1});
    // The current channel now uses its high-range step, so 1000 gives 26.927276 A.
    EXPECT_NEAR(convert(1, 1000), 26.927276f, 1e-4f);
}

TEST_F(EnergyUnitTest, ManyRangeChangesSwitchEachInputOnceOutsideTheChannelLock)
{
    // However long the list, each input waits and is switched once, to the
    // last range asked for it, while the recording side can take the channel lock.
    std::future<int> reader;
    bool lockFree = false;
    // On the first pause, the sleeper asks for the channel count from another thread and waits up
    // to 30 s. If the unit held its channel lock across the wait, that call could not finish and
    // lockFree would stay false.
    unit->setSleeper([&](std::chrono::milliseconds pause) {
        sleeps.push_back(static_cast<int>(pause.count()));
        if (reader.valid())
            return;
        reader = std::async(std::launch::async, [this] { return unit->getChannelCount(0); });
        lockFree = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    std::string diffs;
    // Five rounds toggle position 1 between ranges 0 and 1 and set position 0 to range 1. The
    // closing diff sets position 0 back to 0, so both end on range 0.
    for (int i = 0; i < 5; ++i)
        diffs += R"({"path":["channels","1","range"],"lhs":")" + std::to_string(i % 2) +
                 R"("},{"path":["channels","0","range"],"lhs":"1"},)";
    apply(R"({"additional":{"channelField":"1"},"diffs":[)" + diffs +
          R"({"path":["channels","0","range"],"lhs":"0"}]})");
    EXPECT_EQ(sleeps, (std::vector<int>{200, 200}));
    EXPECT_TRUE(lockFree);
    // One range command per input, each with its last range. Input 0 comes first, although the
    // list touched input 1 first.
    EXPECT_EQ(sent(), (std::vector<Sent>{{kCommand, 255, 0}, {kRange, 0, 0}, {kRange, 1, 0}}));
    EXPECT_NEAR(convert(0, 1000), 1.4190674f, 1e-5f);
    EXPECT_NEAR(convert(1, 1000), 0.26597513f, 1e-6f);
}

TEST_F(EnergyUnitTest, BadSettingsAreRefusedWholly)
{
    // Refused are mode 3, a non-numeric mode, channel modes 4, −2 and 1.5, current range 2, power
    // range 4, an infinite range, and a range diff without a value.
    const std::string bad[] = {
        R"({"additional":{"mode":"3"}})",
        R"({"additional":{"mode":"dc"}})",
        R"({"additional":{"mode":"1","channelMode":"4"}})",
        R"({"additional":{"mode":"1","channelMode":"-2"}})",
        R"({"additional":{"mode":"1","channelMode":"1.5"}})",
        // A good mode beside a range past the current table changes nothing either.
        R"({"additional":{"mode":"2","channelField":"1"},"diffs":[{"path":["channels","1","range"],"lhs":"2"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","2","range"],"lhs":"4"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"],"lhs":"inf"}]})",
        R"({"additional":{"channelField":"1"},"diffs":[{"path":["channels","0","range"]}]})",
    };
    // After every refusal the unit is still in mode 0 with its one command and four channels, so
    // no part of a bad diff was applied first.
    for (const auto& json : bad) {
        EXPECT_THROW(apply(json), std::invalid_argument) << json;
        EXPECT_EQ(unit->getSensorMode(), 0) << json;
        EXPECT_EQ(sent().size(), 1u) << json;
        EXPECT_EQ(unit->getChannelCount(0), 4) << json;
    }
    // setSensorMode reports the same refusal by returning false.
    EXPECT_FALSE(unit->setSensorMode(3));
    EXPECT_EQ(unit->getChannelCount(0), 4);
}

TEST_F(EnergyUnitTest, WorkSumsPowerOverTheRealSamplePeriod)
{
    // dc at 10 Hz: each row adds 5 W × 0.1 s.
    adapter->rates = {{10.0f, 4}};
    unit->setChannelMask(1, 0b1000);  // the work channel brings the power channel
    // Asking for work alone (bit 3) also turns on power (bit 2) at the interface.
    EXPECT_EQ(adapter->channelMask, 0b1100);
    unit->setChannelMask(1, 0b1111);
    unit->onRecordingStarted();
    // Two rows of four words. The work words (0) are replaced by the sum: 5 W × 0.1 s = 0.5, then
    // 1.0.
    expectNear(row({1000, 1000, 500, 0, 1000, 0x8000 + 1000, 500, 0}),
               {1.4190674f, 0.26597513f, 5.0f, 0.5f, 1.4190674f, -0.26597513f, 5.0f, 1.0f});

    // In Wh the step is in hours.
    unit->getChannel(3)->setUnit(14);
    // Unit 14 adds 0.5 Ws ÷ 3600 to the running 1.0.
    EXPECT_NEAR(row({0, 0, 500, 0}).at(3), 1.0f + 0.5f / 3600.0f, 1e-6f);
    unit->onRecordingStopped();
    // Stopping the recording clears the sum.
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getValue(), 0.0f);
    // Not recording, a row carries the step but sums nothing.
    EXPECT_NEAR(row({0, 0, 500, 0}).at(3), 0.5f / 3600.0f, 1e-7f);
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getValue(), 0.0f);

    // A rate of 0 adds nothing and gives no infinity.
    adapter->rates = {{0.0f, 4}};
    unit->onRecordingStarted();
    EXPECT_FLOAT_EQ(row({0, 0, 500, 0}).at(3), 0.0f);
}

TEST_F(EnergyUnitTest, AcWorkConvertsEachRowsPowerThroughItsCalculator)
{
    apply(R"({"additional":{"mode":"1","channelMode":"0"}})");
    adapter->rates = {{4.0f, 5}};
    // In the rows below, the 9999 at the work position becomes 5 × 0.25 = 1.25, and 0x8000 + 400
    // reads as 4 W with the sign dropped. Work then grows by 4 × 0.25 to 2.25, and 500 and 498
    // read 50 and 49.8.
    unit->onRecordingStarted();
    // Work at position 3 only with power; frequency stays its own.
    expectNear(row({1000, 1000, 500, 9999, 500, 0, 0, 0x8000 + 400, 0, 498}),
               {1.4190674f, 0.26597513f, 5.0f, 1.25f, 50.0f, 0.0f, 0.0f, 4.0f, 2.25f, 49.8f});

    unit->onRecordingStopped();
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getValue(), 0.0f);

    // Without the work channel in the rows a recording stop leaves the sum.
    unit->onRecordingStarted();
    row({0, 0, 500, 0, 0});
    unit->setChannelMask(1, 0b0111);
    unit->onRecordingStopped();
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getValue(), 1.25f);
}

TEST_F(EnergyUnitTest, IdleValuesGiveTheWorkPositionThePower)
{
    adapter->rates = {{4.0f, 4}};
    unit->setMode(1);  // dc: the work channel sums while measuring
    // The 7777 at the work position becomes power × 1/4 s = 5 × 0.25 = 1.25, and the read returns
    // 5, matching the five words queued.
    adapter->singleValues = {1000, 0x8000 + 1000, 500, 7777, 0};
    EXPECT_EQ(unit->readCurrentValues(), 5);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), -0.26597513f);
    EXPECT_FLOAT_EQ(unit->getChannel(3)->getValue(), 1.25f);
    // Each idle read makes one 10 ms pause, the failed read below included.
    EXPECT_EQ(sleeps, std::vector<int>{10});

    unit->setMode(0);
    adapter->singleValues.clear();  // a failed read changes nothing
    // With no words queued the read returns −1, and the channels keep their earlier readings.
    EXPECT_EQ(unit->readCurrentValues(), -1);
    EXPECT_FLOAT_EQ(unit->getChannel(1)->getValue(), -0.26597513f);
    EXPECT_EQ(sleeps.size(), 2u);
}

// The simulated interface's ac voltage and current, read by the unit over a
// real adapter: its sign-magnitude words decode to values of both signs, no
// larger than 1000 steps.
TEST(EnergyUnitOnInterface, AcVoltageAndCurrentTakeBothSigns)
{
    FakeClock clock;
    SimulatedBusScope scope{clock};
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0020", 20});
    // A real adapter over the simulated bus, timed by the fake clock so the wave advances only
    // when the test moves it.
    auto adapter = openAdapter(clock, "SIM0020");
    auto* unit = core::attachSensor<core::CT4SU_Energy>(adapter);
    // The sleeper does nothing, so settling and read pauses take no time.
    unit->setSleeper([](std::chrono::milliseconds) {});
    unit->activate(true);

    // 1000 steps of 0.0014190674 V and of 0.00026597513 A.
    const float peak[] = {1.4190674f, 0.26597513f};
    // Both start at 0, so the final checks need readings beyond ±0.9 of the peak on each side.
    float lowest[] = {0.0f, 0.0f};
    float highest[] = {0.0f, 0.0f};
    for (int step = 0; step < 40; ++step) {  // one whole cycle of the simulated wave
        ASSERT_GE(unit->readCurrentValues(), 0) << step;
        for (int i = 0; i < 2; ++i) {
            const float value = unit->getChannel(i)->getValue();
            // Small headroom over 1000 steps allows for float rounding.
            EXPECT_LE(std::fabs(value), peak[i] * 1.0001f) << "channel " << i << " step " << step;
            lowest[i] = std::min(lowest[i], value);
            highest[i] = std::max(highest[i], value);
        }
        clock.advance(std::chrono::milliseconds(500));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_LT(lowest[i], -0.9f * peak[i]) << "channel " << i;
        EXPECT_GT(highest[i], 0.9f * peak[i]) << "channel " << i;
    }
}
