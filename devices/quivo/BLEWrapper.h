#pragma once

#include "devices/quivo/BleCentralManager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The Bluetooth LE transport under the Bluetooth devices controller: the
// bridge to the central manager and the wrapper that fans the central's
// events out to named listeners.
namespace core {

using BlePeripheral = qble::PeripheralId;

// The central stack the transport runs on: a backend, the device-check timer
// (null: a thread timer) and the clock of the last-seen times (empty: the
// steady clock).
struct BlePlatform {
    std::shared_ptr<qble::ICentral> central;
    std::shared_ptr<qble::ITimer> timer;
    qble::CBleCentralManager::Clock clock;
    qble::CBleCentralManager::LogSink log;
};

// Between the controller and the central manager: holds the manager and the
// six callbacks, passes texts both ways and splits messages into writes.
class CBLECentralBridge : public qble::ICentralManagerListener {
public:
    using ConnectionStateCallback = std::function<void(BlePeripheral, int)>;
    using DisconnectedCallback = std::function<void(BlePeripheral, int)>;
    using PeripheralDataCallback = std::function<void(BlePeripheral, int, const std::uint8_t*, std::size_t)>;
    using DiscoveringStartedCallback = std::function<void(const std::string&)>;
    using DeviceListCallback = std::function<void(BlePeripheral, int)>;
    using DeviceIdentifiedCallback = std::function<void(BlePeripheral, std::uint64_t)>;

    explicit CBLECentralBridge(BlePlatform platform);
    ~CBLECentralBridge() override;
    CBLECentralBridge(const CBLECentralBridge&) = delete;
    CBLECentralBridge& operator=(const CBLECentralBridge&) = delete;

    // Makes the central manager (once).
    void createManager();
    // Starts the central manager: it scans once the central is powered on.
    void start();
    // Stops the device check (joined) and leaves the central's events; no
    // callback runs once this returns (unless called from one).
    void stop();

    void setOnConnectionState(ConnectionStateCallback callback);
    void setOnDisconnected(DisconnectedCallback callback);
    void setOnPeripheralData(PeripheralDataCallback callback);
    void setOnDiscoveringStarted(DiscoveringStartedCallback callback);
    void setOnDeviceListChanged(DeviceListCallback callback);
    void setOnDeviceIdentified(DeviceIdentifiedCallback callback);

    // false when no listed sensor has the identifier text.
    bool connect(const std::string& identifier);
    bool disconnect(const std::string& identifier);
    // Gives up a connection attempt.
    bool cancel(const std::string& identifier);
    // Name and identifier text of a listed sensor (both empty otherwise).
    void getSensor(BlePeripheral peripheral, std::string& name, std::string& identifier) const;
    int getRemoteRSSI(BlePeripheral peripheral) const;
    bool getConnectionStatus(BlePeripheral peripheral) const;
    // Hex text, two digits a byte, at most 40 bytes: up to 20 bytes go out in
    // one write, more in two. 0: not sent. done, when given, gets the answer
    // of the writes of a message sent (CBleCentralManager::WriteDone).
    qble::CBleCentralManager::MessageId sendHex(BlePeripheral peripheral, const std::string& hex,
                                                qble::CBleCentralManager::WriteDone done = {});
    // Ends the wait for a message's writes (CBleCentralManager::endMessage).
    void endMessage(BlePeripheral peripheral, qble::CBleCentralManager::MessageId message);

    // The central manager (null before createManager).
    qble::CBleCentralManager* manager() const { return m_manager.get(); }

    // qble::ICentralManagerListener
    void onDiscoveringStarted(const std::string& text) override;
    void onDeviceListChanged(BlePeripheral peripheral, int event) override;
    void onDeviceIdentified(BlePeripheral peripheral, std::uint64_t number) override;
    void onConnectionState(BlePeripheral peripheral, int status) override;
    void onDisconnected(BlePeripheral peripheral, int status) override;
    void onData(BlePeripheral peripheral, int number, const std::uint8_t* data, std::size_t length) override;

private:
    template <class Callback>
    Callback copy(const Callback& callback) const;

    BlePlatform m_platform;
    std::unique_ptr<qble::CBleCentralManager> m_manager;

    // m_callbacksMutex guards the six callbacks; a callback is copied under
    // it and called outside it.
    mutable std::mutex m_callbacksMutex;
    ConnectionStateCallback m_onConnectionState;
    DisconnectedCallback m_onDisconnected;
    PeripheralDataCallback m_onPeripheralData;
    DiscoveringStartedCallback m_onDiscoveringStarted;
    DeviceListCallback m_onDeviceListChanged;
    DeviceIdentifiedCallback m_onDeviceIdentified;
};

// What the Bluetooth devices controller holds of the transport.
class IBLEWrapper {
public:
    using DiscoveringStartedListener = std::function<void(const std::string&)>;
    using DeviceListListener = std::function<void(BlePeripheral, int)>;
    using DeviceIdentifiedListener = std::function<void(BlePeripheral, std::uint64_t)>;

    virtual ~IBLEWrapper() = default;
    virtual int start() = 0;
    // A listener already stored under the name is replaced.
    virtual void addDiscoveringStartedListener(const std::string& name, DiscoveringStartedListener listener) = 0;
    virtual void addDeviceListListener(const std::string& name, DeviceListListener listener) = 0;
    virtual void addDeviceIdentifiedListener(const std::string& name, DeviceIdentifiedListener listener) = 0;
};

class CMacBLEWrapper : public IBLEWrapper {
public:
    // Makes the bridge and its central manager; start begins the scanning,
    // so listeners added before it miss no event.
    explicit CMacBLEWrapper(BlePlatform platform);
    ~CMacBLEWrapper() override;

    // Starts the central manager; -1 as the platform side gives no result.
    int start() override;
    // Stops the transport (see CBLECentralBridge::stop).
    void stop();

    void addDiscoveringStartedListener(const std::string& name, DiscoveringStartedListener listener) override;
    void addDeviceListListener(const std::string& name, DeviceListListener listener) override;
    void addDeviceIdentifiedListener(const std::string& name, DeviceIdentifiedListener listener) override;

    CBLECentralBridge& bridge() { return *m_bridge; }

private:
    void dispatchDiscoveringStarted(const std::string& text);
    void dispatchDeviceListChanged(BlePeripheral peripheral, int event);
    void dispatchDeviceIdentified(BlePeripheral peripheral, std::uint64_t number);

    std::unique_ptr<CBLECentralBridge> m_bridge;
    // m_listenersMutex guards the three maps; listeners are copied under it
    // and called outside it, in name order.
    std::mutex m_listenersMutex;
    std::map<std::string, DiscoveringStartedListener> m_discoveringStartedListeners;
    std::map<std::string, DeviceListListener> m_deviceListListeners;
    std::map<std::string, DeviceIdentifiedListener> m_deviceIdentifiedListeners;
};

}  // namespace core
