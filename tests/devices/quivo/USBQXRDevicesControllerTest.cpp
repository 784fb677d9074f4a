// The Quivo USB controller over simulated sensors on the simulated bus: what
// a scan builds and announces, locking with its receive transfer, sends and
// their replies.
#include "core/DevicesListener.h"
#include "core/QxrBleDevice.h"
#include "core/QxrChannel.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "devices/quivo/QxrBleRadioactivityAdapter.h"
#include "devices/quivo/QxrBleRotaryMotionAdapter.h"
#include "devices/quivo/USBQXRStirlingEngineAdapter.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "tests/devices/quivo/QuivoTestSupport.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// kLater is not in the fixture's setup string. It is plugged in during a test to check how a scan
// picks up a sensor.
const std::string kTemperature = "0A0000000001";
const std::string kVoltage = "0A0000000002";
const std::string kLater = "0A0000000003";

using Events = quivotest::DeviceEvents;

// Each test gets a started controller over two simulated sensors, with events recording every
// session notice. The destructor undoes the setup in reverse order.
class USBQXRDevicesControllerTest : public ::testing::Test {
protected:
    USBQXRDevicesControllerTest()
    {
        core::registerQxrSensorUnits();
        // Both pauses are zeroed before start() so scans and locks in these tests do not wait.
        controller.setPauses(0ms, 0ms);
        controller.start();
        // The session is added before any scan, so events hears each device the first rescan
        // builds.
        controller.addSession(&events);
    }
    ~USBQXRDevicesControllerTest() override
    {
        controller.removeSession(&events);
        controller.stop();
    }

    // Returns nullptr both for an unknown serial and for a device whose adapter is not a
    // CQxrBleAdapter.
    std::shared_ptr<core::CQxrBleAdapter> adapterOf(const std::string& serial)
    {
        auto devices = controller.getDevices();
        auto found = devices.find(serial);
        return found == devices.end() ? nullptr
                                      : std::dynamic_pointer_cast<core::CQxrBleAdapter>(found->second->getAdapter());
    }
    // Returns the device only when lockDevice locked exactly one; otherwise nullptr.
    std::shared_ptr<core::CDeviceWithSensor> lock(const std::string& serial)
    {
        std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
        controller.lockDevice(serial, locked);
        return locked.size() == 1 ? locked.front() : nullptr;
    }

    // sensors is declared before controller, so its bus exists when the controller is built on it.
    sim::CSimulatedQuivoSensors sensors{qusb::parseQuivoUsbSetups("Quivo USB|" + kTemperature + "|10001;Quivo USB|" +
                                                                  kVoltage + "|10003")};
    core::CUSBQXRDevicesController controller{sensors.bus()};
    Events events;
};

TEST_F(USBQXRDevicesControllerTest, ScansBuildAnnounceAndRemoveSensors)
{
    controller.rescan();
    // Each new sensor is first created, then added, in the order of the setup string.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"created " + kTemperature, "added " + kTemperature,
                                                       "created " + kVoltage, "added " + kVoltage}));
    const auto devices = controller.getDevices();
    ASSERT_EQ(devices.size(), 2u);
    auto temperature = std::dynamic_pointer_cast<core::CQxrBleDevice>(devices.at(kTemperature));
    ASSERT_TRUE(temperature);
    EXPECT_EQ(temperature->getType(), 20);
    EXPECT_EQ(temperature->getSensorId(), 10001);
    EXPECT_EQ(temperature->getIdentifier(), kTemperature);
    const auto records = controller.getDeviceInfoList();
    ASSERT_EQ(records.size(), 2u);
    // The info records keep the setup order, so the voltage sensor is second.
    EXPECT_EQ(records[1].serial, kVoltage);
    EXPECT_EQ(records[1].sensorId, 10003);
    EXPECT_FALSE(records[1].locked);

    // Nothing changed: nothing is told.
    controller.rescan();
    EXPECT_TRUE(events.take().empty());

    // One sensor goes and another comes within one scan: the new one is built.
    sensors.device(kTemperature)->unplug();
    // A sensor plugged into the controller's bus while the other goes.
    class Peer : public qusb::ISimulatedQuivoPeer {
    public:
        // Wraps a sensor as a bus peer, so a sensor the fixture did not make can still be plugged
        // into the same bus.
        explicit Peer(std::shared_ptr<sim::CSimulatedQuivoSensor> s) : sensor(std::move(s)) {}
        // The bus hands over its path to the host. From then on each packet the sensor emits goes
        // to the host as raw bytes.
        void setToHost(ToHost toHost) override
        {
            sensor->setSink([toHost](sim::CSimulatedQuivoSensor::Bytes b) { toHost(b.data(), b.size()); });
        }
        void onHostBytes(const std::uint8_t* data, std::size_t size) override { sensor->onHostBytes(data, size); }
        std::shared_ptr<sim::CSimulatedQuivoSensor> sensor;
    };
    // add returns the simulated device, kept so the test can unplug it at the end.
    auto plugged = sensors.bus()->add(std::make_shared<Peer>(std::make_shared<sim::CSimulatedQuivoSensor>(
        sim::QuivoSensorSetup{kLater, 10001})));
    controller.rescan();
    // The removal of the old sensor is told before the new one is built within the same scan.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"removed " + kTemperature, "detached " + kTemperature,
                                                       "created " + kLater, "added " + kLater}));
    EXPECT_EQ(controller.getDevices().count(kTemperature), 0u);
    EXPECT_EQ(controller.getDevices().count(kLater), 1u);
    plugged->unplug();
}

// A sensor taken off while it streams loses its power: it stops streaming,
// and the scan after it is plugged back finds and builds it again.
TEST_F(USBQXRDevicesControllerTest, ASensorUnpluggedWhileStreamingIsBuiltAgainWhenPluggedBack)
{
    controller.rescan();
    ASSERT_TRUE(lock(kTemperature));
    auto& sensor = *sensors.sensor(kTemperature);
    const int ownRate = sensor.rateCode();
    const auto codes = sensor.rateCodes();
    // Takes the first rate code that differs from the sensor's own, so the change and its later
    // reset can both be seen.
    const int otherRate = *std::find_if(codes.begin(), codes.end(), [&](int code) { return code != ownRate; });
    const auto descriptor = controller.descriptor(kTemperature);
    std::string rate = "A803";
    // The rate command is "A803" with the chosen code appended as two hex digits.
    ASSERT_EQ(controller.sendMessage(appendHexByte(static_cast<std::uint8_t>(otherRate), rate), false, descriptor), 1);
    ASSERT_EQ(controller.sendMessage("A202", false, descriptor), 1);
    // Streaming starts on the receive side, so the test polls until a set has been streamed
    // instead of checking at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sensor.setsStreamed() > 0; }));
    ASSERT_EQ(sensor.rateCode(), otherRate);
    // Drops the lock notices so the checks below see only what the unplug and replug cause.
    events.take();

    sensors.device(kTemperature)->unplug();
    controller.rescan();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"removed " + kTemperature, "detached " + kTemperature}));
    // Losing power returns the sensor to its defaults: it no longer streams and its rate is its
    // own again.
    EXPECT_FALSE(sensor.isStreaming());
    EXPECT_EQ(sensor.rateCode(), ownRate);

    sensors.device(kTemperature)->plug();
    controller.rescan();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"created " + kTemperature, "added " + kTemperature}));
    EXPECT_EQ(controller.getDevices().count(kTemperature), 1u);
}

TEST_F(USBQXRDevicesControllerTest, AnotherSessionHearsOfEveryKnownSensorAndSoDoesTheFirst)
{
    controller.rescan();
    events.take();
    Events second;
    controller.addSession(&second);
    const std::vector<std::string> again{"created " + kTemperature, "added " + kTemperature, "created " + kVoltage,
                                         "added " + kVoltage};
    // A new session is told of each known sensor as created and added. The first session hears the
    // same sequence again.
    EXPECT_EQ(second.take(), again);
    EXPECT_EQ(events.take(), again);
    controller.removeSession(&second);
}

TEST_F(USBQXRDevicesControllerTest, LockReceivesRepliesAndUnlockEndsTheTransfer)
{
    controller.rescan();
    events.take();
    // A serial the controller does not know locks nothing.
    EXPECT_EQ(lock("not a quivo serial"), nullptr);

    auto device = lock(kTemperature);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isLocked());
    // The sessions hear of the lock; the unlock is theirs and is not told.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"locked " + kTemperature}));
    // A lock leaves exactly one receive transfer pending. It is submitted asynchronously, hence
    // the wait.
    EXPECT_TRUE(testsupport::waitUntil([&] { return sensors.device(kTemperature)->pendingTransfers() == 1; }));
    // While a device is locked the wrapper's event thread runs to complete that transfer.
    EXPECT_TRUE(controller.wrapper().isEventThreadRunning());
    // A locked device is not locked twice.
    EXPECT_EQ(lock(kTemperature), nullptr);

    // Through the adapter's send function: the identification is answered.
    auto adapter = adapterOf(kTemperature);
    ASSERT_TRUE(adapter);
    const auto identifies = sensors.sensor(kTemperature)->commandCount(0xAD);
    // Locking the adapter sends the identification 0xAD through the controller. Its answer sets
    // the reply flag before setLocked returns.
    adapter->setLocked(true);
    EXPECT_EQ(sensors.sensor(kTemperature)->commandCount(0xAD), identifies + 1);
    EXPECT_TRUE(adapter->isReplyReceived());

    // The unlock cancels the pending transfer and, with no other device locked, stops the event
    // thread.
    EXPECT_EQ(controller.unlockDevice(device), 0);
    EXPECT_FALSE(device->isLocked());
    EXPECT_EQ(sensors.device(kTemperature)->pendingTransfers(), 0);
    EXPECT_FALSE(controller.wrapper().isEventThreadRunning());
    // A null device is refused with -1.
    EXPECT_EQ(controller.unlockDevice(nullptr), -1);

    // Locked again after an unlock.
    device = lock(kTemperature);
    ASSERT_TRUE(device);
    EXPECT_TRUE(testsupport::waitUntil([&] { return sensors.device(kTemperature)->pendingTransfers() == 1; }));
    EXPECT_EQ(controller.unlockDevice(device), 0);
}

TEST_F(USBQXRDevicesControllerTest, AFailedClaimLocksNothingAndIsNotTriedAgain)
{
    controller.rescan();
    auto simulated = sensors.device(kVoltage);
    // claimCount moves only with a claim that succeeds, so an unchanged count shows no successful
    // retry.
    const int claims = simulated->claimCount();
    // One failing claim: a retry would have locked the sensor.
    simulated->failClaims(1);
    EXPECT_EQ(lock(kVoltage), nullptr);
    // The failed claim leaves no trace: the count is unchanged, the device is unlocked and no
    // transfer is pending.
    EXPECT_EQ(simulated->claimCount(), claims);
    EXPECT_FALSE(controller.getDevices().at(kVoltage)->isLocked());
    EXPECT_EQ(simulated->pendingTransfers(), 0);
    // The next lock request claims it.
    EXPECT_TRUE(lock(kVoltage));
    EXPECT_EQ(simulated->claimCount(), claims + 1);
}

TEST_F(USBQXRDevicesControllerTest, SendsClearTheReplyFlagAndWaitOnlyForAnAnswer)
{
    controller.rescan();
    ASSERT_TRUE(lock(kTemperature));
    auto adapter = adapterOf(kTemperature);
    ASSERT_TRUE(adapter);
    auto descriptor = std::make_shared<LibUSBQuivoDescriptor>();
    descriptor->serial = "unknown";
    // A descriptor with an unknown serial, or none at all, sends nothing and answers 0.
    EXPECT_EQ(controller.sendMessage("AD02", true, descriptor), 0);
    EXPECT_EQ(controller.sendMessage("AD02", true, nullptr), 0);

    // An earlier reply does not answer a new message: the stop, which the
    // sensor does not answer, waits in vain when asked to wait.
    auto own = controller.descriptor(kTemperature);
    ASSERT_TRUE(own);
    // The flag is set by hand to show that sendMessage clears it before sending.
    adapter->setReplyReceived(1);
    const auto stops = sensors.sensor(kTemperature)->commandCount(0xA4);
    // The stop gets no answer, so the wait ends with -1 and the flag stays cleared.
    EXPECT_EQ(controller.sendMessage("A402", true, own), -1);
    EXPECT_FALSE(adapter->isReplyReceived());
    // Through the adapter it is not waited for: its expected reply is none.
    adapter->stopRecording();
    // Two stop commands in all: the one sent directly above and the one from stopRecording.
    EXPECT_EQ(sensors.sensor(kTemperature)->commandCount(0xA4), stops + 2);
    // A message that is answered ends the wait with the answer.
    EXPECT_EQ(controller.sendMessage("AD02", true, own), 1);

    // A write the device does not take fails with its time-out.
    sensors.device(kTemperature)->setOutStalled(true);
    EXPECT_EQ(controller.sendMessage("AB02", false, own), -1);
    sensors.device(kTemperature)->setOutStalled(false);
}

TEST_F(USBQXRDevicesControllerTest, PreparingASensorSendsAB02)
{
    controller.rescan();
    const auto before = sensors.sensor(kVoltage)->commandCount(0xAB);
    // Preparing a known sensor sends AB02 to it exactly once.
    controller.prepareDevice(kVoltage);
    EXPECT_EQ(sensors.sensor(kVoltage)->commandCount(0xAB), before + 1);
    // An unknown serial is ignored without error.
    controller.prepareDevice("unknown");
}

// This test builds its own sensors and controller, since it needs the special type ids instead of
// the fixture's pair. It stops the controller itself.
TEST(USBQXRDevicesControllerKinds, SpecialSensorsGetTheirAdapters)
{
    core::registerQxrSensorUnits();
    const std::string radioactivity = "0A0000000011", rotary = "0A0000000012", stirling = "0A0000000013";
    sim::CSimulatedQuivoSensors sensors{qusb::parseQuivoUsbSetups("Quivo USB|" + radioactivity + "|10025;Quivo USB|" +
                                                                  rotary + "|10028;Quivo USB|" + stirling + "|50968")};
    core::CUSBQXRDevicesController controller{sensors.bus()};
    controller.setPauses(0ms, 0ms);
    controller.start();
    controller.rescan();
    const auto devices = controller.getDevices();
    ASSERT_EQ(devices.size(), 3u);
    auto adapterOf = [&](const std::string& serial) { return devices.at(serial)->getAdapter(); };
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CQxrBleRadioactivityAdapter>(adapterOf(radioactivity)));
    EXPECT_TRUE(std::dynamic_pointer_cast<core::CQxrBleRotaryMotionAdapter>(adapterOf(rotary)));
    auto engine = std::dynamic_pointer_cast<core::CUSBQXRStirlingEngineAdapter>(adapterOf(stirling));
    ASSERT_TRUE(engine);
    // The Stirling engine's adapter reports device type 21, the radioactivity sensor's adapter 20.
    EXPECT_EQ(engine->getDeviceType(), 21);
    EXPECT_EQ(devices.at(radioactivity)->getAdapter()->getDeviceType(), 20);

    // Locked, the Stirling engine answers its calibration request through
    // the transport: the reply ends the busy mode.
    std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
    controller.lockDevice(stirling, locked);
    ASSERT_EQ(locked.size(), 1u);
    // The unit's activation reads both thermocouple offsets first.
    const auto sensor = sensors.sensor(stirling);
    // The lock activates the unit, which reads the offsets with at least two 0xEE commands and
    // then leaves busy mode (mode 0).
    ASSERT_TRUE(testsupport::waitUntil([&] { return sensor->commandCount(0xEE) >= 2 && engine->getMode() == 0; }));
    const std::size_t asked = sensor->commandCount(0xEE);
    core::CQxrChannel channel(engine, 1);
    // The request sends one more 0xEE command. Its reply arrives through the receive transfer and
    // has reset the mode to 0 by the time the request returns.
    engine->requestCalibration(&channel);
    EXPECT_EQ(engine->getMode(), 0);
    EXPECT_EQ(sensor->commandCount(0xEE), asked + 1);
    // The engine is closed before the unlock, and the controller is stopped here because no
    // fixture does it.
    engine->close();
    EXPECT_EQ(controller.unlockDevice(locked.front()), 0);
    controller.stop();
}

}  // namespace
