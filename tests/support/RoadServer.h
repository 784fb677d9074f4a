#pragma once

// The web server of a road test, in the test's own process: it serves on a
// free port from a thread of its own until stopped.
#include "app/WebServer.h"
#include "core/containers/Container.h"
#include "database/VisualElement.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The engine settings of road tests: pushes go out without pacing, and
// recordings start at once and are seen to stop within a few milliseconds.
class RoadSettings : public EngineSettingsScope {
public:
    RoadSettings()
    {
        unpaced();
        (*this)->recordingStartDelay = std::chrono::milliseconds(1);
        (*this)->stopModePoll = std::chrono::milliseconds(5);
    }
};

class RoadServer {
public:
    RoadServer() = default;
    ~RoadServer() { stop(); }
    RoadServer(const RoadServer&) = delete;
    RoadServer& operator=(const RoadServer&) = delete;

    // Listens on a free port and runs the server's loop; false when it could not listen.
    bool start()
    {
        server.init();
        port = freePort();
        if (server.listen(port) != port)
            return false;
        m_loop = std::thread([this] { server.run(); });
        return true;
    }
    // Shuts the server down and waits for its loop.
    void stop()
    {
        if (!m_loop.joinable())
            return;
        server.shutdown();
        m_loop.join();
    }

    // Connects the tab and returns the session the server made for it (the
    // tab may see its handshake before the server has made the session); null
    // when either did not happen.
    std::shared_ptr<CZelDIMSessionInfo> connect(WsClient& tab)
    {
        std::set<std::shared_ptr<CZelDIMSessionInfo>> known;
        for (const auto& [handle, session] : server.getSessionMap().entries())
            known.insert(session);
        if (!tab.connect(port))
            return nullptr;
        std::shared_ptr<CZelDIMSessionInfo> made;
        waitUntil([&] {
            for (const auto& [handle, session] : server.getSessionMap().entries())
                if (!known.count(session))
                    made = session;
            return made != nullptr;
        });
        return made;
    }

    // What binding a diagram to channel 0 of the unit does, done directly for
    // the session (logged in first where it is not): the unit's container,
    // showing a diagram of that id that lives as long as this server.
    std::shared_ptr<core::CContainer> bindDiagram(CZelDIMSessionInfo& session, int sensorId,
                                                  const std::string& serial, int id)
    {
        if (!session.isLoggedIn())
            logInSession(session);
        auto container = session.lockDevice(sensorId, serial, "channel" + std::to_string(sensorId) + serial);
        if (!container)
            return nullptr;
        auto diagram = channelElement(database::kElementDiagram, id, sensorId, serial);
        container->addVisualElement(diagram);
        m_elements.push_back(diagram);
        return container;
    }

    CWebServer server;
    std::uint16_t port = 0;

private:
    std::thread m_loop;
    std::vector<std::shared_ptr<database::CVisualElement>> m_elements;
};

}  // namespace testsupport
