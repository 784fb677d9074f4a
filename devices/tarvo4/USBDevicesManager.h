#pragma once

#include "core/DevicesManager.h"
#include "devices/quivo/USBQXRDevicesController.h"

#include <memory>

namespace core {

class CUSBZelvoDevicesController;

// The USB member (kind 0) of the global device manager: forwards to the USB
// controllers, the Tarvo4 one and the Quivo one, and joins their answers.
class CUSBDevicesManager : public IDevicesManager {
public:
    CUSBDevicesManager();
    explicit CUSBDevicesManager(std::unique_ptr<CUSBZelvoDevicesController> tarvo4,
                                std::unique_ptr<CUSBQXRDevicesController> quivo = nullptr);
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
    void prepareDevice(const std::string& serial) override;

    CUSBZelvoDevicesController& tarvo4Controller() { return *m_tarvo4; }
    CUSBQXRDevicesController& quivoController() { return *m_quivo; }

private:
    std::unique_ptr<CUSBZelvoDevicesController> m_tarvo4;
    std::unique_ptr<CUSBQXRDevicesController> m_quivo;
};

}  // namespace core
