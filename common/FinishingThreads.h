#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// Threads that end on their own and are joined later: the finished ones by
// the next start() or running(), all of them by joinAll() and the
// destructor. Whoever owns the set keeps what the threads use alive until
// then.
class CFinishingThreads {
public:
    CFinishingThreads() = default;
    ~CFinishingThreads() { joinAll(); }
    CFinishingThreads(const CFinishingThreads&) = delete;
    CFinishingThreads& operator=(const CFinishingThreads&) = delete;

    // Runs the work on a thread of its own; throws std::system_error when no
    // thread can be made.
    void start(std::function<void()> work);
    // The threads still running, once the finished ones are joined.
    std::size_t running();
    void joinAll() { join(true); }

private:
    void join(bool all);

    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_mutex;  // guards m_threads
    std::list<Entry> m_threads;
};
