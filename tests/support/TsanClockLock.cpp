// Linked into every program of a ThreadSanitizer build only.
//
// libstdc++ waits for a std::timed_mutex against the steady clock with
// pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not intercept:
// it never sees those locks taken and reports the data they guard as races,
// and their unlocks as unlocks of unlocked mutexes. This definition takes the
// place of the C library's and locks through pthread_mutex_timedlock, which
// it does intercept, with the deadline moved to the real-time clock.
#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr long long kNanosPerSecond = 1000000000LL;

long long nanosOf(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept
{
    if (clock == CLOCK_REALTIME)
        return pthread_mutex_timedlock(mutex, deadline);
    if (clock != CLOCK_MONOTONIC)
        return EINVAL;
    timespec now{};
    timespec realNow{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &realNow);
    long long left = nanosOf(*deadline) - nanosOf(now);
    if (left < 0)
        left = 0;
    const long long realDeadline = nanosOf(realNow) + left;
    timespec converted{};
    converted.tv_sec = static_cast<time_t>(realDeadline / kNanosPerSecond);
    converted.tv_nsec = static_cast<long>(realDeadline % kNanosPerSecond);
    return pthread_mutex_timedlock(mutex, &converted);
}
