#include "devices/tarvo4/platform/SimulatedNetwork.h"

#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <cstdlib>
#include <iostream>
#include <utility>

namespace sim {

namespace {

constexpr const char* kKind = "Wavri-Link 2 network";
constexpr const char* kServiceType = "_ws._tcp.";

}  // namespace

std::vector<WavriLink2Setup> parseNetworkInterfaceSetups(const std::string& text)
{
    std::vector<WavriLink2Setup> setups;
    for (const auto& entry : qusb::splitSimulatedInterfaces(text)) {
        const auto& fields = entry.fields;
        if (fields.size() < 2 || fields[0] != kKind)
            continue;
        bool ok = fields.size() == 3 && dnssd::validName(fields[1]);
        WavriLink2Setup setup;
        if (ok) {
            setup.instanceName = fields[1];
            char* rest = nullptr;
            const long value = std::strtol(fields[2].c_str(), &rest, 10);
            ok = !fields[2].empty() && *rest == '\0' && value >= 0 && value <= 255;
            setup.sensorId = static_cast<int>(value);
        }
        if (!ok) {
            std::cout << "Skipping simulated network interface \"" << entry.text
                      << "\": expected \"" << kKind << "|<instance name>|<sensor id 0-255>\"" << std::endl;
            continue;
        }
        setups.push_back(setup);
    }
    return setups;
}

CSimulatedNetwork::CSimulatedNetwork(const std::vector<WavriLink2Setup>& setups, dnssd::IBackend& announcer,
                                     WavriLink2Options options)
    : m_announcer(announcer), m_options(options), m_config(std::make_unique<CSimulatedWaliConfig>())
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& setup : setups) {
        if (m_entries.count(setup.instanceName)) {
            std::cout << "Skipping simulated network interface \"" << setup.instanceName << "\": named twice"
                      << std::endl;
            continue;
        }
        Entry entry;
        entry.peer = std::make_shared<CSimulatedWavriLink2>(setup, m_options);
        entry.sensorId = setup.sensorId;
        announce(setup.instanceName, entry);
        m_entries.emplace(setup.instanceName, std::move(entry));
    }
}

CSimulatedNetwork::~CSimulatedNetwork()
{
    std::map<std::string, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    for (auto& [name, entry] : entries)
        if (entry.registration)
            m_announcer.cancel(entry.registration);
}

bool CSimulatedNetwork::announce(const std::string& name, Entry& entry)
{
    const dnssd::TxtMap txt{{"sensor", std::to_string(entry.sensorId)}, {"locked", entry.locked ? "true" : "false"}};
    if (entry.registration)
        return m_announcer.updateTxt(entry.registration, txt);
    entry.registration = m_announcer.registerService(
        kServiceType, name, static_cast<std::uint16_t>(entry.peer->tunnelPort()), txt,
        [name](dnssd::RegisterStatus status, const std::string& given, const std::string& why) {
            if (status == dnssd::RegisterStatus::kFailed)
                std::cout << "Simulated network interface " << name << " not announced: " << why << std::endl;
            else if (status == dnssd::RegisterStatus::kRenamed)
                std::cout << "Simulated network interface " << name << " announced as " << given << std::endl;
        });
    return entry.registration != 0;
}

std::shared_ptr<CSimulatedWavriLink2> CSimulatedNetwork::peer(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    return found == m_entries.end() ? nullptr : found->second.peer;
}

bool CSimulatedNetwork::setSensorId(const std::string& name, int sensorId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    if (found == m_entries.end())
        return false;
    found->second.sensorId = sensorId;
    found->second.peer->setSensorId(sensorId);
    return !found->second.registration || announce(name, found->second);
}

bool CSimulatedNetwork::setLockedElsewhere(const std::string& name, bool locked)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    if (found == m_entries.end())
        return false;
    found->second.locked = locked;
    return !found->second.registration || announce(name, found->second);
}

bool CSimulatedNetwork::unplug(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    if (found == m_entries.end())
        return false;
    if (found->second.registration)
        m_announcer.cancel(found->second.registration);
    found->second.registration = 0;
    found->second.peer->dropConnections();
    return true;
}

bool CSimulatedNetwork::plug(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(name);
    if (found == m_entries.end())
        return false;
    return found->second.registration || announce(name, found->second);
}

int CSimulatedNetwork::move(const std::string& name)
{
    std::shared_ptr<CSimulatedWavriLink2> old;
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_entries.find(name);
        if (found == m_entries.end())
            return -1;
        Entry& entry = found->second;
        // The new one listens while the old one still does: another port.
        auto moved = std::make_shared<CSimulatedWavriLink2>(WavriLink2Setup{name, entry.sensorId}, m_options);
        port = moved->tunnelPort();
        if (entry.registration && !m_announcer.updatePort(entry.registration, static_cast<std::uint16_t>(port)))
            return -1;
        old = std::exchange(entry.peer, std::move(moved));
    }
    // The old one stops outside the lock (once no one else holds it).
    old.reset();
    return port;
}

}  // namespace sim
