#pragma once

#include "common/FinishingThreads.h"
#include "net/ExperimentHttp.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace experiments {

// Host name lookups that the caller can give up on. The system's resolver
// waits for a silent name server as long as its own time-outs say, far past
// an exchange's deadline, and cannot be interrupted; so each lookup runs on a
// thread of this pool, and a caller that gives up (its deadline passed, or it
// was cancelled) leaves the lookup to end there. The pool joins its threads
// when it goes. An address text needs no lookup.
class NameLookups {
public:
    // The host's address as text (IPv4 dotted or IPv6); throws when none.
    using Resolver = std::function<std::string(const std::string& host)>;
    // Lookups running at once; one more fails at once.
    static constexpr std::size_t kMaxRunning = 4;

    static NameLookups& instance();
    NameLookups() = default;
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The host's address, or the host itself when it is an address. Throws
    // HttpSendError when the lookup fails, the pool is full or the deadline
    // passes first, HttpAnswerError "stopped" once the cancel says so.
    std::string resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
                        HttpCancel* cancel = nullptr);
    // The resolver of later lookups; the system's when empty. For tests.
    void setResolver(Resolver resolver);
    // Lookups still running, also those given up on.
    std::size_t running();

private:
    struct Lookup;

    std::mutex m_mutex;  // guards m_resolver; held while a lookup is counted and started
    Resolver m_resolver;
    CFinishingThreads m_lookups;  // last: joined first
};

}  // namespace experiments
