/*
 * Watches a USB bus for Quivo sensors and turns each into a device that sessions can take. A scan
 * thread, woken by device-change notices, rescans after a settling pause, builds or drops devices,
 * and then tells the registered sessions. lockDevice claims a sensor's interface, routes the
 * adapter's sends through a shared gate into sendMessage, and starts a receive transfer whose data
 * wakes waiting senders; unlockDevice and endReceive undo this. The devices and descriptors maps
 * live under m_mapLock and the receives map under m_receiveLock, and all three are shared by the
 * scan thread, sessions and transfer callbacks.
 */
#include "devices/quivo/USBQXRDevicesController.h"

#include "core/DataListener.h"
#include "core/DevicesListener.h"
#include "core/QxrBleDevice.h"
#include "devices/quivo/QxrAdapterFactory.h"
#include "devices/quivo/QxrBleAdapter.h"

#include <iostream>

namespace core {

// One sensor's receive state: its transfer, if one started, and the opens that endReceive must
// balance with stopEventThread calls.
struct CUSBQXRDevicesController::Receive {
    std::unique_ptr<CQuivoReceiveTransfer> transfer;
    int eventUses = 0;  // successful opens not yet given back to the event thread
};

namespace {

// Sensors whose preparation sends nothing: colorimeter, dual photogate, Stirling engine.
bool skipsPreparation(int typeId)
{
    return typeId == 10016 || typeId == 10043 || typeId == CUSBQXRDevicesController::kStirlingTypeId;
}

}  // namespace

CUSBQXRDevicesController::CUSBQXRDevicesController(std::shared_ptr<qusb::Bus> bus) : m_wrapper(std::move(bus)) {}

CUSBQXRDevicesController::~CUSBQXRDevicesController()
{
    // Devices may outlive the controller in the sessions, and their threads
    // may be sending: a send waiting for its reply gives up, and no send
    // reaches the controller once the gate is closed.
    m_ending = true;
    for (const auto& [serial, device] : getDevices())
        if (auto adapter = std::dynamic_pointer_cast<CQxrBleAdapter>(device->getAdapter())) {
            { std::lock_guard lock(adapter->replyMutex()); }
            adapter->replyCondition().notify_all();
        }
    m_sendGate->close();
    stop();
    std::lock_guard lock(m_mapLock);
    // The adapters' send functions capture this controller, so they are replaced by empty ones
    // because the devices may outlive it.
    for (const auto& [serial, device] : m_devices)
        if (auto adapter = std::dynamic_pointer_cast<CQxrBleAdapter>(device->getAdapter()))
            adapter->setSendFunction({});
}

void CUSBQXRDevicesController::start()
{
    std::lock_guard lock(m_threadLock);
    // A second start() does nothing, and the context is set up before the thread that scans with
    // it.
    if (m_started)
        return;
    m_started = true;
    m_stop = false;
    m_wrapper.initContext();
    m_thread = std::thread(&CUSBQXRDevicesController::run, this);
}

void CUSBQXRDevicesController::stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_threadLock);
        if (!m_started)
            return;
        m_started = false;
        m_stop = true;
        // The thread is taken out and joined after the lock is dropped, because run() needs
        // m_threadLock to see m_stop and return.
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
    // Receives are ended only once the scan thread is gone, so no rescan adds one meanwhile.
    // Serials are copied first because endReceive takes m_receiveLock itself.
    std::vector<std::string> serials;
    {
        std::lock_guard lock(m_receiveLock);
        for (const auto& [serial, receive] : m_receives)
            serials.push_back(serial);
    }
    for (const auto& serial : serials)
        endReceive(serial);
    m_wrapper.exitContext();
}

void CUSBQXRDevicesController::onDevicesWereChanged()
{
    {
        std::lock_guard lock(m_threadLock);
        // Set under the lock so that run() cannot test its predicate between the store and the
        // notify and miss it.
        m_rescan = true;
    }
    m_wake.notify_all();
}

void CUSBQXRDevicesController::setPauses(std::chrono::milliseconds settle, std::chrono::milliseconds afterSend)
{
    m_settleMs = settle.count();
    m_sendPauseMs = afterSend.count();
}

void CUSBQXRDevicesController::run()
{
    std::unique_lock lock(m_threadLock);
    while (!m_stop) {
        m_wake.wait(lock, [this] { return m_stop || m_rescan; });
        if (m_stop)
            break;
        // Notices that come while the sensors settle join this scan.
        if (m_wake.wait_for(lock, std::chrono::milliseconds(m_settleMs.load()), [this] { return m_stop; }))
            break;
        m_rescan = false;
        // The lock is dropped during the scan so that stop() and onDevicesWereChanged are not held
        // up by it.
        lock.unlock();
        try {
            rescan();
        } catch (const std::exception& e) {
            // A failed scan is logged, and the loop waits for the next notice.
            std::cout << "Quivo USB devices: " << e.what() << std::endl;
        }
        lock.lock();
    }
}

std::shared_ptr<CDevice> CUSBQXRDevicesController::build(const std::string& serial,
                                                         const std::shared_ptr<LibUSBQuivoDescriptor>& record)
{
    // The Stirling engine is of its own device kind.
    auto adapter = makeQxrAdapter(record->typeId, record->typeId == kStirlingTypeId ? 21 : 20);
    // The adapter is named, typed and opened before a device wraps it; createSensor then sets up
    // the sensor of the descriptor's type.
    adapter->setName(serial);
    adapter->setSensorTypeId(record->typeId);
    adapter->open();
    auto device = std::make_shared<CQxrBleDevice>(adapter);
    device->setIdentifier(serial);
    device->createSensor(record->typeId);
    return device;
}

void CUSBQXRDevicesController::rescan()
{
    std::vector<std::shared_ptr<CDevice>> removed;
    std::vector<std::shared_ptr<CDevice>> added;
    {
        // Serializes scans. The descriptor map is copied so that the scan itself runs without
        // m_mapLock.
        std::lock_guard scan(m_scanLock);
        QuivoSensorMap before;
        {
            std::lock_guard lock(m_mapLock);
            before = m_descriptors;
        }
        QuivoSensorMap after = before;
        m_wrapper.scanDevices(after);

        for (const auto& [serial, record] : before) {
            if (after.count(serial))
                continue;
            std::shared_ptr<CDevice> device;
            {
                std::lock_guard lock(m_mapLock);
                auto found = m_devices.find(serial);
                if (found != m_devices.end()) {
                    device = found->second;
                    m_devices.erase(found);
                }
            }
            // The device leaves the map before its receive is ended and its handle closed;
            // sessions hear of it only after the scan lock is released.
            endReceive(serial);
            if (record)
                m_wrapper.closeDevice(record);
            removed.push_back(device);
        }
        // Sensors that came in the same scan as others went are built too.
        for (const auto& [serial, record] : after) {
            // A null record is not built, and a known serial is not rebuilt. A serial whose build
            // threw still enters m_descriptors below, so later scans do not build it again while
            // it stays on the bus.
            if (!record || before.count(serial))
                continue;
            std::shared_ptr<CDevice> device;
            try {
                device = build(serial, record);
            } catch (const std::exception& e) {
                std::cout << "Quivo sensor " << serial << " not added: " << e.what() << std::endl;
                continue;
            }
            {
                std::lock_guard lock(m_mapLock);
                m_devices[serial] = device;
            }
            added.push_back(device);
        }
        std::lock_guard lock(m_mapLock);
        m_descriptors = std::move(after);
    }
    // The sessions are told outside the scan lock: a session prepares a new
    // sensor, which writes to it.
    for (const auto& device : removed) {
        // For each session, a removed device gets onDeviceRemoved and then onDeviceDetached; an
        // added one gets onSensorDeviceAdded before onDeviceAdded.
        tellSessions([&device](IDevicesListener& session) { session.onDeviceRemoved(device); });
        tellSessions([&device](IDevicesListener& session) { session.onDeviceDetached(device); });
    }
    for (const auto& device : added) {
        auto withSensor = std::dynamic_pointer_cast<CDeviceWithSensor>(device);
        tellSessions([&withSensor](IDevicesListener& session) { session.onSensorDeviceAdded(withSensor); });
        tellSessions([&device](IDevicesListener& session) { session.onDeviceAdded(device); });
    }
    ++m_scans;
}

template <class Call>
void CUSBQXRDevicesController::tellSessions(Call call)
{
    // The session lock is held through every call, so the list cannot change while it is walked.
    std::lock_guard lock(m_sessionLock);
    for (IDevicesListener* session : m_sessions)
        call(*session);
}

void CUSBQXRDevicesController::addSession(IDevicesListener* session)
{
    if (!session)
        return;
    // The devices are copied before the session lock is taken, so m_mapLock is not taken inside it
    // here.
    const DeviceMap devices = getDevices();
    std::lock_guard lock(m_sessionLock);
    m_sessions.push_back(session);
    for (const auto& [serial, device] : devices)
        for (IDevicesListener* listener : m_sessions) {
            listener->onSensorDeviceAdded(std::dynamic_pointer_cast<CDeviceWithSensor>(device));
            listener->onDeviceAdded(device);
        }
}

void CUSBQXRDevicesController::removeSession(IDevicesListener* session)
{
    const DeviceMap devices = getDevices();
    std::lock_guard lock(m_sessionLock);
    // Only sessions that are data listeners were added to adapters, so only those are taken off
    // them.
    if (auto* dataListener = dynamic_cast<IDataListener*>(session))
        for (const auto& [serial, device] : devices)
            if (auto adapter = std::dynamic_pointer_cast<CQxrBleAdapter>(device->getAdapter()))
                adapter->removeSession(dataListener);
    m_sessions.remove(session);
}

DeviceMap CUSBQXRDevicesController::getDevices()
{
    std::lock_guard lock(m_mapLock);
    // Returned as a copy, so callers iterate without holding m_mapLock.
    return m_devices;
}

DeviceInfoList CUSBQXRDevicesController::getDeviceInfoList()
{
    DeviceInfoList records;
    for (const auto& [serial, device] : getDevices()) {
        auto withSensor = std::dynamic_pointer_cast<CDeviceWithSensor>(device);
        if (!withSensor)
            continue;
        DeviceInfo record;
        record.deviceType = device->getType();
        record.serial = serial;
        // A sensor without a unit (255) is listed with none.
        if (const int id = withSensor->getSensorId(); id != 255)
            record.sensorId = id;
        record.locked = device->isLocked();
        records.push_back(std::move(record));
    }
    return records;
}

std::shared_ptr<LibUSBQuivoDescriptor> CUSBQXRDevicesController::descriptorOf(const std::string& serial)
{
    std::lock_guard lock(m_mapLock);
    auto found = m_descriptors.find(serial);
    return found == m_descriptors.end() ? nullptr : found->second;
}

std::shared_ptr<CQxrBleAdapter> CUSBQXRDevicesController::adapterOf(const std::string& serial)
{
    std::lock_guard lock(m_mapLock);
    auto found = m_devices.find(serial);
    if (found == m_devices.end() || !found->second)
        return nullptr;
    return std::dynamic_pointer_cast<CQxrBleAdapter>(found->second->getAdapter());
}

void CUSBQXRDevicesController::endReceive(const std::string& serial)
{
    Receive receive;
    {
        std::lock_guard lock(m_receiveLock);
        auto found = m_receives.find(serial);
        if (found == m_receives.end())
            return;
        // The entry is moved out and erased under the lock, so a second call for the same serial
        // finds nothing and each open is given back once.
        receive = std::move(found->second);
        m_receives.erase(found);
    }
    // Cancelled while the event thread still runs to see the cancellation.
    if (receive.transfer)
        receive.transfer->stop();
    // One stopEventThread for each counted open, whether prepareDevice or lockDevice made it.
    for (int i = 0; i < receive.eventUses; ++i)
        m_wrapper.stopEventThread();
}

void CUSBQXRDevicesController::lockDevice(const std::string& serial,
                                          std::vector<std::shared_ptr<CDeviceWithSensor>>& locked)
{
    std::shared_ptr<CDeviceWithSensor> device;
    {
        std::lock_guard lock(m_mapLock);
        auto found = m_devices.find(serial);
        if (found != m_devices.end())
            device = std::dynamic_pointer_cast<CDeviceWithSensor>(found->second);
    }
    const auto descriptor = descriptorOf(serial);
    if (!device || !descriptor)
        return;
    // Serializes locking, unlocking and preparing sensors; prepareDevice only tries to take it.
    std::lock_guard deviceLock(m_deviceLock);
    if (device->isLocked())
        return;
    auto adapter = std::dynamic_pointer_cast<CQxrBleAdapter>(device->getAdapter());
    if (!adapter)
        return;
    // Any earlier transfer and open (a preparation) is given back first.
    endReceive(serial);
    // One try: a sensor whose claim fails is not locked and not tried again.
    if (m_wrapper.openDevice(descriptor) < 0) {
        std::cout << "Quivo sensor " << serial << ": the USB interface could not be claimed" << std::endl;
        return;
    }
    {
        std::lock_guard lock(m_receiveLock);
        // Counted only once the open succeeded, so endReceive gives back exactly the opens that
        // were made.
        ++m_receives[serial].eventUses;
    }
    // A message the sensor does not answer (expected reply 0, as the stop) is
    // not waited for: a stop never waits on the sensor.
    adapter->setSendFunction(
        [this, gate = m_sendGate, descriptor](std::string text, bool wait, std::pair<int, int> codes) {
            return gate->enter([&] { return sendMessage(text, wait && codes.second != 0, descriptor); }, -1);
        });
    // The transfer holds the adapter only weakly, so it does not keep an adapter alive after its
    // device is gone.
    std::weak_ptr<CQxrBleAdapter> weak = adapter;
    auto transfer = m_wrapper.startReceive(
        descriptor, descriptor->typeId == kStirlingTypeId ? kStirlingReceiveBuffer : kReceiveBuffer,
        [weak](const std::uint8_t* data, int length) {
            auto adapter = weak.lock();
            if (!adapter || !data || length <= 0)
                return;
            try {
                adapter->onDataReceived(std::vector<std::uint8_t>(data, data + length));
            } catch (const std::exception& e) {
                std::cout << "Quivo sensor " << adapter->getSerial() << ": " << e.what() << std::endl;
            }
            {
                // Any received data counts as the reply. The flag is set under the reply mutex, so
                // a sender between its check and its wait cannot miss the notify.
                std::lock_guard lock(adapter->replyMutex());
                adapter->setReplyReceived(1);
            }
            adapter->replyCondition().notify_all();
        });
    // Without a transfer the open stays counted, so a later endReceive still gives it back.
    if (transfer) {
        std::lock_guard lock(m_receiveLock);
        m_receives[serial].transfer = std::move(transfer);
    }
    {
        // From here on, every session that is a data listener is added to this sensor's adapter.
        std::lock_guard lock(m_sessionLock);
        for (IDevicesListener* session : m_sessions)
            if (auto* dataListener = dynamic_cast<IDataListener*>(session))
                adapter->addSession(dataListener);
    }
    // Marked locked only once the claim, the send function and the transfer are in place; sessions
    // hear of it after that.
    device->setLocked(true);
    tellSessions([&device](IDevicesListener& session) { session.onDeviceLockChanged(device, true); });
    locked.push_back(device);
}

int CUSBQXRDevicesController::unlockDevice(const std::shared_ptr<CDevice>& device)
{
    if (!device)
        return -1;
    const std::string serial = device->getSerial();
    const auto descriptor = descriptorOf(serial);
    if (!descriptor)
        return -1;
    std::lock_guard deviceLock(m_deviceLock);
    // Order: marked unlocked, receive and opens ended, interface released, then the adapter's
    // listener cleared. It returns -1 only when the device or its descriptor is unknown.
    device->setLocked(false);
    endReceive(serial);
    m_wrapper.releaseDevice(descriptor);
    if (auto adapter = device->getAdapter())
        adapter->setListener(nullptr);
    return 0;
}

void CUSBQXRDevicesController::prepareDevice(const std::string& serial)
{
    const auto descriptor = descriptorOf(serial);
    if (!descriptor || skipsPreparation(descriptor->typeId))
        return;
    if (descriptor->isOpen()) {
        // An already open sensor is just sent the message, without the device lock or a new open.
        m_wrapper.sendHexMessage("AB02", descriptor);
        return;
    }
    // Called by sessions while they are told of the sensor (session lock
    // held): a lock running meanwhile opens the sensor itself.
    std::unique_lock deviceLock(m_deviceLock, std::try_to_lock);
    // Blocking could deadlock, because a lockDevice holding m_deviceLock takes m_sessionLock,
    // which the calling session holds.
    if (!deviceLock.owns_lock())
        return;
    if (m_wrapper.openDevice(descriptor) < 0) {
        // A failed open is released at once and is not counted.
        m_wrapper.releaseDevice(descriptor);
        return;
    }
    {
        std::lock_guard lock(m_receiveLock);
        // The open stays counted until lockDevice or endReceive gives it back.
        ++m_receives[serial].eventUses;
    }
    m_wrapper.sendHexMessage("AB02", descriptor);
}

int CUSBQXRDevicesController::sendMessage(const std::string& text, bool wait,
                                          const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    // Returns 0 when the sensor is unknown or has no adapter of this kind. Returns 1 once sent, or
    // once answered when waiting. Returns -1 when the write fails, no reply comes within
    // kReplyWait, or the controller is ending.
    if (!descriptor)
        return 0;
    const auto adapter = adapterOf(descriptor->serial);
    if (!adapter)
        return 0;
    // Empty text sends nothing; with wait set, the call only waits for data.
    if (!text.empty()) {
        // The flag is cleared first: only a reply to this message ends the wait.
        if (wait) {
            std::lock_guard lock(adapter->replyMutex());
            adapter->setReplyReceived(0);
        }
        // The write has its own time-out and is made under no lock of ours.
        if (m_wrapper.sendHexMessage(text, descriptor) < 0)
            return -1;
        if (const auto pause = m_sendPauseMs.load(); pause > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (!wait)
        return 1;
    // m_ending in the predicate lets the destructor's notify end the wait at once.
    std::unique_lock lock(adapter->replyMutex());
    const bool replied =
        adapter->replyCondition().wait_for(lock, kReplyWait, [&] { return adapter->isReplyReceived() || m_ending; });
    return replied && !m_ending ? 1 : -1;
}

}  // namespace core
