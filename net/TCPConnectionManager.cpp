#include "net/TCPConnectionManager.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

CTCPConnectionManager& CTCPConnectionManager::getInstance()
{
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
    std::map<std::string, std::shared_ptr<CTCPConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& entry : connections)
        entry.second->close();
}

bool CTCPConnectionManager::registerHandler(int kind, std::shared_ptr<Handler> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[kind] = std::move(handler);
    return true;
}

bool CTCPConnectionManager::addConnection(const std::string& name, std::shared_ptr<CTCPConnection> connection)
{
    if (!connection)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connections.count(name) != 0 || m_connections.size() >= m_maxConnections)
            return false;
        m_connections.emplace(name, connection);
    }
    connection->startReading(*this, name);
    return true;
}

int CTCPConnectionManager::removeConnection(const std::string& name)
{
    std::shared_ptr<CTCPConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_connections.find(name);
        if (found == m_connections.end())
            return 0;
        connection = std::move(found->second);
        m_connections.erase(found);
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
        if (found == m_connections.end() || found->second.get() != connection)
            return false;
        removed = std::move(found->second);
        m_connections.erase(found);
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
            if (it->second->owner() == owner) {
                removed.push_back(std::move(it->second));
                it = m_connections.erase(it);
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
    const std::shared_ptr<CTCPConnection> target = connection(name);
    if (!target)
        return false;
    return target->writeMessage(message);
}

std::shared_ptr<CTCPConnection> CTCPConnectionManager::connection(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_connections.find(name);
    return found == m_connections.end() ? nullptr : found->second;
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
    if (!handler || !*handler)
        return true;
    try {
        (*handler)(message, connection);
        return true;
    } catch (const std::exception& e) {
        log(std::string("data-sharing handler failed: ") + e.what());
    } catch (...) {
        log("data-sharing handler failed");
    }
    return false;
}

void CTCPConnectionManager::log(const std::string& text) const
{
    if (m_log)
        m_log(text);
    else
        std::cout << text << std::endl;
}
