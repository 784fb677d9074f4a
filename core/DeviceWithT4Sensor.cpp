/*
 * Tarvo4 devices and the registry of their unit classes by sensor id. createSensor asks the
 * factory singleton for a unit built on the device's adapter; ids with no registered creator get a
 * plain CT4Sensor. poll throttles current-value reads by an injectable clock, and readValues reads
 * recorded samples. Every unit access holds the device mutex.
 */
#include "core/DeviceWithT4Sensor.h"

#include "core/T4Sensor.h"

#include <iostream>

namespace core {

CT4SensorFactory& CT4SensorFactory::instance()
{
    // A function-local static, initialized once in a thread-safe way on first use.
    static CT4SensorFactory factory;
    return factory;
}

// For example, registering A for id 5 and then B returns A. Registering an empty creator for 5
// then returns B and leaves 5 with no creator.
CT4SensorFactory::Creator CT4SensorFactory::registerUnit(int sensorId, Creator creator)
{
    std::lock_guard lock(m_mutex);
    Creator previous;
    const auto found = m_creators.find(sensorId);
    if (found != m_creators.end()) {
        previous = std::move(found->second);
        m_creators.erase(found);
    }
    if (creator)
        m_creators.emplace(sensorId, std::move(creator));
    return previous;
}

bool CT4SensorFactory::hasUnit(int sensorId) const
{
    std::lock_guard lock(m_mutex);
    return m_creators.count(sensorId) != 0;
}

CSensor* CT4SensorFactory::create(int sensorId, const std::shared_ptr<CAdapter>& adapter) const
{
    // The creator is copied under the lock and called after release, so a creator may call
    // registerUnit or hasUnit without deadlocking on the non-recursive mutex.
    Creator creator;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_creators.find(sensorId);
        if (it != m_creators.end())
            creator = it->second;
    }
    if (creator)
        return creator(adapter);
    {
        std::lock_guard lock(m_mutex);
        // The console note is printed only the first time an id is not found.
        if (m_reportedUnknown.insert(sensorId).second)
            std::cout << "Tarvo4 sensor unit " << sensorId << " is not known: it has no channels" << std::endl;
    }
    return attachSensor<CT4Sensor>(adapter, sensorId);
}

CDeviceWithT4Sensor::CDeviceWithT4Sensor(std::shared_ptr<CAdapter> adapter)
    : CDeviceWithSensor(std::move(adapter)), m_clock([] { return Clock::now(); }), m_lastPoll(m_clock())
{
}

CDeviceWithT4Sensor::~CDeviceWithT4Sensor()
{
    // Exceptions from detaching are reported or swallowed so the destructor never throws.
    try {
        removeSensor();
    } catch (const std::exception& e) {
        std::cout << "device " << m_serial << ": " << e.what() << std::endl;
    } catch (...) {
    }
}

void CDeviceWithT4Sensor::setClock(std::function<Clock::time_point()> clock)
{
    std::lock_guard lock(m_deviceMutex);
    m_clock = std::move(clock);
    // m_lastPoll is restarted from the new clock so the interval is measured in one time source.
    m_lastPoll = m_clock();
}

int CDeviceWithT4Sensor::getSensorId()
{
    return m_sensorId;
}

int CDeviceWithT4Sensor::getSensorMode()
{
    return m_sensor ? m_sensor->getSensorMode() : 0;
}

void CDeviceWithT4Sensor::createSensor(int sensorId)
{
    std::lock_guard lock(m_deviceMutex);
    CSensor* unit = CT4SensorFactory::instance().create(sensorId, m_adapter);
    m_sensor = unit;
    // The stored id comes from the built unit, not from the argument.
    m_sensorId = unit->getSensorType();
    unit->onCreated();
}

int CDeviceWithT4Sensor::removeSensor()
{
    std::lock_guard lock(m_deviceMutex);
    if (m_sensor) {
        // The unit is told it is detached and then forgotten here without being deleted.
        m_sensor->onDetached();
        m_sensor = nullptr;
        m_sensorId = 255;
    }
    return 0;
}

int CDeviceWithT4Sensor::poll()
{
    std::lock_guard lock(m_deviceMutex);
    const auto now = m_clock();
    // For example, polls at 0, 150 and 210 ms: the one at 150 returns 1 without reading, and the
    // one at 210 reads and becomes the new reference. The reference also advances when there is no
    // active unit.
    if (now - m_lastPoll < std::chrono::milliseconds(201))
        return 1;
    m_lastPoll = now;
    if (!m_sensor || !m_sensor->isActive())
        return -1;
    return m_sensor->readCurrentValues();
}

int CDeviceWithT4Sensor::readValues()
{
    std::lock_guard lock(m_deviceMutex);
    // Units that are not a CT4Sensor give -1.
    auto* unit = dynamic_cast<CT4Sensor*>(m_sensor);
    return unit ? unit->readValues() : -1;
}

}  // namespace core
