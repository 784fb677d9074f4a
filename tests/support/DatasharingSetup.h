#pragma once

// Data sharing in tests: engines that find each other through a simulated
// DNS-SD folder and talk over loopback on free ports, each with a router and
// discovery of its own.
#include "net/Datasharing.h"
#include "net/platform/SimulatedDnsSd.h"
#include "session/SessionDatasharing.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// One engine's discovery and router over the shared folder.
class SimulatedSharing {
public:
    explicit SimulatedSharing(const std::filesystem::path& folder)
    {
        dnssd::SimulatedOptions simulated;
        simulated.folder = folder;
        simulated.period = std::chrono::milliseconds(5);
        simulated.log = [](const std::string&) {};
        std::string why;
        auto backend = dnssd::openSimulatedBackend(simulated, why);
        EXPECT_TRUE(backend) << why;
        m_bonjour = std::make_unique<NBonjour::CMacBonjour>(std::move(backend), [](const std::string&) {});
    }
    SimulatedSharing(const SimulatedSharing&) = delete;
    SimulatedSharing& operator=(const SimulatedSharing&) = delete;

    // Options of a client of this engine on a free port; the log is kept.
    CDatasharing::Options options()
    {
        CDatasharing::Options options;
        adjust(options);
        return options;
    }
    void adjust(CDatasharing::Options& options)
    {
        options.port = 0;
        options.bonjour = m_bonjour.get();
        options.router = &m_router;
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.push_back(line);
        };
    }
    // Makes the session's clients on this engine.
    void use(CSessionDatasharing& sharing)
    {
        sharing.setOptionsAdjuster([this](CDatasharing::Options& options) { adjust(options); });
    }
    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_log;
    }

private:
    std::unique_ptr<NBonjour::CMacBonjour> m_bonjour;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
    // Goes first: a connection it still lists may keep a server, whose
    // thread logs here, until then.
    CTCPConnectionManager m_router;
};

}  // namespace testsupport
