/*
 * Keeps the open data-sharing connections by name, the handler for each message kind and one end
 * handler. A single mutex guards every table. Each method copies what it needs under that lock and
 * then closes connections, calls handlers and the announced check, and logs only after releasing
 * it, so those calls may re-enter the router. Admission is bounded by m_maxConnections: when the
 * table is full, only an announced peer gets in, by evicting the oldest unannounced entry. A
 * refusal is logged once per full period.
 */
#include "net/TCPConnectionManager.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

CTCPConnectionManager& CTCPConnectionManager::getInstance()
{
    // The router is built on the heap exactly once, even when several threads call this first.
    static std::once_flag once;
    static CTCPConnectionManager* instance = nullptr;
    // Never destroyed: servers and their I/O threads may outlive static
    // destruction order.
    std::call_once(once, [] { instance = new CTCPConnectionManager(); });
    return *instance;
}

CTCPConnectionManager::CTCPConnectionManager() : CTCPConnectionManager(kDefaultMaxConnections) {}

CTCPConnectionManager::CTCPConnectionManager(std::size_t maxConnections, LogSink log)
    : m_maxConnections(maxConnections), m_log(std::move(log))
{
}

CTCPConnectionManager::~CTCPConnectionManager()
{
    // The table is taken whole under the lock; the connections are closed after the lock is
    // released, the same order the remove methods keep.
    std::map<std::string, Entry> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& entry : connections)
        entry.second.connection->close();
}

bool CTCPConnectionManager::registerHandler(int kind, std::shared_ptr<Handler> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[kind] = std::move(handler);
    return true;
}

void CTCPConnectionManager::setEndHandler(std::shared_ptr<EndHandler> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endHandler = std::move(handler);
}

bool CTCPConnectionManager::addConnection(const std::string& name, std::shared_ptr<CTCPConnection> connection)
{
    if (!connection)
        return false;
    // The check is copied under the lock and called without it, so a slow check, or one that calls
    // back into the router, does not hold the table.
    AnnouncedCheck check;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        check = m_announced;
    }
    // With no check installed, no peer counts as announced.
    const bool announced = check && check(name);
    std::shared_ptr<CTCPConnection> evicted;
    std::string evictedName;
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second connection for a name already present is refused silently, without logging.
        if (m_connections.count(name) != 0)
            return false;
        // Only an announced newcomer evicts, and it takes the unannounced entry with the smallest
        // order. Example: with a limit of 2, A (order 1, unannounced) and B (order 2, announced)
        // are in the table; announced C arrives, A is closed and C is stored with order 3. If
        // every entry is announced, C is refused instead.
        if (m_connections.size() >= m_maxConnections) {
            auto oldest = m_connections.end();
            if (announced)
                for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
                    if (!it->second.announced && (oldest == m_connections.end() || it->second.order < oldest->second.order))
                        oldest = it;
            if (oldest == m_connections.end()) {
                // Only the first refusal since the table last shrank is logged; later ones just
                // return false.
                if (m_fullTold)
                    return false;
                m_fullTold = true;
                refusal = "data-sharing connection from " + name + " refused: " + std::to_string(m_connections.size()) +
                          " connections are open";
            } else {
                evictedName = oldest->first;
                // The connection is moved out so that it can be closed after the lock is released.
                evicted = std::move(oldest->second.connection);
                m_connections.erase(oldest);
            }
        }
        if (refusal.empty())
            m_connections.emplace(name, Entry{connection, announced, ++m_added});
    }
    if (!refusal.empty()) {
        log(refusal);
        return false;
    }
    if (evicted) {
        log("data-sharing connection from " + evictedName + " closed to make room for the announced peer at " + name);
        evicted->close();
    }
    // Reading starts only after the entry is stored, so the connection can already be found by
    // name when its first message or its end arrives.
    connection->startReading(*this, name);
    return true;
}

void CTCPConnectionManager::setAnnouncedCheck(AnnouncedCheck check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_announced = std::move(check);
}

int CTCPConnectionManager::removeConnection(const std::string& name)
{
    std::shared_ptr<CTCPConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connections.find(name);
        if (found == m_connections.end())
            return 0;
        connection = std::move(found->second.connection);
        m_connections.erase(found);
        // Removing an entry makes room, so the next refusal is logged again.
        m_fullTold = false;
    }
    connection->close();
    return 1;
}

bool CTCPConnectionManager::removeConnection(const std::string& name, const CTCPConnection* connection)
{
    std::shared_ptr<CTCPConnection> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connections.find(name);
        // The pointer comparison stops a late removal of an ended connection from closing a newer
        // connection that was registered under the same name.
        if (found == m_connections.end() || found->second.connection.get() != connection)
            return false;
        removed = std::move(found->second.connection);
        m_connections.erase(found);
        m_fullTold = false;
    }
    removed->close();
    return true;
}

void CTCPConnectionManager::removeConnectionsOf(const void* owner)
{
    std::vector<std::shared_ptr<CTCPConnection>> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            // Owners are compared by pointer identity only.
            if (it->second.connection->owner() == owner) {
                removed.push_back(std::move(it->second.connection));
                it = m_connections.erase(it);
                m_fullTold = false;
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : removed)
        connection->close();
}

bool CTCPConnectionManager::sendMessage(const std::string& name, const CTCPMessage& message)
{
    // The shared_ptr keeps the connection alive through a write that may wait, even if the entry
    // is removed meanwhile; no router lock is held during the write.
    const std::shared_ptr<CTCPConnection> target = connection(name);
    if (!target)
        return false;
    return target->writeMessage(message);
}

std::shared_ptr<CTCPConnection> CTCPConnectionManager::connection(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_connections.find(name);
    return found == m_connections.end() ? nullptr : found->second.connection;
}

std::size_t CTCPConnectionManager::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void CTCPConnectionManager::setMaxConnections(std::size_t maxConnections)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxConnections = maxConnections;
}

bool CTCPConnectionManager::dispatch(const CTCPMessage& message, const std::shared_ptr<CTCPConnection>& connection)
{
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_handlers.find(message.kind());
        if (found != m_handlers.end())
            handler = found->second;
    }
    // With no handler, or an empty one, the message is dropped and the connection stays open.
    if (!handler || !*handler)
        return true;
    // The handler runs without the router's lock, so it may send, add or remove connections.
    try {
        (*handler)(message, connection);
        return true;
    } catch (const std::exception& e) {
        log(std::string("data-sharing handler failed: ") + e.what());
    } catch (...) {
        log("data-sharing handler failed");
    }
    // Only a handler that threw yields false, which leads the caller to end the connection.
    return false;
}

void CTCPConnectionManager::ended(const std::string& name, const std::shared_ptr<CTCPConnection>& connection)
{
    std::shared_ptr<EndHandler> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_endHandler;
    }
    // The end handler is likewise optional and is called without the lock.
    if (!handler || !*handler)
        return;
    try {
        (*handler)(name, connection);
    } catch (const std::exception& e) {
        log(std::string("data-sharing end handler failed: ") + e.what());
    } catch (...) {
        log("data-sharing end handler failed");
    }
}

void CTCPConnectionManager::log(const std::string& text) const
{
    // Without a sink, log lines go to standard output.
    if (m_log)
        m_log(text);
    else
        std::cout << text << std::endl;
}
