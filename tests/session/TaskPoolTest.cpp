#include "session/TaskPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Tasks that run until the test opens the gate or their token is set.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int held = 0;
    int cancelled = 0;
    int abandoned = 0;
    bool open = false;

    CTaskPool::Work task()
    {
        return [this](const cancellation::Token& token) {
            std::unique_lock lock(mutex);
            ++entered;
            ++held;
            changed.notify_all();
            // The token wakes nobody: it is looked at now and then.
            while (!open && !token.isCancelled())
                changed.wait_for(lock, 5ms);
            --held;
            if (token.isCancelled())
                ++cancelled;
            changed.notify_all();
        };
    }
    std::function<void()> onAbandon()
    {
        return [this] {
            std::lock_guard lock(mutex);
            ++abandoned;
        };
    }
    bool await(const std::function<bool()>& condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, condition);
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

const int kOwnerA = 1, kOwnerB = 2;

}  // namespace

TEST(TaskPool, RunsAtMostItsThreadsAtOnceAndRefusesBeyondItsWaitingLine)
{
    Gate gate;
    CTaskPool pool(2, 3);
    EXPECT_FALSE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));  // not started
    pool.start();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));
    ASSERT_TRUE(gate.await([&] { return gate.held == 2; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));
    EXPECT_FALSE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));  // 2 run, 3 wait
    const auto held = pool.stats();
    EXPECT_EQ(held.running, 2u);
    EXPECT_EQ(held.waiting, 3u);

    gate.release();
    ASSERT_TRUE(gate.await([&] { return gate.entered == 5 && gate.held == 0; }));
    pool.stop();
    EXPECT_EQ(pool.stats().peakRunning, 2u);
    EXPECT_EQ(gate.abandoned, 0);
}

TEST(TaskPool, CancellingAnOwnerAbandonsItsWaitingTasksAndCancelsItsRunningOnes)
{
    Gate gate;
    CTaskPool pool(1, 8);
    pool.start();
    ASSERT_TRUE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));
    ASSERT_TRUE(gate.await([&] { return gate.held == 1; }));
    ASSERT_TRUE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));
    ASSERT_TRUE(pool.submit(&kOwnerB, gate.task(), gate.onAbandon()));

    pool.cancel(&kOwnerA);
    EXPECT_EQ(gate.abandoned, 1);  // at once, on this thread
    // The running task of A ends; B's then runs and is not cancelled.
    ASSERT_TRUE(gate.await([&] { return gate.cancelled == 1 && gate.entered == 2 && gate.held == 1; }));
    gate.release();
    ASSERT_TRUE(gate.await([&] { return gate.held == 0; }));
    EXPECT_EQ(gate.cancelled, 1);
}

TEST(TaskPool, StopCancelsAndJoinsEverythingAndTheTaskSeesItsTokenAsTheThreadsToken)
{
    Gate gate;
    bool sawToken = false;
    {
        CTaskPool pool(2, 8);
        pool.start();
        ASSERT_TRUE(pool.submit(&kOwnerA,
                                [&](const cancellation::Token& token) {
                                    gate.task()(token);
                                    sawToken = cancellation::requested();
                                },
                                gate.onAbandon()));
        ASSERT_TRUE(gate.await([&] { return gate.held == 1; }));
        ASSERT_TRUE(pool.submit(&kOwnerB, gate.task(), gate.onAbandon()));
        ASSERT_TRUE(gate.await([&] { return gate.held == 2; }));
        ASSERT_TRUE(pool.submit(&kOwnerB, gate.task(), gate.onAbandon()));
        pool.stop();  // returns once both running tasks have ended
        EXPECT_EQ(gate.held, 0);
        EXPECT_EQ(gate.cancelled, 2);
        EXPECT_EQ(gate.abandoned, 1);
        EXPECT_FALSE(pool.submit(&kOwnerA, gate.task(), gate.onAbandon()));
    }
    EXPECT_TRUE(sawToken);
    EXPECT_FALSE(cancellation::requested());  // outside tasks
}
