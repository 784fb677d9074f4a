#pragma once

#include "common/CallGate.h"
#include "core/DevicesManager.h"
#include "devices/quivo/platform/LibUSBWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
class CQxrBleAdapter;
class IDevicesListener;

// Turns the Quivo sensors found on USB into devices: one adapter, one
// device and its unit per sensor, announced to the sessions. It is the
// adapters' transport: their messages go out through sendMessage and the
// sensor's bytes come back through a receive transfer while the sensor is
// locked.
//
// Rescans run on a thread of the controller's own, so a hot-plug notice
// returns at once and the device lists a command asks for are those of the
// last scan. No bulk write is made under the scan lock.
//
// Lock order: scan lock or device lock, then the wrapper's locks, then the
// session lock; the map lock is only held to change or copy the maps.
class CUSBQXRDevicesController {
public:
    // Pause between a hot-plug notice and the scan: the sensor settles.
    static constexpr std::chrono::milliseconds kSettle{500};
    // Pause after each write.
    static constexpr std::chrono::milliseconds kSendPause{100};
    // How long a send that waits for its reply waits.
    static constexpr std::chrono::milliseconds kReplyWait{3000};
    static constexpr int kReceiveBuffer = 64;
    static constexpr int kStirlingReceiveBuffer = 12800;
    static constexpr int kStirlingTypeId = 50968;

    explicit CUSBQXRDevicesController(std::shared_ptr<qusb::Bus> bus = qusb::bus());
    virtual ~CUSBQXRDevicesController();
    CUSBQXRDevicesController(const CUSBQXRDevicesController&) = delete;
    CUSBQXRDevicesController& operator=(const CUSBQXRDevicesController&) = delete;

    // Opens the transport and starts the scan thread.
    void start();
    // Ends the scan thread, stops every receive transfer and closes the transport.
    void stop();
    // Asks the scan thread for a rescan; returns at once.
    void onDevicesWereChanged();
    // One rescan on the caller's thread (the scan thread's body).
    void rescan();

    void addSession(IDevicesListener* session);
    void removeSession(IDevicesListener* session);
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked);
    int unlockDevice(const std::shared_ptr<CDevice>& device);
    DeviceMap getDevices();
    // One record per device of the last scan, with its lock flag; asks no sensor.
    DeviceInfoList getDeviceInfoList();
    void prepareDevice(const std::string& serial);

    // The adapters' send function: 1 when sent (and, with wait, answered),
    // -1 when no answer came in time or the write failed, 0 for a sensor
    // without a device.
    int sendMessage(const std::string& text, bool wait, const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor);

    // The sensor record of the serial from the last scan; null when none.
    std::shared_ptr<LibUSBQuivoDescriptor> descriptor(const std::string& serial) { return descriptorOf(serial); }
    // Tests: the pause after a notice and after each write.
    void setPauses(std::chrono::milliseconds settle, std::chrono::milliseconds afterSend);
    // Scans run since the start; for tests that wait for one.
    long long scanCount() const { return m_scans.load(); }
    CLibUSBWrapper& wrapper() { return m_wrapper; }

private:
    struct Receive;
    void run();
    std::shared_ptr<CDevice> build(const std::string& serial, const std::shared_ptr<LibUSBQuivoDescriptor>& record);
    std::shared_ptr<LibUSBQuivoDescriptor> descriptorOf(const std::string& serial);
    std::shared_ptr<CQxrBleAdapter> adapterOf(const std::string& serial);
    // Stops the sensor's receive transfer and gives back its event-thread use.
    void endReceive(const std::string& serial);
    template <class Call>
    void tellSessions(Call call);

    CLibUSBWrapper m_wrapper;

    std::mutex m_mapLock;  // guards the two maps
    DeviceMap m_devices;
    QuivoSensorMap m_descriptors;

    std::mutex m_scanLock;
    std::mutex m_deviceLock;
    std::mutex m_sessionLock;
    std::list<IDevicesListener*> m_sessions;  // guarded by m_sessionLock; not owned

    std::mutex m_receiveLock;  // guards m_receives
    std::map<std::string, Receive> m_receives;

    std::mutex m_threadLock;  // guards the flags below and the thread
    std::condition_variable m_wake;
    bool m_started = false;
    bool m_stop = false;
    bool m_rescan = false;
    std::thread m_thread;
    std::atomic<std::chrono::milliseconds::rep> m_settleMs{kSettle.count()};
    std::atomic<std::chrono::milliseconds::rep> m_sendPauseMs{kSendPause.count()};
    std::atomic<long long> m_scans{0};
    // The adapters' send functions hold the gate: the destructor closes it,
    // after waking their reply waits, before anything they use goes.
    std::shared_ptr<CallGate> m_sendGate = std::make_shared<CallGate>();
    std::atomic<bool> m_ending{false};
};

}  // namespace core
