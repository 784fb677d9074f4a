/*
 * Tests for CTrigger. Each test registers conditions under a source name and channel with
 * updateCondition, arms them with reset, and then pushes samples one at a time through evaluate.
 * evaluate reports through two out-flags whether that sample fired a start and whether a stop was
 * reached. Feed runs that loop with a sample time that advances 10 ms per sample, optionally
 * against a MultiChannelDataBuffer. The cases cover the trend window derived from the rate,
 * crossing and level starts with counts, crossings across the history wrap, percent, clock and
 * duration starts, stops that end listening conditions, condition removal, and pre-trigger windows
 * read back from the buffer.
 */
#include "core/Trigger.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ptime = boost::posix_time;

namespace {

// Builds a condition that listens and accepts commands for the given type and channel; every other
// field keeps TriggerCondition's defaults, which the tests then override field by field.
TriggerCondition condition(int type, int channel = 0)
{
    TriggerCondition c;
    c.listen = true;
    c.command = true;
    c.triggertype = type;
    c.channel = channel;
    return c;
}

// Holds the trigger by reference, so a Feed must not outlive it; time persists across run calls,
// so consecutive runs continue one timeline.
struct Feed {
    CTrigger& trigger;
    std::string name = "channel3SIM";
    mathcore::MultiChannelDataBuffer* buffer = nullptr;
    float time = 0.0f;

    // Feeds the values to one channel, 10 ms apart; the index of the first
    // sample that fired (or -1) and whether any sample reported a stop.
    std::pair<int, bool> run(const std::vector<float>& values, int channel = 0)
    {
        int firedAt = -1;
        bool anyStop = false;
        for (std::size_t i = 0; i < values.size(); ++i) {
            bool fired = false, stopped = false;
            // buffer may be null; only the percent-reference and pre-trigger tests pass a real
            // buffer.
            trigger.evaluate(name, channel, &fired, buffer, &stopped, values[i], time);
            time += 0.01f;
            // Only the first firing index is kept; later fires in the same run do not move it.
            if (fired && firedAt < 0)
                firedAt = static_cast<int>(i);
            // Stops are OR-ed over the run, so one stopping sample anywhere makes the second
            // result true.
            anyStop = anyStop || stopped;
        }
        return {firedAt, anyStop};
    }
};

}  // namespace

// The cases pin the mapping: 20000 gives 40 but 20001 jumps to 200, 400 gives 1 and 2600 gives 5.
// Zero, negative, -inf and NaN rates all give 1, and +inf gives 200.
TEST(Trigger, TrendWindowFromTheRate)
{
    CTrigger trigger;
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, int> cases[] = {{20000, 40}, {20001, 200}, {400, 1}, {2600, 5},     {0, 1},
                                           {-3, 1},     {-inf, 1},    {inf, 200}, {std::nanf(""), 1}};
    for (auto [rate, window] : cases) {
        // One trigger is reused, so each setRate must set the window afresh, independent of the
        // previous rate.
        trigger.setRate(rate);
        EXPECT_EQ(trigger.getTrendWindow(), window) << rate;
    }
}

// With command cleared, a listening condition fires on the very first sample whatever its value,
// and the trigger counts as started.
TEST(Trigger, ListeningConditionsWithoutCommandStartAtTheFirstSample)
{
    CTrigger trigger;
    auto c = condition(1);
    c.command = false;
    trigger.updateCondition("channel3SIM", c);
    trigger.reset();
    Feed feed{trigger};
    EXPECT_EQ(feed.run({1.0f}).first, 0);
    EXPECT_TRUE(trigger.isStarted());
}

// All cases use the level 5. A rising crossing needs a sample below and then one above, so {4, 6}
// fires at index 1 and {6, 7} never does. The level cases show that 5 itself satisfies both ABOVE
// and BELOW, and the counted cases fire later than their uncounted forms.
TEST(Trigger, CrossingAndLevelStartsWithCounts)
{
    struct Case {
        int slope;
        int count;
        std::vector<float> values;
        int firedAt;
    } cases[] = {
        {SLOPE_RISING, 0, {4, 6}, 1},
        {SLOPE_RISING, 0, {6, 7}, -1},  // no crossing: already above
        {SLOPE_RISING, 3, {4, 6, 4, 6, 4, 6}, 5},
        {SLOPE_FALLING, 0, {6, 5, 4}, 1},
        {SLOPE_ABOVE, 0, {4, 5}, 1},
        {SLOPE_ABOVE, 2, {5, 6, 7}, 1},
        {SLOPE_BELOW, 0, {6, 5}, 1},
    };
    for (const auto& c : cases) {
        // A new trigger per case keeps counts and history from one case out of the next.
        CTrigger trigger;
        auto cond = condition(3);
        cond.triggerslope_start = c.slope;
        cond.value_start = 5.0f;
        cond.count_start = c.count;
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        Feed feed{trigger};
        EXPECT_EQ(feed.run(c.values).first, c.firedAt) << "slope " << c.slope << " count " << c.count;
    }
}

TEST(Trigger, CrossingsAreFoundAcrossTheHistoryWrap)
{
    for (int crossingAt : {397, 398, 399, 400}) {  // second sample at positions 398, 399, 1 and 2
        CTrigger trigger;
        auto cond = condition(3);
        cond.triggerslope_start = SLOPE_RISING;
        cond.value_start = 5.0f;
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        // crossingAt zeros followed by 9 make the last sample the only rising crossing of 5, so it
        // must be found at index crossingAt whichever side of the wrap it lands on.
        std::vector<float> values(crossingAt, 0.0f);
        values.push_back(9.0f);
        Feed feed{trigger};
        EXPECT_EQ(feed.run(values).first, crossingAt) << crossingAt;
    }
}

// Channel 0 starts on the rising crossing of 5 and carries a rising stop at 8. Channel 1 listens
// without command and joins once its first sample arrives.
TEST(Trigger, StopsAndCompletion)
{
    CTrigger trigger;
    auto start = condition(1, 0);
    start.triggerslope_start = SLOPE_RISING;
    start.value_start = 5.0f;
    start.triggerslope_stop = SLOPE_RISING;
    start.value_stop = 8.0f;
    start.count_stop = 1;  // fires on the second qualifying crossing
    auto follower = condition(0, 1);
    follower.command = false;
    trigger.updateCondition("channel3SIM", start);
    trigger.updateCondition("channel3SIM", follower);
    trigger.reset();
    EXPECT_TRUE(trigger.hasType1Condition());

    Feed feed{trigger};
    EXPECT_EQ(feed.run({0, 6}).first, 1);
    feed.run({0.0f}, 1);  // the listening channel joins
    // 9 crosses 8 once and the 0 drops below again, so the next 9 is a fresh crossing.
    EXPECT_FALSE(feed.run({9, 0}).second);  // first crossing of 8: counted down only
    EXPECT_FALSE(trigger.isStopReached());
    // Second crossing: the stop fires and every armed listening condition completes.
    EXPECT_TRUE(feed.run({9.0f}).second);
    EXPECT_TRUE(trigger.isStopReached());
    EXPECT_FALSE(trigger.isStarted());
}

// With start_percent the level is a rise of value_start percent over the first value's magnitude:
// 10 % over 2 is 2.2 and over -2 is -2 + 0.2 = -1.8, so the sample just under stays quiet and the
// one at the level fires at index 2.
TEST(Trigger, PercentRiseAgainstTheFirstValue)
{
    struct Case {
        float first;
        float below;
        float at;
    } cases[] = {{2.0f, 2.19f, 2.2f}, {-2.0f, -1.81f, -1.8f}};
    for (const auto& c : cases) {
        CTrigger trigger;
        auto cond = condition(3);
        cond.start_percent = true;
        cond.triggerslope_start = SLOPE_ABOVE;
        cond.value_start = 10.0f;
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        Feed feed{trigger};
        EXPECT_EQ(feed.run({c.first, c.below, c.at}).first, 2) << c.first;
    }
}

// The crossing at index 1 starts the trigger, but evaluate leaves fired false for every sample.
TEST(Trigger, PretriggerCrossingStartsWithoutReportingAFire)
{
    CTrigger trigger;
    auto pre = condition(2, 0);
    pre.triggerslope_start = SLOPE_RISING;
    pre.value_start = 5.0f;
    trigger.updateCondition("channel3SIM", pre);
    trigger.reset();
    Feed feed{trigger};
    auto [firedAt, stopped] = feed.run({4, 6, 7});
    EXPECT_EQ(firedAt, -1);  // a pre-trigger crossing reports "not fired"
    EXPECT_TRUE(trigger.isStarted());
}

TEST(Trigger, ClockAndDurationStarts)
{
    ptime::ptime now(boost::gregorian::date(2026, 12, 13), ptime::hours(10));
    {
        CTrigger trigger;
        // The injected clock returns the captured now, so advancing now in the test moves the
        // trigger's wall clock.
        trigger.setWallClock([&now] { return now; });
        auto cond = condition(3);
        cond.triggerslope_start = SLOPE_CLOCK;
        cond.time_start = now - ptime::seconds(1);
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        Feed feed{trigger};
        EXPECT_EQ(feed.run({1.0f}).first, 0);  // a time in the past fires at once
    }
    {
        CTrigger trigger;
        trigger.setWallClock([&now] { return now; });
        auto cond = condition(3);
        cond.triggerslope_start = SLOPE_DURATION;
        // 2e6 in microseconds is 2 s, so after 1999 ms nothing fires and one more millisecond
        // makes it fire.
        cond.time_duration_start = 2e6f;  // 2 s
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        Feed feed{trigger};
        EXPECT_EQ(feed.run({1.0f}).first, -1);
        now += ptime::milliseconds(1999);
        EXPECT_EQ(feed.run({1.0f}).first, -1);
        now += ptime::milliseconds(1);
        EXPECT_EQ(feed.run({1.0f}).first, 0);
    }
    {
        // The stop duration runs on sample time, not the wall clock. Samples arrive 10 ms apart
        // from t = 0, so t = 0.01 to 0.04 stay below 45 ms and the sample at 0.05 s reaches the
        // stop.
        CTrigger trigger;
        auto cond = condition(1);
        cond.triggerslope_start = SLOPE_ABOVE;
        cond.triggerslope_stop = SLOPE_DURATION;
        cond.time_duration_stop = 45000.0f;  // 45 ms of sample time
        trigger.updateCondition("channel3SIM", cond);
        trigger.reset();
        Feed feed{trigger};
        feed.run({1.0f});
        EXPECT_FALSE(feed.run({1, 1, 1, 1}).second);
        EXPECT_TRUE(feed.run({1, 1}).second);
    }
}

// A condition with the same name and channel replaces the earlier one; removing a name drops all
// of its conditions, after which getCondition returns null.
TEST(Trigger, RemovingConditions)
{
    CTrigger trigger;
    EXPECT_TRUE(trigger.removeConditions("none"));
    trigger.updateCondition("a", condition(1, 0));
    trigger.updateCondition("a", condition(3, 0));  // same channel: replaced
    trigger.updateCondition("b", condition(1, 1));
    EXPECT_EQ(trigger.getCondition("a")->triggertype, 3);
    EXPECT_TRUE(trigger.removeConditions("a"));
    EXPECT_FALSE(trigger.removeConditions("b"));
    EXPECT_FALSE(trigger.getCondition("b"));
}

// With a buffer, the percent reference is the buffered sample time_duration_start seconds before
// the current time, and with an empty buffer the sample is skipped.
TEST(Trigger, PercentReferenceComesFromTheBufferAndRaisesItsWindow)
{
    mathcore::MultiChannelDataBuffer buffer;
    buffer.init(1, true);
    CTrigger trigger;
    auto cond = condition(3);
    cond.start_percent = true;
    cond.triggerslope_start = SLOPE_ABOVE;
    cond.value_start = 50.0f;
    cond.time_duration_start = 0.5f;  // seconds back to the reference
    trigger.updateCondition("channel3SIM", cond);
    trigger.reset();
    Feed feed{trigger, "channel3SIM", &buffer, 1.0f};
    EXPECT_EQ(feed.run({5.0f}).first, -1);  // no reference sample yet: skipped

    // 100 samples of 1.0 at 0 to 0.99 s put a reference of 1.0 at 1.0 - 0.5 = 0.5 s, so a 50 %
    // rise needs 1.5: 1.4 stays quiet and 1.5 fires at index 1.
    for (int i = 0; i < 100; ++i)
        buffer.appendValue(0, false, i * 0.01f, 1.0f);
    feed.time = 1.0f;
    EXPECT_EQ(feed.run({1.4f, 1.5f}).first, 1);
    EXPECT_EQ(buffer.getPreTrigger(), 50u);  // 0.5 s at about 100 samples per second
}

TEST(Trigger, PretriggerDataGivesTheCrossingTimeWithinTheWindow)
{
    mathcore::MultiChannelDataBuffer buffer;
    buffer.init(1, true);
    for (int i = 0; i <= 200; ++i)
        buffer.appendValue(0, false, i * 0.01f, 0.0f);  // newest sample at 2.0 s
    CTrigger trigger;
    auto pre = condition(2);
    pre.triggerslope_start = SLOPE_RISING;
    pre.value_start = 5.0f;
    pre.fft = true;
    trigger.updateCondition("channel3SIM", pre);
    trigger.reset();
    Feed feed{trigger, "channel3SIM", &buffer, 0.99f};
    // 4 at 0.99 s and 6 at 1.0 s cross 5 at 1.0 s.
    feed.run({4.0f, 6.0f});  // crossing at 1.0 s
    ASSERT_TRUE(trigger.isStarted());

    std::vector<int> channels;
    // window is set to 0.5 before the call, and the expected start of 1.5 is the newest sample
    // time 2.0 minus it.
    float start = 0.0f, window = 0.5f;
    bool fft = false;
    EXPECT_TRUE(trigger.getPretriggerData(&buffer, "channel3SIM", channels, &start, &window, &fft));
    EXPECT_EQ(channels, std::vector<int>{0});
    EXPECT_TRUE(fft);
    // The only pending event was taken, so the kept data is the window
    // before the newest sample.
    EXPECT_FALSE(trigger.isStarted());
    EXPECT_FLOAT_EQ(start, 1.5f);
}
