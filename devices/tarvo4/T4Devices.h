#pragma once

#include "core/DeviceWithT4Sensor.h"

#include <memory>
#include <mutex>
#include <vector>

namespace core {

// Cordo-Link, Pomi-Link and Alvex-Connect interfaces. The device number tells
// several interfaces of one model apart; read once from the interface.
class CT4CordoLink : public CDeviceWithT4Sensor {
public:
    explicit CT4CordoLink(std::shared_ptr<CAdapter> adapter);
    ~CT4CordoLink() override;
};

// The Trekko-Link on USB.
class CT4USBTrekkoLink : public CDeviceWithT4Sensor {
public:
    explicit CT4USBTrekkoLink(std::shared_ptr<CAdapter> adapter);
    ~CT4USBTrekkoLink() override;
};

// The Wavri-Link 2 on USB.
class CT4USBWavriLink2 : public CDeviceWithT4Sensor {
public:
    explicit CT4USBWavriLink2(std::shared_ptr<CAdapter> adapter);
    ~CT4USBWavriLink2() override;
};

// A wireless link behind a USB base station; it talks through the station's adapter.
class CT4ZBLink : public CDeviceWithT4Sensor {
public:
    explicit CT4ZBLink(std::shared_ptr<CAdapter> adapter);
    ~CT4ZBLink() override;

    void setParent(std::shared_ptr<CDevice> parent);
    std::shared_ptr<CDevice> getParent() const;

private:
    mutable std::mutex m_familyMutex;
    std::shared_ptr<CDevice> m_parent;  // guarded by m_familyMutex
};

// A USB base station for wireless links; it carries no sensor unit.
class CT4USBWM : public CDevice {
public:
    explicit CT4USBWM(std::shared_ptr<CAdapter> adapter);
    ~CT4USBWM() override;

    void addChild(std::shared_ptr<CDevice> child);
    int getChildCount() const;
    // Empty when the index is out of range.
    std::shared_ptr<CDevice> getChild(int index) const;

private:
    mutable std::mutex m_familyMutex;
    std::vector<std::shared_ptr<CDevice>> m_children;  // guarded by m_familyMutex
};

}  // namespace core
