#include "devices/tarvo4/USBDevicesManager.h"

#include "devices/tarvo4/USBZelvoDevicesController.h"

namespace core {

CUSBDevicesManager::CUSBDevicesManager() : CUSBDevicesManager(std::make_unique<CUSBZelvoDevicesController>()) {}

CUSBDevicesManager::CUSBDevicesManager(std::unique_ptr<CUSBZelvoDevicesController> tarvo4) : m_tarvo4(std::move(tarvo4))
{
}

CUSBDevicesManager::~CUSBDevicesManager()
{
    m_tarvo4->stopPolling();
}

void CUSBDevicesManager::start()
{
    m_tarvo4->startPolling();
}

void CUSBDevicesManager::stop()
{
    m_tarvo4->stopPolling();
}

void CUSBDevicesManager::addListener(IDevicesListener* listener)
{
    m_tarvo4->addSession(listener);
}

void CUSBDevicesManager::removeListener(IDevicesListener* listener)
{
    m_tarvo4->removeSession(listener);
}

void CUSBDevicesManager::lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked)
{
    m_tarvo4->lockDevice(serial, locked);
}

int CUSBDevicesManager::unlockDevice(const std::shared_ptr<CDevice>& device)
{
    return m_tarvo4->unlockDevice(device);
}

DeviceInfoList CUSBDevicesManager::getDeviceInfoList()
{
    return m_tarvo4->getDeviceInfoList();
}

DeviceMap CUSBDevicesManager::getDevices()
{
    return m_tarvo4->getDevices();
}

void CUSBDevicesManager::onDevicesWereChanged()
{
    m_tarvo4->setRescanFlag();
}

}  // namespace core
