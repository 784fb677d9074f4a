#pragma once

// Cancelling a long task from another thread: the task's thread carries a
// token for as long as a Scope lives, and long loops ask for it at their
// checkpoints.
#include <atomic>
#include <stdexcept>

namespace cancellation {

// What a checkpoint throws once the task's token is set.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the task was cancelled") {}
};

class Token {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

namespace detail {
inline thread_local const Token* current = nullptr;
}

// Makes the token the calling thread's for the scope's lifetime.
class Scope {
public:
    explicit Scope(const Token& token) : m_previous(detail::current) { detail::current = &token; }
    ~Scope() { detail::current = m_previous; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    const Token* m_previous;
};

// Whether the task the calling thread runs has been cancelled; false outside tasks.
inline bool requested()
{
    return detail::current && detail::current->isCancelled();
}

// Throws Cancelled when requested().
inline void checkpoint()
{
    if (requested())
        throw Cancelled();
}

}  // namespace cancellation
