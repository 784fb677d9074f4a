#pragma once

// Simulated Wavri-Link 2 interfaces on the network while this lives: the
// peers announced through the simulated DNS-SD backend in a folder, and the
// zero-configuration service that browses that folder, over which network
// devices managers are made.
#include "devices/tarvo4/WaLi2Devices.h"
#include "devices/tarvo4/platform/SimulatedNetwork.h"
#include "net/Bonjour.h"
#include "net/platform/SimulatedDnsSd.h"
#include "sensors/tarvo4/T4SensorUnits.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

class SimulatedWavriNetwork {
public:
    // setups: "Wavri-Link 2 network|<instance name>|<sensor id>" entries.
    SimulatedWavriNetwork(const std::filesystem::path& folder, const std::string& setups)
    {
        core::registerT4SensorUnits();
        dnssd::SimulatedOptions options;
        options.folder = folder;
        options.period = std::chrono::milliseconds(20);
        options.log = [](const std::string&) {};
        std::string why;
        announcer = dnssd::openSimulatedBackend(options, why);
        auto browsing = dnssd::openSimulatedBackend(options, why);
        if (!announcer || !browsing)
            return;
        bonjour = std::make_unique<NBonjour::CMacBonjour>(std::move(browsing));
        network = std::make_unique<sim::CSimulatedNetwork>(sim::parseNetworkInterfaceSetups(setups), *announcer);
    }
    // The managers made here must be gone by then.
    ~SimulatedWavriNetwork()
    {
        network.reset();
        bonjour.reset();
        announcer.reset();
    }
    SimulatedWavriNetwork(const SimulatedWavriNetwork&) = delete;
    SimulatedWavriNetwork& operator=(const SimulatedWavriNetwork&) = delete;

    // A network devices manager over the interfaces, its adapters waiting as
    // timing says; none when the backends did not open.
    std::unique_ptr<CTCPDevicesManager> makeManager(core::TunnelTiming timing = {})
    {
        if (!bonjour)
            return nullptr;
        return std::make_unique<CTCPDevicesManager>(*bonjour, network->configPort(), timing);
    }

    std::unique_ptr<dnssd::IBackend> announcer;
    std::unique_ptr<NBonjour::CMacBonjour> bonjour;
    std::unique_ptr<sim::CSimulatedNetwork> network;
};

}  // namespace testsupport
