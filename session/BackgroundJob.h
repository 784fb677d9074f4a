#pragma once

#include <functional>
#include <mutex>
#include <thread>

// One long task at a time on a thread of its own, so that it holds no
// request worker. A task that has ended is joined by the next start; a
// running one is cancelled and joined by cancelAndJoin and by the destructor,
// so the cancel must end it within a bounded time.
class CBackgroundJob {
public:
    CBackgroundJob() = default;
    CBackgroundJob(const CBackgroundJob&) = delete;
    CBackgroundJob& operator=(const CBackgroundJob&) = delete;
    ~CBackgroundJob();

    // Runs work on the job's thread; false, with nothing started, while an
    // earlier task still runs.
    bool start(std::function<void()> work, std::function<void()> cancel);
    void cancelAndJoin();
    bool isRunning() const;

private:
    mutable std::mutex m_mutex;  // guards the members; never held while work runs
    std::thread m_thread;
    std::function<void()> m_cancel;
    bool m_running = false;
    bool m_joining = false;  // a cancelAndJoin waits for the thread
};
