// The USB devices manager over both USB controllers: simulated Tarvo4
// interfaces and simulated Quivo sensors, their lists joined.
#include "core/Device.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kBoth = "0A0000000001";  // a Tarvo4 interface and a Quivo sensor
const std::string kQuivo = "0A0000000002";

TEST(USBDevicesManager, JoinsTheTarvo4AndTheQuivoController)
{
    core::registerT4SensorUnits();
    core::registerQxrSensorUnits();
    auto bus = sim::installSimulatedBus({{"Tarvo4 Cordo-Link", kBoth, 3}});
    sim::CSimulatedQuivoSensors sensors{
        qusb::parseQuivoUsbSetups("Quivo USB|" + kBoth + "|10001;Quivo USB|" + kQuivo + "|10003")};
    auto tarvo4 = std::make_unique<core::CUSBZelvoDevicesController>();
    tarvo4->setSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); });
    auto quivo = std::make_unique<core::CUSBQXRDevicesController>(sensors.bus());
    quivo->setPauses(0ms, 0ms);
    {
        core::CUSBDevicesManager manager(std::move(tarvo4), std::move(quivo));
        manager.start();
        // One notice: the Quivo side rescans at once, the Tarvo4 side in its next cycle.
        manager.onDevicesWereChanged();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return manager.tarvo4Controller().getDevices().count(kBoth) == 1 &&
                   manager.quivoController().getDevices().size() == 2;
        }));

        // On a clash of keys the Tarvo4 device is the one listed.
        const auto devices = manager.getDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices.at(kBoth)->getType(), 4);
        EXPECT_EQ(devices.at(kQuivo)->getType(), 20);
        // The device-information list holds every record of both.
        const auto records = manager.getDeviceInfoList();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records.back().serial, kQuivo);
        EXPECT_EQ(records.back().sensorId, 10003);

        // A Quivo sensor is locked and unlocked through the manager; its
        // unlock answers the Quivo controller's result.
        std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
        manager.lockDevice(kQuivo, locked);
        ASSERT_EQ(locked.size(), 1u);
        EXPECT_TRUE(locked.front()->isLocked());
        EXPECT_EQ(manager.unlockDevice(locked.front()), 0);
        EXPECT_FALSE(locked.front()->isLocked());
        manager.stop();
        // A Quivo device the controller no longer knows: -1.
        sensors.device(kQuivo)->unplug();
        manager.quivoController().start();
        manager.quivoController().rescan();
        EXPECT_EQ(manager.unlockDevice(locked.front()), -1);
    }
    ftdi::installDriver(nullptr);
    usbregistry::installRegistry(nullptr);
}

}  // namespace
