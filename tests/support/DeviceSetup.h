#pragma once

// Set-ups of devices and their containers in tests: the containers' timing,
// unit classes registered by sensor id, a scripted USB manager, and elements
// that show a device channel.
#include "core/DeviceWithT4Sensor.h"
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "database/VisualElement.h"
#include "tests/core/ScriptedDevicesManager.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <memory>
#include <string>

namespace testsupport {

// The containers' timing, which the test may change through ->; restored
// when the scope ends.
class ContainerTimingScope {
public:
    ContainerTimingScope() : m_saved(core::ContainerTiming::current()) {}
    ~ContainerTimingScope() { core::ContainerTiming::current() = m_saved; }
    ContainerTimingScope(const ContainerTimingScope&) = delete;
    ContainerTimingScope& operator=(const ContainerTimingScope&) = delete;

    core::ContainerTiming* operator->() const { return &core::ContainerTiming::current(); }

private:
    core::ContainerTiming m_saved;
};

// The unit factory makes a Unit for the sensor id while this lives; then the
// id's unit before it is back.
template <class Unit>
class RegisteredUnit {
public:
    explicit RegisteredUnit(int sensorId)
        : m_sensorId(sensorId),
          m_previous(core::CT4SensorFactory::instance().registerUnit(
              sensorId,
              [](const std::shared_ptr<core::CAdapter>& adapter) { return core::attachSensor<Unit>(adapter); }))
    {
    }
    ~RegisteredUnit() { core::CT4SensorFactory::instance().registerUnit(m_sensorId, std::move(m_previous)); }
    RegisteredUnit(const RegisteredUnit&) = delete;
    RegisteredUnit& operator=(const RegisteredUnit&) = delete;

private:
    int m_sensorId;
    core::CT4SensorFactory::Creator m_previous;
};

// A ScriptedManager serves as the engine's USB manager while this lives;
// -> reaches it.
class ScriptedUsb {
public:
    ScriptedUsb()
    {
        auto manager = std::make_unique<ScriptedManager>();
        m_manager = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
    }
    ~ScriptedUsb() { CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr); }
    ScriptedUsb(const ScriptedUsb&) = delete;
    ScriptedUsb& operator=(const ScriptedUsb&) = delete;

    ScriptedManager* operator->() const { return m_manager; }

    // A scripted interface of type 4 carrying the unit of that sensor id.
    std::shared_ptr<core::CDeviceWithT4Sensor> addUnit(const std::string& serial, int sensorId)
    {
        auto device = m_manager->add(serial, 4);
        device->createSensor(sensorId);
        return device;
    }

private:
    ScriptedManager* m_manager = nullptr;
};

// Leaves measuring mode when asked to stop, as a real interface does.
class StoppingAdapter : public ScriptedT4Adapter {
public:
    int stopRecording() override
    {
        m_mode = 0;
        return 1;
    }
};

// A device over the adapter carrying the unit of that sensor id, locked as a
// session locks the devices it measures with.
inline std::shared_ptr<core::CDeviceWithT4Sensor> lockedUnitDevice(std::shared_ptr<core::CAdapter> adapter,
                                                                   int sensorId)
{
    auto device = std::make_shared<core::CDeviceWithT4Sensor>(std::move(adapter));
    device->createSensor(sensorId);
    device->setLocked(true);
    return device;
}

// Takes the unit off the device and off its adapter, which would otherwise
// keep each other alive.
inline void removeUnit(core::CDeviceWithT4Sensor& device)
{
    device.removeSensor();
    device.getAdapter()->setSensor(nullptr);
}

// An element of the kind with the id that shows channel 0 of the unit
// sensorId on the interface serial.
inline std::shared_ptr<database::CVisualElement> channelElement(database::ElementType type, int id, int sensorId,
                                                                const std::string& serial)
{
    auto element = std::make_shared<database::CVisualElement>();
    element->setType(type);
    element->setId(id);
    database::VEChannel binding;
    binding.sensorId = sensorId;
    binding.channel = 0;
    binding.serial = serial;
    element->addChannel(binding);
    return element;
}

}  // namespace testsupport
