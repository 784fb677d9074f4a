#pragma once

#include "session/WebSocketEndpoint.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class CZelDIMSessionInfo;

// The web server's table of connection handle -> session. Sessions are never
// destroyed while the table's lock is held, because a dying session walks the
// table itself.
class CSessionMap {
public:
    using Entry = std::pair<ConnectionHandle, std::shared_ptr<CZelDIMSessionInfo>>;

    void set(const ConnectionHandle& handle, std::shared_ptr<CZelDIMSessionInfo> session);
    std::shared_ptr<CZelDIMSessionInfo> find(const ConnectionHandle& handle) const;
    // Removes the entry and hands its session to the caller.
    std::shared_ptr<CZelDIMSessionInfo> take(const ConnectionHandle& handle);
    std::vector<Entry> entries() const;
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;  // guards m_map
    std::map<ConnectionHandle, std::shared_ptr<CZelDIMSessionInfo>, std::owner_less<ConnectionHandle>> m_map;
};
