#include "core/DevicesListener.h"
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "devices/tarvo4/T4Devices.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "tests/devices/tarvo4/SimulatedRoad.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <future>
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

// An adapter whose sensor id can be made unreadable, as a unit that does not
// answer in time.
class UnreadableUnitAdapter : public core::CUSBT4Adapter {
public:
    using CUSBT4Adapter::CUSBT4Adapter;
    std::atomic<bool> unitUnreadable{false};

    std::optional<core::DeviceInfo> getDeviceInfo() override
    {
        auto record = CUSBT4Adapter::getDeviceInfo();
        if (record && unitUnreadable)
            record->sensorId = -1;
        return record;
    }
};

class USBZelvoDevicesControllerTest : public ::testing::Test {
protected:
    USBZelvoDevicesControllerTest()
        : controller(std::unique_ptr<IFTDIWrapper>(scanner), [this](const std::string& name) -> std::shared_ptr<core::CUSBT4Adapter> {
              if (!CUSBZelvoDevicesController::makeAdapter(name))
                  return nullptr;
              auto* probe = new ProbeWrapper();
              auto adapter = std::make_shared<UnreadableUnitAdapter>(std::unique_ptr<IFTDIWrapper>(probe), clock.timing());
              adapter->unitUnreadable = newUnitsUnreadable.load();
              adapters.push_back(adapter);
              probes.push_back(probe);
              return adapter;
          })
    {
        controller.setSleep([](std::chrono::milliseconds) {});
        controller.setClock(clock.source());
        controller.addSession(&log);
    }
    ~USBZelvoDevicesControllerTest() override { controller.removeSession(&log); }

    std::shared_ptr<core::CDevice> device(const std::string& serial)
    {
        auto devices = controller.getDevices();
        auto found = devices.find(serial);
        return found == devices.end() ? nullptr : found->second;
    }
    // Whether the device of the serial was locked now.
    bool lock(const std::string& serial)
    {
        std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
        controller.lockDevice(serial, locked);
        return locked.size() == 1;
    }
    void cycles(int n)
    {
        for (int i = 0; i < n; ++i)
            controller.pollOnce();
    }
    std::shared_ptr<UnreadableUnitAdapter> adapterOf(const std::string& serial)
    {
        for (const auto& adapter : adapters)
            if (adapter->getSerial() == serial)
                return adapter;
        return nullptr;
    }

    FakeClock clock;
    SimulatedBusScope scope{clock};
    EventLog log;
    ProbeWrapper* scanner = new ProbeWrapper();  // owned by the controller
    std::vector<std::shared_ptr<UnreadableUnitAdapter>> adapters;
    std::vector<ProbeWrapper*> probes;  // the adapters' transports, in their order
    std::atomic<bool> newUnitsUnreadable{false};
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
        {"Tarvo4 Cordo-Link 2 rev B", true, false},  // an interface kind of its own
        {" Tarvo4 Cordo-Link", false, false},
        {"Tarvo4 Trekko-Link", true, false},
        {"Tarvo4 Trekko-Link 2", true, false},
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
    ASSERT_TRUE(lock("SIM0001"));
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

// The sessions release a removed interface while they hear of it (its
// container's last polls, its unlock): by then its adapter knows it is gone
// and writes nothing, where every write would fail and be retried.
TEST_F(USBZelvoDevicesControllerTest, AnInterfaceThatWentIsNotWrittenToWhileItIsReleased)
{
    auto one = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    ASSERT_TRUE(lock("SIM0001"));
    ASSERT_EQ(adapters.size(), 1u);

    class Releaser : public EventLog {
    public:
        explicit Releaser(ProbeWrapper& probe) : m_probe(probe) {}
        void onDeviceRemoved(const std::shared_ptr<core::CDevice>& device) override
        {
            auto adapter = std::dynamic_pointer_cast<core::CUSBT4Adapter>(device->getAdapter());
            if (!adapter)
                return;
            const int before = m_probe.writes;
            int values[4] = {};
            adapter->getSingleValues(1, 1, values);
            adapter->getSensorId(1);
            writes = m_probe.writes - before;
            gone = adapter->isGone();
        }
        int writes = -1;
        bool gone = false;

    private:
        ProbeWrapper& m_probe;
    } releaser(*probes.front());
    controller.addSession(&releaser);

    one->unplug();
    cycles(CUSBZelvoDevicesController::kMissedCyclesBeforeRemoval);
    controller.removeSession(&releaser);
    ASSERT_FALSE(device("SIM0001"));
    EXPECT_TRUE(releaser.gone);
    EXPECT_EQ(releaser.writes, 0);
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
    ASSERT_TRUE(lock("SIM0001"));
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
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager.getDevices().count("SIM0001") == 1; }));
    manager.stop();
}

}  // namespace

TEST_F(USBZelvoDevicesControllerTest, AHotPlugNoticeDuringARescanIsNotLost)
{
    controller.setFollowUpScans(0);
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(2);
    ASSERT_TRUE(device("SIM0001"));

    // The second interface arrives, with its notice, while the scan runs.
    scanner->afterScan = [this] {
        scanner->afterScan = nullptr;
        scope.bus->add({"Tarvo4 Cordo-Link", "SIM0002", 12});
        controller.setRescanFlag();
    };
    controller.setRescanFlag();
    cycles(1);
    EXPECT_FALSE(device("SIM0002"));
    cycles(1);
    EXPECT_TRUE(device("SIM0002"));
}

TEST_F(USBZelvoDevicesControllerTest, AnInterfaceListedOneScanAfterItsNoticeIsFoundAndScansThenEnd)
{
    cycles(1);
    controller.setRescanFlag();
    cycles(1);  // the driver does not list it yet
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    EXPECT_TRUE(device("SIM0001"));

    // Once the set has stayed the same for the follow-up scans, scanning stops.
    cycles(CUSBZelvoDevicesController::kFollowUpScans + 1);
    const int scans = scanner->scans;
    cycles(3);
    EXPECT_EQ(scanner->scans, scans);
}

TEST_F(USBZelvoDevicesControllerTest, AnInterfaceThatFailedToOpenIsOpenedAgainAfterAPause)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto late = scope.bus->add({"Tarvo4 Cordo-Link", "SIM0002", 12});
    // Listed, then gone for a moment while it is opened.
    scanner->afterScan = [&] {
        scanner->afterScan = nullptr;
        late->unplug();
    };
    cycles(1);
    late->plug();
    ASSERT_TRUE(device("SIM0001"));
    EXPECT_FALSE(device("SIM0002"));

    cycles(1);
    EXPECT_FALSE(device("SIM0002")) << "opened again before its pause";
    clock.advance(CUSBZelvoDevicesController::kFirstOpenRetry);
    cycles(1);
    auto again = std::dynamic_pointer_cast<core::CDeviceWithSensor>(device("SIM0002"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getSensorId(), 12);
    EXPECT_EQ(again->getHardwareInfo(), "2.0");
}

TEST_F(USBZelvoDevicesControllerTest, AnUnreadableSensorIdChangesNothing)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 255});
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0002", 3});
    cycles(1);
    auto bare = std::dynamic_pointer_cast<core::CDeviceWithSensor>(device("SIM0001"));
    auto withUnit = std::dynamic_pointer_cast<core::CDeviceWithSensor>(device("SIM0002"));
    ASSERT_TRUE(bare && withUnit);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    controller.lockDevice("SIM0001", locked);
    log.take();

    adapterOf("SIM0001")->unitUnreadable = true;
    adapterOf("SIM0002")->unitUnreadable = true;
    cycles(2);
    EXPECT_TRUE(log.take().empty());
    EXPECT_FALSE(bare->getSensor());
    EXPECT_TRUE(bare->isLocked());
    ASSERT_TRUE(withUnit->getSensor());
    EXPECT_EQ(withUnit->getSensorId(), 3);

    // A new interface whose id cannot be read yet gets its unit once it can.
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0003", 12});
    newUnitsUnreadable = true;
    controller.setRescanFlag();
    cycles(1);
    auto fresh = std::dynamic_pointer_cast<core::CDeviceWithSensor>(device("SIM0003"));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->getSensor());
    EXPECT_EQ(log.take(), std::vector<std::string>{"list"});
    adapterOf("SIM0003")->unitUnreadable = false;
    cycles(1);
    EXPECT_EQ(fresh->getSensorId(), 12);
    EXPECT_EQ(log.take(), std::vector<std::string>{"added SIM0003"});
}

TEST_F(USBZelvoDevicesControllerTest, DeviceListsAnswerWhileAnInterfaceIsBeingIdentified)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    auto* transport = new ProbeWrapper();
    transport->closeGate();
    CGlobalDevicesManager global;
    auto usb = std::make_unique<core::CUSBDevicesManager>(std::make_unique<CUSBZelvoDevicesController>(
        std::make_unique<ProbeWrapper>(), [&](const std::string&) -> std::shared_ptr<core::CUSBT4Adapter> {
            return std::make_shared<core::CUSBT4Adapter>(std::unique_ptr<IFTDIWrapper>(transport), clock.timing());
        }));
    usb->tarvo4Controller().setSleep(
        [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    auto* manager = usb.get();
    global.setManager(CGlobalDevicesManager::kUsb, std::move(usb));
    global.start(CGlobalDevicesManager::kUsb);
    struct OpenAtEnd {
        ProbeWrapper* gate;
        ~OpenAtEnd() { gate->openGate(); }
    } openAtEnd{transport};

    // The polling thread is inside the interface's identification.
    ASSERT_TRUE(transport->waitForHeldRead());
    auto lists = std::async(std::launch::async, [&] {
        return std::make_pair(global.getDeviceInfoList().size(), global.getDevicesJson().get_child("devices").size());
    });
    ASSERT_EQ(lists.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(lists.get(), std::make_pair(std::size_t(0), std::size_t(0)));

    transport->openGate();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !global.getDeviceInfoList().empty(); }));
    const auto records = global.getDeviceInfoList();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sensorId, 3);
    EXPECT_EQ(manager->getDevices().count("SIM0001"), 1u);
    global.stop(CGlobalDevicesManager::kUsb);
}

TEST_F(USBZelvoDevicesControllerTest, LockingDoesNotWaitForThePausesOfACycle)
{
    scope.bus->add({"Tarvo4 Cordo-Link", "SIM0001", 3});
    cycles(1);
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    std::future<void> locking;
    bool answered = false;
    controller.setSleep([&](std::chrono::milliseconds) {
        if (locking.valid())
            return;
        locking = std::async(std::launch::async, [&] { controller.lockDevice("SIM0001", locked); });
        answered = locking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    cycles(1);
    locking.wait();
    EXPECT_TRUE(answered);
    EXPECT_EQ(locked.size(), 1u);
}
