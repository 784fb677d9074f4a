#pragma once

// The running engine over simulated Quivo sensors on the simulated Quivo USB
// bus: the real USB devices manager, Quivo controller, adapters, devices and
// units, a real server and WebSocket client.
#include "core/GlobalDevicesManager.h"
#include "core/containers/DataContainer.h"
#include "core/containers/DeviceContainer.h"
#include "devices/quivo/USBQXRDevicesController.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/USBZelvoDevicesController.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iomanip>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quivoroad {

using namespace std::chrono_literals;

// The USB devices manager of the engine over simulated Quivo sensors (and no
// Tarvo4 interface) while this lives.
class SimulatedQuivoUsb {
public:
    explicit SimulatedQuivoUsb(const std::string& setups)
    {
        core::registerQxrSensorUnits();
        sim::installSimulatedBus({});
        sensors = std::make_unique<sim::CSimulatedQuivoSensors>(qusb::parseQuivoUsbSetups(setups),
                                                                sim::CSimulatedQuivoSensors::kTickPeriod,
                                                                [this] { return now(); });
        auto tarvo4 = std::make_unique<core::CUSBZelvoDevicesController>();
        tarvo4->setSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
        auto quivo = std::make_unique<core::CUSBQXRDevicesController>();
        quivo->setPauses(0ms, 1ms);
        auto manager = std::make_unique<core::CUSBDevicesManager>(std::move(tarvo4), std::move(quivo));
        usb = manager.get();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, std::move(manager));
        usb->start();
    }
    ~SimulatedQuivoUsb()
    {
        usb->stop();
        CGlobalDevicesManager::getInstance()->setManager(CGlobalDevicesManager::kUsb, nullptr);
        sensors.reset();
        ftdi::installDriver(nullptr);
        usbregistry::installRegistry(nullptr);
    }

    // The sensors' clock: the steady clock, moved on by advance.
    std::chrono::steady_clock::time_point now() const
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_offset.load());
    }
    void advance(std::chrono::milliseconds by) { m_offset += by.count(); }

    std::unique_ptr<sim::CSimulatedQuivoSensors> sensors;
    core::CUSBDevicesManager* usb = nullptr;

private:
    std::atomic<long long> m_offset{0};
};

// The highest rate of the sensor as the rate command takes it.
inline std::string highestRate(const sim::CSimulatedQuivoSensor& sensor)
{
    float best = 0;
    for (int code : sensor.rateCodes())
        best = std::max(best, sim::CSimulatedQuivoSensor::rateFromCode(code));
    return std::to_string(static_cast<int>(best));
}

// The lowest rate of the sensor, written with every digit its code's rate has.
inline std::string slowestRate(const sim::CSimulatedQuivoSensor& sensor)
{
    float slowest = 1e9f;
    for (int code : sensor.rateCodes())
        if (const float hz = sim::CSimulatedQuivoSensor::rateFromCode(code); hz > 0)
            slowest = std::min(slowest, hz);
    std::ostringstream text;
    text << std::setprecision(9) << slowest;
    return text.str();
}

// One period of the rate (Hz text).
inline std::chrono::milliseconds periodOf(const std::string& rateHz)
{
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(1000.0 / std::stod(rateHz))));
}

// A tab on the running engine with one simulated Quivo sensor.
class QuivoRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }
    void TearDown() override
    {
        road.stop();
        simulated.reset();
    }

    // Moves the simulated sensors' clock on.
    virtual void advance(std::chrono::milliseconds by)
    {
        if (simulated)
            simulated->advance(by);
    }

    // Once the sensor took the start (`started`) and the recording waits for
    // its first value, moves the sensors' clock on a period at a time until
    // the recording holds `least` values; false when the start, the wait or a
    // period's value does not come. The tab keeps its pushes from before the
    // start on (keepPushes).
    bool recordStepping(core::CDeviceContainer& recording, std::uint32_t least, std::chrono::milliseconds period,
                        const std::function<bool()>& started)
    {
        if (!testsupport::waitUntil(started))
            return false;
        // The clock stands still until then: the first data frame comes a
        // period on, so a start that waited for it would fail.
        const auto waitsForData = [](const testsupport::Frame& f) {
            return f.code == 20 && f.payload.find("Trigger is on") != std::string::npos;
        };
        const auto kept = tab.takePushes();
        if (std::none_of(kept.begin(), kept.end(), waitsForData) && !testsupport::readUntil(tab, waitsForData))
            return false;
        while (recording.getCount() < least) {
            const std::uint32_t before = recording.getCount();
            advance(period);
            if (!testsupport::waitUntil([&] { return recording.getCount() > before; }))
                return false;
        }
        return true;
    }

    // Asks the transport for its devices again.
    virtual void refreshDevices()
    {
        if (simulated)
            simulated->usb->onDevicesWereChanged();
    }

    // Plugs the sensors (setups as ONDARA_SIMULATED_INTERFACES gives them)
    // and starts the server.
    bool start(const std::string& setups)
    {
        simulated = std::make_unique<SimulatedQuivoUsb>(setups);
        return road.start();
    }

    testsupport::Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "q" + std::to_string(++m_requests), context, 30s);
        EXPECT_TRUE(frame) << "command " << type;
        return frame ? *frame : testsupport::Frame{};
    }

    // Connects, waits for the sensor, logs in, opens a project and binds a
    // diagram to the channel (from 0) of the sensor's unit at the rate (Hz
    // text, empty for the unit's own); the recording container, or null.
    core::CDeviceContainer* bind(const std::string& project, const std::string& serial, int typeId, int channel,
                                 const std::string& rateHz)
    {
        const auto containers = bindAll(project, {{serial, typeId, channel}}, rateHz);
        return containers.empty() ? nullptr : containers.front();
    }

    // One channel of one sensor.
    struct Binding {
        std::string serial;
        int typeId;
        int channel;
    };
    // The same with one diagram for channels of several sensors: their
    // recording containers in order, none when a step fails.
    std::vector<core::CDeviceContainer*> bindAll(const std::string& project, const std::vector<Binding>& bindings,
                                                 const std::string& rateHz)
    {
        session = road.connect(tab);
        if (!session)
            return {};
        refreshDevices();
        for (const Binding& binding : bindings)
            if (!testsupport::waitForDevice(tab, binding.serial))
                return {};
        if (!testsupport::logIn(tab, project))
            return {};
        if (testsupport::parseJson(request(9, R"({"projectid":")" + project + "\"}").payload)
                .get<int>("project.id", -1) < 0)
            return {};
        std::string channels;
        for (const Binding& binding : bindings)
            channels += std::string(channels.empty() ? "" : ",") + R"({"bindsensorid":)" +
                        std::to_string(binding.typeId) + R"(,"bindchannel":)" + std::to_string(binding.channel) +
                        R"(,"duplicatedeviceindex":0})";
        const auto created =
            request(10, R"({"name":"quivo","options":{"type":2,"positionIndex":{"index":0},"channels":[)" + channels +
                            "]}}");
        diagram = std::to_string(testsupport::parseJson(created.payload).get<int>("id", -1));
        if (diagram == "-1")
            return {};
        std::vector<core::CDeviceContainer*> containers;
        for (const Binding& binding : bindings) {
            const auto bound = request(12, R"({"datatype":"channel","optid":")" + binding.serial +
                                               R"(","channelfileid":)" + std::to_string(binding.channel) +
                                               R"(,"sensor":)" + std::to_string(binding.typeId) +
                                               R"(,"duplicatedeviceindex":0,"visualdbid":)" + diagram + "}");
            if (containers.empty())
                boundName = bound.payload;
            if (bound.payload == "-1" || bound.payload.empty())
                return {};
            auto* container = dynamic_cast<core::CDeviceContainer*>(
                session->getMeasurementManager().getContainer(bound.payload, true).get());
            if (!container)
                return {};
            containers.push_back(container);
        }
        if (!rateHz.empty() && request(31, R"({"hz":")" + rateHz + "\"}").code != 0)
            return {};
        return containers;
    }

    // After the sensor went during a recording: the tab is told the
    // recording stops and the device is removed, the device leaves the list,
    // the measurement still ends in order, and its one data set keeps at
    // least `recorded` samples.
    void expectEndedAndStored(const std::string& serial, std::uint32_t recorded)
    {
        bool stopping = false;
        bool removed = false;
        EXPECT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
            stopping |= f.code == 10 && f.payload.find("Stopping") != std::string::npos;
            removed |= f.code == 22 && f.payload.find(serial) != std::string::npos;
            return stopping && removed;
        })) << "stopping " << stopping << ", removed " << removed;
        EXPECT_TRUE(testsupport::waitForDevice(tab, serial, false));
        ASSERT_TRUE(tab.request(15, "stop", "{}", std::chrono::seconds(30)));
        const auto stored = storedDataSets();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_GE(stored[0].get<std::uint32_t>("count", 0), recorded);
    }

    // The stored data sets of the diagram: their sample counts and ranges.
    std::vector<boost::property_tree::ptree> storedDataSets()
    {
        std::vector<int> files;
        const auto visuals = testsupport::parseJson(request(6, "{}").payload);
        for (const auto& [key, file] : visuals.get_child("visuals").front().second.get_child("options.datafiles"))
            files.push_back(file.get<int>("id"));
        for (int file : files)
            EXPECT_NE(request(12, R"({"datatype":"dataset","optid":")" + std::to_string(file) +
                                      R"(","channelfileid":)" + std::to_string(file) +
                                      R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                          .payload,
                      "-1");
        std::map<std::string, boost::property_tree::ptree> stored;
        tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + diagram +
                 R"(,"datafile":-1,"xmin":0,"xmax":1000000,"width":400}})");
        EXPECT_TRUE(testsupport::readUntil(tab, [&](const testsupport::Frame& f) {
            if (f.code == 65534 && f.payload.find("\"event\"") != std::string::npos) {
                const auto frame = testsupport::parseJson(f.payload);
                stored[frame.get<std::string>("containerid")] = frame.get_child("dimension");
            }
            return stored.size() == files.size();
        }));
        std::vector<boost::property_tree::ptree> dimensions;
        for (int file : files)
            dimensions.push_back(stored[core::CDataContainer::nameFor(file)]);
        return dimensions;
    }

    sim::CSimulatedQuivoSensor& sensor(const std::string& serial) { return *simulated->sensors->sensor(serial); }

    testsupport::RoadSettings engine;
    std::unique_ptr<SimulatedQuivoUsb> simulated;
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;
    std::string diagram;
    std::string boundName;  // what binding the channel answered

private:
    int m_requests = 0;
};

}  // namespace quivoroad
