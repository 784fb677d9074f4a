// Commands 2 (login) and 76 (user settings) through the request processor,
// with tabs entered in a session map as the web server enters them.
#include "app/ExperimentWaits.h"
#include "app/HostAddresses.h"
#include "app/Request.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/ExperimentServerScope.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <string>

using namespace std::chrono_literals;
using testsupport::parseJson;

namespace {

using Tab = testsupport::OpenTab;

class UserCommandsTest : public testsupport::SessionTestBase {
protected:
    ~UserCommandsTest() override
    {
        for (const auto& [handle, session] : sessions.entries())
            sessions.take(handle);
        tabs.clear();
    }

    // A tab with a session of its own.
    Tab& open() { return tabs.emplace_back(testsupport::openTab(sessions, endpoint)); }

    // Runs one command in the session the tab's handle maps to now.
    testsupport::Frame run(const Tab& tab, int type, const std::string& context)
    {
        return testsupport::runCommand(sessions.find(tab.handle), type, context, tab.handle, &endpoint);
    }
    testsupport::Frame login(const Tab& tab, const std::string& name, const std::string& passwd)
    {
        return run(tab, 2, R"({"name":")" + name + R"(","passwd":")" + passwd + R"(","lang":"de"})");
    }

    static void expectError(const testsupport::Frame& frame, int code, const std::string& reason)
    {
        EXPECT_EQ(frame.kind, 2);
        EXPECT_EQ(frame.code, code);
        auto tree = parseJson(frame.payload);
        EXPECT_EQ(tree.get<std::string>("error", ""), "true") << frame.payload;
        EXPECT_EQ(tree.get<std::string>("reason", ""), reason);
    }
    static void expectBool(const testsupport::Frame& frame, bool value, const std::string& what)
    {
        EXPECT_EQ(frame.kind, 4) << what;
        EXPECT_EQ(frame.payload, value ? "true" : "false") << what;
    }

    FakeEndpoint endpoint;
    CSessionMap sessions;
    std::deque<Tab> tabs;
};

std::string hostName()
{
    char buffer[1024] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

// The update notices sent so far (texts, not frames).
std::size_t notices(FakeEndpoint& endpoint, const std::string& link)
{
    std::size_t n = 0;
    for (const auto& sent : endpoint.sent()) {
        if (sent.binary || sent.bytes.find("Ondara update available") == std::string::npos)
            continue;
        const auto notice = parseJson(sent.bytes);
        EXPECT_EQ(notice.get<std::string>("error.code", ""), "24");
        EXPECT_EQ(notice.get<std::string>("error.downloadlink", ""), link);
        ++n;
    }
    return n;
}

}  // namespace

TEST_F(UserCommandsTest, LoginRefusals)
{
    Tab& known = open();
    login(known, "ida", "richtig");

    struct Case {
        std::string context;
        int code;
        std::string reason;
    } cases[] = {
        {R"({"passwd":"x"})", 13, "loginwrong"},
        {R"({"name":"ida"})", 13, "loginwrong"},
        {R"({"name":"default","passwd":""})", 13, "loginwrong"},
        {R"({"name":"ida","passwd":"falsch"})", 13, "username"},
    };
    for (const auto& c : cases) {
        Tab& tab = open();
        expectError(run(tab, 2, c.context), c.code, c.reason);
        EXPECT_FALSE(tab.session->isLoggedIn()) << c.context;
        EXPECT_EQ(sessions.find(tab.handle), tab.session) << c.context;
    }
}

TEST_F(UserCommandsTest, NewNameIsCreatedAndASecondLoginIsRefused)
{
    Tab& tab = open();
    auto frame = login(tab, "jakob", "pw");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, -1);
    auto user = parseJson(frame.payload);
    const int id = SQLiteDatabase::getInstance().getUserIdByName("jakob");
    EXPECT_EQ(user.get<std::string>("user.userID"), std::to_string(id));
    EXPECT_EQ(user.get<std::string>("user.userName"), "jakob");
    EXPECT_EQ(user.get<std::string>("user.userClassroom"), "none");
    EXPECT_EQ(user.get<std::string>("user.showHints"), "true");

    expectError(login(tab, "karla", "pw"), 2, "Already Logged In");
    EXPECT_EQ(tab.session->getUserName(), "jakob");
    EXPECT_EQ(SQLiteDatabase::getInstance().getUserIdByName("karla"), -1);
}

TEST_F(UserCommandsTest, DefaultNameIsTheHostName)
{
    const std::string host = hostName();
    ASSERT_FALSE(host.empty());
    Tab& tab = open();
    auto frame = login(tab, "default", "pw");
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("user.userName"), host);
    EXPECT_EQ(tab.session->getUserName(), host);
}

TEST_F(UserCommandsTest, DefaultLoginOnThisComputerChecksForAnUpdate)
{
    testsupport::TestHttpServer server;
    const std::string url = server.url() + "/ondara/latest.dmg";
    testsupport::ExperimentServerScope settings{"", url};
    const std::string newer = "Sat, 22 Sep 2018 22:00:05 GMT";
    const std::string older = "Thu, 21 Sep 2017 22:00:05 GMT";

    struct Case {
        std::string name;
        std::string lastModified;
        std::string user;
        std::string host;  // of the tab's WebSocket request
        bool configured;   // an update address in the configuration
        bool requested;
        bool notice;
    };
    std::vector<Case> cases = {
        {"newer", newer, "default", "localhost", true, true, true},
        {"older", older, "default", "localhost", true, true, false},
        {"another user", newer, "ida-update", "localhost", true, false, false},
        {"not this computer", newer, "default", "192.0.2.1", true, false, false},
        {"a host name", newer, "default", "example.org", true, false, false},
        {"no host", newer, "default", "", true, false, false},
        {"no update address", newer, "default", "localhost", false, false, false},
    };
    const auto own = hostIpv4Addresses();
    if (!own.empty())
        cases.push_back({"an address of this computer", newer, "default", own.back(), true, true, true});

    for (const auto& c : cases) {
        testsupport::TestHttpServer::Answer answer;
        answer.headers = {{"Last-Modified", c.lastModified}};
        server.set("/ondara/latest.dmg", answer);
        settings.set("", c.configured ? url : "");
        endpoint.setRequestHost(c.host);
        const std::size_t requestsBefore = server.requestCount();
        const std::size_t noticesBefore = notices(endpoint, url);

        Tab& tab = open();
        const auto frame = login(tab, c.user, "pw");
        // Logged in: the user record, or "Ok" where the tab joined the first default tab's session.
        EXPECT_EQ(parseJson(frame.payload).get<std::string>("error", ""), "") << c.name << ": " << frame.payload;
        // The session serving the tab (another one after a join) owns the check.
        const auto serving = sessions.find(tab.handle);
        ASSERT_TRUE(serving) << c.name;
        if (c.user != "default")
            EXPECT_FALSE(serving->hasUpdateCheck()) << c.name;
        ASSERT_TRUE(serving->waitUpdateCheck(60s)) << c.name;
        EXPECT_EQ(server.requestCount() - requestsBefore, c.requested ? 1u : 0u) << c.name;
        EXPECT_EQ(notices(endpoint, url) - noticesBefore, c.notice ? 1u : 0u) << c.name;
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "HEAD");
}

TEST_F(UserCommandsTest, EndingTheSessionJoinsAWaitingUpdateCheck)
{
    testsupport::TestHttpServer server;
    testsupport::TestHttpServer::Answer silent;
    silent.behaviour = testsupport::TestHttpServer::Behaviour::Silent;
    server.setDefault(silent);
    const std::string url = server.url() + "/latest";
    testsupport::ExperimentServerScope settings{"", url};
    auto limits = testsupport::ExperimentServerScope::patientUpdateCheck();
    limits.receiveTimeout = 1s;
    experimentWaits::setUpdateCheck(limits);
    endpoint.setRequestHost("localhost");

    Tab& tab = open();
    login(tab, "default", "pw");
    std::weak_ptr<CZelDIMSessionInfo> ended = sessions.find(tab.handle);
    ASSERT_TRUE(server.waitForRequests(1));
    // The tab goes while the check waits for the answer.
    for (const auto& [handle, session] : sessions.entries())
        sessions.take(handle);
    tabs.clear();
    EXPECT_TRUE(ended.expired());
    EXPECT_EQ(notices(endpoint, url), 0u);
}

TEST_F(UserCommandsTest, TabJoinsOnlyTheSessionOfTheSameAccount)
{
    Tab& first = open();
    login(first, "lena", "pw");
    // A newer account appears; it must not stand in for anyone's login.
    SQLiteDatabase::getInstance().createUser("lena-newer", "pw", "de");

    Tab& stranger = open();
    auto frame = login(stranger, "lena-newer", "pw");
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("user.userName"), "lena-newer");
    EXPECT_EQ(sessions.find(stranger.handle), stranger.session);

    Tab& second = open();
    frame = login(second, "lena", "pw");
    EXPECT_EQ(frame.kind, 2);
    EXPECT_EQ(frame.code, 0);
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("reason"), "Ok");
    EXPECT_EQ(sessions.find(second.handle), first.session);
    EXPECT_NE(first.session->findConnection(second.handle), nullptr);
    EXPECT_EQ(second.session->findConnection(second.handle), nullptr);

    // From now on the tab's commands run in the first tab's session.
    run(second, 76, R"({"action":4,"classroom":"9b"})");
    EXPECT_EQ(first.session->getUserClassroom(), "9b");
    EXPECT_EQ(parseJson(run(first, 76, R"({"action":6})").payload).get<std::string>("userName"), "lena");
}

TEST_F(UserCommandsTest, SettingsNeedALoginAndUnknownActionsAnswerFalse)
{
    Tab& tab = open();
    for (const char* context : {R"({"action":0,"passwd":"x"})", R"({"action":3})", R"({"action":6})", R"({})",
                                R"({"action":"abc"})", R"({"action":7})", R"({"action":-3})"})
        expectError(run(tab, 76, context), 1, "Not Logged In");

    login(tab, "max", "pw");
    for (const char* context : {R"({})", R"({"action":"abc"})", R"({"action":7})"})
        expectBool(run(tab, 76, context), false, context);
}

TEST_F(UserCommandsTest, SettingsChangeOnlyTheSessionsAccount)
{
    Tab& tab = open();
    login(tab, "nora", "alt");
    const int id = tab.session->getUserId();
    Tab& other = open();
    login(other, "otto", "pw");

    // The request names another user; the command acts for its own.
    expectBool(run(tab, 76, R"({"action":2,"user":"nora'2","id":")" + std::to_string(other.session->getUserId()) +
                                R"("})"),
               true, "name");
    expectBool(run(tab, 76, R"({"action":4,"classroom":"8c"})"), true, "classroom");
    expectBool(run(tab, 76, R"({"action":1,"lang":"francais"})"), true, "language");
    auto frame = run(tab, 76, R"({"action":3})");
    EXPECT_EQ(frame.kind, 5);
    EXPECT_EQ(frame.payload, "fr");
    EXPECT_EQ(other.session->getUserName(), "otto");

    struct Hint {
        const char* given;
        const char* shown;
    };
    for (const Hint& h : {Hint{"false", "0"}, Hint{"", "1"}, Hint{"no", "1"}}) {
        expectBool(run(tab, 76, std::string(R"({"action":5,"show_hints":")") + h.given + R"("})"), true, h.given);
        frame = run(tab, 76, R"({"action":6})");
        EXPECT_EQ(frame.kind, 2) << h.given;
        EXPECT_EQ(frame.payload, std::string(R"({ "userName":"nora'2", "userClassroom":"8c", "language":"fr", )") +
                                     R"("showHints":)" + h.shown + "}")
            << h.given;
    }

    expectBool(run(tab, 76, R"({"action":0,"passwd":""})"), false, "empty password");
    EXPECT_EQ(SQLiteDatabase::getInstance().checkLogin("nora'2", "alt"), id);
    expectBool(run(tab, 76, R"({"action":0,"passwd":"neu"})"), true, "password");
    EXPECT_EQ(SQLiteDatabase::getInstance().checkLogin("nora'2", "neu"), id);
    EXPECT_EQ(SQLiteDatabase::getInstance().checkLogin("nora'2", "alt"), -1);
}

TEST_F(UserCommandsTest, UserRecordTextStaysJsonWhateverTheNameHolds)
{
    Tab& tab = open();
    login(tab, "paul", "pw");
    run(tab, 76, R"({"action":2,"user":"pa\"ul\\"})");
    auto frame = run(tab, 76, R"({"action":6})");
    EXPECT_EQ(frame.payload.rfind(R"({ "userName":"pa\"ul\\", )", 0), 0u) << frame.payload;
    EXPECT_EQ(parseJson(frame.payload).get<std::string>("userName"), "pa\"ul\\");
}

TEST_F(UserCommandsTest, PasswordsNeverReachTheCommandLog)
{
    Tab& tab = open();
    login(tab, "quirin", "Xq7-secret");
    run(tab, 76, R"({"action":0,"passwd":"Yz9-secret"})");
    const auto log = tab.session->getCommandLog();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& line : log) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_NE(line.find("passwd"), std::string::npos) << line;
    }
}
