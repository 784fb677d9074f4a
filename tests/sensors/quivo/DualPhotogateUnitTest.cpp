// The dual photogate unit on its adapter, against the simulated dual
// photogate at the transport seam: gate management with its front-end
// pushes, modes and settings, and the evaluation of gate events.
#include "sensors/quivo/QXRSU_DualPhotogate.h"
#include "tests/devices/quivo/PhotogateLink.h"
#include "tests/devices/quivo/QuivoTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

using core::CQxrBleDualPhotogateAdapter;
using core::CQXRSU_DualPhotogate;
using core::CQxrChannel;
using Event = sim::CSimulatedPhotogate::GateEvent;
using testsupport::parseJson;
namespace pt = boost::property_tree;

namespace {

class DualPhotogateUnitTest : public ::testing::Test {
protected:
    DualPhotogateUnitTest()
    {
        // The recording listener is registered both as the adapter's listener and as a session;
        // the gate pushes read back by pushes() arrive through it.
        link.adapter->setListener(&listener);
        link.adapter->addSession(&listener);
        unit = core::attachSensor<CQXRSU_DualPhotogate>(link.adapter);
    }
    ~DualPhotogateUnitTest() override
    {
        // Detaches the unit and the listener from the adapter before the members are destroyed, so
        // the adapter no longer refers to either.
        link.adapter->setSensor(nullptr);
        link.adapter->setListener(nullptr);
    }

    void plug(int socket, bool present)
    {
        // Only the simulated socket changes here; the unit learns of it at its next gate query.
        // The tests show activation, a settings query naming connectedsensors, and a mode change
        // each sending that query.
        link.photogate([&](sim::CSimulatedPhotogate& gate) { gate.plug(socket, present); });
    }
    // The gate pushes so far, parsed (each must be JSON), then forgotten.
    std::vector<pt::ptree> pushes()
    {
        std::vector<pt::ptree> out;
        for (const auto& [code, text] : listener.received()) {
            // A push whose code is not 200 is reported as a failure but is still parsed and
            // returned.
            EXPECT_EQ(code, 200);
            out.push_back(parseJson(text));
        }
        // Clearing under the listener's mutex empties the message list, so the next call sees only
        // later pushes.
        std::lock_guard lock(listener.mutex);
        listener.messages.clear();
        return out;
    }
    // Sums up each push as its kind plus a gate number. A removal carries the plain number under
    // channel, while added and updated pushes carry a channel object whose index is read, e.g.
    // {"gate":"added","channel":{"index":1}} gives "added 1".
    static std::vector<std::string> what(const std::vector<pt::ptree>& pushes)
    {
        std::vector<std::string> out;
        for (const auto& p : pushes)
            out.push_back(p.get<std::string>("gate") + " " +
                          p.get<std::string>(p.get<std::string>("gate") == "removed" ? "channel" : "channel.index"));
        return out;
    }
    // Gives the channel numbers in the unit's own order, which is not sorted: in speed mode the
    // computed channels follow their gate, e.g. 1, 2, 4, 9, 12, 5, 8.
    std::vector<int> numbers()
    {
        std::vector<int> out;
        for (int i = 0; i < unit->getChannelCount(0); ++i)
            out.push_back(unit->getChannel(i)->getChannelNumber());
        return out;
    }
    // Looks a channel up by its number rather than its position; a failed cast gives null.
    CQxrChannel* numbered(int number) { return dynamic_cast<CQxrChannel*>(unit->getChannelByNumber(number)); }

    // Switched on in the mode, recording at the rate with the channels
    // (numbers) shown.
    void record(int mode, float rateHz, std::vector<int> shown)
    {
        unit->activate(true);
        unit->setSensorMode(mode);
        // Channel number n sets bit n-1, so shown {1, 3} gives the mask 0b101. The adapter must
        // accept the rate (answer 1) before setMode(1) and the start of the recording.
        int mask = 0;
        for (int number : shown)
            mask |= 1 << (number - 1);
        unit->setChannelMask(0, mask);
        ASSERT_EQ(link.adapter->setMeasuringRateInHz(0, rateHz, 1), 1);
        unit->setMode(1);
        link.adapter->startRecording();
    }
    // Reads once; the values and their times.
    std::pair<std::vector<float>, std::vector<float>> read(const std::vector<Event>& events)
    {
        std::vector<std::vector<std::uint8_t>> frames;
        // Events go out in frames of at most 40, so 400 events make ten frames. An empty list
        // sends no frame, and the read then only drains records left from earlier reads.
        for (std::size_t at = 0; at < events.size(); at += 40)
            frames.push_back(sim::CSimulatedPhotogate::frame(
                std::vector<Event>(events.begin() + at, events.begin() + std::min(events.size(), at + 40))));
        if (!frames.empty())
            link.sendFrames(frames);
        unit->readValues();
        // The sample buffer holds count values followed by count times; it is split here into
        // those two halves.
        const auto [count, samples] = unit->getSamples();
        return {std::vector<float>(samples, samples + count), std::vector<float>(samples + count, samples + 2 * count)};
    }

    // Declared before link, so the listener is constructed before the adapter that points at it
    // and destroyed after it.
    quivotest::RecordingListener listener;
    // Type 10043 is checked by the first test. The serial contains a double quote, so each push
    // must escape it to stay parseable JSON.
    quivotest::PhotogateLink<CQxrBleDualPhotogateAdapter> link{10043, 20, "0A\"1B"};
    CQXRSU_DualPhotogate* unit = nullptr;
};

TEST_F(DualPhotogateUnitTest, GatesAreAddedUpdatedAndRemovedWithValidPushes)
{
    EXPECT_EQ(unit->getSensorType(), 10043);
    EXPECT_FLOAT_EQ(unit->getMaxRate(), 1000.0f);
    EXPECT_EQ(unit->getSensorMode(), 0);
    EXPECT_TRUE(unit->hasSampleTimes());

    unit->activate(true);
    // Activation queries the gates once (one 0xA5) and pushes an added message, then an updated
    // one, for each gate present, gates 1 and 2 at the start.
    EXPECT_EQ(link.sent(0xA5), 1u);
    EXPECT_EQ(numbers(), (std::vector<int>{1, 2}));
    auto got = pushes();
    EXPECT_EQ(what(got), (std::vector<std::string>{"added 1", "updated 1", "added 2", "updated 2"}));
    EXPECT_EQ(got[0].get<std::string>("serial"), "0A\"1B");
    // The push reports 2 decimals, while the channel's description allows up to 3.
    EXPECT_EQ(got[1].get<int>("channel.decimals"), 2);
    EXPECT_EQ(numbered(1)->getValueUnit(), 4);
    EXPECT_EQ(numbered(1)->getDescription().maxDecimalPlaces, 3);

    // Gate 1 unplugged, gate 3 plugged: reported when asked again.
    plug(1, false);
    plug(3, true);
    // A query naming connectedsensors queries the gates again. Removals are pushed before the
    // updates, and the remaining gate 2 is updated as well.
    pt::ptree settings = unit->getSettingsFor("{\"connectedsensors\":1}");
    EXPECT_EQ(link.sent(0xA5), 2u);
    EXPECT_EQ(numbers(), (std::vector<int>{2, 3}));
    got = pushes();
    EXPECT_EQ(what(got), (std::vector<std::string>{"removed 1", "updated 2", "added 3", "updated 3"}));
    // A query without connectedsensors sends no new 0xA5.
    unit->getSettingsFor("{}");
    EXPECT_EQ(link.sent(0xA5), 2u);

    // A colour shows in the updates.
    numbered(2)->setColor("#ff\"00");
    unit->getSettingsFor("connectedsensors");
    for (const auto& push : pushes())
        if (push.get<std::string>("gate") == "updated" && push.get<int>("channel.index") == 2) {
            EXPECT_EQ(push.get<std::string>("channel.color"), "#ff\"00");
        }

    // Switching off removes every channel, with one removal push each.
    unit->activate(false);
    EXPECT_EQ(unit->getChannelCount(0), 0);
    EXPECT_EQ(what(pushes()), (std::vector<std::string>{"removed 2", "removed 3"}));
}

TEST_F(DualPhotogateUnitTest, SpeedModesAddComputedChannelsThatTheTimeModesRemove)
{
    unit->activate(true);
    plug(4, true);
    plug(5, true);
    // Mode 4 picks up the newly plugged gates 4 and 5 and adds computed channels after them: 9 and
    // 12 after gate 4, 8 after gate 5.
    EXPECT_TRUE(unit->setSensorMode(4));
    EXPECT_EQ(numbers(), (std::vector<int>{1, 2, 4, 9, 12, 5, 8}));
    EXPECT_EQ(numbered(9)->getValueUnit(), 33);
    EXPECT_EQ(numbered(12)->getValueUnit(), 19);
    EXPECT_EQ(numbered(8)->getValueUnit(), 33);
    pushes();
    // Asking for the current mode again answers false and sends nothing.
    EXPECT_FALSE(unit->setSensorMode(4));
    EXPECT_EQ(link.sent(0xA5), 2u) << "the same mode sends nothing";

    // Mode 1 keeps only the gate channels; each computed channel gets a removal push.
    EXPECT_TRUE(unit->setSensorMode(1));
    EXPECT_EQ(numbers(), (std::vector<int>{1, 2, 4, 5}));
    const auto removed = what(pushes());
    for (const char* gone : {"removed 8", "removed 9", "removed 12"})
        EXPECT_NE(std::find(removed.begin(), removed.end(), gone), removed.end()) << gone;

    // Mode 5 adds 8, 10, 9 and 11 after gate 5 and changes gate 2's unit to 32.
    EXPECT_TRUE(unit->setSensorMode(5));
    EXPECT_EQ(numbers(), (std::vector<int>{1, 2, 4, 5, 8, 10, 9, 11}));
    EXPECT_EQ(numbered(2)->getValueUnit(), 32);
    EXPECT_EQ(numbered(11)->getValueUnit(), 19);
    // Modes 6 and -1 are refused.
    EXPECT_FALSE(unit->setSensorMode(6));
    EXPECT_FALSE(unit->setSensorMode(-1));

    // Back in a time mode the computed channels go; gate 2 unplugged takes
    // every channel from 5 up with it (gate 5 is reported again after it).
    plug(2, false);
    // The mode can also be given as text; the gate query it makes sees gate 2 gone.
    EXPECT_TRUE(unit->setSensorModeText("0"));
    EXPECT_EQ(numbers(), (std::vector<int>{1, 4, 5}));
}

// A gate reported absent has the active list rebuilt from the sensor's mask
// before its channel goes.
TEST_F(DualPhotogateUnitTest, AnAbsentGateRefreshesTheActiveChannels)
{
    unit->activate(true);
    unit->setChannelMask(0, 0b11);
    EXPECT_EQ(unit->getActiveChannelsWithDependents(), (std::set<int>{0, 1}));
    // Only the adapter's mask changes here, to gate 1 alone; the unit still lists indices 0 and 1.
    link.adapter->setChannelMask(0, 0b1);
    EXPECT_EQ(unit->gateReply(0, 2), nullptr);
    EXPECT_EQ(unit->getActiveChannelsWithDependents(), (std::set<int>{0}));
    EXPECT_TRUE(unit->streamsEverySample());
}

// Count mode (3) gives gate 3 unit 1 and no decimals while gate 5 keeps 2; back in mode 0, gate 3
// has 2 again.
TEST_F(DualPhotogateUnitTest, CountsHaveNoDecimalsBelowGateFive)
{
    plug(3, true);
    plug(5, true);
    unit->activate(true);
    unit->setSensorMode(3);
    EXPECT_EQ(numbered(3)->getValueUnit(), 1);
    EXPECT_EQ(numbered(3)->getDecimalPlaces(), 0);
    EXPECT_EQ(numbered(5)->getDecimalPlaces(), 2);
    unit->setSensorMode(0);
    EXPECT_EQ(numbered(3)->getDecimalPlaces(), 2);
}

TEST_F(DualPhotogateUnitTest, SettingsDiffsSetTheModeAndTheChannelsDisplay)
{
    unit->activate(true);
    // One blocking is recorded and read, then both the unit and the adapter stop, so channel 1 has
    // a value when it is tared.
    record(0, 100.0f, {1});
    read({{1, 1, 5000}});
    unit->setMode(0);
    link.adapter->setMode(0);
    numbered(1)->setTare(true);
    ASSERT_TRUE(numbered(1)->isTared());
    // With channelField 1 the index in each path counts channels from 0: "0" is gate 1 and "1" is
    // gate 2. untare clears the tare, and lineThickness sets 3.
    unit->applySettingsDiff(parseJson(R"({"additional":{"channelField":1},"diffs":[)"
                                      R"({"path":["channels","0","untare"],"lhs":"1"},)"
                                      R"({"path":["channels","1","units"],"lhs":"7"},)"
                                      R"({"path":["channels","1","lineThickness"],"lhs":"3"}]})"));
    EXPECT_FALSE(numbered(1)->isTared());
    EXPECT_EQ(numbered(2)->getValueUnit(), 4) << "\"units\" is not the unit rule";
    EXPECT_FLOAT_EQ(numbered(2)->getLineThickness(), 3.0f);

    // The mode in additional is applied (3), but channel 1's decimal places stay 2 in this diff.
    // The next diff, carrying no mode, sets them to 1.
    unit->applySettingsDiff(parseJson(R"({"additional":{"channelField":1,"mode":3},"diffs":[)"
                                      R"({"path":["channels","4","unit"],"lhs":"7"},)"
                                      R"({"path":["channels","0","decimalplaces"],"lhs":"1"}]})"));
    EXPECT_EQ(unit->getSensorMode(), 3);
    EXPECT_EQ(numbered(1)->getDescription().decimalPlaces, 2);
    unit->applySettingsDiff(parseJson(R"({"additional":{"channelField":1},"diffs":[)"
                                      R"({"path":["channels","0","decimalplaces"],"lhs":"1"}]})"));
    EXPECT_EQ(numbered(1)->getDescription().decimalPlaces, 1);
}

// One parametrised recording: the mode, rate and shown channel numbers given to record(), extra
// plugged gates, the events fed in, and the expected values and times in the order the unit lays
// them out, row by row.
struct EvaluationCase {
    const char* name;
    int mode;
    float rateHz;
    std::vector<int> shown;
    std::vector<int> plugged;  // besides gates 1 and 2
    std::vector<Event> events;
    std::vector<float> values;
    std::vector<float> times;
};

std::ostream& operator<<(std::ostream& out, const EvaluationCase& c) { return out << c.name; }

std::vector<Event> blockFree(int gate, int times, std::uint32_t periodUs, std::uint32_t startUs = 0)
{
    std::vector<Event> out;
    for (int k = 0; k < times; ++k) {
        out.push_back({gate, 1, startUs + k * periodUs});
        out.push_back({gate, 0, startUs + k * periodUs + periodUs / 2});
    }
    return out;
}

// 42 × 3.141592 / 10 is about 13.19; the k-th pulse in mode 5 is expected at a distance of
// k·kStep/1000, e.g. about 0.0132 for the first.
const float kStep = static_cast<float>(42.0 * 3.141592 / 10.0);

std::vector<EvaluationCase> evaluationCases()
{
    // Ten pulses on gate 2 every 100 ms from 100 ms, so the k-th is expected at time k·0.1 s.
    std::vector<Event> pulses = blockFree(2, 10, 100000, 100000);
    std::vector<float> distances, pulseTimes;
    for (int k = 1; k <= 10; ++k) {
        distances.push_back(k * kStep / 1000.0f);
        pulseTimes.push_back(0.1f * k);
    }
    // Blocked at 0, 0.2 and 0.4 s and freed 100 ms later; the counts are timed at the frees (0.1,
    // 0.3, 0.5 s).
    std::vector<Event> threeCounts = blockFree(1, 3, 200000);
    // Worked cases: in mode 0 a blocking at 1 s reads 1000. In mode 1 the value is the blocking
    // time, so the 250 ms between block and free gives 250. Mode 2 takes every second blocking,
    // giving 2000 at 2 and 4 s. In mode 4 gates 10 ms apart give ±1.28, positive when gate 2 is
    // blocked first. At 100 Hz, events 1 ms and 4 ms fall in one row timed 0. Repeated states are
    // skipped. Gates 7, 0 and 15 give nothing.
    return {
        {"blocking times", 0, 100.0f, {1}, {}, blockFree(1, 3, 1000000, 1000000), {1000, 2000, 3000}, {1, 2, 3}},
        {"blocking durations", 1, 100.0f, {1}, {}, {{1, 1, 1000000}, {1, 0, 1250000}}, {0, 250}, {1.0f, 1.25f}},
        {"periods of every second blocking", 2, 100.0f, {1}, {},
         {{1, 1, 0}, {1, 0, 500000}, {1, 1, 1000000}, {1, 0, 1500000}, {1, 1, 2000000}, {1, 1, 3000000},
          {1, 0, 3500000}, {1, 1, 4000000}},
         {2000, 2000}, {2, 4}},
        {"counts", 3, 100.0f, {1}, {}, threeCounts, {1, 2, 3}, {0.1f, 0.3f, 0.5f}},
        {"speed, second gate first", 4, 100.0f, {8}, {4, 5}, {{2, 1, 100000}, {1, 1, 110000}}, {1.28f}, {0.11f}},
        {"speed, first gate first", 4, 100.0f, {8}, {4, 5}, {{1, 1, 100000}, {2, 1, 110000}}, {-1.28f}, {0.11f}},
        {"pulse distances", 5, 100.0f, {2}, {}, pulses, distances, pulseTimes},
        {"two gates in one sample share a row", 0, 100.0f, {1, 2}, {}, {{1, 1, 1000}, {2, 1, 4000}},
         {1.0f, 4.0f}, {0, 0}},
        {"a gate not shown gives nothing", 0, 100.0f, {2}, {}, {{1, 1, 1000}}, {}, {}},
        {"repeated states are ignored", 0, 1000.0f, {1}, {}, {{1, 1, 5000}, {1, 1, 6000}, {1, 0, 7000}, {1, 0, 8000}},
         {5.0f}, {0.005f}},
        {"events of gates without a channel", 0, 100.0f, {1}, {}, {{7, 1, 5000}, {0, 1, 5000}, {15, 15, 0}}, {}, {}},
        // Gate 1's third count and gate 2's first fall in one sample, gate 1
        // first: one row, ordered by time.
        {"counts of two gates in one sample share a row", 3, 100.0f, {1, 2}, {},
         {{1, 1, 100000}, {1, 0, 150000}, {1, 1, 200000}, {1, 0, 250000}, {1, 1, 300000}, {2, 1, 500000},
          {1, 0, 1001000}, {2, 0, 1005000}},
         {1, 0, 2, 0, 3, 1}, {0.15f, 0.15f, 0.25f, 0.25f, 1.0f, 1.0f}},
        // Gate 3 is shown but not plugged: its column stays, empty.
        {"a shown gate without a channel keeps its column", 0, 100.0f, {1, 3}, {}, {{1, 1, 1000000}},
         {1000, std::nanf("")}, {1.0f, 1.0f}},
    };
}

// Each case runs on a fresh fixture, so no plug from an earlier case carries over.
class DualPhotogateEvaluationTest : public DualPhotogateUnitTest,
                                    public ::testing::WithParamInterface<EvaluationCase> {};

TEST_P(DualPhotogateEvaluationTest, GivesTheValuesWithTheirTimes)
{
    const EvaluationCase& c = GetParam();
    for (int socket : c.plugged)
        plug(socket, true);
    // The extra gates are plugged before record() activates the unit, so its first gate query
    // finds them.
    record(c.mode, c.rateHz, c.shown);
    const auto [values, times] = read(c.events);
    ASSERT_EQ(values.size(), c.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NaN is expected in the column of a shown gate without a channel. Values are matched to a
        // relative 1e-4, but at least 1e-4 absolute, and times to 1e-5 absolute.
        if (std::isnan(c.values[i]))
            EXPECT_TRUE(std::isnan(values[i])) << "value " << i << " is " << values[i];
        else
            EXPECT_NEAR(values[i], c.values[i], 1e-4f * std::max(1.0f, std::fabs(c.values[i]))) << "value " << i;
        EXPECT_NEAR(times[i], c.times[i], 1e-5f) << "time " << i;
    }
}

// Test names may only hold letters, digits and underscores, so every other character becomes '_',
// e.g. "speed, second gate first" gives "speed__second_gate_first".
INSTANTIATE_TEST_SUITE_P(EveryMode, DualPhotogateEvaluationTest, ::testing::ValuesIn(evaluationCases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST_F(DualPhotogateUnitTest, PairsGiveTheAccelerationBetweenThem)
{
    plug(3, true);
    plug(4, true);
    plug(5, true);
    // Gates 1 to 5 are present, so mode 4 has both pairs; each row holds channels 8, 9 and 12.
    record(4, 1000.0f, {8, 9, 12});
    // Pair A: 10 ms apart at 100 ms (1.28 m/s), pair B: 5 ms apart at 600 ms
    // (2.56 m/s): (2.56 - 1.28) / 0.5 s.
    const auto [values, times] = read({{1, 1, 100000}, {2, 1, 110000}, {3, 1, 600000}, {4, 1, 605000}});
    // Rows of all three: speed A, then speed B with the acceleration.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_NEAR(values[0], -1.28f, 1e-4f);
    EXPECT_NEAR(values[3], -1.28f, 1e-4f) << "held";
    EXPECT_NEAR(values[4], -2.56f, 1e-4f);
    // The expected acceleration divides by 0.495 s, the time from gate 2's blocking at 110 ms to
    // gate 4's at 605 ms, which is also the time of the row.
    EXPECT_NEAR(values[5], (-2.56f + 1.28f) / 0.495f, 1e-3f);
    EXPECT_NEAR(times[5], 0.605f, 1e-6f);
}

TEST_F(DualPhotogateUnitTest, ValuesBeyondOneReadWaitForTheNext)
{
    record(0, 1000.0f, {1});
    // 200 blockings: 160 values now, 40 at the next read.
    auto [first, firstTimes] = read(blockFree(1, 200, 10000, 10000));
    // One read delivers 160 of the 200 values. The 160th blocking is at 1.6 s, so the value is
    // 1600.
    ASSERT_EQ(first.size(), 160u);
    EXPECT_FLOAT_EQ(first.back(), 1600.0f);
    const auto [second, secondTimes] = read({});
    ASSERT_EQ(second.size(), 40u);
    // The 161st blocking at 1.61 s opens the second read; the 200th is at 2.0 s.
    EXPECT_FLOAT_EQ(second.front(), 1610.0f);
    EXPECT_FLOAT_EQ(secondTimes.back(), 2.0f);
    EXPECT_TRUE(read({}).first.empty());
    // Once every record is delivered, a read answers -1.
    EXPECT_EQ(unit->readValues(), -1) << "nothing new";
}

// Records waiting for the next read whose gate is no longer shown: the
// time modes give their rows with the held values of the gates shown.
TEST_F(DualPhotogateUnitTest, WaitingRecordsOfAGateNoLongerShownGiveHeldRows)
{
    record(0, 1000.0f, {1, 2});
    // 100 blockings: 80 rows of two now, 20 records wait.
    ASSERT_EQ(read(blockFree(1, 100, 10000, 10000)).first.size(), 160u);
    unit->setChannelMask(0, 0b10);
    const auto [values, times] = read({});
    ASSERT_EQ(values.size(), 20u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], 0.0f) << "gate 2's held value, row " << i;
        // The waiting records are blockings 81 to 100 at 10 ms steps, hence 0.81 s + 0.01·i.
        EXPECT_NEAR(times[i], 0.81f + 0.01f * static_cast<float>(i), 1e-5f) << "row " << i;
    }
}

TEST_F(DualPhotogateUnitTest, TheDisplayKeepsTheLastValueAfterTheRecording)
{
    record(1, 100.0f, {1});
    read({{1, 1, 1000000}, {1, 0, 1250000}});
    unit->setMode(0);
    // The 250 ms blocking time stays on the display after stopping; starting a new recording
    // clears it to 0.
    EXPECT_FLOAT_EQ(numbered(1)->getValue(), 250.0f);
    // A new recording starts from nothing.
    unit->setMode(1);
    EXPECT_FLOAT_EQ(numbered(1)->getValue(), 0.0f);
}

TEST_F(DualPhotogateUnitTest, IdleReadsKeepTheLinkAliveOnly)
{
    // Before activation an idle read fails with -1. Once active, each read answers 1, and across
    // both reads 0xAD goes out only once.
    EXPECT_EQ(unit->readCurrentValues(), -1);
    unit->activate(true);
    EXPECT_EQ(unit->readCurrentValues(), 1);
    EXPECT_EQ(unit->readCurrentValues(), 1);
    EXPECT_EQ(link.sent(0xAD), 1u);
}

}  // namespace
