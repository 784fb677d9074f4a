// Device managers ended and replaced while their devices poll and record:
// for every family (Tarvo4 and Quivo on USB, Quivo over Bluetooth LE,
// Wavri-Link 2 on the network) a device locked through the global manager is
// recorded by a container whose worker polls it; the manager is then
// replaced under it. The container's threads and later calls of its device
// must reach nothing of the manager that is gone.
#include "core/GlobalDevicesManager.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "database/VisualElement.h"
#include "devices/quivo/BLEAdapter.h"
#include "devices/quivo/BLEDevicesController.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/SimulatedBleCentral.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedWavriNetwork.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

void shortSleep(std::chrono::milliseconds)
{
    std::this_thread::sleep_for(1ms);
}

// One family's simulated transport, which outlives the managers made over it.
class Family {
public:
    virtual ~Family() = default;
    virtual int kind() const = 0;
    virtual std::unique_ptr<core::IDevicesManager> makeManager() = 0;
    virtual std::string serial() const = 0;
    virtual int sensorId() const = 0;
};

class Tarvo4Usb : public Family {
public:
    Tarvo4Usb()
    {
        core::registerT4SensorUnits();
        bus = sim::installSimulatedBus(sim::parseInterfaceSetups("Tarvo4 Cordo-Link|SIM0001|3"));
    }
    ~Tarvo4Usb() override
    {
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }
    int kind() const override { return CGlobalDevicesManager::kUsb; }
    std::unique_ptr<core::IDevicesManager> makeManager() override
    {
        auto manager = std::make_unique<core::CUSBDevicesManager>();
        manager->tarvo4Controller().setSleep(shortSleep);
        return manager;
    }
    std::string serial() const override { return "SIM0001"; }
    int sensorId() const override { return 3; }

    std::shared_ptr<sim::CSimulatedBus> bus;
};

class QuivoUsb : public Family {
public:
    QuivoUsb()
    {
        core::registerQxrSensorUnits();
        sim::installSimulatedBus({});
        sensors = std::make_unique<sim::CSimulatedQuivoSensors>(qusb::parseQuivoUsbSetups("Quivo USB|0A00000000A1|10001"));
    }
    ~QuivoUsb() override
    {
        sensors.reset();
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }
    int kind() const override { return CGlobalDevicesManager::kUsb; }
    std::unique_ptr<core::IDevicesManager> makeManager() override
    {
        auto tarvo4 = std::make_unique<core::CUSBZelvoDevicesController>();
        tarvo4->setSleep(shortSleep);
        auto quivo = std::make_unique<core::CUSBQXRDevicesController>();
        quivo->setPauses(0ms, 1ms);
        return std::make_unique<core::CUSBDevicesManager>(std::move(tarvo4), std::move(quivo));
    }
    std::string serial() const override { return "0A00000000A1"; }
    int sensorId() const override { return 10001; }

    std::unique_ptr<sim::CSimulatedQuivoSensors> sensors;
};

class QuivoBle : public Family {
public:
    QuivoBle()
    {
        core::registerQxrSensorUnits();
        central = std::make_shared<sim::CSimulatedBleCentral>(sim::parseQuivoBleSetups("Quivo BLE|C0001-TEMP|10001"),
                                                              sim::SimulatedBleCentralOptions{});
    }
    int kind() const override { return CGlobalDevicesManager::kBluetooth; }
    std::unique_ptr<core::IDevicesManager> makeManager() override
    {
        return std::make_unique<core::CBLEDevicesManager>(
            [this] { return core::BlePlatform{central, nullptr, {}, {}}; }, shortSleep);
    }
    std::string serial() const override
    {
        const auto key = core::CBLEMacDevicesController::keyOf(central->identifier(central->peripheralOf("C0001-TEMP")));
        return core::CBLEMacDevicesController::serialOf(key, core::CBLEMacDevicesController::keyOf("C0001-TEMP"));
    }
    int sensorId() const override { return 10001; }

    std::shared_ptr<sim::CSimulatedBleCentral> central;
};

class WavriNetwork : public Family {
public:
    int kind() const override { return CGlobalDevicesManager::kNetwork; }
    std::unique_ptr<core::IDevicesManager> makeManager() override { return wavri.makeManager(); }
    std::string serial() const override { return "unit_2_07"; }
    int sensorId() const override { return 3; }

    testsupport::TempDir folder;
    testsupport::SimulatedWavriNetwork wavri{folder.path(), "Wavri-Link 2 network|unit-2-07|3"};
};

struct FamilyCase {
    const char* name;
    std::function<std::unique_ptr<Family>()> make;
};

void PrintTo(const FamilyCase& family, std::ostream* out)
{
    *out << family.name;
}

class ManagerLifetimeTest : public ::testing::TestWithParam<FamilyCase> {
protected:
    ManagerLifetimeTest()
    {
        timing->pollInterval = 5ms;
        timing->recordingStartDelay = 1ms;
        timing->stopModePoll = 5ms;
        timing->stopModeLimit = 50ms;
        timing->stopRetry = 5ms;
        timing->recordingEndPoll = 5ms;
    }
    ~ManagerLifetimeTest() override { end(); }

    // Installs and starts a new manager of the family, replacing the one before.
    void install()
    {
        auto manager = family->makeManager();
        ASSERT_TRUE(manager);
        devices->setManager(family->kind(), std::move(manager));
        devices->start(family->kind());
    }
    // Locks the family's device through the global manager once a manager lists it.
    std::shared_ptr<core::CDeviceWithSensor> lockListed()
    {
        std::shared_ptr<core::CDeviceWithSensor> device;
        waitUntil([&] {
            if (family->kind() == CGlobalDevicesManager::kUsb)
                devices->onUsbDevicesChanged();
            std::vector<std::shared_ptr<core::CDeviceWithSensor>> locked;
            devices->lockDevice(family->serial(), locked);
            if (!locked.empty())
                device = locked.front();
            return device != nullptr;
        });
        return device;
    }
    // The manager goes before the transport it runs on.
    void end()
    {
        if (family)
            devices->setManager(family->kind(), nullptr);
        family.reset();
    }

    testsupport::ContainerTimingScope timing;
    CGlobalDevicesManager* devices = CGlobalDevicesManager::getInstance();
    std::unique_ptr<Family> family;
};

TEST_P(ManagerLifetimeTest, ReplacedWhileItsDevicesPollAndRecord)
{
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        family = GetParam().make();
        install();
        auto device = lockListed();
        ASSERT_TRUE(device) << "the device of " << family->serial() << " was never listed";
        if (auto quivo = std::dynamic_pointer_cast<core::CBLEAdapter>(device->getAdapter()))
            quivo->setSleep(shortSleep);
        auto diagram = testsupport::channelElement(database::kElementDiagram, 1, family->sensorId(), device->getSerial());
        auto container = std::make_shared<core::CDeviceContainer>("lifetime", device);
        container->addVisualElement(diagram);
        container->setRate(10.0f);
        // Odd rounds replace the manager while recording, even ones while idle.
        if (round % 2 == 1) {
            container->start();
            ASSERT_TRUE(waitUntil([&] { return container->getCount() > 0; })) << "the recording never started";
            ASSERT_TRUE(container->isRecording());
        }
        // The manager goes while the worker and the recording thread run:
        // replaced by a new one, or by none.
        if (round % 3 == 2)
            devices->setManager(family->kind(), nullptr);
        else
            install();
        // Every road from the device into its transport runs once more,
        // after its manager is gone: a poll, a stop and the unlock.
        container->pollCurrentValues();
        container->stop();
        container->pollCurrentValues();
        container.reset();
        diagram.reset();
        device.reset();
        end();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ManagerLifetimeTest,
                         ::testing::Values(FamilyCase{"Tarvo4Usb", [] { return std::make_unique<Tarvo4Usb>(); }},
                                           FamilyCase{"QuivoUsb", [] { return std::make_unique<QuivoUsb>(); }},
                                           FamilyCase{"QuivoBle", [] { return std::make_unique<QuivoBle>(); }},
                                           FamilyCase{"WavriNetwork", [] { return std::make_unique<WavriNetwork>(); }}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

}  // namespace
