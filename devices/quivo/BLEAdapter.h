#pragma once

#include "core/Adapter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace core {

// Marks the adapters of sensors on a message link (Bluetooth LE or USB).
class IBLE {
public:
    virtual ~IBLE() = default;
};

// Base of every Quivo adapter: the transport's send function, the link's
// signal strength, the sensor's battery and memory levels, the sessions that
// use the device, and the status reports to the listener, held while no
// listener is set.
class CBLEAdapter : public CAdapter, public IBLE {
public:
    // (hex text, wait for the reply, (command code, expected reply code));
    // a result of 0 or more means sent.
    using SendFunction = std::function<int(std::string, bool, std::pair<int, int>)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // Status reports held while no listener is set; the oldest go first.
    static constexpr std::size_t kMaxHeldReports = 64;
    // Report codes.
    static constexpr int kBatteryCode = 33;
    static constexpr int kMemoryCode = 34;
    static constexpr int kRssiCode = 35;

    CBLEAdapter();
    ~CBLEAdapter() override;

    // Stores the listener and hands it the held reports, oldest first, with a
    // pause of 100 ms after each; null keeps them.
    void setListener(IDataListener* listener) override;
    // Delivers the report to the listener (with the held ones first) while a
    // session uses the device; a listener without sessions is dropped; without
    // a listener the report is held.
    virtual void notify(const std::string& text, int code);

    virtual void setRssi(int value);
    int getRssi() const;
    void setBattery(int level);
    void setMemory(int level);
    int getBattery() const;
    int getMemory() const;
    virtual void setSendFunction(SendFunction function);

    // Sessions that use the device (their data-listener face).
    void addSession(IDataListener* session);
    // Clears the listener when it is this session, then forgets the session.
    void removeSession(IDataListener* session);
    std::size_t sessionCount() const;

    // Every fixed wait of the adapter goes through this; tests replace it.
    void setSleep(Sleep sleep);

    bool stopMeasurement() override;
    int onDataReceived(const std::vector<std::uint8_t>& bytes) override { return 1; }
    std::string getStatusText() const { return "\"\""; }

protected:
    void pause(std::chrono::milliseconds duration);
    // The send function, called outside every adapter lock but the caller's;
    // -1 without one.
    int send(const std::string& text, bool wait, std::pair<int, int> pair);
    // A status text: {"serial":"<serial>","<key>":<value>}.
    std::string statusText(const char* key, int value);
    IDataListener* listener() const;

    mutable std::mutex m_listenerMutex;  // guards m_listener and m_queuedReports
    mutable std::mutex m_sessionMutex;
    std::vector<IDataListener*> m_sessions;
    mutable std::mutex m_statusMutex;  // guards the levels, the send function and the sleep
    int m_rssi = 0;
    int m_battery = 0;
    int m_memory = 0;
    SendFunction m_sendFunction;
    Sleep m_sleep;
};

}  // namespace core
