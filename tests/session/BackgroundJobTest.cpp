/*
 * Checks that the background job runs one task at a time on its own thread, refuses a second start
 * while a task runs, cancels and joins when destroyed, and can start again after a task throws.
 * The blocking task and the counting lambdas use a mutex and a condition variable, so each test
 * waits for the worker instead of sleeping.
 */
#include "session/BackgroundJob.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// A task that runs until it is cancelled.
struct BlockingTask {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool cancelled = false;
    int runs = 0;

    // The run is counted and the start signalled before the wait, so awaitStart returns only once
    // the worker is inside run.
    void run()
    {
        std::unique_lock lock(mutex);
        ++runs;
        started = true;
        changed.notify_all();
        // Returns only after cancel; the cancel callback given to start is what releases it.
        changed.wait(lock, [&] { return cancelled; });
    }
    void cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        changed.notify_all();
    }
    void awaitStart()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
};

TEST(BackgroundJob, RefusesASecondTaskWhileOneRunsAndCancelsItWhenItEnds)
{
    BlockingTask task;
    {
        CBackgroundJob job;
        ASSERT_TRUE(job.start([&] { task.run(); }, [&] { task.cancel(); }));
        task.awaitStart();
        EXPECT_TRUE(job.isRunning());
        // Refused while the first task still runs, which keeps runs at 1.
        EXPECT_FALSE(job.start([&] { task.run(); }, [&] { task.cancel(); }));
    }  // the destructor cancels the task and joins its thread
    EXPECT_TRUE(task.cancelled);
    EXPECT_EQ(task.runs, 1);
}

TEST(BackgroundJob, StartsTheNextTaskOnceTheLastHasEndedAndSurvivesAThrowingTask)
{
    CBackgroundJob job;
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    auto finish = [&] {
        std::lock_guard lock(mutex);
        ++done;
        changed.notify_all();
    };
    ASSERT_TRUE(job.start(
        [&] {
            finish();
            throw std::runtime_error("card gone");
        },
        [] {}));
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done == 1; });
    }
    // The throwing task has returned or is about to: the next start waits for
    // nothing but that return.
    while (job.isRunning())
        std::this_thread::yield();
    // done reached 1 before the throw, so the job may still have been running; the isRunning loop
    // above waits for the throw to leave the task.
    ASSERT_TRUE(job.start(finish, [] {}));
    // Joins the second task, so done is 2 when it is read.
    job.cancelAndJoin();
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(job.isRunning());
}

}  // namespace
