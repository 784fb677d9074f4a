#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/DevicesManager.h"
#include "devices/tarvo4/TunnelTiming.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace NBonjour {
class IBonjour;
struct Service;
}  // namespace NBonjour

namespace core {

class CTCPT4WavriLink2Adapter;
class IDevicesListener;

// A Wavri-Link 2 on the network: its device, which also knows whether
// another computer holds the interface.
class CT4TCPWavriLink2 : public CDeviceWithT4Sensor {
public:
    explicit CT4TCPWavriLink2(std::shared_ptr<CTCPT4WavriLink2Adapter> adapter);

    // Stored here and in the adapter.
    void setLockedByOther(bool locked);
    bool isLockedByOther() const { return m_lockedByOther; }
    const std::shared_ptr<CTCPT4WavriLink2Adapter>& tcpAdapter() const { return m_tcpAdapter; }

private:
    std::shared_ptr<CTCPT4WavriLink2Adapter> m_tcpAdapter;
    std::atomic<bool> m_lockedByOther{false};
};

}  // namespace core

// One announcement of a Wavri-Link 2 as the browser reads it.
struct ServiceRecord {
    std::string name;     // the instance name with "-" replaced by "_"
    std::string address;  // IPv4 address text; empty when not resolved
    int port = 0;
    int sensorId = -1;    // TXT "sensor"
    bool locked = false;  // TXT "locked" is "true"
    int event = 0;        // 1 resolved, 2 removed

    bool sameState(const ServiceRecord& other) const
    {
        return locked == other.locked && sensorId == other.sensorId && address == other.address;
    }
};

// Reads a service event; false for an event that is not a Wavri-Link 2's
// (without the TXT keys "sensor" and "locked", or a "sensor" that is no
// number in range), which is dropped.
bool readServiceRecord(const NBonjour::Service& service, ServiceRecord& record);

// The devices and adapters of the Wavri-Link 2 interfaces found on the
// network, and the sessions told of them.
//
// Locks: m_listenerMutex (the sessions, held while they are told), then
// m_tableMutex (the two tables, never held while sessions are told or an
// adapter is asked anything that waits).
class CZeroConfBrowser {
public:
    virtual ~CZeroConfBrowser() = default;

    void addSession(core::IDevicesListener* session);
    void removeSession(core::IDevicesListener* session);
    // Connects the tunnel of the named interface and appends its device; a
    // tunnel that does not open locks nothing.
    void lockDevice(const std::string& name, std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked);
    // 0 when the device was one of ours and is unlocked, -1 otherwise.
    int unlockDevice(const std::shared_ptr<core::CDevice>& device);
    core::DeviceMap getDevices();
    virtual core::DeviceInfoList getDeviceInfoList();
    bool owns(const std::shared_ptr<core::CDevice>& device);

protected:
    // configPort: the port of the interfaces' configuration service (80 on a
    // real network); timing: the waits of the interfaces' adapters.
    CZeroConfBrowser(int configPort, core::TunnelTiming timing) : m_configPort(configPort), m_timing(timing) {}

    void onServiceResolved(const std::string& name, const std::string& address, int port, int sensorId, bool locked);
    void onServiceRemoved(const std::string& name);

private:
    template <class Call>
    void tellSessions(Call call);
    std::shared_ptr<core::CT4TCPWavriLink2> deviceOf(const std::string& name);

    std::mutex m_listenerMutex;  // guards m_sessions; held while they are told
    std::list<core::IDevicesListener*> m_sessions;
    std::mutex m_tableMutex;  // guards m_devices and m_adapters
    std::map<std::string, std::shared_ptr<core::CT4TCPWavriLink2>> m_devices;
    std::map<std::string, std::shared_ptr<core::CTCPT4WavriLink2Adapter>> m_adapters;
    const int m_configPort;
    const core::TunnelTiming m_timing;
};

// Browses "_ws._tcp." and handles each announcement on a thread of its own,
// so that the firmware query of a new interface never holds up the
// zero-configuration service.
class CWindowsZeroConfBrowser : public CZeroConfBrowser {
public:
    static constexpr const char* kServiceType = "_ws._tcp.";
    static constexpr const char* kDomain = "local.";
    // Announcements waiting to be handled; further ones are dropped.
    static constexpr std::size_t kMaxQueued = 256;

    explicit CWindowsZeroConfBrowser(NBonjour::IBonjour& bonjour, int configPort = 80, core::TunnelTiming timing = {});
    ~CWindowsZeroConfBrowser() override;
    CWindowsZeroConfBrowser(const CWindowsZeroConfBrowser&) = delete;
    CWindowsZeroConfBrowser& operator=(const CWindowsZeroConfBrowser&) = delete;

    // Handles one announcement on the caller's thread (the worker's body).
    void onService(const NBonjour::Service& service);
    // Tests: waits until every announcement queued so far is handled.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    struct Inbox;
    void run();

    NBonjour::IBonjour& m_bonjour;
    std::map<std::string, ServiceRecord> m_services;  // the worker's own
    std::shared_ptr<Inbox> m_inbox;
    std::thread m_thread;  // the last member: it starts once the others are set
};

// Forwards to the browser it owns.
class CWaLi2DevicesController {
public:
    explicit CWaLi2DevicesController(NBonjour::IBonjour& bonjour, int configPort = 80, core::TunnelTiming timing = {});

    void addSession(core::IDevicesListener* session) { m_browser->addSession(session); }
    void removeSession(core::IDevicesListener* session) { m_browser->removeSession(session); }
    void lockDevice(const std::string& name, std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked)
    {
        m_browser->lockDevice(name, locked);
    }
    int unlockDevice(const std::shared_ptr<core::CDevice>& device) { return m_browser->unlockDevice(device); }
    core::DeviceInfoList getDeviceInfoList() { return m_browser->getDeviceInfoList(); }
    core::DeviceMap getDevices() { return m_browser->getDevices(); }
    CWindowsZeroConfBrowser& browser() { return *m_browser; }

private:
    std::shared_ptr<CWindowsZeroConfBrowser> m_browser;
};

// The network devices manager (kind 1 of the global device manager): the
// Wavri-Link 2 interfaces found on the network, from construction on.
class CTCPDevicesManager : public core::IDevicesManager {
public:
    explicit CTCPDevicesManager(NBonjour::IBonjour& bonjour, int configPort = 80, core::TunnelTiming timing = {});

    void start() override {}
    void stop() override {}
    void addListener(core::IDevicesListener* listener) override { m_controller.addSession(listener); }
    void removeListener(core::IDevicesListener* listener) override { m_controller.removeSession(listener); }
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked) override
    {
        m_controller.lockDevice(serial, locked);
    }
    int unlockDevice(const std::shared_ptr<core::CDevice>& device) override
    {
        return m_controller.unlockDevice(device);
    }
    core::DeviceInfoList getDeviceInfoList() override { return m_controller.getDeviceInfoList(); }
    core::DeviceMap getDevices() override { return m_controller.getDevices(); }
    bool isShownLocked(const std::shared_ptr<core::CDevice>& device) override;
    std::optional<std::string> getAddress(const std::shared_ptr<core::CDevice>& device) override;

    CWaLi2DevicesController& controller() { return m_controller; }

private:
    CWaLi2DevicesController m_controller;
};
