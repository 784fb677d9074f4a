#pragma once

#include "devices/tarvo4/platform/SimulatedWavriLink2.h"
#include "net/platform/DnsSd.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Simulated Wavri-Link 2 interfaces on the network: each peer announced as
// "_ws._tcp." through a DNS-SD backend with its TXT keys "sensor" and
// "locked", and one configuration service they all share.
namespace sim {

// The "Wavri-Link 2 network|<instance name>|<sensor id>" entries of a
// ";"-separated list; other entries are left to their own parsers and
// malformed ones are skipped with a console line.
std::vector<WavriLink2Setup> parseNetworkInterfaceSetups(const std::string& text);

class CSimulatedNetwork {
public:
    // announcer: the backend the peers announce themselves through; it must
    // outlive this.
    CSimulatedNetwork(const std::vector<WavriLink2Setup>& setups, dnssd::IBackend& announcer,
                      WavriLink2Options options = {});
    // Withdraws every announcement, then stops the peers.
    ~CSimulatedNetwork();
    CSimulatedNetwork(const CSimulatedNetwork&) = delete;
    CSimulatedNetwork& operator=(const CSimulatedNetwork&) = delete;

    // The port of the shared configuration service.
    int configPort() const { return m_config->port(); }
    CSimulatedWaliConfig& config() { return *m_config; }
    // By instance name; null when none.
    std::shared_ptr<CSimulatedWavriLink2> peer(const std::string& name) const;
    // Plugs another unit into the peer and announces it.
    bool setSensorId(const std::string& name, int sensorId);
    // Announces the peer as locked by another computer, or free.
    bool setLockedElsewhere(const std::string& name, bool locked);
    // Withdraws the announcement and closes every tunnel (the interface goes
    // away), or announces it again.
    bool unplug(const std::string& name);
    bool plug(const std::string& name);
    // The interface moves: it starts again with its unit on another port
    // (its tunnels close, peer() gives the new one) and its announcement is
    // updated there, not withdrawn. The new port; -1 when the name is
    // unknown or the announcer cannot update a port.
    int move(const std::string& name);

private:
    struct Entry {
        std::shared_ptr<CSimulatedWavriLink2> peer;
        int sensorId = 255;
        bool locked = false;
        dnssd::Handle registration = 0;
    };
    bool announce(const std::string& name, Entry& entry);

    dnssd::IBackend& m_announcer;
    const WavriLink2Options m_options;
    std::unique_ptr<CSimulatedWaliConfig> m_config;
    mutable std::mutex m_mutex;  // guards m_entries
    std::map<std::string, Entry> m_entries;
};

}  // namespace sim
