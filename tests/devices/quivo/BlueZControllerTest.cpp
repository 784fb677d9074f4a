// The Bluetooth devices manager and controller over the BlueZ backend,
// against the BlueZ stand-in on a private dbus-daemon.
#include "core/QxrBleDevice.h"
#include "devices/quivo/BLEAdapter.h"
#include "devices/quivo/BLEDevicesController.h"
#include "devices/quivo/QxrProtocol.h"
#include "devices/quivo/platform/BlueZCentral.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/devices/quivo/BleTestSupport.h"
#include "tests/devices/quivo/BlueZStandIn.h"
#include "tests/support/RealDaemons.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using core::BlePlatform;
using core::CBLEDevicesManager;
using core::CBLEMacDevicesController;

// Every wait is bounded by this; none lasts it when all goes well.
constexpr std::chrono::seconds kControllerWait{60};

const std::string kAddress = "AA:BB:CC:DD:EE:01";

// Log lines from any thread, with a bounded wait for one.
class LogLines {
public:
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(line);
            }
            m_changed.notify_all();
        };
    }
    bool waitFor(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kControllerWait, [&] {
            for (const auto& line : m_lines)
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class BlueZControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.ok())
            ONDARA_REAL_DAEMONS_UNAVAILABLE("no private dbus-daemon: " + bus.error());
        core::registerQxrSensorUnits();
        standIn = std::make_unique<standin::CBlueZStandIn>(bus.address(),
                                                           std::vector<standin::CBlueZStandIn::Sensor>{{}});
        const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        manager = std::make_unique<CBLEDevicesManager>(
            [this, now] {
                std::shared_ptr<qble::ICentral> central = qble::openBlueZCentral(bus.address(), logs.sink());
                return BlePlatform{central, timer, [now] { return now; }, logs.sink()};
            },
            [](std::chrono::milliseconds) {});
        manager->start();
        ASSERT_NE(manager->controller(), nullptr);
        manager->controller()->setWaits(kControllerWait, kControllerWait);
    }
    void TearDown() override
    {
        manager.reset();
        standIn.reset();
    }

    // The sensor advertises, the device check lists it and a lock connects
    // it: its locked device (null when any step failed), whose adapter waits
    // without sleeping.
    std::shared_ptr<core::CDeviceWithSensor> lockSensor()
    {
        if (!logs.waitFor("Added Periphal C0001-K7Q2") || !timer->tick())
            return nullptr;
        auto devices = manager->getDevices();
        auto found = devices.find(kAddress);
        if (found == devices.end())
            return nullptr;
        if (auto adapter = std::dynamic_pointer_cast<core::CBLEAdapter>(found->second->getAdapter()))
            adapter->setSleep([](std::chrono::milliseconds) {});
        std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
        manager->lockDevice(found->second->getSerial(), locked);
        return locked.size() == 1 ? locked[0] : nullptr;
    }

    standin::CPrivateBus bus;
    LogLines logs;
    std::shared_ptr<quivotest::HandTimer> timer = std::make_shared<quivotest::HandTimer>();
    std::unique_ptr<standin::CBlueZStandIn> standIn;
    std::unique_ptr<CBLEDevicesManager> manager;
};

TEST_F(BlueZControllerTest, LockedSensorTakesMessagesOfTwoWritesWholeAndAnswersThem)
{
    auto device = lockSensor();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isLocked());
    // The lock's identification request was answered.
    auto adapter = std::dynamic_pointer_cast<core::CBLEAdapter>(device->getAdapter());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->getBattery(), 100);

    // Messages of 21 to 40 bytes go out as two writes; the sensor acts on
    // each once it is whole: a channel calibration (not answered), and an
    // offline experiment request padded to 40 bytes (answered DA).
    std::vector<std::uint8_t> calibration = {0xA6, 0x17, 0x01};
    for (int i = 0; i < 20; ++i)
        calibration.push_back(static_cast<std::uint8_t>(0x30 + i));
    std::vector<std::uint8_t> create = {0xCA, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00};
    create.push_back(static_cast<std::uint8_t>(core::qxr::codeFromRate(1.0f)));
    create.resize(40, 0x00);
    struct Case {
        std::vector<std::uint8_t> message;
        bool answered;
    };
    for (const Case& c : {Case{calibration, false}, Case{create, true}}) {
        const std::string hex = core::qxr::toHex(c.message, true);
        SCOPED_TRACE(hex);
        EXPECT_EQ(manager->controller()->sendTo(kAddress, hex, c.answered), 1);
        const auto commands = standIn->commands(kAddress);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back().bytes, c.message);
    }

    EXPECT_EQ(manager->unlockDevice(device), 0);
}

TEST_F(BlueZControllerTest, RefusedWriteAnswersItsSenderMinusOne)
{
    ASSERT_TRUE(lockSensor());

    // Refused (org.bluez.Error.Failed): -1 at once, whether the sender waits
    // for a reply or not, for one write or the first of two; a refused first
    // write has no second one behind it.
    ASSERT_TRUE(standIn->refuseWrites(kAddress, true));
    const std::size_t taken = standIn->commands(kAddress).size();
    const std::size_t writes = standIn->writeCount(kAddress);
    CBLEMacDevicesController& controller = *manager->controller();
    EXPECT_EQ(controller.sendTo(kAddress, "A402", false), -1);
    EXPECT_EQ(controller.sendTo(kAddress, "AD02", true), -1);
    EXPECT_EQ(controller.sendTo(kAddress, "A61701" + std::string(40, '0'), false), -1);
    EXPECT_TRUE(logs.waitFor("WriteValue failed"));
    EXPECT_EQ(standIn->commands(kAddress).size(), taken);

    // Taken again: the answers of later writes are their own.
    ASSERT_TRUE(standIn->refuseWrites(kAddress, false));
    EXPECT_EQ(controller.sendTo(kAddress, "A402", false), 1);
    EXPECT_EQ(controller.sendTo(kAddress, "AD02", true), 1);
    EXPECT_EQ(standIn->writeCount(kAddress), writes + 5);
}

TEST_F(BlueZControllerTest, UnansweredWriteHoldsNoLaterCommand)
{
    ASSERT_TRUE(lockSensor());
    CBLEMacDevicesController& controller = *manager->controller();
    const std::size_t taken = standIn->commands(kAddress).size();

    // A write that is never answered: its command gives up at its bound
    // (short, as nothing will come), and the next commands get their own
    // answers at once.
    ASSERT_TRUE(standIn->holdWrites(kAddress, true));
    controller.setWaits(kControllerWait, std::chrono::milliseconds(200));
    EXPECT_EQ(controller.sendTo(kAddress, "A402", false), -1);
    ASSERT_TRUE(standIn->waitHeld(kAddress, 1));
    ASSERT_TRUE(standIn->holdWrites(kAddress, false));
    controller.setWaits(kControllerWait, kControllerWait);
    EXPECT_EQ(controller.sendTo(kAddress, "AD02", true), 1);
    EXPECT_EQ(controller.sendTo(kAddress, "A402", false), 1);

    // Answers that come after their command gave up are nobody's: the
    // first half of a message held, then refused late, right before the
    // next command's write is taken.
    ASSERT_TRUE(standIn->holdWrites(kAddress, true));
    controller.setWaits(kControllerWait, std::chrono::milliseconds(200));
    EXPECT_EQ(controller.sendTo(kAddress, "A61701" + std::string(40, '0'), false), -1);
    ASSERT_TRUE(standIn->waitHeld(kAddress, 2));
    ASSERT_TRUE(standIn->holdWrites(kAddress, false));
    ASSERT_TRUE(standIn->failHeldWrites(kAddress));
    controller.setWaits(kControllerWait, kControllerWait);
    EXPECT_EQ(controller.sendTo(kAddress, "AD02", true), 1);
    EXPECT_TRUE(logs.waitFor("WriteValue failed"));

    const auto commands = standIn->commands(kAddress);
    ASSERT_EQ(commands.size(), taken + 3);
    for (std::size_t i = taken; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].bytes.size(), 2u);
}

}  // namespace
