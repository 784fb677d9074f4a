/*
 * Runs submitted work on a fixed set of pool threads that take tasks from one FIFO queue under a
 * single mutex. submit() appends a Task with a fresh token. run() moves the front task into
 * m_running, runs it unlocked under its token, and then erases its entry. cancel() and stop() take
 * waiting tasks out under the lock, call their abandon callbacks only after releasing it, and set
 * the tokens of running tasks. start() must come before submit(), and after stop() the pool can be
 * started again.
 */
#include "session/TaskPool.h"

#include <algorithm>
#include <iostream>

// Zero threads becomes one; a maxWaiting of 0 makes every submit() return false.
CTaskPool::CTaskPool(std::size_t threads, std::size_t maxWaiting)
    : m_threadCount(std::max<std::size_t>(threads, 1)), m_maxWaiting(maxWaiting)
{
}

CTaskPool::~CTaskPool()
{
    stop();
    // A stop() on one of the pool's own threads left that thread to us.
    for (auto& thread : m_threads)
        if (thread.joinable())
            thread.join();
}

void CTaskPool::start()
{
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    m_started = true;
    // Threads left behind by an earlier stop() that ran on a pool thread are joined here before
    // new ones replace them.
    for (auto& thread : m_threads)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    m_threads.clear();
    for (std::size_t i = 0; i < m_threadCount; ++i)
        m_threads.emplace_back(&CTaskPool::run, this);
}

bool CTaskPool::submit(const void* owner, Work work, std::function<void()> abandon)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_waiting.size() >= m_maxWaiting)
            return false;
        m_waiting.push_back({owner, std::move(work), std::move(abandon), std::make_shared<cancellation::Token>()});
    }
    // The notify comes after the lock is released, so the woken thread does not block straight
    // away on the mutex.
    m_condition.notify_one();
    return true;
}

void CTaskPool::cancel(const void* owner)
{
    std::deque<Task> abandoned;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if (it->owner == owner) {
                abandoned.push_back(std::move(*it));
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [runningOwner, token] : m_running)
            if (runningOwner == owner)
                token->cancel();
    }
    // Abandon callbacks run unlocked, so they may call submit() or cancel() without deadlock.
    for (auto& task : abandoned)
        if (task.abandon)
            task.abandon();
}

void CTaskPool::stop()
{
    std::deque<Task> abandoned;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_started = false;
        abandoned.swap(m_waiting);
        for (const auto& entry : m_running)
            entry.second->cancel();
        // This thread cannot join itself: it stays for the destructor.
        for (auto& thread : m_threads)
            if (thread.get_id() != std::this_thread::get_id())
                threads.push_back(std::move(thread));
        // Moved-from threads are no longer joinable. Removing them leaves only the calling pool
        // thread, if any, for the destructor or a later start().
        m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(),
                                       [](const std::thread& thread) { return !thread.joinable(); }),
                        m_threads.end());
    }
    m_condition.notify_all();
    for (auto& task : abandoned)
        if (task.abandon)
            task.abandon();
    for (auto& thread : threads)
        if (thread.joinable())
            thread.join();
}

CTaskPool::Stats CTaskPool::stats() const
{
    std::lock_guard lock(m_mutex);
    return {m_running.size(), m_waiting.size(), m_peakRunning};
}

void CTaskPool::run()
{
    for (;;) {
        Task task;
        // A list iterator stays valid while other threads insert and erase their entries, so each
        // thread erases exactly its own entry.
        std::list<std::pair<const void*, std::shared_ptr<cancellation::Token>>>::iterator entry;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock, [this] { return !m_waiting.empty() || !m_started; });
            if (!m_started)
                return;  // what still waited was abandoned by stop()
            task = std::move(m_waiting.front());
            m_waiting.pop_front();
            entry = m_running.emplace(m_running.end(), task.owner, task.token);
            m_peakRunning = std::max(m_peakRunning, m_running.size());
        }
        // Exceptions are logged and swallowed, so a failing task does not end the pool thread.
        try {
            const cancellation::Scope scope(*task.token);
            task.work(*task.token);
        } catch (const std::exception& e) {
            std::cout << "task ended with: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "task ended with an unknown error" << std::endl;
        }
        // What the task holds goes before the lock is taken.
        task = Task();
        std::lock_guard lock(m_mutex);
        m_running.erase(entry);
    }
}
