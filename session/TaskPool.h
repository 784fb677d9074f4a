#pragma once

#include "common/Cancellation.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Long tasks on a few threads of their own, so that they hold no request
// worker. At most `threads` tasks run at once; up to `maxWaiting` more wait in
// the order they came, and a task beyond that is refused. Each task belongs
// to an owner (a tab), whose tasks can be cancelled together: a waiting task
// is then abandoned, a running one sees its token set (its thread runs under
// that token, so the checkpoints of long loops end it).
class CTaskPool {
public:
    using Work = std::function<void(const cancellation::Token&)>;

    CTaskPool(std::size_t threads, std::size_t maxWaiting);
    ~CTaskPool();
    CTaskPool(const CTaskPool&) = delete;
    CTaskPool& operator=(const CTaskPool&) = delete;

    // Starts the threads; tasks are taken from then until stop().
    void start();
    // Queues work; false, with nothing queued, when maxWaiting tasks wait
    // already or the pool is not started. `abandon` runs in place of work
    // when the task is cancelled before it has started (on the cancelling
    // thread); exactly one of the two runs for a queued task.
    bool submit(const void* owner, Work work, std::function<void()> abandon);
    // Abandons the owner's waiting tasks and sets the tokens of its running
    // ones; does not wait for them.
    void cancel(const void* owner);
    // Cancels every task as cancel() does and joins the threads.
    void stop();

    struct Stats {
        std::size_t running = 0;
        std::size_t waiting = 0;
        std::size_t peakRunning = 0;  // the most that ever ran at once
    };
    Stats stats() const;

private:
    struct Task {
        const void* owner = nullptr;
        Work work;
        std::function<void()> abandon;
        std::shared_ptr<cancellation::Token> token;
    };

    void run();

    const std::size_t m_threadCount;
    const std::size_t m_maxWaiting;
    mutable std::mutex m_mutex;  // guards everything below; never held while a task runs
    std::condition_variable m_condition;
    std::deque<Task> m_waiting;
    std::list<std::pair<const void*, std::shared_ptr<cancellation::Token>>> m_running;
    std::size_t m_peakRunning = 0;
    bool m_started = false;
    std::vector<std::thread> m_threads;
};
