// Command 40: settings by name, and the program version with the one the
// experiment server offers (a loopback HTTP server).
#include "app/ExperimentWaits.h"
#include "app/Request.h"
#include "common/ConfigFile.h"
#include "database/ProjectSettings.h"
#include "tests/support/CommandDispatch.h"
#include "tests/support/ExperimentServerScope.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using testsupport::parseJson;
using testsupport::TestHttpServer;
using namespace std::chrono_literals;

namespace {

const std::string kVersionPath = "/versucheladen/vers/v1/getcurrentondaraversion";

// Two entries for the Mac; the last counts. Its texts need escaping in JSON.
const std::string kVersionAnswer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<versucheladenResponse><programVersions>"
    "<entry><os>Windows</os><version>9.9.9</version><date>2030-01-01</date><filename>win.exe</filename></entry>"
    "<entry><os>MacOS</os><version>3.6.0</version><date>2021-01-01</date><filename>old.dmg</filename></entry>"
    "<entry><os>MacOS 11</os><version>3.7.0 \"beta\"</version><date>2022-02-02</date>"
    "<filename>a&lt;/b&gt;\\c.dmg</filename></entry>"
    "</programVersions></versucheladenResponse>";

class SettingsCommandTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        testsupport::logInSession(*session);
    }

    // The reply's tree; the reply is a tree reply (kind 2, code -1).
    ptree settings(const std::string& context)
    {
        const auto frame = testsupport::runCommand(session, 40, context, handle, &endpoint);
        EXPECT_EQ(frame.kind, 2) << context;
        EXPECT_EQ(frame.code, -1) << context;
        return parseJson(frame.payload);
    }
    std::size_t versionRequests() const { return versionRequests(server); }
    static std::size_t versionRequests(const TestHttpServer& asked)
    {
        std::size_t n = 0;
        for (const auto& request : asked.requests())
            n += request.path == kVersionPath;
        return n;
    }

    TestHttpServer server;
    testsupport::ExperimentServerScope experimentServer{"", ""};
};

std::vector<std::string> keys(const ptree& tree)
{
    std::vector<std::string> names;
    for (const auto& child : tree)
        names.push_back(child.first);
    return names;
}

}  // namespace

TEST_F(SettingsCommandTest, NamedSettingsInRequestOrderWithoutAServerAddress)
{
    server.setXml(kVersionPath, kVersionAnswer);
    struct Case {
        const char* context;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {R"({})", {}},
        {R"({"settings":[]})", {}},
        {R"({"settings":["colors", {"a":"b"}, "Version"]})", {}},
        {R"({"settings":["language","rateinhz"]})", {"language", "rateinhz", "single"}},
        {R"({"settings":["devices"]})", {"dev"}},
        {R"({"settings":["trigger","virtualchannel","trigger"]})", {"trigger", "virtualchannel", "trigger"}},
        {R"({"settings":["sharingport","sharingport"]})", {"sharingport"}},
        // No address: the version alone, and no request at all.
        {R"({"settings":["version"]})", {"version"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys(settings(c.context)), c.keys) << c.context;
    // Nothing to report is the empty text in quotes.
    for (const char* context : {R"({})", R"({"settings":[]})", R"({"settings":["colors"]})"})
        EXPECT_EQ(testsupport::runCommand(session, 40, context, handle, &endpoint).payload, "\"\"\n") << context;

    const ptree values = settings(R"({"settings":["rateinhz","version","sharingport"]})");
    EXPECT_EQ(values.get<std::string>("single"), "false");
    EXPECT_EQ(values.get<float>("rateinhz"), session->getProjectSettings()->getRateInHz());
    EXPECT_EQ(values.get<std::string>("version"), CConfigFile::getVersionText());
    EXPECT_EQ(values.get<int>("sharingport"), CConfigFile::getInstance().getInt("Datasharing", "UDP_Port"));
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(SettingsCommandTest, VersionCarriesTheOfferedVersionEscaped)
{
    server.setXml(kVersionPath, kVersionAnswer);
    experimentServer.set(server.url(), "");

    const auto frame = testsupport::runCommand(session, 40, R"({"settings":["version","language","version"]})",
                                               handle, &endpoint);
    // The server's texts are JSON text, not markup or a broken string.
    EXPECT_NE(frame.payload.find(R"(3.7.0 \"beta\")"), std::string::npos) << frame.payload;
    const ptree answer = parseJson(frame.payload);
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"version", "newversion", "language"}));
    EXPECT_EQ(answer.get<std::string>("version"), CConfigFile::getVersionText());
    const ptree& offered = answer.get_child("newversion");
    EXPECT_EQ(keys(offered), (std::vector<std::string>{"version", "date", "os", "filename"}));
    EXPECT_EQ(offered.get<std::string>("version"), "3.7.0 \"beta\"");
    EXPECT_EQ(offered.get<std::string>("os"), "MacOS 11");
    EXPECT_EQ(offered.get<std::string>("filename"), "a</b>\\c.dmg");
    // Asked once for both names.
    EXPECT_EQ(versionRequests(), 1u);
}

TEST_F(SettingsCommandTest, NoOfferedVersionLeavesNewversionOut)
{
    TestHttpServer::Answer silent;
    silent.behaviour = TestHttpServer::Behaviour::Silent;
    TestHttpServer::Answer notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    notFound.body = "<x/>";
    const std::string noMac =
        "<versucheladenResponse><programVersions><entry><os>Windows</os><version>9</version><date>d</date>"
        "<filename>f</filename></entry></programVersions></versucheladenResponse>";
    TestHttpServer::Answer onlyWindows;
    onlyWindows.body = noMac;
    struct Case {
        const char* name;
        TestHttpServer::Answer answer;
        bool stalls;    // ended by the query's time-outs
        bool deadline;  // ended by the deadline, not by a read's time-out
    };
    // Headers dripped faster than the per-read time-out: the deadline ends them.
    TestHttpServer::Answer dripped;
    dripped.behaviour = TestHttpServer::Behaviour::SlowHead;
    const Case cases[] = {{"silent", silent, true, false},
                          {"headers dripped", dripped, true, true},
                          {"404", notFound, false, false},
                          {"no Mac entry", onlyWindows, false, false}};
    constexpr auto kReadTimeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Short waits end a stalling server. On a loaded machine the deadline
        // may pass before the request is sent; each such try doubles it. Each
        // try has a server of its own, so that its requests count exactly.
        bool asked = false;
        for (auto deadline = 1000ms; !asked && deadline <= 16s; deadline *= 2) {
            TestHttpServer tried;
            tried.set(kVersionPath, c.answer);
            experimentServer.set(tried.url(), "");
            auto options = testsupport::ExperimentServerScope::patientVersionQuery();
            if (c.stalls) {
                options.limits.receiveTimeout = kReadTimeout;
                options.limits.deadline = deadline;
            }
            experimentWaits::setVersionQuery(options);
            const auto began = std::chrono::steady_clock::now();
            const ptree answer = settings(R"({"settings":["version"]})");
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_EQ(keys(answer), (std::vector<std::string>{"version"}));
            // Whatever ended a stalled query, it waited at least that long.
            if (c.stalls)
                EXPECT_GE(took, c.deadline ? std::chrono::milliseconds(deadline) : kReadTimeout);
            // The server may record the request after the client gave up;
            // once stopped, it records nothing more.
            testsupport::waitUntil([&] { return versionRequests(tried) > 0; },
                                   c.stalls ? std::chrono::milliseconds(deadline) : testsupport::kRoadTimeout);
            tried.stop();
            const std::size_t requests = versionRequests(tried);
            EXPECT_LE(requests, 1u);
            asked = requests == 1;
        }
        EXPECT_TRUE(asked) << c.name;
    }
}
