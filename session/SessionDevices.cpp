// Device information, locking and unlocking of a session.
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "core/containers/DeviceContainer.h"
#include "database/ProjectSettings.h"
#include "store/SQLiteDatabase.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"

#include <boost/property_tree/json_parser.hpp>

#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

// Concatenates the prefix, the index and the serial, leaving the index out when it is negative:
// ("channel", 3, "A12") gives "channel3A12" and ("channel", -1, "A12") gives "channelA12".
// getDeviceInformation and unlockChannelDevice find containers under names built this way.
std::string CZelDIMSessionInfo::buildContainerName(const std::string& prefix, int index, const std::string& serial)
{
    return prefix + (index >= 0 ? std::to_string(index) : std::string()) + serial;
}

// "possible" is written only when there are inputs, but "trigger" is always added, so no inputs
// still gives an empty list. Each entry is pushed with an empty key, which write_json prints as an
// array element.
pt::ptree CZelDIMSessionInfo::hardwareTriggerToPtree(const std::vector<TriggerInput>& inputs)
{
    pt::ptree tree;
    if (!inputs.empty())
        tree.put("possible", "true");
    pt::ptree list;
    for (const auto& input : inputs) {
        pt::ptree entry;
        entry.put("channel", input.channel);
        entry.put("index", input.index);
        entry.put("unit", input.unit);
        entry.put("slope", input.slope);
        entry.put("type", input.type);
        entry.put("triggerdfrom", input.triggerdfrom);
        list.push_back({"", entry});
    }
    tree.add_child("trigger", list);
    return tree;
}

// Gives one JSON entry per sensor of each device record the global manager knows. "locked" comes
// from the manager's record, while "mylock" tells whether this session finds a container named
// "channel" + sensor id + serial.
std::string CZelDIMSessionInfo::getDeviceInformation(CZelDIMSessionInfo& session)
{
    auto* manager = CGlobalDevicesManager::getInstance();
    const auto devices = manager->getDevices();
    pt::ptree root;
    pt::ptree list;
    for (const auto& record : manager->getDeviceInfoList()) {
        std::vector<int> sensors;
        // The record's own sensor id is used unless it is absent, -1 or 255. Only then are the
        // ports scanned.
        if (record.sensorId && *record.sensorId != -1 && *record.sensorId != 255) {
            sensors.push_back(*record.sensorId);
        } else {
            for (const auto& port : record.ports) {
                // The port scan stops at the first port without a sensor id or with 255, and skips
                // -1 without stopping. Ports 4, -1, 7, 255, 9 give sensors 4 and 7.
                if (!port.sensorId || *port.sensorId == 255)
                    break;
                if (*port.sensorId != -1)
                    sensors.push_back(*port.sensorId);
            }
        }
        // The device number counts the sensors of one record, so it starts again at 1 for each
        // record.
        int number = 1;
        for (int sensorId : sensors) {
            const std::string name = buildContainerName("channel", sensorId, record.serial);
            auto container = session.getMeasurementManager().getContainer(name, true);
            pt::ptree entry;
            // "mode" comes from the sensor of this session's device container when there is one,
            // and is 0 otherwise. In the fallback case the key is written after "serial", so the
            // key order of the entry differs between the two cases.
            bool modeWritten = false;
            if (auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get())) {
                if (auto* sensor = deviceContainer->getSensor()) {
                    entry.put("mode", sensor->getSensorMode());
                    modeWritten = true;
                }
            }
            entry.put("type", record.deviceType);
            entry.put("displayID", CGlobalDevicesManager::getDeviceTypeName(record.deviceType, record.deviceNumber));
            entry.put("serial", record.serial);
            if (!modeWritten)
                entry.put("mode", 0);
            entry.put("locked", record.locked);
            entry.put("mylock", container != nullptr);
            entry.put("sensor", sensorId);
            entry.put("devicenumber", number++);
            auto found = devices.find(record.serial);
            // The device must be in the manager's map under the record's serial and report that
            // same serial. Only then does the entry get "swinfo", "hwinfo" and either
            // "hardwaretrigger" or "adapternotset"; otherwise it gets none of these keys.
            if (found != devices.end() && found->second && found->second->getSerial() == record.serial) {
                const auto& device = found->second;
                entry.put("swinfo", device->getSoftwareInfo());
                entry.put("hwinfo", device->getHardwareInfo());
                auto adapter = device->getAdapter();
                if (adapter && adapter->hasTriggerSettings()) {
                    std::vector<TriggerInput> inputs;
                    adapter->getTriggerInputs(inputs);
                    entry.add_child("hardwaretrigger", hardwareTriggerToPtree(inputs));
                } else {
                    entry.put("adapternotset", "true");
                }
            }
            // Every entry goes in under the same key "device", so the "devices" object is written
            // with repeated "device" keys rather than as an array.
            list.add_child("device", entry);
        }
    }
    root.add_child("devices", list);
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
}

// The manager locks every device of the serial into the vector; an empty vector means nothing was
// locked, so the result is null. The container is made from the first device, and every device is
// recorded under the container name and sensor id, which is how unlockDevice later finds them by
// adapter.
std::shared_ptr<core::CContainer> CZelDIMSessionInfo::lockDevice(int sensorId, const std::string& serial,
                                                                 const std::string& containerName)
{
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> devices;
    CGlobalDevicesManager::getInstance()->lockDevice(serial, devices);
    if (devices.empty())
        return nullptr;
    std::shared_ptr<core::CContainer> container;
    try {
        container = m_measurementManager.createDeviceContainer(containerName, devices.front());
        // From here on, the container's data goes to this session.
        container->setDataListener(this);
        for (const auto& device : devices)
            m_lockedDevices.push_back({device, containerName, sensorId});
        sendLockPush("lockdevice", "devicelocked", std::to_string(sensorId) + serial);
    } catch (const std::exception& e) {
        // Nothing stays locked for a container that could not be made.
        for (const auto& device : devices)
            CGlobalDevicesManager::getInstance()->unlockDevice(device);
        onError(20, std::string("Zeldimsessioninfo ") + e.what());
        return nullptr;
    }
    return container;
}

// Does nothing when the adapter or container is null, or when no locked entry has a device on that
// adapter. Only the first matching entry is removed.
void CZelDIMSessionInfo::unlockDevice(const std::shared_ptr<core::CAdapter>& adapter, core::CContainer* container)
{
    if (!adapter || !container)
        return;
    auto entry = std::find_if(m_lockedDevices.begin(), m_lockedDevices.end(), [&adapter](const LockedDevice& locked) {
        return locked.device && locked.device->getAdapter() == adapter;
    });
    if (entry == m_lockedDevices.end())
        return;
    auto device = entry->device;
    m_lockedDevices.erase(entry);

    // The device with its sensor is taken from the container before the container is removed,
    // because its sensor type is still needed after the unlock.
    std::shared_ptr<core::CDeviceWithSensor> withSensor;
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container);
    if (deviceContainer)
        withSensor = deviceContainer->getDevice();
    try {
        // A failed removal is reported as error -4 with the serial, but the unlock still goes on.
        m_measurementManager.removeContainer(m_measurementManager.getContainer(container->getName(), true));
    } catch (const std::exception&) {
        pt::ptree tree;
        tree.put("serial", device->getSerial());
        onErrorTree(-4, tree);
    }
    // Unlocking frees the unit's channels, which the container's threads
    // read: they end first.
    if (deviceContainer)
        deviceContainer->stopThreads();
    CGlobalDevicesManager::getInstance()->unlockDevice(device);
    // The unlock push, removing the device from the project settings and saving the project all
    // happen only when the container held a device with a sensor.
    if (withSensor && withSensor->getSensor()) {
        const int sensorId = withSensor->getSensor()->getSensorType();
        sendLockPush("unlockdevice", "deviceunlocked", std::to_string(sensorId) + adapter->getSerial());
        getProjectSettings()->removeDevice(sensorId, 0);
        try {
            // The project is saved only while one is open (id >= 0). A failed save and a thrown
            // exception are both logged and reported as error 8.
            if (m_project.getId() >= 0 && !SQLiteDatabase::getInstance().saveProject(m_project)) {
                std::cout << "session " << m_sessionNumber << ": the project could not be saved" << std::endl;
                onError(8, kSaveFailed);
            }
        } catch (const std::exception& e) {
            std::cout << "session " << m_sessionNumber << ": " << e.what() << std::endl;
            onError(8, kSaveFailed);
        }
    }
}

// Finds the container under the same naming rule as buildContainerName and unlocks it through its
// device's adapter. Nothing happens when the name does not lead to a device container with a
// device.
void CZelDIMSessionInfo::unlockChannelDevice(const std::string& prefix, int index, const std::string& serial)
{
    auto container = m_measurementManager.getContainer(buildContainerName(prefix, index, serial), true);
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    if (deviceContainer && deviceContainer->getDevice())
        unlockDevice(deviceContainer->getDevice()->getAdapter(), container.get());
}

// Nothing happens unless the container is a device container with a device.
void CZelDIMSessionInfo::releaseDeviceContainer(const std::shared_ptr<core::CContainer>& container)
{
    auto* deviceContainer = dynamic_cast<core::CDeviceContainer*>(container.get());
    if (deviceContainer && deviceContainer->getDevice())
        unlockDevice(deviceContainer->getDevice()->getAdapter(), container.get());
}
