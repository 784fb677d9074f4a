#pragma once

#include "common/CallGate.h"
#include "core/DevicesManager.h"
#include "devices/quivo/BLEWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core {

class CDevice;
class CDeviceWithSensor;
class CQxrBleDevice;
class IDevicesListener;

class IBLEDevicesController {
public:
    virtual void addListener(IDevicesListener* listener) = 0;
    virtual void removeListener(IDevicesListener* listener) = 0;
    virtual void connect(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& devices) = 0;
    virtual int disconnect(const std::shared_ptr<CDevice>& device) = 0;
    virtual DeviceMap getDevices() = 0;
    virtual ~IBLEDevicesController() = default;
};

// Turns the Quivo sensors that the Bluetooth transport reports into devices:
// one adapter, one device and its unit per accepted sensor, announced to the
// sessions. A session's lock connects the sensor, its unlock asks the sensor
// to disconnect. The adapters' messages go out through sendCommand.
//
// Locks: m_connectMutex (connects, never held while waiting), then
// m_listenerMutex (the listeners and every notification), then the table
// mutexes m_devicesMutex and m_pendingMutex (only to read or change their
// table, never held while calling out), then a record's m_sendMutex.
class CBLEMacDevicesController : public IBLEDevicesController {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // How long a connect waits for the sensor to come up.
    static constexpr std::chrono::milliseconds kConnectWait{5000};
    // How long a command waits for the answer to its writes and its reply.
    static constexpr std::chrono::milliseconds kReplyWait{1000};
    // Pauses around the lock report.
    static constexpr std::chrono::milliseconds kLockPause{300};
    static constexpr int kDeviceKind = 19;

    // Makes the transport on the platform and starts it.
    explicit CBLEMacDevicesController(BlePlatform platform, Sleep sleep = {});
    ~CBLEMacDevicesController() override;
    CBLEMacDevicesController(const CBLEMacDevicesController&) = delete;
    CBLEMacDevicesController& operator=(const CBLEMacDevicesController&) = delete;

    // Stops the transport: no handler runs once this returns.
    void stop();
    // Tests: the bounds of the connect and reply waits.
    void setWaits(std::chrono::milliseconds connect, std::chrono::milliseconds reply);

    void addListener(IDevicesListener* listener) override;
    void removeListener(IDevicesListener* listener) override;
    void connect(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& devices) override;
    int disconnect(const std::shared_ptr<CDevice>& device) override;
    // The devices by identifier key.
    DeviceMap getDevices() override;

    // Sends a message to the sensor of the identifier key as its adapter does:
    // waits (bounded by the reply wait) for the answer to its writes and, when
    // asked, for a reply. 1, or -1 without such a sensor, for a write refused
    // or not answered, or a reply that does not come.
    int sendTo(const std::string& key, const std::string& hex, bool wait);

    // Whether the device is one of this controller's.
    bool owns(const std::shared_ptr<CDevice>& device);

    // Identifier key of an identifier text, and the text of a key.
    static std::string keyOf(const std::string& text);
    static std::string identifierOf(const std::string& key);
    // The device serial of an identifier key and a name key.
    static std::string serialOf(const std::string& key, const std::string& nameKey);

    CMacBLEWrapper& wrapper() { return *m_wrapper; }

    // Transport handlers (public for the tests that drive them).
    void onDiscoveringStarted(const std::string& text);
    void onDeviceListChanged(BlePeripheral peripheral, int event);
    void onDeviceIdentified(BlePeripheral peripheral);
    void onConnectionState(BlePeripheral peripheral, int status);
    void onDisconnected(BlePeripheral peripheral, int number);
    void onPeripheralData(BlePeripheral peripheral, int number, const std::uint8_t* data, std::size_t length);

private:
    struct BLEMacDev {
        std::atomic<BlePeripheral> peripheral{0};
        std::string key;
        std::string identifier;
        std::shared_ptr<CQxrBleDevice> device;
        int typeId = 0;
        // Guarded by the controller's m_devicesMutex.
        bool disconnectRequested = false;
        bool connecting = false;
        // sendMutex pairs one command with its reply; replyMutex guards the
        // fields below.
        std::mutex sendMutex;
        std::mutex replyMutex;
        std::condition_variable replyCondition;
        bool replied = false;
        std::uint64_t sendNumber = 0;  // of the latest command
        int written = 0;               // its writes' answer: 0 none yet, 1 taken, -1 refused
        bool connectReported = false;
        bool removed = false;  // no longer the controller's: sends nothing
    };
    struct PendingPeripheral {
        std::string nameKey;
        std::string identifier;  // as the transport gives it
        int typeId = 0;
        BlePeripheral peripheral = 0;
    };

    std::shared_ptr<BLEMacDev> recordOf(BlePeripheral peripheral);
    std::shared_ptr<BLEMacDev> recordByKey(const std::string& key);
    std::shared_ptr<BLEMacDev> build(BlePeripheral peripheral, const std::string& key, const PendingPeripheral& entry);
    int sendCommand(const std::string& hex, bool wait, const std::weak_ptr<BLEMacDev>& weak);
    std::chrono::milliseconds connectWait() const { return std::chrono::milliseconds(m_connectWaitMs.load()); }
    std::chrono::milliseconds replyWait() const { return std::chrono::milliseconds(m_replyWaitMs.load()); }
    template <class Call>
    void tellListeners(Call call);
    void pause(std::chrono::milliseconds duration);
    static void markRemoved(BLEMacDev& record);

    std::mutex m_connectMutex;
    std::unique_ptr<CMacBLEWrapper> m_wrapper;
    Sleep m_sleep;
    std::atomic<std::chrono::milliseconds::rep> m_connectWaitMs{kConnectWait.count()};
    std::atomic<std::chrono::milliseconds::rep> m_replyWaitMs{kReplyWait.count()};

    std::mutex m_devicesMutex;  // guards m_devices and the records' request flags
    std::map<std::string, std::shared_ptr<BLEMacDev>> m_devices;
    std::mutex m_pendingMutex;  // guards m_pendingPeripherals
    std::map<std::string, PendingPeripheral> m_pendingPeripherals;

    std::mutex m_listenerMutex;  // guards m_listeners and is held while they are told
    std::list<IDevicesListener*> m_listeners;

    // The adapters' send functions hold the gate; the destructor closes it.
    std::shared_ptr<CallGate> m_sendGate = std::make_shared<CallGate>();
};

// The Bluetooth LE device manager (kind 2 of the global device manager).
class CBLEDevicesManager : public IDevicesManager {
public:
    using PlatformFactory = std::function<BlePlatform()>;

    // The factory gives the platform the controller runs on when the manager
    // starts; a platform without a central starts nothing.
    explicit CBLEDevicesManager(PlatformFactory factory, CBLEMacDevicesController::Sleep sleep = {});
    ~CBLEDevicesManager() override;

    // Makes the controller, which starts scanning (once).
    void start() override;
    // Stops the controller's transport; the devices stay listed.
    void stop() override;
    void addListener(IDevicesListener* listener) override;
    void removeListener(IDevicesListener* listener) override;
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked) override;
    int unlockDevice(const std::shared_ptr<CDevice>& device) override;
    DeviceMap getDevices() override;
    std::optional<int> getSignalStrength(const std::shared_ptr<CDevice>& device) override;

    CBLEMacDevicesController* controller();

private:
    PlatformFactory m_factory;
    CBLEMacDevicesController::Sleep m_sleep;
    std::mutex m_mutex;  // guards m_controller
    std::shared_ptr<CBLEMacDevicesController> m_controller;
};

}  // namespace core
