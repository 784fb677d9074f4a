#include "core/DevicesListener.h"
#include "core/Sensor.h"
#include "devices/tarvo4/T4Devices.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using core::CUSBZelvoDevicesController;

class EventLog : public core::IDevicesListener {
public:
    void onDeviceListChanged(const core::DeviceInfoList&) override { add("list"); }
    void onDeviceRemoved(const std::shared_ptr<core::CDevice>& device) override { add("removed " + device->getSerial()); }
    int onDeviceAdded(const std::shared_ptr<core::CDevice>& device) override
    {
        add("added " + device->getSerial());
        return 0;
    }
    void onDeviceLockChanged(const std::shared_ptr<core::CDevice>&, bool) override {}

    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    void add(const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class USBZelvoDevicesControllerTest : public ::testing::Test {
protected:
    USBZelvoDevicesControllerTest()
        : controller(createFTDIWrapper(), [this](const std::string& name) -> std::shared_ptr<core::CUSBT4Adapter> {
              if (!CUSBZelvoDevicesController::makeAdapter(name))
                  return nullptr;
              return std::make_shared<core::CUSBT4Adapter>(createFTDIWrapper(), clock.timing());
          })
    {
        controller.setSleep([](std::chrono::milliseconds) {});
        controller.addSession(&log);
    }
    ~USBZelvoDevicesControllerTest() override { controller.removeSession(&log); }

    std::shared_ptr<core::CDevice> device(const std::string& serial)
    {
        auto devices = controller.getDevices();
        auto found = devices.find(serial);
        return found == devices.end() ? nullptr : found->second;
    }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i)
            controller.pollOnce();
    }

    FakeClock clock;
    SimulatedBusScope scope{clock};
    EventLog log;
    CUSBZelvoDevicesController controller;
};

TEST(USBZelvoAdapterChoice, ByTheBeginningOfTheProductName)
{
    struct Row {
        const char* name;
        bool adapter;
        bool numbered;
    };
    const Row rows[] = {
        {"Tarvo4 Cordo-Link", true, true},
        {"Tarvo4 Cordo Link", true, true},
        {"Tarvo4 Pomi-Link", true, true},
        {"Tarvo4 Cordo-Link 2 rev B", false, false},  // an interface kind of its own
        {" Tarvo4 Cordo-Link", false, false},
        {"Tarvo4 Trekko-Link", false, false},
        {"Something else", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CUSBZelvoDevicesController::makeAdapter(row.name) != nullptr, row.adapter) << row.name;
        EXPECT_EQ(CUSBZelvoDevicesController::isNumbered(row.name), row.numbered) << row.name;
    }
}

TEST_F(USBZelvoDevicesControllerTest, InterfacesBecomeDevicesWithUnitsAndNumbers)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0002", 12});
    scope.bus->add({"Tarvo4 Pomi-Link", "SIM0003", 255});
    scope.bus->add({"Unknown gadget", "SIM0004", 3});
    cycles(1);

    auto first = std::dynamic_pointer_cast<core::CT4CordoLink>(device("SIM0001"));
    auto second = std::dynamic_pointer_cast<core::CT4CordoLink>(device("SIM0002"));
    auto pomi = std::dynamic_pointer_cast<core::CT4CordoLink>(device("SIM0003"));
    ASSERT_TRUE(first && second && pomi);
    EXPECT_FALSE(device("SIM0004"));
    EXPECT_EQ(first->getDeviceNumber(), 1);
    EXPECT_EQ(second->getDeviceNumber(), 2);
    EXPECT_EQ(pomi->getDeviceNumber(), -2);
    EXPECT_EQ(pomi->getType(), 10);
    ASSERT_TRUE(first->getSensor());
    EXPECT_EQ(first->getSensor()->getSensorType(), 3);
    EXPECT_FALSE(pomi->getSensor());

    const auto events = log.take();
    EXPECT_EQ(std::count(events.begin(), events.end(), "added SIM0001"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "added SIM0003"), 0);
    EXPECT_EQ(events.back(), "list");
}

TEST_F(USBZelvoDevicesControllerTest, AnInterfaceGoesAfterFiveSilentCyclesAndKeepsItsNumberWhenBack)
{
    auto one = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0002", 3});
    cycles(1);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    controller.lockDevice("SIM0001", locked);
    ASSERT_EQ(locked.size(), 1u);
    log.take();

    one->setLinkDown(true);
    cycles(4);
    EXPECT_TRUE(device("SIM0001"));
    one->setLinkDown(false);
    cycles(1);
    one->unplug();
    cycles(4);
    auto held = device("SIM0001");
    ASSERT_TRUE(held);
    EXPECT_TRUE(log.take().empty());

    cycles(1);
    EXPECT_FALSE(device("SIM0001"));
    EXPECT_FALSE(held->isLocked());
    const auto events = log.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "removed SIM0001");
    EXPECT_EQ(events.back(), "list");

    one->plug();
    controller.setRescanFlag();
    cycles(1);
    auto again = device("SIM0001");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getDeviceNumber(), 1);
    EXPECT_EQ(device("SIM0002")->getDeviceNumber(), 2);
}

TEST_F(USBZelvoDevicesControllerTest, AMeasuringInterfaceStaysWithoutRecords)
{
    auto one = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    device("SIM0001")->setMode(1);
    one->unplug();
    cycles(7);
    EXPECT_TRUE(device("SIM0001"));
}

TEST_F(USBZelvoDevicesControllerTest, PluggedUnitsAreFollowed)
{
    auto one = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    controller.lockDevice("SIM0001", locked);
    ASSERT_EQ(locked.size(), 1u);
    log.take();

    // Pulled: reported removed and unlocked, the device itself stays.
    one->setSensorId(255);
    cycles(1);
    auto held = std::dynamic_pointer_cast<core::CDeviceWithSensor>(device("SIM0001"));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->isLocked());
    EXPECT_EQ(log.take(), std::vector<std::string>{"removed SIM0001"});
    cycles(1);
    EXPECT_FALSE(held->getSensor());

    // Another unit plugged in: added with a new unit.
    one->setSensorId(12);
    cycles(1);
    ASSERT_TRUE(held->getSensor());
    EXPECT_EQ(held->getSensor()->getSensorType(), 12);
    EXPECT_EQ(log.take(), std::vector<std::string>{"added SIM0001"});
}

TEST_F(USBZelvoDevicesControllerTest, LockAndUnlock)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    controller.lockDevice("SIM9999", locked);
    EXPECT_TRUE(locked.empty());
    controller.lockDevice("SIM0001", locked);
    controller.lockDevice("SIM0001", locked);  // already locked: nothing
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_TRUE(locked[0]->isLocked());
    EXPECT_EQ(controller.unlockDevice(locked[0]), 1);
    EXPECT_EQ(controller.unlockDevice(locked[0]), 0);
}

TEST_F(USBZelvoDevicesControllerTest, ThePollingThreadFindsInterfacesAndStopsOnRequest)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    core::CUSBDevicesManager manager(std::make_unique<CUSBZelvoDevicesController>(
        createFTDIWrapper(), [this](const std::string& name) -> std::shared_ptr<core::CUSBT4Adapter> {
            return std::make_shared<core::CUSBT4Adapter>(createFTDIWrapper(), clock.timing());
        }));
    manager.tarvo4Controller().setSleep([](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    manager.start();
    for (int i = 0; i < 5000 && manager.getDevices().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(manager.getDevices().count("SIM0001"), 1u);
    manager.stop();
}

}  // namespace
