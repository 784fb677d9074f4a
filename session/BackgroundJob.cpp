/*
 * Runs one task at a time on its own thread, with an optional cancel callback. While a task runs
 * or a join is in progress, start refuses. cancelAndJoin calls the callback and waits for the
 * thread, and the destructor runs it too.
 */
#include "session/BackgroundJob.h"

#include <iostream>

CBackgroundJob::~CBackgroundJob()
{
    cancelAndJoin();
}

bool CBackgroundJob::start(std::function<void()> work, std::function<void()> cancel)
{
    std::thread finished;
    {
        std::lock_guard lock(m_mutex);
        if (m_running || m_joining)
            return false;
        // The previous thread is taken out under the lock but joined outside it.
        finished = std::move(m_thread);
        m_cancel = std::move(cancel);
        m_running = true;
        m_thread = std::thread([this, work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                std::cout << "Background task ended with: " << e.what() << std::endl;
            } catch (...) {
                std::cout << "Background task ended with an unknown error" << std::endl;
            }
            // m_running is cleared even when the task throws, so a new start is possible
            // afterwards.
            std::lock_guard lock(m_mutex);
            m_running = false;
        });
    }
    // The earlier task has returned, so this join is immediate.
    if (finished.joinable())
        finished.join();
    return true;
}

void CBackgroundJob::cancelAndJoin()
{
    std::thread thread;
    std::function<void()> cancel;
    {
        std::lock_guard lock(m_mutex);
        if (m_joining || !m_thread.joinable())
            return;
        m_joining = true;
        thread = std::move(m_thread);
        if (m_running)
            cancel = m_cancel;
    }
    // Cancel and join run outside the lock; the task thread takes m_mutex as it ends, so joining
    // while holding the lock would deadlock.
    if (cancel)
        cancel();
    if (thread.get_id() != std::this_thread::get_id())
        thread.join();
    else
        thread.detach();  // the task ends the session itself: its own thread finishes the return
    std::lock_guard lock(m_mutex);
    m_joining = false;
}

bool CBackgroundJob::isRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}
