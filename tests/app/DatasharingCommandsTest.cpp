// Commands 50, 57 and 65 to 69 through the request processor.
#include "app/Request.h"
#include "common/ConfigFile.h"
#include "session/SessionDatasharing.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/DatasharingSetup.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <string>

using testsupport::parseJson;

namespace {

using Tab = testsupport::OpenTab;

// Tabs are sessions held in a CSessionMap and driven through the request processor. Sharing runs
// in a temporary folder through SimulatedSharing.
class DatasharingCommandsTest : public testsupport::SessionTestBase {
protected:
    // Takes every session out of the map first, then destroys the tabs.
    ~DatasharingCommandsTest() override
    {
        for (const auto& [handle, session] : sessions.entries())
            sessions.take(handle);
        tabs.clear();
    }

    // The deque keeps references to earlier tabs valid when emplace_back adds another, so a test
    // may keep using its first Tab&.
    Tab& open(bool loggedIn = true)
    {
        Tab& tab = tabs.emplace_back(testsupport::openTab(sessions, endpoint));
        if (loggedIn)
            testsupport::logInSession(*tab.session, "sharing");
        // Each newly opened tab's data sharing is handed to the simulated sharing.
        sharing.use(tab.session->datasharing());
        return tab;
    }
    testsupport::Frame run(const Tab& tab, int type, const std::string& context)
    {
        return testsupport::runCommand(tab.session, type, context, tab.handle, &endpoint);
    }
    // Checks the kind-2, code -1 shape and returns the "answere" text, or "?" when it is absent.
    static std::string answere(const testsupport::Frame& frame)
    {
        EXPECT_EQ(frame.kind, 2);
        EXPECT_EQ(frame.code, -1);
        return parseJson(frame.payload).get<std::string>("answere", "?");
    }
    static void expectBool(const testsupport::Frame& frame, bool value, const std::string& what)
    {
        EXPECT_EQ(frame.kind, 4) << what;
        EXPECT_EQ(frame.payload, value ? "true" : "false") << what;
    }
    // Some commands reply with a kind-5 frame, code -1 and an empty payload.
    static void expectEmptyText(const testsupport::Frame& frame, const std::string& what)
    {
        EXPECT_EQ(frame.kind, 5) << what;
        EXPECT_EQ(frame.code, -1) << what;
        EXPECT_EQ(frame.payload, "") << what;
    }

    testsupport::TempDir folder;
    // Members are built in declaration order, so folder exists before sharing reads its path.
    testsupport::SimulatedSharing sharing{folder.path()};
    FakeEndpoint endpoint;
    CSessionMap sessions;
    std::deque<Tab> tabs;
};

}  // namespace

// The variable points the configuration at a fresh temporary folder. The old port is restored at
// the end.
TEST_F(DatasharingCommandsTest, PortSettingIsWrittenAsUdpPort)
{
    // The configuration in a folder of this test where it is made first here.
    testsupport::TempDir support;
    testsupport::ScopedEnvironment variable{"ONDARA_APP_SUPPORT", support.path().string()};
    CConfigFile& config = CConfigFile::getInstance();
    const int before = config.getInt("Datasharing", "UDP_Port");
    Tab& tab = open();
    // A readable "sharingport" is written and other keys are ignored; "abc" is written as -1.
    // Without settings, or with an empty context, the previous value (25002) stays.
    struct Case {
        const char* context;
        int written;
    } cases[] = {
        {R"({"c":{"params":{"settings":{"other":"7","sharingport":"4711"}}}})", 4711},
        {R"({"c":{"params":{"settings":{"sharingport":"abc"}}}})", -1},
        {R"({"c":{"params":{"settings":{"sharingport":"25002"}}}})", 25002},
        {R"({"c":{"params":{}}})", 25002},
        {R"({})", 25002},
    };
    for (const auto& c : cases) {
        // Command 50 always has an empty kind-5 frame as its answer, whatever it wrote.
        expectEmptyText(run(tab, 50, c.context), c.context);
        EXPECT_EQ(config.getInt("Datasharing", "UDP_Port"), c.written) << c.context;
    }
    config.setInt("Datasharing", "UDP_Port", before);
}

TEST_F(DatasharingCommandsTest, SharingOnAndOff)
{
    Tab& tab = open();
    // Off: nothing to act on.
    expectBool(run(tab, 66, R"({"servers":{"x":{"blocked":"true"}}})"), false, "66 off");
    expectBool(run(tab, 67, R"({"ids":["1"],"names":["x"]})"), false, "67 off");
    expectEmptyText(run(tab, 68, R"({"nameid":"x"})"), "68 off");

    // The first "on" answers "true"; the second answers "false", since sharing is already on.
    EXPECT_EQ(answere(run(tab, 65, R"({"on":"true"})")), "true");
    EXPECT_EQ(answere(run(tab, 65, R"({"on":"true"})")), "false");
    ASSERT_NE(tab.session->datasharing().client(), nullptr);

    // With sharing on, blocking answers true. Sending answers false when ids are empty, missing or
    // unknown to the open project.
    expectBool(run(tab, 66, R"({"servers":{"x":{"blocked":"true"}}})"), true, "66 on");
    expectBool(run(tab, 67, R"({"ids":[],"names":["x"]})"), false, "67 empty ids");
    expectBool(run(tab, 67, R"({"names":["x"]})"), false, "67 no ids");
    // Ids that name nothing of the open project send nothing.
    expectBool(run(tab, 67, R"({"ids":["999999"],"names":["x"]})"), false, "67 foreign id");
    expectEmptyText(run(tab, 68, R"({"blocked":"true","nameid":"x","number":"3"})"), "68 on");

    // Switching off answers "false" and removes the client; a context without "on" also answers
    // "false".
    EXPECT_EQ(answere(run(tab, 65, R"({"on":"false"})")), "false");
    EXPECT_EQ(tab.session->datasharing().client(), nullptr);
    EXPECT_EQ(answere(run(tab, 65, R"({})")), "false");
}

TEST_F(DatasharingCommandsTest, PortInUseAnswersFalse)
{
    // Binding to port 0 lets the system pick a free loopback port, and getsockname reads back
    // which one was picked.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Tab& tab = open();
    std::vector<std::string> lines;
    tab.session->datasharing().setLog([&](const std::string& line) { lines.push_back(line); });
    // The options are pointed at the port already held by the listening socket, so switching on
    // answers "false" and leaves no client.
    tab.session->datasharing().setOptionsAdjuster([&](CDatasharing::Options& options) {
        sharing.adjust(options);
        options.port = port;
        options.server.listenAddress = "127.0.0.1";
    });
    EXPECT_EQ(answere(run(tab, 65, R"({"on":"true"})")), "false");
    EXPECT_EQ(tab.session->datasharing().client(), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // rfind(…, 0) == 0 checks that the only log line starts with this text.
    EXPECT_EQ(lines[0].rfind("data sharing cannot start: ", 0), 0u) << lines[0];
    ::close(blocker);
}

// The count covers the tabs in the session map, logged in or not: 1, then 2 after a second tab
// opens. Without an action, or with another one, the answer is true.
TEST_F(DatasharingCommandsTest, AskForSessionsCountsTheTabs)
{
    Tab& first = open(false);
    auto frame = run(first, 69, R"({"action":"askforsessions"})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("answere.numberofsessions", "?"), "1");
    open(false);
    frame = run(first, 69, R"({"action":"askforsessions"})");
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("answere.numberofsessions", "?"), "2");
    expectBool(run(first, 69, R"({})"), true, "no action");
    expectBool(run(first, 69, R"({"action":"other"})"), true, "other action");
}

TEST_F(DatasharingCommandsTest, HostAddressesAreListed)
{
    Tab& tab = open(false);
    const auto frame = run(tab, 57, R"({})");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -1);
    // Every endpoint with port 0 and a semicolon; an IPv6 one in brackets.
    static const std::regex shape(R"(\[((\d+\.\d+\.\d+\.\d+|\[[0-9a-fA-F:.%\w]+\]):0;)*\])");
    EXPECT_TRUE(std::regex_match(frame.payload, shape)) << frame.payload;
}
