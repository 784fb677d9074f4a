#include "devices/tarvo4/T4Devices.h"

#include "core/Adapter.h"

namespace core {

CT4CordoLink::CT4CordoLink(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter))
{
    m_deviceNumber = m_adapter ? m_adapter->getDeviceNumber(0) : -2;
}

CT4CordoLink::~CT4CordoLink() = default;

CT4USBTrekkoLink::CT4USBTrekkoLink(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBTrekkoLink::~CT4USBTrekkoLink() = default;

CT4USBWavriLink2::CT4USBWavriLink2(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter)) {}

CT4USBWavriLink2::~CT4USBWavriLink2() = default;

CT4ZBLink::CT4ZBLink(std::shared_ptr<CAdapter> adapter) : CDeviceWithT4Sensor(std::move(adapter))
{
    setType(0);
}

CT4ZBLink::~CT4ZBLink() = default;

void CT4ZBLink::setParent(std::shared_ptr<CDevice> parent)
{
    std::lock_guard lock(m_familyMutex);
    m_parent = std::move(parent);
}

std::shared_ptr<CDevice> CT4ZBLink::getParent() const
{
    std::lock_guard lock(m_familyMutex);
    return m_parent;
}

CT4USBWM::CT4USBWM(std::shared_ptr<CAdapter> adapter) : CDevice(std::move(adapter))
{
    setType(3);
}

CT4USBWM::~CT4USBWM() = default;

void CT4USBWM::addChild(std::shared_ptr<CDevice> child)
{
    std::lock_guard lock(m_familyMutex);
    m_children.push_back(std::move(child));
}

int CT4USBWM::getChildCount() const
{
    std::lock_guard lock(m_familyMutex);
    return static_cast<int>(m_children.size());
}

std::shared_ptr<CDevice> CT4USBWM::getChild(int index) const
{
    std::lock_guard lock(m_familyMutex);
    if (index < 0 || index >= static_cast<int>(m_children.size()))
        return nullptr;
    return m_children[static_cast<std::size_t>(index)];
}

}  // namespace core
