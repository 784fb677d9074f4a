#pragma once

#include "core/DevicesManager.h"

#include <memory>

namespace core {

class CUSBZelvoDevicesController;

// The USB member (kind 0) of the global device manager: forwards to the USB
// controllers and joins their answers.
class CUSBDevicesManager : public IDevicesManager {
public:
    CUSBDevicesManager();
    explicit CUSBDevicesManager(std::unique_ptr<CUSBZelvoDevicesController> tarvo4);
    ~CUSBDevicesManager() override;

    void start() override;
    void stop() override;
    void addListener(IDevicesListener* listener) override;
    void removeListener(IDevicesListener* listener) override;
    void lockDevice(const std::string& serial, std::vector<std::shared_ptr<CDeviceWithSensor>>& locked) override;
    int unlockDevice(const std::shared_ptr<CDevice>& device) override;
    DeviceInfoList getDeviceInfoList() override;
    DeviceMap getDevices() override;
    void onDevicesWereChanged() override;

    CUSBZelvoDevicesController& tarvo4Controller() { return *m_tarvo4; }

private:
    std::unique_ptr<CUSBZelvoDevicesController> m_tarvo4;
};

}  // namespace core
