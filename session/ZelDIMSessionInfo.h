#pragma once

#include "app/WebSocketEndpoint.h"
#include "core/DevicesListener.h"

#include <boost/property_tree/ptree.hpp>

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

namespace core {
class CDevice;
}

// One device this session has locked.
struct LockedDevice {
    std::shared_ptr<core::CDevice> device;
    std::string containerName;
    int sensorId = 255;
};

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

    // Device events of the device managers.
    void onDeviceRemoved(const std::shared_ptr<core::CDevice>& device) override;
    int onDeviceAdded(const std::shared_ptr<core::CDevice>& device) override;
    void onDeviceLockChanged(const std::shared_ptr<core::CDevice>& device, bool locked) override;
    // The code-23 lock push: ownName to this session's connections, otherName to all others.
    void sendLockPush(const std::string& ownName, const std::string& otherName, const std::string& containerId);
    // The front end's description of one device.
    boost::property_tree::ptree buildDeviceEntry(const std::shared_ptr<core::CDevice>& device);
    std::vector<LockedDevice>& getLockedDevices() { return m_lockedDevices; }
    // Sends a message to every connection, under the connection mutex.
    void pushToAll(const CFrontendMessage& message);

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
    std::vector<LockedDevice> m_lockedDevices;
    std::mutex m_commandMutex;
    std::deque<std::string> m_commandLog;  // guarded by m_commandMutex
};
