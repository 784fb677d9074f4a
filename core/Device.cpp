/*
 * Device wrappers over an adapter. CDevice copies the adapter's identity at construction and
 * forwards lock, mode and start/stop to it, returning -1 or 0 when there is no adapter.
 * CDeviceWithSensor also passes lock and mode to its unit. It checks the unit before it programs
 * the rate, taking the device mutex for that check and for the channel count.
 */
#include "core/Device.h"

#include "core/Adapter.h"
#include "core/Sensor.h"

namespace core {

CDevice::CDevice(std::shared_ptr<CAdapter> adapter) : m_adapter(std::move(adapter))
{
    if (m_adapter) {
        m_type = m_adapter->getDeviceType();
        m_hardwareInfo = m_adapter->getHardwareInfo();
        m_softwareInfo = m_adapter->getSoftwareInfo();
        m_serial = m_adapter->getSerial();
    }
    // The qualified call sets the adapter's mode to 0 at construction.
    CDevice::setMode(0);
}

CDevice::~CDevice() = default;

int CDevice::setLocked(bool locked)
{
    // Locking an already locked device returns 0 and does not touch the adapter. An unlock is
    // always forwarded.
    if (m_locked && locked)
        return 0;
    m_locked = locked;
    if (m_adapter)
        m_adapter->setLocked(locked);
    return 1;
}

void CDevice::setMode(int mode)
{
    if (m_adapter)
        m_adapter->setMode(mode);
}

int CDevice::getMode() const
{
    return m_adapter ? m_adapter->getMode() : 0;
}

int CDevice::startAdapter()
{
    return m_adapter ? m_adapter->startRecording() : -1;
}

int CDevice::stopAdapter()
{
    return m_adapter ? m_adapter->stopRecording() : -1;
}

CDeviceWithSensor::CDeviceWithSensor(std::shared_ptr<CAdapter> adapter) : CDevice(std::move(adapter)) {}

CDeviceWithSensor::~CDeviceWithSensor() = default;

int CDeviceWithSensor::setLocked(bool locked)
{
    // The base result is ignored. The unit is activated even on a repeated lock, and the result is
    // always 1.
    CDevice::setLocked(locked);
    if (m_sensor)
        m_sensor->activate(locked);
    return 1;
}

void CDeviceWithSensor::setMode(int mode)
{
    CDevice::setMode(mode);
    if (m_sensor)
        m_sensor->setMode(mode);
}

int CDeviceWithSensor::startMeasurement()
{
    setMode(1);
    if (!m_adapter)
        return -1;
    return m_adapter->startRecording();
}

int CDeviceWithSensor::stopMeasurement()
{
    if (!m_adapter)
        return -1;
    const int result = m_adapter->stopRecording();
    // Mode is reset to 0 only when the adapter did not report a failure.
    if (result == -1)
        return -1;
    setMode(0);
    return result;
}

int CDeviceWithSensor::setMeasuringRate(int port, float rateHz)
{
    std::lock_guard lock(m_deviceMutex);
    // Argument 1 counts interface channels as well. Without an active unit that has at least one
    // channel, nothing is programmed.
    if (!m_adapter || !m_sensor || !m_sensor->isActive() || m_sensor->getChannelCount(1) < 1)
        return 0;
    // Any positive adapter result becomes 1.
    return m_adapter->setMeasuringRateInHz(port, rateHz, m_sensor->getActiveChannelCount(1)) > 0 ? 1 : 0;
}

int CDeviceWithSensor::getChannelCount(bool withInterfaceChannels)
{
    std::lock_guard lock(m_deviceMutex);
    return m_sensor ? m_sensor->getChannelCount(withInterfaceChannels ? 1 : 0) : -1;
}

}  // namespace core
