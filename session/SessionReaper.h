#pragma once

#include "common/FinishingThreads.h"

#include <cstddef>
#include <memory>
#include <mutex>

class CZelDIMSessionInfo;

// Ends sessions on threads of their own. A session's end may wait for a
// peer, a server or a device (a share still connecting, an experiment
// request being cut short, a container's reader); wherever its last
// reference is dropped (the event loop closing a tab, a worker finishing a
// request, a login that joins another session), the end runs here, so it
// holds up neither the event loop nor a request worker.
//
// The owner calls stop() before anything a session uses goes; from then on
// a session ends on the thread that drops it.
class CSessionReaper : public std::enable_shared_from_this<CSessionReaper> {
public:
    static std::shared_ptr<CSessionReaper> create();
    ~CSessionReaper();
    CSessionReaper(const CSessionReaper&) = delete;
    CSessionReaper& operator=(const CSessionReaper&) = delete;

    // The session, shared: its last reference hands it to this reaper (to
    // the dropping thread once the reaper has stopped or is gone).
    std::shared_ptr<CZelDIMSessionInfo> own(std::unique_ptr<CZelDIMSessionInfo> session);
    // Waits until every session handed over so far has ended.
    void join();
    // join(), and later sessions end on the thread that drops them.
    void stop();
    // Sessions whose end runs now.
    std::size_t ending();

private:
    CSessionReaper() = default;
    void retire(CZelDIMSessionInfo* session);

    std::mutex m_mutex;  // guards m_stopped; held while a session is handed to a thread
    bool m_stopped = false;
    CFinishingThreads m_ending;
};
