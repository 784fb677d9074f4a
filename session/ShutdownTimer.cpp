#include "session/ShutdownTimer.h"

void CShutdownTimer::arm(Clock::duration delay, std::function<void()> action)
{
    std::lock_guard lock(m_mutex);
    m_deadline = Clock::now() + delay;
    m_action = std::move(action);
    m_stopping = false;
    if (m_thread.joinable() && m_finished)
        m_thread.join();  // it has left its loop and only needs to exit
    if (!m_thread.joinable()) {
        m_finished = false;
        m_thread = std::thread(&CShutdownTimer::run, this);
    }
    m_wake.notify_all();
}

void CShutdownTimer::stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_deadline.reset();
        m_wake.notify_all();
        // From inside the action the thread cannot join itself; it ends after
        // the action and is joined by the next stop() from another thread.
        if (m_thread.get_id() == std::this_thread::get_id())
            return;
        thread.swap(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

void CShutdownTimer::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_deadline) {
            m_wake.wait(lock);
            continue;
        }
        auto deadline = *m_deadline;
        if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_deadline == deadline) {
            auto action = std::move(m_action);
            m_action = nullptr;
            m_deadline.reset();
            lock.unlock();
            if (action)
                action();
            lock.lock();
        }
    }
    m_finished = true;
}
