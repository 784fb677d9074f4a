// The Bluetooth devices manager and controller over the central manager and a
// central that answers at once, with a byte-level simulated sensor behind
// each peripheral.
#include "core/DataListener.h"
#include "core/DevicesListener.h"
#include "core/QxrBleDevice.h"
#include "devices/quivo/BLEDevicesController.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "devices/quivo/QxrBleSoundAdapter.h"
#include "devices/quivo/platform/SimulatedQuivoSensor.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/devices/quivo/BleTestSupport.h"
#include "tests/devices/quivo/QuivoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using core::BlePlatform;
using core::CBLEDevicesManager;
using core::CBLEMacDevicesController;
using qble::CentralState;
using qble::ICentralEvents;
using qble::PeripheralId;
using qble::PeripheralState;
using qble::WriteId;

namespace {

// Answers every request at once on the caller's thread; writes go to the
// peripheral's simulated sensor, whose replies come back as notifications of
// at most 20 bytes.
class AnsweringCentral : public qble::ICentral {
public:
    struct Peripheral {
        std::string name;
        std::string identifier;
        int rssi = -50;
        bool answersConnect = true;
        // Another peripheral whose connection report a connect of this one brings.
        PeripheralId reportsInstead = 0;
        PeripheralState state = PeripheralState::kDisconnected;
        std::shared_ptr<sim::CSimulatedQuivoSensor> sensor;
    };

    void add(PeripheralId p, const std::string& name, const std::string& identifier, int typeId, int rssi)
    {
        auto sensor = std::make_shared<sim::CSimulatedQuivoSensor>(sim::QuivoSensorSetup{name, typeId});
        sensor->setSink([this, p](std::vector<std::uint8_t> bytes) {
            for (std::size_t at = 0; at < bytes.size(); at += 20)
                if (auto* sink = events())
                    sink->onValue(p, qble::kQuivoDataCharacteristic, bytes.data() + at,
                                  std::min<std::size_t>(20, bytes.size() - at));
        });
        std::lock_guard lock(m_mutex);
        m_peripherals[p] = {name, identifier, rssi, true, 0, PeripheralState::kDisconnected, std::move(sensor)};
    }
    template <class Change>
    void change(PeripheralId p, Change change)
    {
        std::lock_guard lock(m_mutex);
        change(m_peripherals[p]);
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_journal, {});
    }
    ICentralEvents* events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    void setEvents(ICentralEvents* events) override
    {
        std::lock_guard lock(m_mutex);
        m_events = events;
    }
    CentralState state() const override { return CentralState::kPoweredOn; }
    void scan() override {}
    bool isScanning() const override { return true; }
    void connect(PeripheralId p) override
    {
        PeripheralId reported = p;
        {
            std::lock_guard lock(m_mutex);
            m_journal.push_back("connect " + std::to_string(p));
            if (!m_peripherals[p].answersConnect)
                reported = m_peripherals[p].reportsInstead;
            if (reported == 0)
                return;
            m_peripherals[reported].state = PeripheralState::kConnected;
        }
        events()->onConnected(reported);
    }
    void cancelConnection(PeripheralId p) override
    {
        std::lock_guard lock(m_mutex);
        m_journal.push_back("cancel " + std::to_string(p));
        m_peripherals[p].state = PeripheralState::kDisconnected;
    }
    PeripheralState peripheralState(PeripheralId p) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peripherals.find(p);
        return found == m_peripherals.end() ? PeripheralState::kDisconnected : found->second.state;
    }
    std::string identifier(PeripheralId p) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peripherals.find(p);
        return found == m_peripherals.end() ? std::string() : found->second.identifier;
    }
    int rssi(PeripheralId p) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_peripherals.find(p);
        return found == m_peripherals.end() ? 0 : found->second.rssi;
    }
    std::vector<std::string> services(PeripheralId) const override { return {qble::kQuivoService}; }
    std::vector<std::string> characteristics(PeripheralId, const std::string&) const override
    {
        return {qble::kQuivoDataCharacteristic, qble::kQuivoWriteCharacteristic};
    }
    void discoverServices(PeripheralId p, const std::vector<std::string>&) override
    {
        events()->onServicesDiscovered(p, true);
    }
    void discoverCharacteristics(PeripheralId p, const std::string& service) override
    {
        events()->onCharacteristicsDiscovered(p, service, true);
    }
    void setNotify(PeripheralId p, const std::string&, const std::string& characteristic, bool enable) override
    {
        events()->onNotifyStateChanged(p, characteristic, enable);
    }
    void writeWithResponse(PeripheralId p, const std::string&, const std::string& characteristic,
                           const std::vector<std::uint8_t>& value, WriteId write) override
    {
        std::shared_ptr<sim::CSimulatedQuivoSensor> sensor;
        bool connected = false;
        {
            std::lock_guard lock(m_mutex);
            m_journal.push_back("write " + std::to_string(p) + " " + quivotest::hexOf(value.data(), value.size()));
            sensor = m_peripherals[p].sensor;
            connected = m_peripherals[p].state == PeripheralState::kConnected;
        }
        // Every write is taken; a sensor no longer connected ignores it.
        if (sensor && connected)
            sensor->onHostBytes(value.data(), value.size());
        events()->onWritten(p, characteristic, write, true);
    }

private:
    mutable std::mutex m_mutex;
    ICentralEvents* m_events = nullptr;
    std::map<PeripheralId, Peripheral> m_peripherals;
    std::vector<std::string> m_journal;
};


// A session: its device-listener and data-listener faces.
class Session : public quivotest::RecordingListener, public quivotest::DeviceEvents {};

struct Rig {
    Rig()
        : manager([this] {
              return BlePlatform{central, timer, [this] { return now; }, [](const std::string&) {}};
          },
                  [](std::chrono::milliseconds) {})
    {
        core::registerQxrSensorUnits();
        manager.start();
        controller()->setWaits(200ms, 200ms);
        manager.addListener(&session);
    }
    ~Rig() { manager.removeListener(&session); }

    CBLEMacDevicesController* controller() { return manager.controller(); }
    qble::CBleCentralManager& central_manager() { return *controller()->wrapper().bridge().manager(); }

    // Advertises the sensor and runs the device check that reports it.
    void appear(PeripheralId p, const std::string& name, const std::string& identifier, int typeId = 10001,
                int rssi = -50)
    {
        central->add(p, name, identifier, typeId, rssi);
        central_manager().onDiscovered({p, name, name, rssi});
        timer->tick();
    }
    std::shared_ptr<core::CDevice> device(const std::string& key)
    {
        auto devices = manager.getDevices();
        auto found = devices.find(key);
        return found == devices.end() ? nullptr : found->second;
    }
    // Every adapter waits without sleeping.
    void quiet()
    {
        for (const auto& [key, device] : manager.getDevices())
            if (auto adapter = std::dynamic_pointer_cast<core::CBLEAdapter>(device->getAdapter()))
                adapter->setSleep([](std::chrono::milliseconds) {});
    }

    std::shared_ptr<AnsweringCentral> central = std::make_shared<AnsweringCentral>();
    std::shared_ptr<quivotest::HandTimer> timer = std::make_shared<quivotest::HandTimer>();
    std::chrono::steady_clock::time_point now{};
    Session session;
    CBLEDevicesManager manager;
};

TEST(BLEDevicesControllerTest, AcceptedSensorsBecomeDevicesWithTheirAdapterKeyAndSerial)
{
    struct Case {
        const char* name;
        int typeId;  // 0: refused
        bool sound;
        bool drops;
    };
    const Case cases[] = {
        {"C0039-K7Q2", 10039, true, false},  {"C1036-ABCD", 11036, false, true},
        {"C0001-TEMP", 10001, false, false}, {"C0012-XYZW", 10012, false, false},
        {"C0022-NOPE", 0, false, false},     {"C00-VK3391", 50968, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.appear(1, c.name, "A1B2-C3");
        auto device = rig.device("A1B2_C3");
        if (c.typeId == 0) {
            EXPECT_FALSE(device);
            EXPECT_TRUE(rig.session.take().empty());
            continue;
        }
        ASSERT_TRUE(device);
        const std::string serial = "A1B2_C3_" + CBLEMacDevicesController::keyOf(c.name).substr(5, 4);
        EXPECT_EQ(device->getSerial(), serial);
        EXPECT_EQ(device->getType(), 19);
        auto* ble = dynamic_cast<core::CQxrBleDevice*>(device.get());
        ASSERT_TRUE(ble);
        EXPECT_EQ(ble->getSensorId(), c.typeId);
        EXPECT_EQ(ble->getIdentifier(), CBLEMacDevicesController::keyOf(c.name));
        EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<core::CQxrBleSoundAdapter>(device->getAdapter())),
                  c.sound);
        EXPECT_EQ(
            static_cast<bool>(std::dynamic_pointer_cast<core::CQxrBleDropCounterAdapter>(device->getAdapter())),
            c.drops);
        EXPECT_EQ(rig.session.take(), (std::vector<std::string>{"created " + serial, "added " + serial}));
        // Seen again: the same device, not announced twice.
        rig.timer->tick();
        EXPECT_EQ(rig.device("A1B2_C3"), device);
        EXPECT_TRUE(rig.session.take().empty());
    }
    EXPECT_EQ(CBLEMacDevicesController::serialOf("A1B2_C3", "C0039_K7Q2"), "A1B2_C3__K7Q");
    EXPECT_EQ(CBLEMacDevicesController::identifierOf("A1B2_C3"), "A1B2-C3");
}

TEST(BLEDevicesControllerTest, LockConnectsTheSensorAndUnlockAsksItToDisconnect)
{
    Rig rig;
    rig.appear(1, "C0001-K7Q2", "A1B2-C3");
    rig.quiet();
    rig.session.take();
    rig.central->take();

    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    rig.manager.lockDevice("NOPE_K7Q2", locked);
    EXPECT_TRUE(locked.empty());
    EXPECT_TRUE(rig.central->take().empty());

    rig.manager.lockDevice("A1B2_C3__K7Q", locked);
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_TRUE(locked[0]->isLocked());
    const auto journal = rig.central->take();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0], "connect 1");
    // The lock's identification request reached the sensor and was answered.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "write 1 AD02"), journal.end());
    EXPECT_EQ(rig.session.take(), std::vector<std::string>{"locked A1B2_C3__K7Q"});
    auto adapter = std::dynamic_pointer_cast<core::CBLEAdapter>(locked[0]->getAdapter());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->sessionCount(), 1u);
    EXPECT_EQ(adapter->getBattery(), 100);

    // A second lock of a locked device connects nothing.
    rig.manager.lockDevice("A1B2_C3__K7Q", locked);
    EXPECT_EQ(locked.size(), 1u);
    EXPECT_TRUE(rig.central->take().empty());

    // Unlock: the sensor is asked to go (A1 02); a second unlock before its
    // report answers -1 and keeps the device unlocked.
    EXPECT_EQ(rig.manager.unlockDevice(locked[0]), 0);
    EXPECT_EQ(rig.central->take(), std::vector<std::string>{"write 1 A102"});
    EXPECT_FALSE(locked[0]->isLocked());
    EXPECT_EQ(rig.manager.unlockDevice(locked[0]), -1);
    EXPECT_EQ(rig.manager.unlockDevice(nullptr), -1);

    // The answer to a disconnect we asked for keeps the device.
    EXPECT_EQ(rig.manager.unlockDevice(locked[0]), 0);
    rig.central_manager().onDisconnected(1);
    EXPECT_EQ(rig.device("A1B2_C3"), locked[0]);
    EXPECT_TRUE(rig.session.take().empty());
}

TEST(BLEDevicesControllerTest, ConnectWaitsBoundedForItsOwnSensorOnly)
{
    Rig rig;
    rig.appear(1, "C0001-AAAA", "ID-1");
    rig.appear(2, "C0003-BBBB", "ID-2");
    rig.quiet();
    rig.central->take();

    // Sensor 1 does not come up, but sensor 2 reports meanwhile: the wait of 1
    // goes on to its bound and the lock gives nothing.
    rig.central->change(1, [](AnsweringCentral::Peripheral& p) {
        p.answersConnect = false;
        p.reportsInstead = 2;
    });
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    rig.manager.lockDevice("ID_1__AAA", locked);
    EXPECT_TRUE(locked.empty());
    EXPECT_EQ(rig.central->take(), (std::vector<std::string>{"connect 1", "cancel 1"}));
    EXPECT_FALSE(rig.device("ID_1")->isLocked());

    // Sensor 2 still locks.
    rig.manager.lockDevice("ID_2__BBB", locked);
    EXPECT_EQ(locked.size(), 1u);
}

TEST(BLEDevicesControllerTest, SensorThatGoesByItselfIsRemovedAndItsSendsEnd)
{
    Rig rig;
    rig.appear(1, "C0001-K7Q2", "ID-1");
    rig.quiet();
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    rig.manager.lockDevice("ID_1__K7Q", locked);
    ASSERT_EQ(locked.size(), 1u);
    rig.session.take();
    rig.central->take();

    rig.central->change(1, [](AnsweringCentral::Peripheral& p) { p.state = PeripheralState::kDisconnected; });
    rig.central_manager().onDisconnected(1);
    EXPECT_EQ(rig.session.take(), (std::vector<std::string>{"removed ID_1__K7Q", "detached ID_1__K7Q"}));
    EXPECT_TRUE(rig.manager.getDevices().empty());
    // The device others still hold sends nothing and says so.
    auto adapter = std::dynamic_pointer_cast<core::CQxrBleAdapter>(locked[0]->getAdapter());
    ASSERT_TRUE(adapter);
    EXPECT_LT(adapter->startRecording(), 0);
    EXPECT_TRUE(rig.central->take().empty());
    // Reports of a peripheral without a device change nothing.
    rig.central_manager().onDisconnected(1);
    const std::uint8_t bytes[] = {0xB1, 0x02};
    rig.controller()->onPeripheralData(1, 0, bytes, sizeof bytes);
    EXPECT_TRUE(rig.session.take().empty());

    // Seen again: a new device.
    rig.appear(1, "C0001-K7Q2", "ID-1");
    ASSERT_TRUE(rig.device("ID_1"));
    EXPECT_NE(rig.device("ID_1"), locked[0]);
    EXPECT_EQ(rig.session.take(), (std::vector<std::string>{"created ID_1__K7Q", "added ID_1__K7Q"}));
}

TEST(BLEDevicesControllerTest, LostSensorIsRemovedUnlessConnectedAndEachDeviceGetsItsOwnSignal)
{
    Rig rig;
    rig.appear(1, "C0001-AAAA", "ID-1", 10001, -40);
    rig.appear(2, "C0003-BBBB", "ID-2", 10003, -70);
    auto first = std::dynamic_pointer_cast<core::CBLEAdapter>(rig.device("ID_1")->getAdapter());
    auto second = std::dynamic_pointer_cast<core::CBLEAdapter>(rig.device("ID_2")->getAdapter());
    EXPECT_EQ(first->getRssi(), 80);
    EXPECT_EQ(second->getRssi(), 50);
    rig.session.take();

    // Both unseen for more than 5 s; sensor 2 is connected and stays.
    rig.central->change(2, [](AnsweringCentral::Peripheral& p) { p.state = PeripheralState::kConnected; });
    rig.now += 5001ms;
    rig.timer->tick();
    EXPECT_EQ(rig.session.take(), (std::vector<std::string>{"removed ID_1__AAA", "detached ID_1__AAA"}));
    EXPECT_FALSE(rig.device("ID_1"));
    EXPECT_TRUE(rig.device("ID_2"));
}

TEST(BLEDevicesControllerTest, CommandWaitsForItsReplyBounded)
{
    Rig rig;
    rig.appear(1, "C0001-K7Q2", "ID-1");
    rig.quiet();
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    rig.manager.lockDevice("ID_1__K7Q", locked);
    ASSERT_EQ(locked.size(), 1u);
    // Answered: the identification request.
    EXPECT_EQ(rig.controller()->sendTo("ID_1", "AD02", true), 1);
    EXPECT_EQ(rig.controller()->sendTo("ID_2", "AD02", true), -1);
    // Unanswered (the sensor no longer takes writes): a failure within the
    // bound, not a success.
    rig.central->change(1, [](AnsweringCentral::Peripheral& p) { p.state = PeripheralState::kDisconnected; });
    EXPECT_EQ(rig.controller()->sendTo("ID_1", "AD02", true), -1);
    EXPECT_EQ(rig.controller()->sendTo("ID_1", "AD02", false), 1);
    // A message over 40 bytes is not sent.
    EXPECT_EQ(rig.controller()->sendTo("ID_1", std::string(82, 'A'), false), -1);
}

}  // namespace
