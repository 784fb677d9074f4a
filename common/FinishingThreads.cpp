/*
 * Runs each piece of work on its own thread and joins finished threads lazily: start and running
 * first join every thread whose shared done flag is set. The joins happen only after the entries
 * are moved out under the mutex and the lock is released.
 */
#include "common/FinishingThreads.h"

void CFinishingThreads::start(std::function<void()> work)
{
    join(false);
    // Shared by the thread and its entry, so the flag outlives whichever of them ends first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    m_threads.push_back({std::thread([work = std::move(work), done] {
                             work();
                             done->store(true);
                         }),
                         done});
}

std::size_t CFinishingThreads::running()
{
    join(false);
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void CFinishingThreads::join(bool all)
{
    std::list<Entry> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            const auto next = std::next(it);
            if (all || it->done->load())
                finished.splice(finished.end(), m_threads, it);
            it = next;
        }
    }
    // The mutex is already free here, so work still running can call start or running while this
    // call waits.
    for (auto& entry : finished)
        entry.thread.join();
}
