#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "app/InstanceLock.h"
#include "app/WebServer.h"
#include "core/GlobalDevicesManager.h"
#include "devices/quivo/BLEDevicesController.h"
#include "devices/quivo/platform/BlueZCentral.h"
#include "devices/quivo/platform/SimulatedBleCentral.h"
#include "devices/tarvo4/WaLi2Devices.h"
#include "devices/tarvo4/platform/SimulatedNetwork.h"
#include "devices/quivo/platform/SimulatedQuivoSensors.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/platform/SimulatedControl.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/quivo/QxrSensorUnits.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "net/Bonjour.h"
#include "net/platform/SimulatedDnsSd.h"
#include "store/SQLiteDatabase.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

int onHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* userData)
{
    static_cast<CGlobalDevicesManager*>(userData)->onUsbDevicesChanged();
    return 0;  // stay registered
}

// Handles libusb's events until stopped: each round blocks until an event
// comes, the round's time-out passes or stop() interrupts it.
class UsbEvents {
public:
    void run()
    {
        while (m_running) {
            timeval timeout{1, 0};
            if (libusb_handle_events_timeout_completed(nullptr, &timeout, nullptr) == 0)
                continue;
            // A failing event handler is asked again later, not in a busy loop.
            std::unique_lock lock(m_mutex);
            m_stopped.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_running; });
        }
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
        }
        m_stopped.notify_all();
        libusb_interrupt_event_handler(nullptr);
    }

private:
    std::atomic<bool> m_running{true};
    std::mutex m_mutex;
    std::condition_variable m_stopped;
};

// SIGTERM and SIGINT end the engine as its last tab's closing does. They are
// blocked in every thread (the mask is set before the first thread starts and
// inherited), and one thread of its own waits for them.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGTERM);
        sigaddset(&m_signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    ~StopSignals() { stop(); }

    // Runs onSignal on the waiting thread for each signal until stop().
    void start(std::function<void()> onSignal)
    {
        m_thread = std::thread([this, onSignal = std::move(onSignal)] {
            for (;;) {
                int signal = 0;
                if (sigwait(&m_signals, &signal) != 0 || m_stopping)
                    return;
                onSignal();
            }
        });
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stopping = true;
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

private:
    sigset_t m_signals;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// What each simulated Quivo sensor streamed while the engine ran, on the
// console as the engine ends (sensors whose serial is 12 hex digits).
void reportSimulatedQuivo(const sim::CSimulatedQuivoSensors& sensors, const std::vector<qusb::QuivoUsbSetup>& setups)
{
    for (const auto& setup : setups) {
        std::string serial = setup.serial;
        std::transform(serial.begin(), serial.end(), serial.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (const auto sensor = sensors.sensor(serial))
            std::cout << "Simulated Quivo sensor " << serial << ": " << sensor->setsStreamed()
                      << " sample sets streamed in " << sensor->framesStreamed() << " frames, "
                      << sensor->skippedSets() << " skipped, " << sensor->droppedBytes() << " bytes dropped"
                      << std::endl;
    }
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    StopSignals stopSignals;

    // Before anything in the folder is written: a second engine on the same
    // folder would take over the first one's settings and database.
    // Static: held until the last object of the process has gone.
    static CInstanceLock instance(CConfigFile::getApplicationFolder());
    if (!instance.isHeld()) {
        std::cerr << "Ondara engine not started: " << instance.getError() << std::endl;
        return 2;
    }

    CConfigFile& config = CConfigFile::getInstance();
    try {
        SQLiteDatabase::getInstance().open(config.getDatabasePath(), config);
    } catch (const std::exception& e) {
        std::cout << "project database: " << e.what() << std::endl;
    }

    core::registerT4SensorUnits();
    core::registerQxrSensorUnits();
    // Simulated Tarvo4 interfaces stand behind the FTDI layer when asked for.
    // Simulated Quivo sensors ("Quivo USB|<serial>|<type id>" entries) stand
    // behind the Quivo USB transport; without any, libusb serves it.
    std::shared_ptr<sim::CSimulatedBus> simulatedBus;
    std::unique_ptr<sim::CSimulatedQuivoSensors> simulatedQuivo;
    std::vector<qusb::QuivoUsbSetup> quivoSetups;
    // Simulated Quivo sensors on Bluetooth ("Quivo BLE|<name>|<type id>")
    // stand behind a simulated central; without any, BlueZ serves it.
    std::shared_ptr<sim::CSimulatedBleCentral> simulatedBle;
    std::unique_ptr<dnssd::IBackend> networkAnnouncer;
    std::unique_ptr<sim::CSimulatedNetwork> simulatedNetwork;
    if (const char* simulated = std::getenv("ONDARA_SIMULATED_INTERFACES")) {
        simulatedBus = sim::installSimulatedBus(sim::parseInterfaceSetups(simulated));
        quivoSetups = qusb::parseQuivoUsbSetups(simulated);
        if (!quivoSetups.empty())
            simulatedQuivo = std::make_unique<sim::CSimulatedQuivoSensors>(quivoSetups);
        if (auto bleSetups = sim::parseQuivoBleSetups(simulated); !bleSetups.empty())
            simulatedBle = std::make_shared<sim::CSimulatedBleCentral>(bleSetups);
        // Simulated Wavri-Link 2 interfaces on the network ("Wavri-Link 2
        // network|<instance name>|<sensor id>") announce themselves through
        // the simulated DNS-SD backend: in the folder ONDARA_SIMULATED_DNSSD
        // names, else in one of the application folder's.
        if (auto networkSetups = sim::parseNetworkInterfaceSetups(simulated); !networkSetups.empty()) {
            const char* given = std::getenv(dnssd::kSimulatedEnvironment);
            const std::string folder = given && *given ? std::string(given)
                                                       : CConfigFile::getApplicationFolder() + "/simulated-dnssd";
            if (!given || !*given)
                setenv(dnssd::kSimulatedEnvironment, folder.c_str(), 1);
            dnssd::SimulatedOptions options;
            options.folder = folder;
            std::string why;
            networkAnnouncer = dnssd::openSimulatedBackend(options, why);
            if (networkAnnouncer)
                simulatedNetwork = std::make_unique<sim::CSimulatedNetwork>(networkSetups, *networkAnnouncer);
            else
                std::cout << "Simulated network interfaces not announced: " << why << std::endl;
        }
    }

    CGlobalDevicesManager* devices = CGlobalDevicesManager::getInstance();
    devices->setManager(CGlobalDevicesManager::kUsb, std::make_unique<core::CUSBDevicesManager>());
    // Wavri-Link 2 interfaces on the network, found by DNS-SD (Avahi, or the
    // simulated backend).
    devices->setManager(CGlobalDevicesManager::kNetwork,
                        std::make_unique<CTCPDevicesManager>(NBonjour::CMacBonjour::getInstance(),
                                                             simulatedNetwork ? simulatedNetwork->configPort() : 80));
    devices->setManager(CGlobalDevicesManager::kBluetooth,
                        std::make_unique<core::CBLEDevicesManager>([simulatedBle] {
                            core::BlePlatform platform;
                            platform.central = simulatedBle;
                            if (!platform.central)
                                platform.central = qble::openBlueZCentral();
                            return platform;
                        }));
    devices->start(CGlobalDevicesManager::kUsb);
    devices->start(CGlobalDevicesManager::kNetwork);
    devices->start(CGlobalDevicesManager::kBluetooth);

    CWebServer* server = CWebServer::getInstance();
    if (!server)
        return 1;
    server->init();
    // A signal before the loop runs ends it as soon as it starts.
    stopSignals.start([server] { server->shutdown(); });
    std::string origins = config.getString("Communication", "allowedOrigins");
    if (!origins.empty())
        server->setExtraOrigins(splitItems(origins, ','));
    server->setAllowNullOriginFromLoopback(config.getAllowNullOriginFromLocalhost());
    // [Communication] liveBatchMs: how long live frames to a tab gather before they leave together.
    if (config.hasKey("Communication", "liveBatchMs"))
        server->setLiveBatch(std::chrono::milliseconds(std::clamp(config.getInt("Communication", "liveBatchMs"), 0, 200)));
    const auto port = server->listen(static_cast<std::uint16_t>(config.getWebSocketPort()));
    config.setWebSocketPort(port);

    UsbEvents usbEvents;
    libusb_init(nullptr);
    libusb_hotplug_callback_handle hotplug{};
    if (libusb_hotplug_register_callback(
            nullptr, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            onHotplug, devices, &hotplug) != LIBUSB_SUCCESS) {
        std::cout << "Error creating a hotplug callback" << std::endl;
        devices->stopAll();
        libusb_exit(nullptr);
        return 1;
    }
    std::thread usbEventThread(&UsbEvents::run, &usbEvents);
    // Simulated interfaces are unplugged and plugged in at run time through a FIFO when asked for.
    std::unique_ptr<sim::CSimulatedControl> simulatedControl;
    if (const char* control = std::getenv("ONDARA_SIMULATED_CONTROL"); control && *control) {
        if (simulatedBus)
            simulatedControl = sim::CSimulatedControl::start(
                control, simulatedBus, [devices] { devices->onUsbDevicesChanged(); },
                [quivo = simulatedQuivo.get(), ble = simulatedBle.get(),
                 network = simulatedNetwork.get()](const std::string& serial, bool plug) {
                    // A Bluetooth sensor goes out of range and comes back.
                    if (ble && ble->peripheralOf(serial) != 0)
                        return plug ? ble->inRange(serial) : ble->outOfRange(serial);
                    // A network interface goes away and comes back.
                    if (network && network->peer(serial))
                        return plug ? network->plug(serial) : network->unplug(serial);
                    auto device = quivo ? quivo->device(serial) : nullptr;
                    if (!device)
                        return false;
                    plug ? device->plug() : device->unplug();
                    return true;
                });
        else
            std::cout << "ONDARA_SIMULATED_CONTROL is ignored without ONDARA_SIMULATED_INTERFACES" << std::endl;
    }
    devices->onUsbDevicesChanged();

    server->run();
    stopSignals.stop();

    simulatedControl.reset();
    usbEvents.stop();
    libusb_hotplug_deregister_callback(nullptr, hotplug);
    usbEventThread.join();
    CZelDIMSessionInfo::stopShutdownTimer();
    devices->stopAll();
    devices->setManager(CGlobalDevicesManager::kBluetooth, nullptr);
    simulatedBle.reset();
    devices->setManager(CGlobalDevicesManager::kNetwork, nullptr);
    simulatedNetwork.reset();
    networkAnnouncer.reset();
    if (simulatedQuivo)
        reportSimulatedQuivo(*simulatedQuivo, quivoSetups);
    simulatedQuivo.reset();
    libusb_exit(nullptr);
    return 0;
}
