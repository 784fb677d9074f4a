#pragma once

#include "core/DeviceInfo.h"
#include "core/DevicesManager.h"
#include "devices/tarvo4/FTDIWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {

class CDevice;
class CDeviceWithSensor;
class CUSBT4Adapter;
class IDevicesListener;

// Keeps the set of Tarvo4 interfaces plugged in over USB. A polling thread
// lists the FTDI devices, makes an adapter per new device (by its USB product
// name) and a device per interface (by the device type the adapter read),
// follows the plugged sensor units, removes interfaces that stopped
// answering and tells the sessions.
//
// Lock order: device lock, then adapter lock, then listener lock. The map
// lock only guards the device map while it is changed or copied, so
// listeners may ask for the devices from the polling thread.
class CUSBZelvoDevicesController {
public:
    using AdapterFactory = std::function<std::shared_ptr<CUSBT4Adapter>(const std::string& productName)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static constexpr int kMissedCyclesBeforeRemoval = 5;

    // The adapter for a USB product name, by its first characters; empty when
    // no adapter serves the name.
    static std::shared_ptr<CUSBT4Adapter> makeAdapter(const std::string& productName);
    // Whether adapters of this product name take part in the device numbering.
    static bool isNumbered(const std::string& productName);

    explicit CUSBZelvoDevicesController(std::unique_ptr<IFTDIWrapper> scanner = createFTDIWrapper(),
                                        AdapterFactory factory = &CUSBZelvoDevicesController::makeAdapter);
    ~CUSBZelvoDevicesController();
    CUSBZelvoDevicesController(const CUSBZelvoDevicesController&) = delete;
    CUSBZelvoDevicesController& operator=(const CUSBZelvoDevicesController&) = delete;

    void startPolling();
    // Ends the polling thread and waits for it; final.
    void stopPolling();
    void setRescanFlag();
    DeviceInfoList getDeviceInfoList();
    DeviceMap getDevices();
    void addSession(IDevicesListener* session);
    void removeSession(IDevicesListener* session);
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked);
    int unlockDevice(const std::shared_ptr<CDevice>& device);

    // One polling cycle without its leading sleep; the polling thread's body.
    void pollOnce();
    // Replaces the waits of the polling cycle (tests pass a no-op).
    void setSleep(Sleep sleep);

private:
    void run();
    void rescan();
    void createDevices(const DeviceInfoList& records, bool& changed);
    void applySensorRule(const std::shared_ptr<CDevice>& device, const DeviceInfo& record);
    void removeDevice(const std::string& key, const std::shared_ptr<CDevice>& device,
                      std::unique_lock<std::mutex>& deviceLock);
    int unlockHeld(const std::shared_ptr<CDevice>& device);
    template <class Call>
    void tellListeners(Call call);
    void sleepFor(std::chrono::milliseconds duration);

    std::mutex m_mapLock;
    DeviceMap m_devices;  // guarded by m_mapLock; changed only by the polling thread under m_deviceLock
    std::map<std::string, std::shared_ptr<CUSBT4Adapter>> m_adapters;  // guarded by m_adapterLock
    std::thread m_pollingThread;
    std::list<IDevicesListener*> m_listeners;  // guarded by m_listenerLock; not owned
    std::mutex m_deviceLock;
    std::mutex m_listenerLock;
    std::recursive_mutex m_adapterLock;
    std::unique_ptr<IFTDIWrapper> m_scanner;  // used under m_adapterLock
    AdapterFactory m_factory;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_retry{false};
    std::atomic<bool> m_rescan{true};
    std::map<std::string, int> m_missedCycles;  // polling thread only
    std::atomic<std::thread::id> m_cycleThread;  // the thread inside pollOnce, if any

    std::mutex m_sleepMutex;
    std::condition_variable m_wake;
    Sleep m_sleep;  // empty: wait on m_wake
};

}  // namespace core
