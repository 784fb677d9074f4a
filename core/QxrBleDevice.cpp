/*
 * Builds Quivo sensor units through a process-wide registry of creators keyed by sensor type id.
 * It also wraps one connected sensor as a device holding the unit the registry made for it.
 * createSensor runs once after construction; after that, poll, readValues and destruction share
 * the device mutex, while the type id is an atomic that readers take without locking.
 */
#include "core/QxrBleDevice.h"

#include "core/QXRAdapter.h"
#include "core/QxrSensor.h"

#include <iostream>

namespace core {

CQxrSensorFactory& CQxrSensorFactory::instance()
{
    static CQxrSensorFactory factory;
    return factory;
}

void CQxrSensorFactory::registerUnit(int typeId, Creator creator)
{
    std::lock_guard lock(m_mutex);
    // A second registration for the same id replaces the first.
    m_creators[typeId] = std::move(creator);
}

bool CQxrSensorFactory::hasUnit(int typeId) const
{
    std::lock_guard lock(m_mutex);
    return m_creators.count(typeId) != 0;
}

bool CQxrSensorFactory::hasNoUnit(int typeId)
{
    return typeId == 10007 || typeId == 10009;
}

CSensor* CQxrSensorFactory::create(int typeId, const std::shared_ptr<CAdapter>& adapter) const
{
    // Checked before the registry, so a creator registered for 10007 or 10009 is never used.
    if (hasNoUnit(typeId))
        return nullptr;
    Creator creator;
    {
        std::lock_guard lock(m_mutex);
        // An unknown id is printed only the first time, when inserting it into the reported set
        // succeeds.
        auto it = m_creators.find(typeId);
        if (it != m_creators.end())
            creator = it->second;
        else if (m_reportedUnknown.insert(typeId).second)
            std::cout << "Quivo sensor type " << typeId << " has no unit class: it has no channels" << std::endl;
    }
    // The creator was copied out and runs after the mutex is released, so building a unit never
    // holds the registry lock.
    if (creator)
        return creator(adapter, typeId);
    return attachSensor<CQxrSensor>(adapter, typeId);
}

CQxrBleDevice::CQxrBleDevice(std::shared_ptr<CAdapter> adapter) : CDeviceWithSensor(std::move(adapter)) {}

CQxrBleDevice::~CQxrBleDevice()
{
    // Taken so that detaching never overlaps a poll or a read in progress.
    std::lock_guard lock(m_deviceMutex);
    // The adapter owns the unit; the device only lets it go.
    if (m_sensor)
        m_sensor->onDetached();
}

void CQxrBleDevice::setIdentifier(const std::string& identifier)
{
    std::lock_guard lock(m_identifierMutex);
    m_identifier = identifier;
}

std::string CQxrBleDevice::getIdentifier() const
{
    std::lock_guard lock(m_identifierMutex);
    return m_identifier;
}

void CQxrBleDevice::setRssi(int rssi)
{
    if (auto* ble = dynamic_cast<IQxrBleOperations*>(m_adapter.get()))
        ble->setRssi(rssi);
}

int CQxrBleDevice::getSensorId()
{
    return m_typeId;
}

int CQxrBleDevice::getSensorMode()
{
    // Not under the device mutex, which an idle poll holds while it waits for
    // the sensor: the unit guards its mode itself, and the unit pointer is
    // set once, before the device is shared.
    return m_sensor ? m_sensor->getSensorMode() : 0;
}

void CQxrBleDevice::createSensor(int typeId)
{
    std::lock_guard lock(m_deviceMutex);
    // Without an adapter no unit is made, and the type id stays 255.
    if (!m_adapter)
        return;
    m_sensor = CQxrSensorFactory::instance().create(typeId, m_adapter);
    // The stored id comes from the unit, not from the argument.
    m_typeId = m_sensor ? m_sensor->getSensorType() : 255;
    if (m_sensor)
        m_sensor->onCreated();
}

int CQxrBleDevice::poll()
{
    std::lock_guard lock(m_deviceMutex);
    if (!m_sensor || !m_sensor->isActive())
        return -1;
    return m_sensor->readCurrentValues();
}

int CQxrBleDevice::readValues()
{
    std::lock_guard lock(m_deviceMutex);
    // Units of any class other than CQxrSensor answer -1 here.
    auto* unit = dynamic_cast<CQxrSensor*>(m_sensor);
    return unit ? unit->readValues() : -1;
}

}  // namespace core
