#pragma once

// The engine's USB manager over simulated Tarvo4 interfaces while this lives:
// the real USB controller, adapters and units behind the simulated FTDI
// driver and USB registry.
#include "core/GlobalDevicesManager.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/tarvo4/T4SensorUnits.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace testsupport {

class SimulatedUsb {
public:
    explicit SimulatedUsb(const std::vector<sim::InterfaceSetup>& interfaces = {})
    {
        core::registerT4SensorUnits();
        bus = sim::installSimulatedBus(interfaces);
        auto manager = std::make_unique<core::CUSBDevicesManager>();
        manager->tarvo4Controller().setSleep(
            [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        usb = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
        usb->start();
    }
    ~SimulatedUsb()
    {
        usb->stop();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }
    SimulatedUsb(const SimulatedUsb&) = delete;
    SimulatedUsb& operator=(const SimulatedUsb&) = delete;

    std::shared_ptr<sim::CSimulatedBus> bus;
    core::CUSBDevicesManager* usb = nullptr;
};

}  // namespace testsupport
