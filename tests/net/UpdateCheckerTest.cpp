// The update check against a loopback HTTP server.
#include "net/UpdateChecker.h"

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using boost::property_tree::ptree;
using experiments::CUpdateChecker;
using testsupport::TestHttpServer;
using namespace std::chrono_literals;

namespace {

// Every test serves and requests this path. The first test also appends a query to it.
const std::string kPath = "/ondara/latest.dmg";

// The body is always the same, so in these tests the checker's verdict can depend only on the
// status and the headers.
TestHttpServer::Answer answer(int status, const std::vector<std::pair<std::string, std::string>>& headers)
{
    TestHttpServer::Answer a;
    a.status = status;
    a.headers = headers;
    a.body = "body";
    return a;
}

// read_json throws on malformed text, so a notice that is not valid JSON fails the test.
ptree readJson(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// The "equal" row fixes the checker's reference time: one second later counts as newer, and
// earlier does not. A later date counts only with a 2xx status, while 4xx and 5xx answers,
// including a 401 challenge, never do.
TEST(UpdateCheckerTest, NewerOnlyForA2xxAnswerWithALaterDate)
{
    struct Case {
        const char* name;
        TestHttpServer::Answer answer;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"equal", answer(200, {{"Last-Modified", "Fri, 22 Sep 2017 22:00:05 GMT"}}), false},
        {"one second later", answer(200, {{"Last-Modified", "Fri, 22 Sep 2017 22:00:06 GMT"}}), true},
        {"a year later, 204", answer(204, {{"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}), true},
        {"earlier", answer(200, {{"Last-Modified", "Thu, 21 Sep 2017 22:00:05 GMT"}}), false},
        {"no header", answer(200, {}), false},
        {"unreadable date", answer(200, {{"Last-Modified", "yesterday"}}), false},
        {"404", answer(404, {{"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}), false},
        {"500", answer(500, {{"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}), false},
        {"401 with a challenge",
         answer(401, {{"WWW-Authenticate", "Basic realm=\"x\""}, {"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}),
         false},
    };
    // A single server is reused. Each case replaces the answer at kPath and builds a fresh
    // checker, and the size check after the loop confirms that each case made exactly one request.
    TestHttpServer server;
    for (const auto& c : cases) {
        server.set(kPath, c.answer);
        const CUpdateChecker checker(server.url() + kPath + "?channel=mac");
        EXPECT_EQ(checker.isNewer(), c.newer) << c.name;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    // Only the first request's shape is checked: a HEAD, a target that keeps the query string, and
    // no Authorization header.
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, kPath + "?channel=mac");
    EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST(UpdateCheckerTest, NoUsableAddressNoRequest)
{
    TestHttpServer server;
    // Any path would get a newer answer, so a connection count of 0 proves that no address opened
    // a connection at all.
    server.setDefault(answer(200, {{"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}));
    const std::string withCredentials = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + kPath;
    for (const std::string& url : {std::string(), withCredentials, std::string("not a url")}) {
        const CUpdateChecker checker(url);
        EXPECT_FALSE(checker.hasUri());
        EXPECT_FALSE(checker.isNewer());
        EXPECT_EQ(checker.getUri(), "");
        EXPECT_EQ(experiments::startUpdateCheck(url, [](const std::string&) { FAIL() << "sent"; }), nullptr);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(UpdateCheckerTest, ANewerResourceSendsTheNoticeOnce)
{
    TestHttpServer server;
    server.set(kPath, answer(200, {{"Last-Modified", "Sat, 22 Sep 2018 22:00:05 GMT"}}));
    std::vector<std::string> sent;
    const std::string url = server.url() + kPath;
    // startUpdateCheck works in the background. waitDone blocks for up to 60 s, after which the
    // callback has to have been called exactly once with a JSON notice.
    auto check = experiments::startUpdateCheck(url, [&](const std::string& text) { sent.push_back(text); });
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(check->waitDone(60s));
    EXPECT_TRUE(check->sent());
    ASSERT_EQ(sent.size(), 1u);
    const ptree notice = readJson(sent[0]);
    EXPECT_EQ(notice.get<std::string>("error.code"), "24");
    EXPECT_EQ(notice.get<std::string>("error.msg"), "Ondara update available");
    EXPECT_EQ(notice.get<std::string>("error.downloadlink"), url);

    // Text that needs escaping stays text.
    const std::string link = "http://x/a\"b\\c</script>\n";
    // Parsing updateMessage's output back with read_json proves that the quote, backslash and
    // newline were escaped and come back unchanged.
    EXPECT_EQ(readJson(experiments::updateMessage(link)).get<std::string>("error.downloadlink"), link);
}

TEST(UpdateCheckerTest, ACheckOfASilentServerIsJoinedAndSendsNothing)
{
    TestHttpServer server;
    TestHttpServer::Answer silent;
    // A silent server accepts the request but never answers.
    silent.behaviour = TestHttpServer::Behaviour::Silent;
    server.setDefault(silent);
    experiments::HttpLimits limits;
    // A 200 ms receive timeout is what lets the first check end on its own.
    limits.receiveTimeout = 200ms;
    bool sent = false;
    {
        // The inner block makes this check's destructor run before the second part starts.
        experiments::UpdateCheck check(server.url() + kPath, [&](const std::string&) { sent = true; }, limits);
        // Waiting for the request first makes sure the timeout, not a failed connection, is what
        // ends the check.
        ASSERT_TRUE(server.waitForRequests(1));
        ASSERT_TRUE(check.waitDone(60s));  // the time-out ended it
        EXPECT_FALSE(check.sent());
    }
    // Destroyed while its request waits for an answer that would be waited
    // for an hour: the wait is cut short and the thread joined.
    limits.receiveTimeout = 1h;
    // With both limits at an hour, only the destructor can end the wait. runBounded fails if
    // destruction takes longer than 60 s.
    limits.deadline = 1h;
    testsupport::runBounded("destroying a waiting update check", 60s, [&] {
        experiments::UpdateCheck check(server.url() + kPath, [&](const std::string&) { sent = true; }, limits);
        // The request count is cumulative, so 2 means this check's request is pending when the
        // lambda's scope ends and destroys the check.
        ASSERT_TRUE(server.waitForRequests(2));
    });
    // Neither check called its callback.
    EXPECT_FALSE(sent);
}

}  // namespace
