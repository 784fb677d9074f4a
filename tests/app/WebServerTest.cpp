#include "app/Command.h"
#include "app/WebServer.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::httpStatus;
using testsupport::WsClient;

using testsupport::parseJson;

namespace {


class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override
    {
        CZelDIMSessionInfo::setShutdownDelay(1h);
        server = std::make_unique<CWebServer>();
        server->setClock([this] { return std::time_t(1700000000) + clockOffset.load(); });
        server->setMaxMessageSize(64 * 1024);
        server->init();
        port = freePort();
        ASSERT_EQ(server->listen(port), port);
        loop = std::thread([this] { runResult = server->run(); });
        for (int i = 0; i < 500 && !server->isRunning(); ++i)
            std::this_thread::sleep_for(1ms);
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            server->shutdown();
            loop.join();
        }
        server.reset();
        CZelDIMSessionInfo::stopShutdownTimer();
    }

    // The upload id the engine answers; empty when it refuses one.
    std::string requestUploadId(WsClient& client, const std::string& callbackId)
    {
        client.send(R"({"type":99,"getIDforCSV_upload":true,"callbackId":")" + callbackId + R"("})");
        auto message = client.receive();
        EXPECT_TRUE(message && !message->binary);
        if (!message)
            return {};
        auto reply = parseJson(message->payload);
        EXPECT_EQ(reply.get<std::string>("callbackId"), callbackId);
        EXPECT_EQ(reply.get<std::string>("event"), "true");
        return reply.get<std::string>("context.id", "");
    }

    std::unique_ptr<CWebServer> server;
    std::atomic<std::time_t> clockOffset{0};
    std::uint16_t port = 0;
    std::thread loop;
    int runResult = 0;
};

}  // namespace

TEST_F(WebServerTest, ConcurrentClientsGetExactlyTheirOwnReplies)
{
    constexpr int kClients = 4;
    constexpr int kRequests = 25;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(clients.back()->connect(port));
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < kRequests; ++r)
                clients[c]->send(R"({"type":17,"callbackId":"c)" + std::to_string(c) + "-" + std::to_string(r) +
                                 R"(","context":{}})");
            for (int r = 0; r < kRequests; ++r) {
                auto message = clients[c]->receive();
                if (!message)
                    return;
                auto frame = testsupport::decodeFrame(message->payload);
                if (message->binary && frame && frame->code == 0 &&
                    frame->callbackId.rfind("c" + std::to_string(c) + "-", 0) == 0)
                    ++good;
            }
            if (clients[c]->receive(100ms))
                good -= 1000;  // more replies than requests
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, kClients * kRequests);
}

TEST_F(WebServerTest, DefaultAndParseErrorFramesOverTheWire)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    auto frame = client.request(83, "x");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 5);
    EXPECT_EQ(frame->code, -1);
    EXPECT_EQ(frame->payload, "");

    client.send("hello");
    auto message = client.receive();
    ASSERT_TRUE(message && message->binary);
    auto parseError = testsupport::decodeFrame(message->payload);
    EXPECT_EQ(parseError->callbackId, "");
    EXPECT_EQ(parseError->payload.rfind("Unable to parse: hello", 0), 0u);
}

TEST_F(WebServerTest, UploadsPassOnlyTheUploadIdGate)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(testsupport::logIn(client, "uploader"));
    std::string id = requestUploadId(client, "u1");
    ASSERT_EQ(id.rfind("ZLV", 0), 0u);
    EXPECT_FALSE(client.receive(100ms));  // never queued as a command

    EXPECT_EQ(httpStatus(port, "GET", "/import/csv/" + id), 405);
    EXPECT_EQ(httpStatus(port, "PUT", "/import/csv/" + id), 405);
    EXPECT_EQ(httpStatus(port, "POST", "/import/csv/" + id, "a;b\n1;2\n"), 200);
    EXPECT_EQ(httpStatus(port, "POST", "/import/csv/" + id, "a;b\n"), 200);  // stays valid
    EXPECT_EQ(httpStatus(port, "POST", "/unknown/route/" + id), 405);
    EXPECT_EQ(httpStatus(port, "POST", "/import/kvx/" + id), 200);  // an unknown route does not void it

    // A refused POST voids the id.
    EXPECT_EQ(httpStatus(port, "POST", "/import/csv/ZLV1"), 405);
    EXPECT_EQ(httpStatus(port, "POST", "/import/csv/" + id), 405);

    // A newer id replaces the older one.
    std::string first = requestUploadId(client, "u2");
    std::string second = requestUploadId(client, "u3");
    EXPECT_EQ(httpStatus(port, "POST", "/load/pdf/" + first), 405);
    EXPECT_EQ(httpStatus(port, "POST", "/load/pdf/" + second), 405);  // voided by the refusal

    // Lifetime: 300000 s.
    std::string timed = requestUploadId(client, "u4");
    clockOffset = 300000;
    EXPECT_EQ(httpStatus(port, "POST", "/save/pdf/" + timed), 200);
    clockOffset = 300001;
    EXPECT_EQ(httpStatus(port, "POST", "/save/pdf/" + timed), 405);
}

TEST_F(WebServerTest, OnlyTabsThatLoggedInGetAnUploadId)
{
    WsClient member, stranger;
    ASSERT_TRUE(member.connect(port));
    ASSERT_TRUE(stranger.connect(port));
    ASSERT_TRUE(testsupport::logIn(member, "member"));
    const std::string id = requestUploadId(member, "m");
    ASSERT_FALSE(id.empty());

    stranger.send(R"({"getIDforCSV_upload":true,"callbackId":"s"})");
    auto message = stranger.receive();
    ASSERT_TRUE(message && !message->binary);
    auto reply = parseJson(message->payload);
    EXPECT_EQ(reply.get<std::string>("callbackId"), "s");
    EXPECT_EQ(reply.get<std::string>("error", ""), "true");
    EXPECT_EQ(reply.get<std::string>("reason", ""), "Not Logged In");
    EXPECT_FALSE(reply.get_child_optional("context.id"));
    // The refusal leaves the member's id valid.
    EXPECT_EQ(httpStatus(port, "POST", "/import/csv/" + id, "a;b\n"), 200);
}

TEST_F(WebServerTest, DeeplyNestedTextsAreRefusedOnEveryPath)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(testsupport::logIn(client, "nester"));
    // Within the message size, deep enough to overflow a recursive reader's stack.
    const std::string deep(60000, '[');

    // On the event-loop thread: the text is not read, the id is still answered.
    client.send(R"({"getIDforCSV_upload":true,"callbackId":"u","x":)" + deep);
    auto message = client.receive();
    ASSERT_TRUE(message && !message->binary);
    EXPECT_FALSE(parseJson(message->payload).get<std::string>("context.id", "").empty());

    // On a worker.
    client.send(R"({"type":17,"callbackId":"d","context":)" + deep);
    message = client.receive();
    ASSERT_TRUE(message && message->binary);
    auto refused = testsupport::decodeFrame(message->payload);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->payload.find("nested deeper than 64 levels"), std::string::npos);

    auto alive = client.request(17, "alive");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->code, 0);
}

TEST_F(WebServerTest, ForeignOriginsAreRefused)
{
    WsClient foreign;
    EXPECT_FALSE(foreign.connect(port, "https://evil.example"));
    WsClient local;
    EXPECT_TRUE(local.connect(port, "http://localhost:8080"));
    WsClient sameHost;
    EXPECT_TRUE(sameHost.connect(port, "http://127.0.0.1:9999"));
    WsClient sandboxedHere;  // "null" from this computer
    EXPECT_TRUE(sandboxedHere.connect(port, "null"));
}

TEST_F(WebServerTest, OversizedMessageClosesWith1009)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    client.send(std::string(65 * 1024, 'x'));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.closeCode(), 1009);
}

TEST_F(WebServerTest, SessionCountReachesTheOtherTabs)
{
    WsClient stays, leaves;
    ASSERT_TRUE(stays.connect(port));
    ASSERT_TRUE(leaves.connect(port));
    leaves.close();
    auto message = stays.receive();
    ASSERT_TRUE(message && message->binary);
    auto frame = testsupport::decodeFrame(message->payload);
    EXPECT_EQ(frame->code, 25);
    EXPECT_EQ(parseJson(frame->payload).get<std::string>("reason.answere.count"), "1");
}

TEST_F(WebServerTest, CloseDuringACommandIsFinishedWhenTheCommandEnds)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    // The client may see the handshake before the server has run its open handler.
    for (int i = 0; i < 200 && server->getSessionMap().size() != 1u; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->getSessionMap().size(), 1u);
    auto session = server->getSessionMap().entries().front().second;
    bool accepting = false;
    std::unique_lock busy(session->getCommandMutex(accepting));  // a command "runs"
    client.close();
    ASSERT_TRUE(client.waitClosed());

    // The event loop is not blocked meanwhile.
    WsClient other;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(other.request(17, "alive"));  // answered, so its session exists
    EXPECT_EQ(server->getSessionMap().size(), 2u);

    busy.unlock();
    session.reset();
    for (int i = 0; i < 200 && server->getSessionMap().size() != 1u; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server->getSessionMap().size(), 1u);
}

TEST_F(WebServerTest, ShutdownTellsEveryTabAndStopsTheServer)
{
    WsClient a, b;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(b.connect(port));
    for (int i = 0; i < 200 && server->getSessionMap().size() != 2u; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(zelvo::command::getInstance()->execute("shutdown", {}), 0);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<error><code>23</code><msg>close Tab</msg></error>";
    for (auto* client : {&a, &b}) {
        auto message = client->receive();
        ASSERT_TRUE(message);
        EXPECT_FALSE(message->binary);
        EXPECT_EQ(message->payload, expected);
    }
    loop.join();
    EXPECT_EQ(runResult, 1);
}

TEST(WebServerPorts, FallsBackToTheFirstFreePortOfTheRange)
{
    const std::uint16_t configured = freePort();
    testsupport::PortBlocker blockConfigured(configured);
    ASSERT_TRUE(blockConfigured.ok());
    // A range of three ports of which the first is taken.
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 50 && !first; ++attempt) {
        std::uint16_t candidate = freePort();
        testsupport::PortBlocker probe1(candidate + 1), probe2(candidate + 2);
        if (candidate < 60000 && probe1.ok() && probe2.ok())
            first = candidate;
    }
    ASSERT_NE(first, 0);
    testsupport::PortBlocker blockFirst(first);
    {
        CWebServer server;
        server.init();
        server.setFallbackPorts(first, 3);
        EXPECT_EQ(server.listen(configured), first + 1);
        EXPECT_EQ(server.getPort(), first + 1);
    }
    testsupport::PortBlocker blockSecond(first + 1), blockThird(first + 2);
    CWebServer server;
    server.init();
    server.setFallbackPorts(first, 3);
    EXPECT_EQ(server.listen(configured), first + 3);  // nothing bound
    EXPECT_EQ(server.run(), -1);
}

TEST(WebServerPorts, PortBelow80ReturnsAtOnce)
{
    CWebServer server;
    server.init();
    server.setFallbackPorts(freePort(), 1);
    server.listen(79);  // binding may fail without privileges; the port is below 80 either way
    if (server.getPort() == 79) {
        EXPECT_EQ(server.run(), -1);
    }
}
