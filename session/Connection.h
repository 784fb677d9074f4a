#pragma once

#include "session/WebSocketEndpoint.h"

#include <set>
#include <string>

class CFrontendMessage;

// One open WebSocket connection of a front-end tab. Sends never throw.
class CConnection {
public:
    CConnection(ConnectionHandle handle, IWebSocketEndpoint* endpoint);

    ConnectionHandle getHandle() const { return m_handle; }
    void setMode(int mode) { m_mode = mode; }
    int getMode() const { return m_mode; }

    void addSubscription(const std::string& name) { m_subscriptions.insert(name); }
    void removeSubscription(const std::string& name) { m_subscriptions.erase(name); }
    bool hasSubscription(const std::string& name) const { return m_subscriptions.count(name) != 0; }
    std::set<std::string> getSubscriptions() const { return m_subscriptions; }

    void addSecondarySubscription(const std::string& name) { m_secondary.insert(name); }
    void removeSecondarySubscription(const std::string& name) { m_secondary.erase(name); }
    bool hasSecondarySubscription(const std::string& name) const { return m_secondary.count(name) != 0; }
    std::set<std::string> getSecondarySubscriptions() const { return m_secondary; }

    void sendText(const std::string& text);
    void sendMessage(const CFrontendMessage& message);
    // Live data frames: dropped rather than queued while the tab lags behind.
    void sendLiveText(const std::string& text);
    void sendLiveMessage(const CFrontendMessage& message);

private:
    ConnectionHandle m_handle;
    IWebSocketEndpoint* m_endpoint;  // not owned
    int m_mode = 0;
    // Guarded by the owning session's locks.
    std::set<std::string> m_subscriptions;
    std::set<std::string> m_secondary;
};
