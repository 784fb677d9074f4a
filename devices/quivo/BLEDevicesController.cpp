#include "devices/quivo/BLEDevicesController.h"

#include "core/Adapter.h"
#include "core/DataListener.h"
#include "core/DevicesListener.h"
#include "core/QxrBleDevice.h"
#include "core/QxrTypeCodes.h"
#include "core/Sensor.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrProtocol.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace core {

namespace {

constexpr const char* kListenerName = "MacDeviceController";

// Set while this thread runs a handler of the transport's events: the
// transport answers writes on that same thread, so a send made there cannot
// wait for the answer.
thread_local int t_transportEvents = 0;

struct TransportEvent {
    TransportEvent() { ++t_transportEvents; }
    ~TransportEvent() { --t_transportEvents; }
    TransportEvent(const TransportEvent&) = delete;
    TransportEvent& operator=(const TransportEvent&) = delete;
};

std::string replaced(std::string text, char from, char to)
{
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- controller

CBLEMacDevicesController::CBLEMacDevicesController(BlePlatform platform, Sleep sleep)
    : m_wrapper(std::make_unique<CMacBLEWrapper>(std::move(platform))), m_sleep(std::move(sleep))
{
    m_wrapper->addDiscoveringStartedListener(kListenerName,
                                             [this](const std::string& text) { onDiscoveringStarted(text); });
    m_wrapper->addDeviceListListener(
        kListenerName, [this](BlePeripheral peripheral, int event) { onDeviceListChanged(peripheral, event); });
    m_wrapper->addDeviceIdentifiedListener(
        kListenerName, [this](BlePeripheral peripheral, std::uint64_t) { onDeviceIdentified(peripheral); });
    CBLECentralBridge& bridge = m_wrapper->bridge();
    bridge.setOnConnectionState([this](BlePeripheral peripheral, int status) { onConnectionState(peripheral, status); });
    bridge.setOnDisconnected([this](BlePeripheral peripheral, int number) { onDisconnected(peripheral, number); });
    bridge.setOnPeripheralData([this](BlePeripheral peripheral, int number, const std::uint8_t* data,
                                      std::size_t length) { onPeripheralData(peripheral, number, data, length); });
    m_wrapper->start();
}

CBLEMacDevicesController::~CBLEMacDevicesController()
{
    // Devices may outlive the controller in the sessions, and their threads
    // may be sending: the stop wakes the sends that wait, and none reaches
    // the controller once the gate is closed.
    stop();
    m_sendGate->close();
}

void CBLEMacDevicesController::stop()
{
    m_wrapper->stop();
    // Senders and connects still waiting give up now.
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (auto& [key, record] : m_devices)
        markRemoved(*record);
}

void CBLEMacDevicesController::markRemoved(BLEMacDev& record)
{
    {
        std::lock_guard<std::mutex> lock(record.replyMutex);
        record.removed = true;
    }
    record.replyCondition.notify_all();
}

void CBLEMacDevicesController::setWaits(std::chrono::milliseconds connect, std::chrono::milliseconds reply)
{
    m_connectWaitMs = connect.count();
    m_replyWaitMs = reply.count();
}

std::string CBLEMacDevicesController::keyOf(const std::string& text)
{
    return replaced(text, '-', '_');
}

std::string CBLEMacDevicesController::identifierOf(const std::string& key)
{
    return replaced(key, '_', '-');
}

std::string CBLEMacDevicesController::serialOf(const std::string& key, const std::string& nameKey)
{
    return key + "_" + (nameKey.size() > 5 ? nameKey.substr(5, 4) : std::string());
}

void CBLEMacDevicesController::pause(std::chrono::milliseconds duration)
{
    if (m_sleep)
        m_sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

template <class Call>
void CBLEMacDevicesController::tellListeners(Call call)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    for (IDevicesListener* listener : m_listeners)
        call(*listener);
}

void CBLEMacDevicesController::addListener(IDevicesListener* listener)
{
    if (!listener)
        return;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.push_back(listener);
}

void CBLEMacDevicesController::removeListener(IDevicesListener* listener)
{
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_listeners.remove(listener);
    }
    auto* session = dynamic_cast<IDataListener*>(listener);
    if (!session)
        return;
    for (const auto& [key, device] : getDevices())
        if (auto adapter = std::dynamic_pointer_cast<CBLEAdapter>(device->getAdapter()))
            adapter->removeSession(session);
}

DeviceMap CBLEMacDevicesController::getDevices()
{
    DeviceMap devices;
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (const auto& [key, record] : m_devices)
        devices.emplace(key, record->device);
    return devices;
}

bool CBLEMacDevicesController::owns(const std::shared_ptr<CDevice>& device)
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [&](const auto& entry) { return device && entry.second->device == device; });
}

std::shared_ptr<CBLEMacDevicesController::BLEMacDev> CBLEMacDevicesController::recordOf(BlePeripheral peripheral)
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (const auto& [key, record] : m_devices)
        if (record->peripheral == peripheral)
            return record;
    return nullptr;
}

std::shared_ptr<CBLEMacDevicesController::BLEMacDev> CBLEMacDevicesController::recordByKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    auto found = m_devices.find(key);
    return found == m_devices.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------- transport events

void CBLEMacDevicesController::onDiscoveringStarted(const std::string&) {}

void CBLEMacDevicesController::onDeviceIdentified(BlePeripheral peripheral)
{
    std::string name;
    std::string identifier;
    m_wrapper->bridge().getSensor(peripheral, name, identifier);
    if (identifier.empty())
        return;
    std::wstring wide;
    for (char c : name)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    int typeId = 0;
    if (!qxrSensorTypeFromName(wide, typeId))
        return;
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pendingPeripherals[keyOf(identifier)] = {keyOf(name), identifier, typeId, peripheral};
}

std::shared_ptr<CBLEMacDevicesController::BLEMacDev> CBLEMacDevicesController::build(BlePeripheral peripheral,
                                                                                     const std::string& key,
                                                                                     const PendingPeripheral& entry)
{
    auto adapter = makeQxrAdapter(entry.typeId, kDeviceKind);
    adapter->setName(serialOf(key, entry.nameKey));
    adapter->setSensorTypeId(entry.typeId);
    adapter->open();
    auto device = std::make_shared<CQxrBleDevice>(adapter);
    device->setIdentifier(entry.nameKey);
    device->createSensor(entry.typeId);

    auto record = std::make_shared<BLEMacDev>();
    record->peripheral = peripheral;
    record->key = key;
    record->identifier = entry.identifier;
    record->device = device;
    record->typeId = entry.typeId;
    // The adapter's sends end with the record: a removed record sends nothing.
    std::weak_ptr<BLEMacDev> weak = record;
    // Neither a message the sensor does not answer (expected reply 0, as the
    // stop) nor a start, answered by the data stream that may come later
    // than the bound at low rates, is waited for.
    adapter->setSendFunction([this, gate = m_sendGate, weak](std::string text, bool wait, std::pair<int, int> codes) {
        return gate->enter(
            [&] { return sendCommand(text, wait && codes.second != 0 && codes.second != qxr::kData, weak); }, -1);
    });
    return record;
}

void CBLEMacDevicesController::onDeviceListChanged(BlePeripheral peripheral, int event)
{
    std::map<std::string, PendingPeripheral> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        pending.swap(m_pendingPeripherals);
    }
    std::vector<std::shared_ptr<CDevice>> removed;
    std::vector<std::shared_ptr<CQxrBleDevice>> added;
    for (const auto& [key, entry] : pending) {
        const BlePeripheral source = entry.peripheral ? entry.peripheral : peripheral;
        if (event == 0) {
            // A sensor seen again (after its own disconnect, say) keeps its
            // device: sessions and containers hold it.
            auto known = recordByKey(key);
            if (known && known->typeId == entry.typeId) {
                std::lock_guard<std::mutex> lock(m_devicesMutex);
                known->peripheral = source;
                continue;
            }
            std::shared_ptr<BLEMacDev> record;
            try {
                record = build(source, key, entry);
            } catch (const std::exception& e) {
                std::cout << "Bluetooth sensor " << key << " not added: " << e.what() << std::endl;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_devicesMutex);
                auto& slot = m_devices[key];
                if (slot) {
                    markRemoved(*slot);
                    removed.push_back(slot->device);
                }
                slot = record;
            }
            added.push_back(record->device);
        } else if (event == 1) {
            auto record = recordByKey(key);
            if (!record || m_wrapper->bridge().getConnectionStatus(source))
                continue;
            {
                std::lock_guard<std::mutex> lock(m_devicesMutex);
                auto found = m_devices.find(key);
                if (found == m_devices.end() || found->second != record)
                    continue;
                m_devices.erase(found);
            }
            markRemoved(*record);
            removed.push_back(record->device);
        }
    }
    for (const auto& device : removed) {
        tellListeners([&](IDevicesListener& listener) { listener.onDeviceRemoved(device); });
        tellListeners([&](IDevicesListener& listener) { listener.onDeviceDetached(device); });
    }
    for (const auto& device : added) {
        std::shared_ptr<CDeviceWithSensor> withSensor = device;
        tellListeners([&](IDevicesListener& listener) { listener.onSensorDeviceAdded(withSensor); });
        tellListeners([&](IDevicesListener& listener) { listener.onDeviceAdded(withSensor); });
    }
    // Each device gets the signal strength of its own sensor.
    std::vector<std::pair<std::shared_ptr<CQxrBleDevice>, BlePeripheral>> devices;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        for (const auto& [key, record] : m_devices)
            devices.emplace_back(record->device, record->peripheral);
    }
    for (const auto& [device, source] : devices)
        device->setRssi(m_wrapper->bridge().getRemoteRSSI(source));
}

void CBLEMacDevicesController::onConnectionState(BlePeripheral peripheral, int)
{
    TransportEvent event;
    auto record = recordOf(peripheral);
    if (!record)
        return;
    {
        std::lock_guard<std::mutex> lock(record->replyMutex);
        record->connectReported = true;
    }
    record->replyCondition.notify_all();
}

void CBLEMacDevicesController::onDisconnected(BlePeripheral peripheral, int)
{
    TransportEvent event;
    auto record = recordOf(peripheral);
    if (!record)
        return;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        if (record->disconnectRequested) {
            // The answer to our own disconnect: the device stays.
            record->disconnectRequested = false;
            return;
        }
        auto found = m_devices.find(record->key);
        if (found != m_devices.end() && found->second == record)
            m_devices.erase(found);
    }
    markRemoved(*record);
    // The sensor went by itself.
    std::shared_ptr<CDevice> device = record->device;
    if (record->device->getSensor() && record->device->getSensorId() != 255)
        tellListeners([&](IDevicesListener& listener) { listener.onDeviceRemoved(device); });
    tellListeners([&](IDevicesListener& listener) { listener.onDeviceDetached(device); });
}

void CBLEMacDevicesController::onPeripheralData(BlePeripheral peripheral, int, const std::uint8_t* data,
                                                std::size_t length)
{
    TransportEvent event;
    auto record = recordOf(peripheral);
    if (!record || !data || length == 0)
        return;
    auto adapter = record->device->getAdapter();
    if (!adapter)
        return;
    int result = -1;
    // Not under the send lock: a unit may send from its receive path.
    try {
        result = adapter->onDataReceived(std::vector<std::uint8_t>(data, data + length));
    } catch (const std::exception& e) {
        std::cout << "Bluetooth sensor " << record->key << ": " << e.what() << std::endl;
    }
    if (result < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(record->replyMutex);
        record->replied = true;
    }
    record->replyCondition.notify_all();
}

// ---------------------------------------------------------------- commands

int CBLEMacDevicesController::sendCommand(const std::string& hex, bool wait, const std::weak_ptr<BLEMacDev>& weak)
{
    auto record = weak.lock();
    if (!record)
        return -1;
    {
        std::lock_guard<std::mutex> lock(record->replyMutex);
        if (record->removed)
            return -1;
        record->replied = false;
    }
    std::lock_guard<std::mutex> send(record->sendMutex);
    std::uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(record->replyMutex);
        number = ++record->sendNumber;
        record->written = 0;
    }
    // An answer that comes after a later command began is not this one's.
    auto written = [weak, number](bool ok) {
        auto target = weak.lock();
        if (!target)
            return;
        {
            std::lock_guard<std::mutex> lock(target->replyMutex);
            if (target->sendNumber != number)
                return;
            target->written = ok ? 1 : -1;
        }
        target->replyCondition.notify_all();
    };
    CBLECentralBridge& bridge = m_wrapper->bridge();
    const BlePeripheral peripheral = record->peripheral;
    const auto message = bridge.sendHex(peripheral, hex, written);
    if (message == 0)
        return -1;
    // One bound for both waits: the sensor must take the writes (written
    // with response) and, when asked, reply.
    const auto deadline = std::chrono::steady_clock::now() + replyWait();
    std::unique_lock<std::mutex> lock(record->replyMutex);
    if (t_transportEvents > 0 && record->written == 0)
        record->written = 1;  // the answer cannot come while this thread waits
    record->replyCondition.wait_until(lock, deadline, [&] { return record->written != 0 || record->removed; });
    if (record->written == 0) {
        // Given up: a write answer lost on the way must not hold the next command.
        const bool removed = record->removed;
        lock.unlock();
        bridge.endMessage(peripheral, message);
        if (!removed)
            std::cout << "Bluetooth sensor " << record->key << ": a write was not answered within "
                      << replyWait().count() << " ms" << std::endl;
        return -1;
    }
    if (record->removed || record->written < 0)
        return -1;
    if (!wait)
        return 1;
    const bool replied =
        record->replyCondition.wait_until(lock, deadline, [&] { return record->replied || record->removed; });
    return replied && !record->removed ? 1 : -1;
}

int CBLEMacDevicesController::sendTo(const std::string& key, const std::string& hex, bool wait)
{
    return sendCommand(hex, wait, recordByKey(key));
}

void CBLEMacDevicesController::connect(const std::string& serial,
                                       std::vector<std::shared_ptr<CDeviceWithSensor>>& devices)
{
    std::shared_ptr<BLEMacDev> record;
    {
        // Only the look-up and the claim are serialised: the wait is not.
        std::lock_guard<std::mutex> connecting(m_connectMutex);
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        for (const auto& [key, candidate] : m_devices)
            if (candidate->device->getSerial() == serial)
                record = candidate;
        if (!record || record->connecting || record->device->isLocked())
            return;
        record->connecting = true;
    }
    struct Release {
        CBLEMacDevicesController& self;
        BLEMacDev& record;
        ~Release()
        {
            std::lock_guard<std::mutex> lock(self.m_devicesMutex);
            record.connecting = false;
        }
    } release{*this, *record};

    {
        std::lock_guard<std::mutex> lock(record->replyMutex);
        record->connectReported = false;
    }
    CBLECentralBridge& bridge = m_wrapper->bridge();
    if (!bridge.connect(record->identifier))
        return;
    bool reported = false;
    {
        std::unique_lock<std::mutex> lock(record->replyMutex);
        reported = record->replyCondition.wait_for(lock, connectWait(),
                                                   [&] { return record->connectReported || record->removed; }) &&
                   !record->removed;
    }
    if (!reported) {
        std::cout << "Bluetooth sensor " << serial << ": no connection within " << connectWait().count() << " ms"
                  << std::endl;
        bridge.cancel(record->identifier);
        return;
    }
    std::cout << "caught a SIGHUP.  I should re-read settings." << std::endl;

    auto adapter = std::dynamic_pointer_cast<CBLEAdapter>(record->device->getAdapter());
    std::vector<IDevicesListener*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        listeners.assign(m_listeners.begin(), m_listeners.end());
    }
    if (adapter)
        for (IDevicesListener* listener : listeners)
            if (auto* session = dynamic_cast<IDataListener*>(listener))
                adapter->addSession(session);
    std::shared_ptr<CDeviceWithSensor> device = record->device;
    devices.push_back(device);
    pause(kLockPause);
    std::shared_ptr<CDevice> plain = device;
    tellListeners([&](IDevicesListener& listener) { listener.onDeviceLockChanged(plain, true); });
    pause(kLockPause);
}

int CBLEMacDevicesController::disconnect(const std::shared_ptr<CDevice>& device)
{
    if (!device)
        return -1;
    std::shared_ptr<BLEMacDev> record;
    bool asked = false;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        for (const auto& [key, candidate] : m_devices)
            if (candidate->device == device)
                record = candidate;
        if (!record)
            return -1;
        asked = !record->disconnectRequested;
        record->disconnectRequested = asked;
    }
    if (asked)
        m_wrapper->bridge().disconnect(record->identifier);
    record->device->setLocked(false);
    return asked ? 0 : -1;
}

// ---------------------------------------------------------------- manager

CBLEDevicesManager::CBLEDevicesManager(PlatformFactory factory, CBLEMacDevicesController::Sleep sleep)
    : m_factory(std::move(factory)), m_sleep(std::move(sleep))
{
}

CBLEDevicesManager::~CBLEDevicesManager()
{
    stop();
}

CBLEMacDevicesController* CBLEDevicesManager::controller()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_controller.get();
}

void CBLEDevicesManager::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // One controller: a second one would list every sensor twice.
    if (m_controller || !m_factory)
        return;
    BlePlatform platform = m_factory();
    if (!platform.central)
        return;
    m_controller = std::make_shared<CBLEMacDevicesController>(std::move(platform), m_sleep);
}

void CBLEDevicesManager::stop()
{
    std::shared_ptr<CBLEMacDevicesController> controller;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        controller = m_controller;
    }
    if (controller)
        controller->stop();
}

void CBLEDevicesManager::addListener(IDevicesListener* listener)
{
    if (auto* controller = this->controller())
        controller->addListener(listener);
}

void CBLEDevicesManager::removeListener(IDevicesListener* listener)
{
    if (auto* controller = this->controller())
        controller->removeListener(listener);
}

void CBLEDevicesManager::lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked)
{
    auto* controller = this->controller();
    if (!controller)
        return;
    const std::size_t before = locked.size();
    controller->connect(serial, locked);
    if (locked.size() != before && locked.back())
        locked.back()->setLocked(true);
}

int CBLEDevicesManager::unlockDevice(const std::shared_ptr<CDevice>& device)
{
    auto* controller = this->controller();
    return controller ? controller->disconnect(device) : -1;
}

DeviceMap CBLEDevicesManager::getDevices()
{
    auto* controller = this->controller();
    return controller ? controller->getDevices() : DeviceMap{};
}

std::optional<int> CBLEDevicesManager::getSignalStrength(const std::shared_ptr<CDevice>& device)
{
    auto* controller = this->controller();
    if (!controller || !device || !controller->owns(device))
        return std::nullopt;
    if (auto adapter = std::dynamic_pointer_cast<CBLEAdapter>(device->getAdapter()))
        return adapter->getRssi();
    return std::nullopt;
}

}  // namespace core
