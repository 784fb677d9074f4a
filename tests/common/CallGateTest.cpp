/*
 * Checks CallGate: enter runs a callable and returns its result while the gate is open, and once
 * it is closed returns the given fallback without running the callable. close blocks until calls
 * already inside have left, and a call that throws still counts as having left.
 */
#include "common/CallGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

TEST(CallGate, CloseWaitsForTheCallsUnderWayAndLaterCallsGetTheClosedResult)
{
    CallGate gate;
    // The open gate runs the callable and passes its 7 through.
    EXPECT_EQ(gate.enter([] { return 7; }, -1), 7);

    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        gate.enter(
            [&] {
                entered.set_value();
                release.get_future().wait();
                finished = true;
                return 0;
            },
            -1);
    });
    // The caller is inside the gate before close starts.
    entered.get_future().wait();
    std::atomic<bool> finishedAtClose{false};
    std::thread closer([&] {
        gate.close();
        finishedAtClose = finished.load();
    });
    // isClosed turns true while the call is still held, so the release comes only after close has
    // begun.
    while (!gate.isClosed())
        std::this_thread::yield();
    release.set_value();
    closer.join();
    caller.join();
    EXPECT_TRUE(finishedAtClose);

    bool ran = false;
    EXPECT_EQ(gate.enter(
                  [&] {
                      ran = true;
                      return 7;
                  },
                  -1),
              -1);
    EXPECT_FALSE(ran);
}

TEST(CallGate, ACallThatThrowsStillLeaves)
{
    CallGate gate;
    EXPECT_THROW(gate.enter([]() -> int { throw std::runtime_error("x"); }, -1), std::runtime_error);
    gate.close();  // returns: no call is counted as under way
    EXPECT_TRUE(gate.isClosed());
}
