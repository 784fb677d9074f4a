/*
 * Keeps the session table behind one mutex, which each method holds for its whole body. A replaced
 * or taken session leaves the table under the lock but is released only after the unlock, in set()
 * or by take()'s caller. entries() returns a copied snapshot, so callers can walk it without the
 * lock.
 */
#include "session/SessionMap.h"

void CSessionMap::set(const ConnectionHandle& handle, std::shared_ptr<CZelDIMSessionInfo> session)
{
    std::shared_ptr<CZelDIMSessionInfo> previous;
    std::lock_guard lock(m_mutex);
    auto& slot = m_map[handle];
    previous.swap(slot);
    slot = std::move(session);
    // `previous` is declared before the lock, so it dies after the unlock.
}

std::shared_ptr<CZelDIMSessionInfo> CSessionMap::find(const ConnectionHandle& handle) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(handle);
    return it == m_map.end() ? nullptr : it->second;
}

std::shared_ptr<CZelDIMSessionInfo> CSessionMap::take(const ConnectionHandle& handle)
{
    std::lock_guard lock(m_mutex);
    auto it = m_map.find(handle);
    if (it == m_map.end())
        return nullptr;
    // Moving the pointer out leaves the slot empty, so erase destroys no session while the lock is
    // held.
    auto session = std::move(it->second);
    m_map.erase(it);
    return session;
}

std::vector<CSessionMap::Entry> CSessionMap::entries() const
{
    std::lock_guard lock(m_mutex);
    return {m_map.begin(), m_map.end()};
}

std::size_t CSessionMap::size() const
{
    std::lock_guard lock(m_mutex);
    return m_map.size();
}
