#pragma once

#include "app/WebSocketEndpoint.h"
#include "core/DevicesListener.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CConnection;
class CFrontendMessage;
class CSessionMap;

// The state behind one front-end user: its connections, the commands it runs
// and everything they work on.
class CZelDIMSessionInfo : public core::IDevicesListener {
public:
    explicit CZelDIMSessionInfo(CSessionMap* sessionMap);
    ~CZelDIMSessionInfo() override;
    CZelDIMSessionInfo(const CZelDIMSessionInfo&) = delete;
    CZelDIMSessionInfo& operator=(const CZelDIMSessionInfo&) = delete;

    CSessionMap* getSessionMap() const { return m_sessionMap; }
    int getSessionNumber() const { return m_sessionNumber; }

    void addConnection(const std::shared_ptr<CConnection>& connection);
    std::shared_ptr<CConnection> findConnection(const ConnectionHandle& handle);
    void removeConnection(const ConnectionHandle& handle);
    std::vector<std::shared_ptr<CConnection>> getConnections();

    // The mutex the command layer holds around each command of this session;
    // `accepting` is false once the session is closing.
    std::mutex& getCommandMutex(bool& accepting);
    void markClosing() { m_closing = true; }
    // Caller holds the command mutex.
    void addCommandText(const std::string& text);
    std::vector<std::string> getCommandLog() const;

    // Pushes the number of living sessions (code 25) to every connection of every session.
    void broadcastSessionCount();

    // Number of living sessions.
    static int getSessionCount() { return s_sessionCounter.load(); }
    // Delay between the end of the last session and the "shutdown" command.
    static void setShutdownDelay(std::chrono::milliseconds delay);
    // Cancels a pending shutdown timer and joins its thread.
    static void stopShutdownTimer();

    static constexpr std::size_t kCommandLogLimit = 256;

private:
    static std::atomic<int> s_sessionCounter;

    int m_sessionNumber;
    CSessionMap* m_sessionMap;  // not owned
    std::mutex m_connectionMutex;  // guards m_connections and every push
    std::atomic<bool> m_closing{false};
    std::map<ConnectionHandle, std::shared_ptr<CConnection>, std::owner_less<ConnectionHandle>> m_connections;
    std::mutex m_commandMutex;
    std::deque<std::string> m_commandLog;  // guarded by m_commandMutex
};
