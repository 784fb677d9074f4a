/*
 * Keeps the Wavri-Link 2 interfaces announced on the network by zero-configuration service
 * discovery. The browse callback pushes each announcement into a shared inbox, and a worker thread
 * takes them one at a time; onService turns each into a ServiceRecord and calls onServiceResolved
 * or onServiceRemoved. These keep a device and an adapter per service name under m_tableMutex,
 * follow the unit and the lock another computer announces, and tell the sessions. lockDevice opens
 * the adapter's tunnel and unlockDevice closes it, and the manager shows the announced foreign
 * lock and the adapter's host.
 */
#include "devices/tarvo4/WaLi2Devices.h"

#include "core/Device.h"
#include "core/DevicesListener.h"
#include "core/Sensor.h"
#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"
#include "net/Bonjour.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace core {

CT4TCPWavriLink2::CT4TCPWavriLink2(std::shared_ptr<CTCPT4WavriLink2Adapter> adapter)
    : CDeviceWithT4Sensor(adapter), m_tcpAdapter(std::move(adapter))
{
    // 13 is the type the USB controller also serves with its Wavri-Link 2 device.
    setType(13);
}

void CT4TCPWavriLink2::setLockedByOther(bool locked)
{
    // Kept on the device and passed on to the adapter when there is one.
    m_lockedByOther = locked;
    if (m_tcpAdapter)
        m_tcpAdapter->setLockedByOther(locked);
}

}  // namespace core

namespace {

// readServiceRecord rejects longer names, and empty ones.
constexpr std::size_t kMaxNameLength = 255;

std::string dashesToUnderscores(std::string text)
{
    // "a-b" and "a_b" become the same key, so both announcements refer to one device.
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

// A leading decimal number as the standard text-to-int conversion reads it;
// false when there is none or it is out of range.
bool leadingInt(const std::string& text, int& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // Reset first so that an ERANGE left by an earlier call does not reject this text.
    errno = 0;
    const long read = std::strtol(begin, &end, 10);
    // strtol skips leading blanks and stops at the first non-digit: "12abc" gives 12, "abc" gives
    // false, and a value past the int range gives false even where long can hold it.
    if (end == begin || errno == ERANGE || read < INT_MIN || read > INT_MAX)
        return false;
    value = static_cast<int>(read);
    return true;
}

}  // namespace

// Turns one announcement into a record; false leaves the record partly filled, and onService then
// ignores it.
bool readServiceRecord(const NBonjour::Service& service, ServiceRecord& record)
{
    if (service.name.empty() || service.name.size() > kMaxNameLength)
        return false;
    record.name = dashesToUnderscores(service.name);
    record.address = service.address;
    record.port = service.port;
    record.event = service.event;
    // A removal needs no TXT entries.
    if (service.event == 2)
        return true;
    const auto sensor = service.TXT.find("sensor");
    const auto locked = service.TXT.find("locked");
    if (sensor == service.TXT.end() || locked == service.TXT.end())
        return false;
    if (!leadingInt(sensor->second, record.sensorId))
        return false;
    // Only the exact text "true" locks; any other value reads as unlocked.
    record.locked = locked->second == "true";
    return true;
}

// ---------------------------------------------------------------- devices and sessions

template <class Call>
void CZeroConfBrowser::tellSessions(Call call)
{
    // Sessions are called under m_listenerMutex, so a callback must not add or remove sessions.
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    for (core::IDevicesListener* session : m_sessions)
        call(*session);
}

void CZeroConfBrowser::addSession(core::IDevicesListener* session)
{
    // Null sessions are ignored, so callbacks never meet one.
    if (!session)
        return;
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_sessions.push_back(session);
}

void CZeroConfBrowser::removeSession(core::IDevicesListener* session)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_sessions.remove(session);
}

std::shared_ptr<core::CT4TCPWavriLink2> CZeroConfBrowser::deviceOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto found = m_devices.find(name);
    // Null for a name not in the table, which onServiceResolved takes as a new interface.
    return found == m_devices.end() ? nullptr : found->second;
}

core::DeviceMap CZeroConfBrowser::getDevices()
{
    // A copy keyed by service name, holding base-class pointers to the same devices.
    core::DeviceMap devices;
    std::lock_guard<std::mutex> lock(m_tableMutex);
    for (const auto& [name, device] : m_devices)
        devices.emplace(name, device);
    return devices;
}

bool CZeroConfBrowser::owns(const std::shared_ptr<core::CDevice>& device)
{
    std::lock_guard<std::mutex> lock(m_tableMutex);
    return device && std::any_of(m_devices.begin(), m_devices.end(),
                                 [&](const auto& entry) { return entry.second == device; });
}

core::DeviceInfoList CZeroConfBrowser::getDeviceInfoList()
{
    // Adapters are copied under the table lock and asked outside it, so a slow getDeviceInfo does
    // not hold up the table; adapters giving no record are left out.
    std::vector<std::shared_ptr<core::CTCPT4WavriLink2Adapter>> adapters;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        for (const auto& [name, adapter] : m_adapters)
            adapters.push_back(adapter);
    }
    core::DeviceInfoList records;
    for (const auto& adapter : adapters)
        if (auto record = adapter->getDeviceInfo())
            records.push_back(std::move(*record));
    return records;
}

void CZeroConfBrowser::onServiceResolved(const std::string& name, const std::string& address, int port,
                                         int sensorId, bool locked)
{
    auto device = deviceOf(name);
    if (!device) {
        // A new name gets an adapter opened at the announced address, and a device whose unit is
        // created from the announced id, 255 included.
        auto adapter = std::make_shared<core::CTCPT4WavriLink2Adapter>(m_timing);
        adapter->setHost(address);
        adapter->setPort(port);
        adapter->setSerialNumber(name);
        adapter->setSensorId(sensorId);
        adapter->setConfigPort(m_configPort);
        adapter->open();
        // The device asks the interface for its firmware version (bounded).
        device = std::make_shared<core::CT4TCPWavriLink2>(adapter);
        device->createSensor(sensorId);
        device->setLockedByOther(locked);
        {
            // The table is filled before the sessions hear of the device, so a session asking for
            // the devices already finds it.
            std::lock_guard<std::mutex> lock(m_tableMutex);
            m_devices[name] = device;
            m_adapters[name] = adapter;
        }
        std::shared_ptr<core::CDeviceWithSensor> withSensor = device;
        std::shared_ptr<core::CDevice> plain = device;
        tellSessions([&](core::IDevicesListener& session) { session.onSensorDeviceAdded(withSensor); });
        // Every new device is reported as a sensor device, but as added only when it carries a
        // unit (id other than 255).
        if (sensorId != 255)
            tellSessions([&](core::IDevicesListener& session) { session.onDeviceAdded(plain); });
        return;
    }
    std::shared_ptr<core::CDevice> plain = device;
    // The lock another computer holds, as announced; one of our own stands.
    const auto takeLock = [&] {
        if (device->isLockedByOther() != locked && !device->isLocked()) {
            device->setLockedByOther(locked);
            tellSessions([&](core::IDevicesListener& session) { session.onDeviceLockChanged(plain, locked); });
        }
    };
    const auto& adapter = device->tcpAdapter();
    // An interface that moved is reached at its new address from now on; an
    // open tunnel stays where it is until it closes.
    if (!address.empty() && port > 0 && (adapter->getHost() != address || adapter->getPort() != port) &&
        !adapter->isConnected()) {
        adapter->setHost(address);
        adapter->setPort(port);
    }
    if (device->getSensor()) {
        // Unit 3 announced as 5: this call closes the tunnel, removes unit 3 and unlocks; the
        // second call onService makes for the same announcement then finds no unit and creates
        // unit 5.
        if (device->getSensorId() != sensorId) {
            // Another unit: its tunnel closes, the old unit goes; the second
            // call of the same announcement makes the new one.
            adapter->stopSingleValueStream();
            adapter->disconnect();
            tellSessions([&](core::IDevicesListener& session) { session.onDeviceRemoved(plain); });
            device->removeSensor();
            device->setLocked(false);
            // The device list asks the adapter: it names the unit there is now.
            adapter->setSensorId(sensorId);
        }
    } else {
        // Before a new unit is announced, whose entry shows the lock.
        takeLock();
        // -1 (id not read) and 255 (no unit) create nothing; the lock is still taken over first.
        if (sensorId != -1 && sensorId != 255) {
            device->createSensor(sensorId);
            adapter->setSensorId(sensorId);
            tellSessions([&](core::IDevicesListener& session) { session.onDeviceAdded(plain); });
        }
        return;
    }
    takeLock();
}

void CZeroConfBrowser::onServiceRemoved(const std::string& name)
{
    std::shared_ptr<core::CT4TCPWavriLink2> device;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto found = m_devices.find(name);
        if (found == m_devices.end())
            return;
        device = found->second;
        m_devices.erase(found);
        m_adapters.erase(name);
    }
    std::shared_ptr<core::CDevice> plain = device;
    // Sessions hear of a removed unit only if one other than 255 was there, and of the detached
    // device always.
    if (device->getSensor() && device->getSensorId() != 255)
        tellSessions([&](core::IDevicesListener& session) { session.onDeviceRemoved(plain); });
    tellSessions([&](core::IDevicesListener& session) { session.onDeviceDetached(plain); });
}

void CZeroConfBrowser::lockDevice(const std::string& name,
                                  std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked)
{
    auto device = deviceOf(name);
    if (!device)
        return;
    const auto& adapter = device->tcpAdapter();
    // An already open tunnel counts as locked again and the device is added to the list without
    // reconnecting.
    if (!adapter->isConnected()) {
        if (!adapter->connect()) {
            std::cout << "Wavri-Link 2 " << name << ": the tunnel did not open" << std::endl;
            return;
        }
        // Once our tunnel is open the foreign lock is cleared.
        device->setLocked(true);
        device->setLockedByOther(false);
    }
    locked.push_back(device);
}

int CZeroConfBrowser::unlockDevice(const std::shared_ptr<core::CDevice>& device)
{
    auto network = std::dynamic_pointer_cast<core::CT4TCPWavriLink2>(device);
    // -1 for a device that is not a network Wavri-Link 2 or not in this browser's table.
    if (!network || !owns(device))
        return -1;
    network->tcpAdapter()->disconnect();
    network->setLocked(false);
    return 0;
}

// ---------------------------------------------------------------- browsing

// Announcements between the zero-configuration service's thread and the
// browser's worker. Shared, so that a late announcement after the browser
// has gone finds it closed.
struct CWindowsZeroConfBrowser::Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<NBonjour::Service> queue;
    bool closed = false;
    // Set while the worker handles a taken announcement, so waitIdle does not report idle while
    // the queue is empty but work still runs.
    bool busy = false;
    long long dropped = 0;

    void push(NBonjour::Service service)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed)
                return;
            // Past kMaxQueued waiting announcements, new ones are only counted in dropped.
            if (queue.size() >= kMaxQueued) {
                ++dropped;
                return;
            }
            queue.push_back(std::move(service));
        }
        changed.notify_all();
    }
};

CWindowsZeroConfBrowser::CWindowsZeroConfBrowser(NBonjour::IBonjour& bonjour, int configPort,
                                                 core::TunnelTiming timing)
    : CZeroConfBrowser(configPort, timing), m_bonjour(bonjour), m_inbox(std::make_shared<Inbox>()), m_thread([this] { run(); })
{
    std::weak_ptr<Inbox> inbox = m_inbox;
    // The callback holds only a weak pointer, so once the inbox is gone a late announcement does
    // nothing.
    m_bonjour.browse(kServiceType, kDomain, "", [inbox](NBonjour::Service service) {
        if (auto open = inbox.lock())
            open->push(std::move(service));
    });
}

CWindowsZeroConfBrowser::~CWindowsZeroConfBrowser()
{
    // Browsing stops first so that no new announcements arrive while the worker shuts down.
    m_bonjour.stopBrowse(kServiceType, kDomain);
    {
        std::lock_guard<std::mutex> lock(m_inbox->mutex);
        m_inbox->closed = true;
    }
    m_inbox->changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CWindowsZeroConfBrowser::run()
{
    for (;;) {
        NBonjour::Service service;
        {
            std::unique_lock<std::mutex> lock(m_inbox->mutex);
            m_inbox->changed.wait(lock, [this] { return m_inbox->closed || !m_inbox->queue.empty(); });
            // Closing takes precedence: announcements still queued are discarded.
            if (m_inbox->closed)
                return;
            service = std::move(m_inbox->queue.front());
            m_inbox->queue.pop_front();
            m_inbox->busy = true;
        }
        // An announcement that throws is logged and the worker goes on with the next.
        try {
            onService(service);
        } catch (const std::exception& e) {
            std::cout << "Wavri-Link 2 announcement dropped: " << e.what() << std::endl;
        }
        {
            std::lock_guard<std::mutex> lock(m_inbox->mutex);
            m_inbox->busy = false;
        }
        m_inbox->changed.notify_all();
    }
}

bool CWindowsZeroConfBrowser::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_inbox->mutex);
    // True when, within the timeout, the queue is empty and no announcement is being handled.
    return m_inbox->changed.wait_for(lock, timeout,
                                     [this] { return m_inbox->queue.empty() && !m_inbox->busy; });
}

void CWindowsZeroConfBrowser::onService(const NBonjour::Service& service)
{
    ServiceRecord record;
    if (!readServiceRecord(service, record))
        return;
    // An empty address is treated like a removal event, and the remembered state is dropped.
    if (record.address.empty() || record.event == 2) {
        m_services.erase(record.name);
        onServiceRemoved(record.name);
        return;
    }
    if (record.event != 1)
        return;
    auto known = m_services.find(record.name);
    // A new name, or a known one whose state changed, gets a first call; a known name then always
    // gets a second call below, so a unit change is handled in two steps.
    if (known == m_services.end() || !known->second.sameState(record)) {
        // An interface without a unit is never shown as locked by another.
        if (record.sensorId == 255)
            record.locked = false;
        onServiceResolved(record.name, record.address, record.port, record.sensorId, record.locked);
    }
    if (known == m_services.end()) {
        // A new name ends with the single call that created its device.
        m_services.emplace(record.name, record);
        return;
    }
    onServiceResolved(record.name, record.address, record.port, record.sensorId, record.locked);
    known->second = record;
}

// ---------------------------------------------------------------- controller and manager

CWaLi2DevicesController::CWaLi2DevicesController(NBonjour::IBonjour& bonjour, int configPort,
                                                 core::TunnelTiming timing)
    : m_browser(std::make_shared<CWindowsZeroConfBrowser>(bonjour, configPort, timing))
{
}

CTCPDevicesManager::CTCPDevicesManager(NBonjour::IBonjour& bonjour, int configPort, core::TunnelTiming timing)
    : m_controller(bonjour, configPort, timing)
{
}

bool CTCPDevicesManager::isShownLocked(const std::shared_ptr<core::CDevice>& device)
{
    // A network Wavri-Link 2 shows as locked when another computer holds it; other devices follow
    // the manager's default.
    if (auto network = std::dynamic_pointer_cast<core::CT4TCPWavriLink2>(device))
        return network->isLockedByOther();
    return IDevicesManager::isShownLocked(device);
}

std::optional<std::string> CTCPDevicesManager::getAddress(const std::shared_ptr<core::CDevice>& device)
{
    // The host the adapter reaches now, which onServiceResolved updates only while no tunnel is
    // open; other devices have no address.
    if (auto network = std::dynamic_pointer_cast<core::CT4TCPWavriLink2>(device))
        return network->tcpAdapter()->getHost();
    return std::nullopt;
}
