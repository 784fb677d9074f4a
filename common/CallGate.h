#pragma once

// Calls from other threads into an object that may end first: the object
// hands out functions that hold its gate (a shared_ptr) and enter it before
// they touch the object, and closes the gate before anything those calls use
// is destroyed. Closing waits for the calls under way; later calls no longer
// reach the object.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

class CallGate {
public:
    // The call's result, or closedResult once the gate is closed.
    template <class Call, class Result>
    Result enter(Call&& call, Result closedResult)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return closedResult;
            ++m_running;
        }
        struct Leave {
            CallGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        return std::forward<Call>(call)();
    }

    // No call enters from now on; returns once the calls under way have left.
    // Not from within a call through this gate.
    void close()
    {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_idle.wait(lock, [this] { return m_running == 0; });
    }

    bool isClosed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    void leave()
    {
        std::lock_guard lock(m_mutex);
        if (--m_running == 0 && m_closed)
            m_idle.notify_all();
    }

    mutable std::mutex m_mutex;  // guards the two members below
    std::condition_variable m_idle;
    std::size_t m_running = 0;
    bool m_closed = false;
};
