#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Runs an action once after a delay on a thread of its own. Arming again
// replaces a pending action; stop() cancels it and joins the thread.
class CShutdownTimer {
public:
    using Clock = std::chrono::steady_clock;

    ~CShutdownTimer() { stop(); }

    void arm(Clock::duration delay, std::function<void()> action);
    void stop();

private:
    void run();

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::optional<Clock::time_point> m_deadline;
    std::function<void()> m_action;
    bool m_stopping = false;
    bool m_finished = false;
    std::thread m_thread;
};
