#include "session/ShutdownTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

TEST(ShutdownTimer, RunsOnceAfterTheDelayAndRearmingReplaces)
{
    CShutdownTimer timer;
    std::promise<int> fired;
    std::atomic<int> calls{0};
    timer.arm(1h, [&] { calls += 100; });
    timer.arm(1ms, [&] {
        ++calls;
        fired.set_value(1);
    });
    EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
    timer.stop();
    EXPECT_EQ(calls, 1);
}

TEST(ShutdownTimer, StopCancelsAndTheTimerCanBeArmedAgain)
{
    CShutdownTimer timer;
    std::atomic<int> calls{0};
    timer.arm(1h, [&] { ++calls; });
    timer.stop();
    EXPECT_EQ(calls, 0);

    std::promise<void> fired;
    timer.arm(1ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
}

TEST(ShutdownTimer, ActionMayStopItsOwnTimer)
{
    CShutdownTimer timer;
    std::promise<void> fired;
    timer.arm(1ms, [&] {
        timer.stop();
        fired.set_value();
    });
    EXPECT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
    timer.stop();  // joins from this thread
}
