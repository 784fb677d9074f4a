/*
 * Routes every device operation to up to three transport managers held in slots 0 to 2, each
 * paired with a call gate. with() copies a slot's manager pointer and gate under the mutex, then
 * runs the call inside the gate without the mutex, so a slow manager call never blocks look-ups.
 * setManager swaps a slot and closes the old gate before destroying the old manager. The list and
 * JSON queries merge the managers' device maps, and deviceEntry builds one device's record from a
 * manager's view of it, or from the device alone.
 */
#include "core/GlobalDevicesManager.h"

#include "core/Adapter.h"
#include "core/Device.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace core {

// Default view: the device's own lock flag. A manager overrides it when its list shows locking
// differently.
bool IDevicesManager::isShownLocked(const std::shared_ptr<CDevice>& device)
{
    return device->isLocked();
}

// Default running number is the device's own number; deviceEntry shows it only for type 4.
int IDevicesManager::getRunningNumber(const std::shared_ptr<CDevice>& device)
{
    return device->getDeviceNumber();
}

}  // namespace core

CGlobalDevicesManager::~CGlobalDevicesManager()
{
    // Stops every manager first, then removes them from Bluetooth down to USB. Each removal closes
    // the slot's gate before its manager is destroyed.
    stopAll();
    for (int kind = kBluetooth; kind >= kUsb; --kind)
        setManager(kind, nullptr);
}

CGlobalDevicesManager* CGlobalDevicesManager::getInstance()
{
    static std::once_flag once;
    static std::unique_ptr<CGlobalDevicesManager> instance;
    // call_once makes exactly one of several racing first callers build the instance, which then
    // lives until static destruction.
    std::call_once(once, [] { instance = std::make_unique<CGlobalDevicesManager>(); });
    return instance.get();
}

void CGlobalDevicesManager::setManager(int kind, std::unique_ptr<core::IDevicesManager> manager)
{
    // An out-of-range kind is ignored, and the passed manager is destroyed when the parameter goes
    // out of scope.
    if (kind < kUsb || kind > kBluetooth)
        return;
    std::unique_ptr<core::IDevicesManager> old;
    std::shared_ptr<CallGate> oldGate;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_managers[kind], std::move(manager));
        // A slot without a manager gets no gate; with() checks the manager before it touches the
        // gate.
        oldGate = std::exchange(m_gates[kind], m_managers[kind] ? std::make_shared<CallGate>() : nullptr);
    }
    // Its own threads may call in while it ends: they reach the new manager.
    if (oldGate)
        oldGate->close();
    // Runs outside the mutex and after the gate closed, so whatever the old manager does while it
    // ends can still take the mutex and reach the new manager.
    old.reset();
}

core::IDevicesManager* CGlobalDevicesManager::getManager(int kind) const
{
    if (kind < kUsb || kind > kBluetooth)
        return nullptr;
    std::lock_guard lock(m_mutex);
    // The pointer is read under the mutex, but nothing keeps the manager alive once the lock is
    // released.
    return m_managers[kind].get();
}

template <class Call>
bool CGlobalDevicesManager::with(int kind, Call&& call) const
{
    core::IDevicesManager* manager = nullptr;
    std::shared_ptr<CallGate> gate;
    {
        std::lock_guard lock(m_mutex);
        // The kind is used as an index without a check; every caller passes only 0 to 2.
        manager = m_managers[kind].get();
        // Copying the shared_ptr keeps this gate alive even if setManager swaps the slot
        // meanwhile.
        gate = m_gates[kind];
    }
    if (!manager)
        return false;
    // A manager replaced since the look-up has closed its gate first.
    return gate->enter(
        [&] {
            call(*manager);
            return true;
        },
        false);
}

template <class Call>
void CGlobalDevicesManager::forEach(Call&& call) const
{
    // Visits USB, network and then Bluetooth. Kinds without a manager are skipped, because
    // with()'s false result is discarded here.
    for (int kind = kUsb; kind <= kBluetooth; ++kind)
        with(kind, call);
}

void CGlobalDevicesManager::start(int kind)
{
    if (kind >= kUsb && kind <= kBluetooth)
        with(kind, [](core::IDevicesManager& manager) { manager.start(); });
}

void CGlobalDevicesManager::stop(int kind)
{
    if (kind >= kUsb && kind <= kBluetooth)
        with(kind, [](core::IDevicesManager& manager) { manager.stop(); });
}

void CGlobalDevicesManager::stopAll()
{
    for (int kind = kUsb; kind <= kBluetooth; ++kind)
        stop(kind);
}

void CGlobalDevicesManager::addListener(core::IDevicesListener* listener)
{
    forEach([listener](core::IDevicesManager& manager) { manager.addListener(listener); });
}

void CGlobalDevicesManager::removeListener(core::IDevicesListener* listener)
{
    forEach([listener](core::IDevicesManager& manager) { manager.removeListener(listener); });
}

void CGlobalDevicesManager::lockDevice(const std::string& serial,
                                       std::vector<std::shared_ptr<core::CDeviceWithSensor>>& locked)
{
    forEach([&](core::IDevicesManager& manager) { manager.lockDevice(serial, locked); });
}

int CGlobalDevicesManager::unlockDevice(const std::shared_ptr<core::CDevice>& device)
{
    // The manager that holds the device answers; the others would answer
    // that it is not theirs, which says nothing of the unlock.
    for (int kind = kUsb; kind <= kBluetooth && device; ++kind) {
        // Set only by the manager whose map holds this exact pointer; the match is by shared_ptr
        // identity, not by serial.
        std::optional<int> answer;
        with(kind, [&](core::IDevicesManager& manager) {
            for (const auto& [key, held] : manager.getDevices())
                if (held == device) {
                    answer = manager.unlockDevice(device);
                    return;
                }
        });
        if (answer)
            return *answer;
    }
    // A device no manager lists any more: each may still hold on to it.
    int result = 0;
    // For example, answers 0, 2 and 0 combine to 2, and a kind without a manager adds nothing. A
    // null device skips the first loop and comes straight here.
    forEach([&](core::IDevicesManager& manager) { result |= manager.unlockDevice(device); });
    return result;
}

core::DeviceInfoList CGlobalDevicesManager::getDeviceInfoList()
{
    core::DeviceInfoList list;
    // Only USB and network records are gathered; Bluetooth devices never appear in this list.
    for (int kind : {kUsb, kNetwork})
        with(kind, [&list](core::IDevicesManager& manager) {
            auto records = manager.getDeviceInfoList();
            list.insert(list.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
        });
    return list;
}

std::string CGlobalDevicesManager::getDeviceTypeName(int type, int fallback)
{
    // An unlisted type yields the fallback number as text. deviceEntry passes -1, so an unknown
    // type displays as "-1".
    switch (type) {
    case 0: return "Wavri-Link";
    case 1: case 3: case 5: case 6: case 7: case 8: return "??";
    case 2: case 11: return "Trekko-Link";
    case 4: case 17: return "Cordo-Link";
    case 9: return "VQ-4.0";
    case 10: return "Pomi-Link";
    case 12: return "Function Generator";
    case 13: return "Wavri/Cordo-Link";
    case 14: return "Hall-effect unit";
    case 15: return "Alvex-Link";
    case 16: return "Alvex-Connect";
    case 19: return "BLE";
    case 20: return "USB_QXR";
    case 21: return "USB_Stirling_Engine";
    default: return std::to_string(fallback);
    }
}

boost::property_tree::ptree CGlobalDevicesManager::deviceEntry(core::IDevicesManager* manager,
                                                               const std::shared_ptr<core::CDevice>& device)
{
    // What the engine knows already: no interface is asked, so the list
    // never waits for a recording one.
    auto* withSensor = dynamic_cast<core::CDeviceWithSensor*>(device.get());
    boost::property_tree::ptree entry;
    entry.put("type", device->getType());
    entry.put("hwinfo", device->getHardwareInfo());
    entry.put("swinfo", device->getSoftwareInfo());
    entry.put("serial", device->getSerial());
    // A device that is not a CDeviceWithSensor reports sensor 255.
    entry.put("sensor", withSensor ? withSensor->getSensorId() : 255);
    // Without a manager, the lock state and running number come from the device, and the ip and
    // rssi keys are left out.
    entry.put("locked", manager ? manager->isShownLocked(device) : device->isLocked());
    if (auto address = manager ? manager->getAddress(device) : std::nullopt)
        entry.put("ip", *address);
    std::string display = getDeviceTypeName(device->getType(), -1);
    // For type 4 the running number is appended; running number 2 gives "Cordo-Link [2]".
    if (device->getType() == 4)
        display += " [" +
                   std::to_string(manager ? manager->getRunningNumber(device) : device->getDeviceNumber()) + "]";
    entry.put("displayID", display);
    if (auto rssi = manager ? manager->getSignalStrength(device) : std::nullopt)
        entry.put("rssi", *rssi);
    return entry;
}

boost::property_tree::ptree CGlobalDevicesManager::getDevicesJson()
{
    boost::property_tree::ptree devices;
    // Null map entries are skipped. Each record gets an empty key, which the property tree's JSON
    // writer emits as an array element.
    forEach([&devices](core::IDevicesManager& manager) {
        for (const auto& [key, device] : manager.getDevices())
            if (device)
                devices.push_back({"", deviceEntry(&manager, device)});
    });
    boost::property_tree::ptree document;
    document.add_child("devices", devices);
    return document;
}

boost::property_tree::ptree CGlobalDevicesManager::getDeviceJson(const std::shared_ptr<core::CDevice>& device)
{
    std::optional<boost::property_tree::ptree> entry;
    forEach([&](core::IDevicesManager& manager) {
        // Once one manager has answered, the rest are passed over, so a device listed twice gets
        // the first kind's view.
        if (entry)
            return;
        for (const auto& [key, held] : manager.getDevices())
            if (held == device) {
                entry = deviceEntry(&manager, device);
                return;
            }
    });
    if (entry)
        return *entry;
    const int type = device->getType();
    // For a device no manager lists, the type picks the manager: 19 goes to Bluetooth, 13 to
    // network and all others to USB. If that kind has no manager, with() returns false and the
    // record comes from the device alone.
    const int kind = type == 19 ? kBluetooth : type == 13 ? kNetwork : kUsb;
    if (with(kind, [&](core::IDevicesManager& manager) { entry = deviceEntry(&manager, device); }))
        return *entry;
    return deviceEntry(nullptr, device);
}

void CGlobalDevicesManager::onUsbDevicesChanged()
{
    // Only the USB manager is told of changes.
    with(kUsb, [](core::IDevicesManager& manager) { manager.onDevicesWereChanged(); });
}

void CGlobalDevicesManager::prepareDevice(const std::shared_ptr<core::CDeviceWithSensor>& device)
{
    if (device)
        with(kUsb, [&device](core::IDevicesManager& manager) { manager.prepareDevice(device->getSerial()); });
}

std::set<std::string> CGlobalDevicesManager::getSerials()
{
    std::set<std::string> serials;
    // Collects map keys, not device serials, so Bluetooth contributes its device keys. A key held
    // by two managers appears once.
    forEach([&serials](core::IDevicesManager& manager) {
        for (const auto& [key, device] : manager.getDevices())
            serials.insert(key);
    });
    return serials;
}

core::DeviceMap CGlobalDevicesManager::getDevices()
{
    core::DeviceMap all;
    // emplace keeps the first entry for a key, so on a clash USB wins over network and network
    // over Bluetooth.
    forEach([&all](core::IDevicesManager& manager) {
        for (auto& [key, device] : manager.getDevices())
            all.emplace(key, device);
    });
    return all;
}
