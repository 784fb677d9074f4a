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
#include <set>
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
// Discovery converges: a hot-plug notice is followed by further scans until
// the listed set has stayed the same for a few scans, a notice that arrives
// during a scan makes another one, and an interface that failed to open is
// opened again after a growing pause. Scanning and identification run on the
// polling thread only; the device lists a command asks for are those the last
// cycle found.
//
// Lock order: device lock, then adapter lock, then listener lock. The map
// lock only guards the device map while it is changed or copied, so
// listeners may ask for the devices from the polling thread.
class CUSBZelvoDevicesController {
public:
    using AdapterFactory = std::function<std::shared_ptr<CUSBT4Adapter>(const std::string& productName)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int kMissedCyclesBeforeRemoval = 5;
    // Scans after a hot-plug notice, and again after each scan that found the
    // listed set changed: drivers list a new interface some time after it.
    static constexpr int kFollowUpScans = 6;
    // Pause before an interface that failed to open is opened again; it
    // doubles with each failure up to the longest.
    static constexpr std::chrono::seconds kFirstOpenRetry{1};
    static constexpr std::chrono::seconds kLongestOpenRetry{30};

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
    // What the interfaces reported in the last polling cycle, with their
    // current lock flags; never waits for an interface.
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
    // Replaces the clock of the open retries.
    void setClock(Now now);
    // Replaces the number of scans after a notice (kFollowUpScans).
    void setFollowUpScans(int scans);

private:
    // A record of the last cycle with the adapter that gave it.
    struct KnownRecord {
        DeviceInfo record;
        std::shared_ptr<CUSBT4Adapter> adapter;
    };
    struct OpenRetry {
        int failures = 0;
        Clock::time_point next;
    };

    void run();
    std::vector<KnownRecord> collectDeviceInfo();
    bool openRetryDue(Clock::time_point now) const;
    // Lists the FTDI devices and opens the new ones; whether the listed set
    // differs from the previous scan.
    bool rescan();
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
    std::atomic<int> m_followUpLimit{kFollowUpScans};
    int m_followUpScans = 0;                          // under m_adapterLock
    std::set<std::string> m_lastListed;               // under m_adapterLock
    std::map<std::string, OpenRetry> m_openRetries;   // under m_adapterLock; by key
    Now m_now;
    std::mutex m_recordsLock;
    std::vector<KnownRecord> m_knownRecords;  // guarded by m_recordsLock
    std::map<std::string, int> m_missedCycles;  // polling thread only
    std::atomic<std::thread::id> m_cycleThread;  // the thread inside pollOnce, if any

    std::mutex m_sleepMutex;
    std::condition_variable m_wake;
    Sleep m_sleep;  // empty: wait on m_wake
};

}  // namespace core
