/*
 * Finds the Tarvo4 interfaces on USB and keeps a device object for each. The polling thread runs
 * pollOnce every 500 ms: collectDeviceInfo rescans when a notice, a follow-up count, an interface
 * open elsewhere or a due open retry asks for it, then gathers one record per adapter that
 * answers. createDevices makes devices for new serials, and each known device either gets its
 * sensor unit checked or, after enough silent cycles, is removed. Adapters and devices are both
 * keyed by serial. lockDevice and unlockDevice fall between the per-device steps of a cycle
 * through m_deviceLock, and m_cycleThread lets a listener unlock from inside a cycle.
 */
#include "devices/tarvo4/USBZelvoDevicesController.h"

#include "core/Device.h"
#include "core/DevicesListener.h"
#include "core/Sensor.h"
#include "core/T4Sensor.h"
#include "devices/tarvo4/T4Devices.h"
#include "devices/tarvo4/USBT4Adapter.h"
#include "devices/tarvo4/USBT4AlvexConnect2Adapter.h"
#include "devices/tarvo4/USBDigiFGAdapter.h"
#include "devices/tarvo4/USBT4AlvexLinkAdapter.h"
#include "devices/tarvo4/USBT4HallEffectUnitAdapter.h"
#include "devices/tarvo4/USBT4TrekkoLinkAdapter.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace core {

using namespace std::chrono_literals;

namespace {

// None is what adapterKindOf gives when no prefix matches; makeAdapter then returns null and
// rescan skips the interface.
enum class AdapterKind { None, AlvexConnect2, Plain, DigiFG, WaLi, AlvexLink, TrekkoLink, HallEffectUnit };

struct AdapterRow {
    const char* prefix;
    AdapterKind kind;
};

// Tested in this order: the first prefix the product name begins with wins.
constexpr AdapterRow kAdapterRows[] = {
    {"Tarvo4 Cordo-Link 2", AdapterKind::AlvexConnect2},
    {"Tarvo4 Alvex Connect", AdapterKind::AlvexConnect2},
    {"Tarvo4 Cordo Link", AdapterKind::Plain},
    {"Tarvo4 Cordo-Link", AdapterKind::Plain},
    {"Tarvo4 Pomi-Link", AdapterKind::Plain},
    {"Function Generator 40817.55", AdapterKind::DigiFG},
    {"Tarvo4 Wavri-Link 2", AdapterKind::WaLi},
    {"Tarvo4 Alvex-Link", AdapterKind::AlvexLink},
    {"Tarvo4 Trekko-Link 2", AdapterKind::TrekkoLink},
    {"Tarvo4 Trekko-Link", AdapterKind::TrekkoLink},
    {"Hall-effect-unit", AdapterKind::HallEffectUnit},
};

// rfind with position 0 is a begins-with test. Because the table is tested in order, "Tarvo4
// Cordo-Link 2" is matched before "Tarvo4 Cordo-Link", so a name beginning "Tarvo4 Cordo-Link 2"
// gives AlvexConnect2 and not Plain.
AdapterKind adapterKindOf(const std::string& productName)
{
    for (const auto& row : kAdapterRows)
        if (productName.rfind(row.prefix, 0) == 0)
            return row.kind;
    return AdapterKind::None;
}

// The device object of an interface by its device type; empty for types no
// device class serves yet.
std::shared_ptr<CDevice> makeDevice(int deviceType, const std::shared_ptr<CUSBT4Adapter>& adapter)
{
    switch (deviceType) {
    case 4:
    case 10:
    case 16:
    case 17: return std::make_shared<CT4CordoLink>(adapter);
    case 11: return std::make_shared<CT4USBTrekkoLink>(adapter);
    case 12: return std::make_shared<CUSBDigiFG>(adapter);
    case 13: return std::make_shared<CT4USBWavriLink2>(adapter);
    case 14: return std::make_shared<CT4USBHallEffectUnit>(adapter);
    case 15: return std::make_shared<CT4USBAlvexLink>(adapter);
    // createDevices stores nothing for a null device, so such an interface is tried again in every
    // cycle.
    default: return nullptr;
    }
}

// The sensor id a record reports: its own, else its first port's, else 255.
// -1 stands for a unit that could not be read this time.
int reportedSensorId(const DeviceInfo& record)
{
    // Traced: own id 7 gives 7; own id -1 with first port 3 gives 3; own id -1 with no usable port
    // gives -1; no own id and a first port of -1 gives 255.
    if (record.sensorId && *record.sensorId != -1)
        return *record.sensorId;
    if (!record.ports.empty() && record.ports.front().sensorId && *record.ports.front().sensorId != -1)
        return *record.ports.front().sensorId;
    if (record.sensorId)
        return -1;
    return 255;
}

}  // namespace

std::shared_ptr<CUSBT4Adapter> CUSBZelvoDevicesController::makeAdapter(const std::string& productName)
{
    // Each kind picks its adapter class; None and any kind not listed give null.
    switch (adapterKindOf(productName)) {
    case AdapterKind::Plain: return std::make_shared<CUSBT4Adapter>();
    case AdapterKind::AlvexConnect2: return std::make_shared<CUSBT4AlvexConnect2Adapter>();
    case AdapterKind::WaLi: return std::make_shared<CUSBT4WaLiAdapter>();
    case AdapterKind::TrekkoLink: return std::make_shared<CUSBT4TrekkoLinkAdapter>();
    case AdapterKind::AlvexLink: return std::make_shared<CT4USBAlvexLinkAdapter>();
    case AdapterKind::HallEffectUnit: return std::make_shared<CT4USBHallEffectUnitAdapter>();
    case AdapterKind::DigiFG: return std::make_shared<CUSBDigiFGAdapter>();
    default: return nullptr;
    }
}

bool CUSBZelvoDevicesController::isNumbered(const std::string& productName)
{
    // Only Plain interfaces have their device number moved past numbers already taken in rescan.
    return adapterKindOf(productName) == AdapterKind::Plain;
}

// The clock defaults to the steady clock; setClock replaces it for the open retries.
CUSBZelvoDevicesController::CUSBZelvoDevicesController(std::unique_ptr<IFTDIWrapper> scanner, AdapterFactory factory)
    : m_scanner(std::move(scanner)), m_factory(std::move(factory)), m_now([] { return Clock::now(); })
{
}

CUSBZelvoDevicesController::~CUSBZelvoDevicesController()
{
    // Stopping also ends any wait in sleepFor, so destruction does not sit out the 500 ms pause.
    stopPolling();
}

void CUSBZelvoDevicesController::startPolling()
{
    // m_stop is never cleared, so a stopped controller cannot start polling again.
    if (m_pollingThread.joinable() || m_stop)
        return;
    m_pollingThread = std::thread(&CUSBZelvoDevicesController::run, this);
}

void CUSBZelvoDevicesController::stopPolling()
{
    {
        // m_stop is set under the sleep mutex so that a thread between checking its wait predicate
        // and waiting cannot miss the notify below.
        std::lock_guard lock(m_sleepMutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Skipped when stopPolling runs on the polling thread itself, since a thread cannot join
    // itself.
    if (m_pollingThread.joinable() && m_pollingThread.get_id() != std::this_thread::get_id())
        m_pollingThread.join();
}

void CUSBZelvoDevicesController::setRescanFlag()
{
    // Consumed by collectDeviceInfo at the start of the next cycle.
    m_rescan = true;
}

void CUSBZelvoDevicesController::setSleep(Sleep sleep)
{
    m_sleep = std::move(sleep);
}

void CUSBZelvoDevicesController::setClock(Now now)
{
    std::lock_guard lock(m_adapterLock);
    m_now = std::move(now);
}

void CUSBZelvoDevicesController::setFollowUpScans(int scans)
{
    // A negative count is taken as 0; the limit applies from the next notice on.
    m_followUpLimit = std::max(0, scans);
}

void CUSBZelvoDevicesController::sleepFor(std::chrono::milliseconds duration)
{
    // An injected sleep replaces the wait entirely, so stopPolling cannot cut it short.
    if (m_sleep) {
        m_sleep(duration);
        return;
    }
    std::unique_lock lock(m_sleepMutex);
    m_wake.wait_for(lock, duration, [this] { return m_stop.load(); });
}

void CUSBZelvoDevicesController::run()
{
    while (!m_stop) {
        sleepFor(500ms);
        // Checked again after the pause so that a stop during it starts no further cycle.
        if (m_stop)
            break;
        try {
            pollOnce();
        } catch (const std::exception& e) {
            std::cout << "USB devices: " << e.what() << std::endl;
        }
    }
}

template <class Call>
void CUSBZelvoDevicesController::tellListeners(Call call)
{
    // Callbacks run under m_listenerLock, so a listener must not call addSession or removeSession
    // from inside one.
    std::lock_guard lock(m_listenerLock);
    for (IDevicesListener* listener : m_listeners)
        call(*listener);
}

DeviceInfoList CUSBZelvoDevicesController::getDeviceInfoList()
{
    std::lock_guard lock(m_recordsLock);
    DeviceInfoList records;
    for (const auto& known : m_knownRecords) {
        records.push_back(known.record);
        // The lock flag comes from the adapter now, so a lock taken since the last cycle already
        // shows.
        records.back().locked = known.adapter->isLocked();
    }
    return records;
}

std::vector<CUSBZelvoDevicesController::KnownRecord> CUSBZelvoDevicesController::collectDeviceInfo()
{
    std::lock_guard lock(m_adapterLock);
    // Cleared before the scan: a notice that arrives during it makes another.
    if (m_rescan.exchange(false))
        m_followUpScans = m_followUpLimit + 1;
    // With the default limit of 6: a notice sets the count to 7, this scan leaves 6, and six more
    // cycles scan. Open-elsewhere interfaces (m_retry) and due open retries force a scan without
    // using the count.
    if (m_followUpScans > 0 || m_retry || openRetryDue(m_now())) {
        if (m_followUpScans > 0)
            --m_followUpScans;
        // A scan that saw the listed set change restarts the count, so scanning goes on until that
        // many scans in a row see the same set.
        if (rescan())
            m_followUpScans = m_followUpLimit;
    }
    std::vector<KnownRecord> records;
    // Adapters whose getDeviceInfo gives nothing leave no record; pollOnce counts that as a missed
    // cycle.
    for (const auto& [key, adapter] : m_adapters)
        if (auto record = adapter->getDeviceInfo())
            records.push_back({std::move(*record), adapter});
    return records;
}

bool CUSBZelvoDevicesController::openRetryDue(Clock::time_point now) const
{
    // True once any remembered failure's pause has passed.
    for (const auto& [key, retry] : m_openRetries)
        if (retry.next <= now)
            return true;
    return false;
}

DeviceMap CUSBZelvoDevicesController::getDevices()
{
    std::lock_guard lock(m_mapLock);
    return m_devices;
}

void CUSBZelvoDevicesController::addSession(IDevicesListener* session)
{
    std::lock_guard lock(m_listenerLock);
    m_listeners.push_back(session);
}

void CUSBZelvoDevicesController::removeSession(IDevicesListener* session)
{
    std::lock_guard lock(m_listenerLock);
    m_listeners.remove(session);
}

bool CUSBZelvoDevicesController::rescan()
{
    // m_adapterLock is recursive because collectDeviceInfo already holds it when it calls rescan.
    std::lock_guard lock(m_adapterLock);
    const int count = m_scanner->scanDevices();
    const auto now = m_now();
    std::set<std::string> listed;
    int candidate = 1;
    bool openElsewhere = false;
    for (int index = 0; index < count; ++index) {
        const std::string key = m_scanner->getSerialNumber(index);
        listed.insert(key);
        if (m_adapters.count(key))
            continue;
        // An interface another process holds is retried every cycle through m_retry, without a
        // backoff.
        if (m_scanner->isDeviceOpen(index)) {
            openElsewhere = true;
            continue;
        }
        auto retry = m_openRetries.find(key);
        if (retry != m_openRetries.end() && now < retry->second.next)
            continue;
        const std::string name = m_scanner->getDescription(index);
        std::shared_ptr<CUSBT4Adapter> adapter = m_factory(name);
        if (!adapter)
            continue;
        // candidate starts at 1 and is only ever raised; after each raise every adapter is checked
        // again, so with numbers 2 and 1 taken it goes 1, 2, then settles on 3.
        if (isNumbered(name)) {
            bool taken = true;
            while (taken) {
                taken = false;
                for (const auto& [otherKey, other] : m_adapters)
                    if (other->getDeviceNumber(0) == candidate) {
                        taken = true;
                        ++candidate;
                        break;
                    }
            }
        }
        adapter->setSerial(key);
        adapter->setDescription(name);
        adapter->open();
        if (!adapter->isIdentified()) {
            // Dropped, so that a later scan opens the interface afresh.
            OpenRetry& failed = m_openRetries[key];
            ++failed.failures;
            const auto pause = std::min<std::chrono::seconds>(kFirstOpenRetry * (1 << std::min(failed.failures - 1, 5)),
                                                              kLongestOpenRetry);
            failed.next = m_now() + pause;
            continue;
        }
        m_openRetries.erase(key);
        // A new adapter is numbered here, so the next numbered interface of this scan finds this
        // number taken and moves past it.
        adapter->setDeviceNumber(0, candidate);
        m_adapters[key] = adapter;
    }
    m_retry = openElsewhere;
    // Retry records of serials no longer listed are forgotten, so a replugged interface starts
    // again at the first pause.
    for (auto it = m_openRetries.begin(); it != m_openRetries.end();)
        it = listed.count(it->first) ? std::next(it) : m_openRetries.erase(it);
    // Adapters of unlisted serials are dropped only when fewer serials are listed than adapters
    // exist.
    if (static_cast<int>(listed.size()) < static_cast<int>(m_adapters.size())) {
        for (auto it = m_adapters.begin(); it != m_adapters.end();)
            it = listed.count(it->first) ? std::next(it) : m_adapters.erase(it);
    }
    // The first scan that lists any interface counts as changed, since m_lastListed starts empty.
    const bool changed = listed != m_lastListed;
    m_lastListed = std::move(listed);
    return changed;
}

void CUSBZelvoDevicesController::pollOnce()
{
    std::vector<KnownRecord> known = collectDeviceInfo();
    DeviceInfoList records;
    for (const auto& entry : known)
        records.push_back(entry.record);
    std::unique_lock deviceLock(m_deviceLock);
    // Marks this thread as inside the cycle so that unlockDevice called from a listener here does
    // not wait on the m_deviceLock this thread holds.
    m_cycleThread = std::this_thread::get_id();
    struct CycleEnd {
        std::atomic<std::thread::id>& thread;
        ~CycleEnd() { thread = std::thread::id(); }
    } cycleEnd{m_cycleThread};
    bool changed = false;
    createDevices(records, changed);
    {
        std::lock_guard lock(m_recordsLock);
        m_knownRecords = std::move(known);
    }

    // Loops over a copy of the map, so removeDevice erasing from m_devices does not disturb the
    // loop.
    for (const auto& [key, device] : getDevices()) {
        if (m_stop)
            break;
        // The pause between interfaces does not hold up lockDevice.
        if (deviceLock.owns_lock())
            deviceLock.unlock();
        sleepFor(50ms);
        deviceLock.lock();
        const int mode = device->getMode();
        const DeviceInfo* record = nullptr;
        for (const auto& candidate : records)
            if (candidate.serial == key)
                record = &candidate;
        // A device in mode 1 or 4 counts as present even without a record, and its sensor unit is
        // left alone.
        if (mode == 1 || mode == 4 || record) {
            if (record && mode != 1 && mode != 4)
                applySensorRule(device, *record);
            m_missedCycles.erase(key);
            continue;
        }
        // A device is removed on the fifth cycle in a row without a record; any cycle that finds
        // it resets the count.
        if (++m_missedCycles[key] < kMissedCyclesBeforeRemoval)
            continue;
        m_missedCycles.erase(key);
        removeDevice(key, device, deviceLock);
        changed = true;
    }
    if (!deviceLock.owns_lock())
        deviceLock.lock();

    bool noDevices = false;
    {
        std::lock_guard lock(m_mapLock);
        noDevices = m_devices.empty();
    }
    // Adapters that made no device are dropped and a rescan is asked for, so the next cycle opens
    // and identifies them afresh.
    if (noDevices) {
        std::lock_guard lock(m_adapterLock);
        if (!m_adapters.empty()) {
            m_adapters.clear();
            m_rescan = true;
        }
    }
    // Listeners get one list-changed call per cycle, with this cycle's records, whenever a device
    // was added or removed.
    if (changed)
        tellListeners([&records](IDevicesListener& listener) { listener.onDeviceListChanged(records); });
}

void CUSBZelvoDevicesController::createDevices(const DeviceInfoList& records, bool& changed)
{
    for (const auto& record : records) {
        if (record.deviceType == 18)
            continue;
        {
            // The map lock is released between this check and the insert below; this stays
            // consistent because only the polling thread inserts devices.
            std::lock_guard lock(m_mapLock);
            if (m_devices.count(record.serial))
                continue;
        }
        std::lock_guard adapters(m_adapterLock);
        auto found = m_adapters.find(record.serial);
        if (found == m_adapters.end())
            continue;
        std::shared_ptr<CDevice> device = makeDevice(record.deviceType, found->second);
        if (!device)
            continue;
        // An id that could not be read makes no unit; a later cycle reads it.
        const bool hasUnit = record.sensorId && *record.sensorId != -1;
        // A device stored without a unit is not announced as added; applySensorRule creates and
        // announces its unit once a later record carries a readable id.
        if (hasUnit) {
            if (auto* withSensor = dynamic_cast<CDeviceWithSensor*>(device.get()))
                withSensor->createSensor(*record.sensorId);
        }
        {
            std::lock_guard lock(m_mapLock);
            m_devices[record.serial] = device;
        }
        if (hasUnit)
            tellListeners([&device](IDevicesListener& listener) { listener.onDeviceAdded(device); });
        changed = true;
    }
}

void CUSBZelvoDevicesController::applySensorRule(const std::shared_ptr<CDevice>& device, const DeviceInfo& record)
{
    auto* withSensor = dynamic_cast<CDeviceWithT4Sensor*>(device.get());
    if (!withSensor)
        return;
    const int reported = reportedSensorId(record);
    auto adapter = device->getAdapter();
    // Skipped during card operations (mode 4), and for a type-11 device reporting no unit, so its
    // unit is not removed on 255.
    if ((adapter && adapter->getMode() == 4) || (device->getType() == 11 && reported == 255))
        return;
    CSensor* unit = withSensor->getSensor();
    // An id that could not be read this time says nothing about the unit.
    if (reported == -1)
        return;
    // Traced: unit type 3 with 5 reported is a change; no unit with 255 reported is none; no unit
    // with 7 reported is one, which creates and announces unit 7.
    const bool change = unit ? unit->getSensorType() != reported : reported != 255;
    if (!change)
        return;
    // A unit going away is reported once; the device is unlocked and keeps
    // no unit. The unit object stays with the adapter until it is replaced.
    if (reported == 255 || (unit && unit->isActive())) {
        tellListeners([&device](IDevicesListener& listener) { listener.onDeviceRemoved(device); });
        unlockHeld(device);
        withSensor->removeSensor();
        // A locked unit swapped for another is replaced in a later cycle, once
        // its session has let it go.
        return;
    }
    if (unit)
        withSensor->removeSensor();
    withSensor->createSensor(reported);
    tellListeners([&device](IDevicesListener& listener) { listener.onDeviceAdded(device); });
}

void CUSBZelvoDevicesController::removeDevice(const std::string& key, const std::shared_ptr<CDevice>& device,
                                              std::unique_lock<std::mutex>& deviceLock)
{
    // Whatever the listeners do to release the device (stop its recording,
    // end its container's polls) is not sent to the interface that went.
    if (auto adapter = std::dynamic_pointer_cast<CUSBT4Adapter>(device->getAdapter()))
        adapter->markGone();
    tellListeners([&device](IDevicesListener& listener) { listener.onDeviceRemoved(device); });
    tellListeners([&device](IDevicesListener& listener) { listener.onDeviceDetached(device); });
    // With its adapter erased, a later scan that lists the serial again opens it as a new
    // interface.
    if (auto adapter = device->getAdapter()) {
        std::lock_guard lock(m_adapterLock);
        m_adapters.erase(adapter->getSerial());
    }
    // The caller's device lock is released here; pollOnce takes it again on its next pass or after
    // the loop.
    if (device->isLocked()) {
        deviceLock.unlock();
        unlockHeld(device);
    }
    // Erased last, since unlockHeld only unlocks devices still in the map.
    std::lock_guard lock(m_mapLock);
    m_devices.erase(key);
}

void CUSBZelvoDevicesController::lockDevice(const std::string& serial,
                                            std::vector<std::shared_ptr<CDeviceWithSensor>>& locked)
{
    // Held for the whole lock so that it falls between the per-device steps of a polling cycle.
    std::lock_guard deviceLock(m_deviceLock);
    std::shared_ptr<CDevice> device;
    {
        std::lock_guard lock(m_mapLock);
        auto found = m_devices.find(serial);
        if (found != m_devices.end())
            device = found->second;
    }
    auto withSensor = std::dynamic_pointer_cast<CDeviceWithSensor>(device);
    // An unknown serial, a device without a sensor, or one locked already adds nothing to the
    // list.
    if (!withSensor || withSensor->isLocked())
        return;
    withSensor->setLocked(true);
    const int type = withSensor->getType();
    // For types 2 and 12 a lock also activates their T4 unit.
    if ((type == 2 || type == 12) && withSensor->getSensor())
        if (auto* unit = dynamic_cast<CT4Sensor*>(withSensor->getSensor()))
            unit->activate(true);
    locked.push_back(withSensor);
}

int CUSBZelvoDevicesController::unlockDevice(const std::shared_ptr<CDevice>& device)
{
    // Let a running polling cycle end first, unless this is its own thread
    // (a listener unlocking from inside the cycle).
    if (m_cycleThread.load() != std::this_thread::get_id()) {
        // Taken and released at once: only the wait for the cycle's current step matters, and the
        // unlock itself runs without this lock.
        std::lock_guard wait(m_deviceLock);
    }
    return unlockHeld(device);
}

int CUSBZelvoDevicesController::unlockHeld(const std::shared_ptr<CDevice>& device)
{
    bool known = false;
    {
        std::lock_guard lock(m_mapLock);
        for (const auto& [key, candidate] : m_devices)
            known = known || candidate == device;
    }
    // 0 for a device not in the map or not locked; otherwise whatever setLocked(false) returns.
    if (!known || !device->isLocked())
        return 0;
    return device->setLocked(false);
}

}  // namespace core
