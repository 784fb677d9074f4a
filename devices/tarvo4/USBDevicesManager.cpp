#include "devices/tarvo4/USBDevicesManager.h"

#include "core/Device.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"

namespace core {

CUSBDevicesManager::CUSBDevicesManager() : CUSBDevicesManager(std::make_unique<CUSBZelvoDevicesController>()) {}

CUSBDevicesManager::CUSBDevicesManager(std::unique_ptr<CUSBZelvoDevicesController> tarvo4,
                                       std::unique_ptr<CUSBQXRDevicesController> quivo)
    : m_tarvo4(std::move(tarvo4)),
      m_quivo(quivo ? std::move(quivo) : std::make_unique<CUSBQXRDevicesController>())
{
}

CUSBDevicesManager::~CUSBDevicesManager()
{
    m_tarvo4->stopPolling();
    m_quivo->stop();
}

void CUSBDevicesManager::start()
{
    m_tarvo4->startPolling();
    m_quivo->start();
}

void CUSBDevicesManager::stop()
{
    m_tarvo4->stopPolling();
    m_quivo->stop();
}

void CUSBDevicesManager::addListener(IDevicesListener* listener)
{
    m_quivo->addSession(listener);
    m_tarvo4->addSession(listener);
}

void CUSBDevicesManager::removeListener(IDevicesListener* listener)
{
    m_tarvo4->removeSession(listener);
    m_quivo->removeSession(listener);
}

void CUSBDevicesManager::lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked)
{
    m_tarvo4->lockDevice(serial, locked);
    m_quivo->lockDevice(serial, locked);
}

int CUSBDevicesManager::unlockDevice(const std::shared_ptr<CDevice>& device)
{
    const int tarvo4 = m_tarvo4->unlockDevice(device);
    // The Quivo controller answers -1 for devices it does not know: only its
    // own (USB Quivo sensors, kinds 20 and 21) join its answer.
    if (!device || (device->getType() != 20 && device->getType() != 21))
        return tarvo4;
    return tarvo4 | m_quivo->unlockDevice(device);
}

DeviceInfoList CUSBDevicesManager::getDeviceInfoList()
{
    // The Quivo sensors are listed too: what the last scan built.
    DeviceInfoList records = m_tarvo4->getDeviceInfoList();
    for (auto& record : m_quivo->getDeviceInfoList())
        records.push_back(std::move(record));
    return records;
}

DeviceMap CUSBDevicesManager::getDevices()
{
    DeviceMap devices = m_tarvo4->getDevices();
    // On a clash of keys the Tarvo4 device stays.
    devices.merge(m_quivo->getDevices());
    return devices;
}

void CUSBDevicesManager::onDevicesWereChanged()
{
    m_quivo->onDevicesWereChanged();
    m_tarvo4->setRescanFlag();
}

void CUSBDevicesManager::prepareDevice(const std::string& serial)
{
    m_quivo->prepareDevice(serial);
}

}  // namespace core
