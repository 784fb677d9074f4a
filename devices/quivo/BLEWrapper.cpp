/*
 * Connects a platform Bluetooth LE central to the rest of the program in two layers.
 * CBLECentralBridge owns the CBleCentralManager, forwards commands to it and, as its
 * ICentralManagerListener, hands each event to one settable callback. CMacBLEWrapper owns a
 * bridge, installs three of those callbacks before the manager is made, and fans the events out to
 * listeners stored by name. Every callback and listener is copied under its mutex and called with
 * no lock held, so a call may replace callbacks or add listeners. Without a manager, the commands
 * give back 0, false or empty strings.
 */
#include "devices/quivo/BLEWrapper.h"

#include <utility>
#include <vector>

namespace core {

// ---------------------------------------------------------------- bridge

CBLECentralBridge::CBLECentralBridge(BlePlatform platform) : m_platform(std::move(platform))
{
    // A null timer is replaced here because createManager dereferences it.
    if (!m_platform.timer)
        m_platform.timer = std::make_shared<qble::CThreadTimer>();
}

CBLECentralBridge::~CBLECentralBridge()
{
    // Stopping joins the manager's timer and detaches it from the central, so neither calls into
    // the manager while it is destroyed.
    stop();
    m_manager.reset();
}

void CBLECentralBridge::createManager()
{
    // Only one manager is made, and none is made without a central; every command below then falls
    // back to its empty result.
    if (m_manager || !m_platform.central)
        return;
    // The manager holds references to the central, the timer and this bridge, so those must
    // outlive it; the destructor resets it first.
    m_manager = std::make_unique<qble::CBleCentralManager>(*m_platform.central, *m_platform.timer, *this,
                                                           m_platform.clock, m_platform.log);
}

void CBLECentralBridge::start()
{
    if (m_manager)
        m_manager->start();
}

void CBLECentralBridge::stop()
{
    if (m_manager)
        m_manager->stop();
}

template <class Callback>
Callback CBLECentralBridge::copy(const Callback& callback) const
{
    // The copy, not the member, is invoked afterwards, so a setter on another thread can replace
    // the callback while an earlier copy is still running.
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    return callback;
}

void CBLECentralBridge::setOnConnectionState(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onConnectionState = std::move(callback);
}

void CBLECentralBridge::setOnDisconnected(DisconnectedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onDisconnected = std::move(callback);
}

void CBLECentralBridge::setOnPeripheralData(PeripheralDataCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onPeripheralData = std::move(callback);
}

void CBLECentralBridge::setOnDiscoveringStarted(DiscoveringStartedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onDiscoveringStarted = std::move(callback);
}

void CBLECentralBridge::setOnDeviceListChanged(DeviceListCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onDeviceListChanged = std::move(callback);
}

void CBLECentralBridge::setOnDeviceIdentified(DeviceIdentifiedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacksMutex);
    m_onDeviceIdentified = std::move(callback);
}

bool CBLECentralBridge::connect(const std::string& identifier)
{
    return m_manager && m_manager->connect(identifier);
}

bool CBLECentralBridge::disconnect(const std::string& identifier)
{
    return m_manager && m_manager->disconnect(identifier);
}

bool CBLECentralBridge::cancel(const std::string& identifier)
{
    return m_manager && m_manager->cancel(identifier);
}

void CBLECentralBridge::getSensor(BlePeripheral peripheral, std::string& name, std::string& identifier) const
{
    // Cleared here too, so a missing manager also gives two empty strings.
    name.clear();
    identifier.clear();
    if (m_manager)
        m_manager->getSensor(peripheral, name, identifier);
}

int CBLECentralBridge::getRemoteRSSI(BlePeripheral peripheral) const
{
    // 0 without a manager, the same as the manager gives for an unlisted peripheral.
    return m_manager ? m_manager->getRemoteRSSI(peripheral) : 0;
}

bool CBLECentralBridge::getConnectionStatus(BlePeripheral peripheral) const
{
    return m_manager && m_manager->getConnectionStatus(peripheral);
}

qble::CBleCentralManager::MessageId CBLECentralBridge::sendHex(BlePeripheral peripheral, const std::string& hex,
                                                              qble::CBleCentralManager::WriteDone done)
{
    // 0 means not sent, as it does from the manager itself.
    return m_manager ? m_manager->sendHex(peripheral, hex, std::move(done)) : 0;
}

void CBLECentralBridge::endMessage(BlePeripheral peripheral, qble::CBleCentralManager::MessageId message)
{
    if (m_manager)
        m_manager->endMessage(peripheral, message);
}

void CBLECentralBridge::onDiscoveringStarted(const std::string& text)
{
    // An empty callback is skipped and the event is dropped.
    if (auto callback = copy(m_onDiscoveringStarted))
        callback(text);
}

void CBLECentralBridge::onDeviceListChanged(BlePeripheral peripheral, int event)
{
    if (auto callback = copy(m_onDeviceListChanged))
        callback(peripheral, event);
}

void CBLECentralBridge::onDeviceIdentified(BlePeripheral peripheral, std::uint64_t number)
{
    if (auto callback = copy(m_onDeviceIdentified))
        callback(peripheral, number);
}

void CBLECentralBridge::onConnectionState(BlePeripheral peripheral, int status)
{
    if (auto callback = copy(m_onConnectionState))
        callback(peripheral, status);
}

void CBLECentralBridge::onDisconnected(BlePeripheral peripheral, int status)
{
    if (auto callback = copy(m_onDisconnected))
        callback(peripheral, status);
}

void CBLECentralBridge::onData(BlePeripheral peripheral, int number, const std::uint8_t* data, std::size_t length)
{
    if (auto callback = copy(m_onPeripheralData))
        callback(peripheral, number, data, length);
}

// ---------------------------------------------------------------- wrapper

CMacBLEWrapper::CMacBLEWrapper(BlePlatform platform)
    : m_bridge(std::make_unique<CBLECentralBridge>(std::move(platform)))
{
    // The lambdas capture this, so events must stop before the wrapper goes; the destructor sees
    // to that.
    m_bridge->setOnDiscoveringStarted([this](const std::string& text) { dispatchDiscoveringStarted(text); });
    m_bridge->setOnDeviceListChanged(
        [this](BlePeripheral peripheral, int event) { dispatchDeviceListChanged(peripheral, event); });
    m_bridge->setOnDeviceIdentified(
        [this](BlePeripheral peripheral, std::uint64_t number) { dispatchDeviceIdentified(peripheral, number); });
    // Made after the callbacks are set, so the first event from start already finds them.
    m_bridge->createManager();
}

CMacBLEWrapper::~CMacBLEWrapper()
{
    // The listener maps are destroyed before m_bridge, so events must stop here in the body.
    stop();
}

int CMacBLEWrapper::start()
{
    m_bridge->start();
    return -1;
}

void CMacBLEWrapper::stop()
{
    m_bridge->stop();
}

void CMacBLEWrapper::addDiscoveringStartedListener(const std::string& name, DiscoveringStartedListener listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    // An empty listener is stored as given; dispatch skips it.
    m_discoveringStartedListeners[name] = std::move(listener);
}

void CMacBLEWrapper::addDeviceListListener(const std::string& name, DeviceListListener listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_deviceListListeners[name] = std::move(listener);
}

void CMacBLEWrapper::addDeviceIdentifiedListener(const std::string& name, DeviceIdentifiedListener listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_deviceIdentifiedListeners[name] = std::move(listener);
}

namespace {

// Takes a snapshot in name order under the mutex, so a listener may add listeners while it is
// being called. One added during a dispatch is first called at the next event.
template <class Listener>
std::vector<Listener> listenersOf(std::mutex& mutex, const std::map<std::string, Listener>& listeners)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Listener> copies;
    copies.reserve(listeners.size());
    for (const auto& entry : listeners)
        copies.push_back(entry.second);
    return copies;
}

}  // namespace

void CMacBLEWrapper::dispatchDiscoveringStarted(const std::string& text)
{
    for (const auto& listener : listenersOf(m_listenersMutex, m_discoveringStartedListeners))
        if (listener)
            listener(text);
}

void CMacBLEWrapper::dispatchDeviceListChanged(BlePeripheral peripheral, int event)
{
    for (const auto& listener : listenersOf(m_listenersMutex, m_deviceListListeners))
        if (listener)
            listener(peripheral, event);
}

void CMacBLEWrapper::dispatchDeviceIdentified(BlePeripheral peripheral, std::uint64_t number)
{
    for (const auto& listener : listenersOf(m_listenersMutex, m_deviceIdentifiedListeners))
        if (listener)
            listener(peripheral, number);
}

}  // namespace core
