#pragma once

// Fixtures of tests that run sessions: the engine-wide settings a test
// changes, taken back at its end, and one tab's session under a connection
// whose sends are recorded.
#include "session/Connection.h"
#include "session/SessionMap.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/DeviceSetup.h"
#include "tests/support/FakeEndpoint.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Engine-wide settings of sessions while a test runs: the engine does not
// shut down when the last session ends (the timer that would is stopped at
// the end), and the containers' timing (through ->) and the pacing of pushes
// (its gaps and its clock) return to what they were.
class EngineSettingsScope {
public:
    EngineSettingsScope() { CZelDIMSessionInfo::setShutdownDelay(std::chrono::hours(1)); }
    ~EngineSettingsScope()
    {
        // The engine's own gaps.
        CZelDIMSessionInfo::setPushPacing(std::chrono::milliseconds(50), std::chrono::milliseconds(10));
        CZelDIMSessionInfo::setPacingClock({});
        CZelDIMSessionInfo::stopShutdownTimer();
    }
    EngineSettingsScope(const EngineSettingsScope&) = delete;
    EngineSettingsScope& operator=(const EngineSettingsScope&) = delete;

    // Pushes go out as soon as they are made.
    void unpaced() { CZelDIMSessionInfo::setPushPacing(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)); }
    core::ContainerTiming* operator->() const { return m_timing.operator->(); }

private:
    ContainerTimingScope m_timing;
};

// Tests of sessions over the process-wide test database.
class SessionTestBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    EngineSettingsScope engine;  // the first member: it goes last
};

// A session entered in the map under a connection of its own to the
// endpoint, as the web server's open handler makes a tab's session.
struct OpenTab {
    std::shared_ptr<int> handle = std::make_shared<int>(0);
    std::shared_ptr<CConnection> connection;
    std::shared_ptr<CZelDIMSessionInfo> session;
};

inline OpenTab openTab(CSessionMap& sessions, IWebSocketEndpoint& endpoint)
{
    OpenTab tab;
    tab.session = std::make_shared<CZelDIMSessionInfo>(&sessions);
    tab.connection = std::make_shared<CConnection>(tab.handle, &endpoint);
    tab.session->addConnection(tab.connection);
    sessions.set(tab.handle, tab.session);
    return tab;
}

// One tab's session over an endpoint that records what it is sent. The
// session is made in SetUp, once the members of the test's fixture have set
// up its devices and timing, and ends in TearDown, before they go.
class TabSessionTest : public SessionTestBase {
protected:
    void SetUp() override
    {
        auto tab = openTab(sessions, endpoint);
        handle = tab.handle;
        connection = tab.connection;
        session = tab.session;
    }
    void TearDown() override
    {
        sessions.take(handle);
        session.reset();
    }

    // The frames pushed so far, decoded.
    std::vector<Frame> pushes()
    {
        std::vector<Frame> frames;
        for (const auto& sent : endpoint.sent())
            if (sent.binary)
                frames.push_back(decodeFrame(sent.bytes).value());
        return frames;
    }
    // Whether a frame of the code whose payload holds the part was pushed.
    bool pushed(int code, const std::string& part)
    {
        for (const auto& frame : pushes())
            if (frame.code == code && frame.payload.find(part) != std::string::npos)
                return true;
        return false;
    }
    // The texts sent so far.
    std::vector<std::string> texts()
    {
        std::vector<std::string> result;
        for (const auto& sent : endpoint.sent())
            if (!sent.binary)
                result.push_back(sent.bytes);
        return result;
    }
    bool sentText(const std::string& text)
    {
        for (const auto& sent : texts())
            if (sent == text)
                return true;
        return false;
    }
    // Waits (bounded) until the session has sent the text.
    bool waitForText(const std::string& text)
    {
        return waitUntil([&] { return sentText(text); }, std::chrono::seconds(30));
    }

    FakeEndpoint endpoint;
    CSessionMap sessions;
    std::shared_ptr<int> handle;
    std::shared_ptr<CConnection> connection;
    std::shared_ptr<CZelDIMSessionInfo> session;
};

}  // namespace testsupport
