#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "app/InstanceLock.h"
#include "app/WebServer.h"
#include "core/GlobalDevicesManager.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

int onHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* userData)
{
    static_cast<CGlobalDevicesManager*>(userData)->onUsbDevicesChanged();
    return 0;  // stay registered
}

void usbEventLoop(const std::atomic<bool>* running)
{
    while (*running) {
        timeval timeout{0, 100000};
        libusb_handle_events_timeout_completed(nullptr, &timeout, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);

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
    // Simulated Tarvo4 interfaces stand behind the FTDI layer when asked for.
    if (const char* simulated = std::getenv("ONDARA_SIMULATED_INTERFACES"))
        sim::installSimulatedBus(sim::parseInterfaceSpecs(simulated));

    CGlobalDevicesManager* devices = CGlobalDevicesManager::getInstance();
    devices->setManager(CGlobalDevicesManager::kUsb, std::make_unique<core::CUSBDevicesManager>());
    devices->start(CGlobalDevicesManager::kUsb);
    devices->start(CGlobalDevicesManager::kNetwork);
    devices->start(CGlobalDevicesManager::kBluetooth);

    CWebServer* server = CWebServer::getInstance();
    if (!server)
        return 1;
    server->init();
    std::string origins = config.getString("Communication", "allowedOrigins");
    if (!origins.empty())
        server->setExtraOrigins(splitItems(origins, ','));
    server->setAllowNullOriginFromLoopback(config.getAllowNullOriginFromLocalhost());
    const auto port = server->listen(static_cast<std::uint16_t>(config.getWebSocketPort()));
    config.setWebSocketPort(port);

    std::atomic<bool> usbRunning{true};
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
    std::thread usbEvents(usbEventLoop, &usbRunning);
    devices->onUsbDevicesChanged();

    server->run();

    usbRunning = false;
    libusb_hotplug_deregister_callback(nullptr, hotplug);
    usbEvents.join();
    CZelDIMSessionInfo::stopShutdownTimer();
    devices->stopAll();
    libusb_exit(nullptr);
    return 0;
}
