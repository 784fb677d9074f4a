/*
 * Starts a real CWebServer on a free loopback port for each test, with its event loop on a thread
 * of its own, a clock the test can move and a 64 KiB message cap, then talks to it through
 * WsClient tabs and raw HTTP. Each test checks what the server shows from outside: replies matched
 * to callback ids, pushes, close codes, HTTP statuses, and counters read back from outputStats,
 * the session map and endingSessions. Several tests hold a session's command mutex to stand for a
 * running command, then check that other tabs, new connections and closes proceed meanwhile. The
 * two WebServerPorts tests build their own server without the fixture to check the fallback port
 * range.
 */
#include "common/Command.h"
#include "session/Connection.h"
#include "app/WebServer.h"
#include "database/VisualElement.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"
#include "database/DataPool.h"
#include "tests/support/DatasharingSetup.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SessionLogin.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using testsupport::freePort;
using testsupport::httpStatus;
using testsupport::WsClient;

using testsupport::parseJson;

namespace {


class WebServerTest : public testsupport::SessionTestBase {
protected:
    void SetUp() override
    {
        server = std::make_unique<CWebServer>();
        // Fixed base time plus clockOffset, so a test moves the upload-id lifetime by setting
        // clockOffset instead of waiting.
        server->setClock([this] { return std::time_t(1700000000) + clockOffset.load(); });
        // Messages above 64 KiB close the tab; OversizedMessageClosesWith1009 sends one 1 KiB
        // over.
        server->setMaxMessageSize(64 * 1024);
        server->init();
        port = freePort();
        // listen answers the port it bound; equal to the one asked for means no fallback was
        // taken.
        ASSERT_EQ(server->listen(port), port);
        // run blocks until shutdown; its result is read only after the thread is joined, as
        // ShutdownTellsEveryTabAndStopsTheServer does.
        loop = std::thread([this] { runResult = server->run(); });
        testsupport::waitUntil([this] { return server->isRunning(); }, 30s);
    }
    void TearDown() override
    {
        // The shutdown test joins the loop itself, so it may no longer be joinable here; shutdown
        // must come before join or join would wait for ever.
        if (loop.joinable()) {
            server->shutdown();
            loop.join();
        }
        // The server goes only after its loop thread has ended.
        server.reset();
    }

    // Waits until the server has run the open handlers of that many tabs.
    bool waitForSessions(std::size_t count)
    {
        // Exact equality, so this also waits for sessions to go, down to 0.
        return testsupport::waitUntil([&] { return server->getSessionMap().size() == count; }, 30s);
    }

    // The next count reply frames (frames with a callbackId), pushes skipped.
    static std::vector<testsupport::Frame> receiveReplies(WsClient& client, std::size_t count)
    {
        // Gives up after 30 s of silence, so it can return fewer than count frames; callers
        // compare the size.
        std::vector<testsupport::Frame> replies;
        while (replies.size() < count) {
            auto message = client.receive(30s);
            if (!message)
                break;
            auto frame = testsupport::decodeFrame(message->payload);
            // Text frames and binary pushes (no callbackId) are skipped.
            if (message->binary && frame && !frame->callbackId.empty())
                replies.push_back(std::move(*frame));
        }
        return replies;
    }

    static std::string command(int type, const std::string& callbackId, const std::string& context = "{}")
    {
        // The context is inserted as raw JSON: command(17, "a") gives
        // {"type":17,"callbackId":"a","context":{}}.
        return R"({"type":)" + std::to_string(type) + R"(,"callbackId":")" + callbackId + R"(","context":)" +
               context + "}";
    }

    static std::string uniqueName(const std::string& stem)
    {
        static std::atomic<int> counter{0};
        // The process id and a counter shared by all calls keep names distinct between runs on one
        // database and between calls, e.g. stem + pid + "x0", then "x1".
        return stem + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    }

    // An upload's status once the uploads before it have ended: their work
    // goes on after their answers, and a fifth at once is answered 503.
    int upload(const std::string& resource, const std::string& body = "")
    {
        // Waiting for every running upload to end keeps each call below the limit at which uploads
        // are answered 503.
        EXPECT_TRUE(testsupport::waitUntil([this] { return server->runningUploads() == 0; }, 60s));
        return httpStatus(port, "POST", resource, body);
    }
    // The upload id the engine answers; empty when it refuses one.
    std::string requestUploadId(WsClient& client, const std::string& callbackId)
    {
        // This request carries no "context"; its answer is a text frame, not a binary one.
        client.send(R"({"type":99,"getIDforCSV_upload":true,"callbackId":")" + callbackId + R"("})");
        // Uploads before may have pushed their progress.
        auto message = client.receive();
        // Binary frames are pushes from uploads before; the first text frame is the answer.
        while (message && message->binary)
            message = client.receive();
        EXPECT_TRUE(message);
        if (!message)
            return {};
        auto reply = parseJson(message->payload);
        EXPECT_EQ(reply.get<std::string>("callbackId"), callbackId);
        EXPECT_EQ(reply.get<std::string>("event"), "true");
        // Empty when the answer holds no "context.id", as for a refused request.
        return reply.get<std::string>("context.id", "");
    }

    std::unique_ptr<CWebServer> server;
    // Atomic because the clock lambda runs on the loop thread while the test thread writes it.
    std::atomic<std::time_t> clockOffset{0};
    std::uint16_t port = 0;
    std::thread loop;
    // Written by the loop thread when run returns; read after join.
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
        // Each thread sends all its requests first, then counts replies with code 0 whose
        // callbackId starts with its own prefix "c<c>-".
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
            // Any frame beyond the 25 replies takes 1000 off, so the total cannot reach 100.
            if (clients[c]->receive(100ms))
                good -= 1000;  // more replies than requests
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good, kClients * kRequests);
}

TEST_F(WebServerTest, EveryAcceptedConnectionSendsWithoutNagleDelay)
{
    WsClient first;
    WsClient second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(waitForSessions(2));
    // Set on the accepted socket when the connection opens, and read back.
    EXPECT_EQ(server->outputStats().noDelayConnections, 2u);
}

TEST_F(WebServerTest, AClientConnectingAgainIsOpenOnlyOnceItsNewConnectionIs)
{
    WsClient tab;
    ASSERT_TRUE(tab.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    // Nothing listens there: the new connection fails, however open the old one is.
    EXPECT_FALSE(tab.connect(freePort()));
    EXPECT_FALSE(tab.isOpen());
    // Nor does that failure end the next connection.
    ASSERT_TRUE(tab.connect(port));
    // Two sessions: the first connection's session is still in the map beside the new one.
    ASSERT_TRUE(waitForSessions(2));
    EXPECT_TRUE(tab.request(17, "again"));
}

TEST_F(WebServerTest, DefaultAndParseErrorFramesOverTheWire)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    // The unknown command 83 is answered kind 5, code -1 and an empty payload.
    auto frame = client.request(83, "x");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 5);
    EXPECT_EQ(frame->code, -1);
    EXPECT_EQ(frame->payload, "");

    // Text that is no JSON is answered with a binary frame that has no callbackId and whose
    // payload starts with "Unable to parse: " and the text.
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
    // No frame follows within 100 ms.
    EXPECT_FALSE(client.receive(100ms));  // never queued as a command

    // Only POST uploads: GET and PUT on the route are refused 405.
    EXPECT_EQ(httpStatus(port, "GET", "/import/csv/" + id), 405);
    EXPECT_EQ(httpStatus(port, "PUT", "/import/csv/" + id), 405);
    // A second upload with the same id is accepted again: one id serves several uploads.
    EXPECT_EQ(upload("/" + id + "/import/csv/f", "a;b\n1;2\n"), 200);
    EXPECT_EQ(upload("/" + id + "/import/csv/f", "a;b\n"), 200);  // stays valid
    // An unknown route is refused 405, and the id still works for the next upload.
    EXPECT_EQ(upload("/" + id + "/unknown/route"), 405);
    EXPECT_EQ(upload("/" + id + "/import/kvx"), 200);  // an unknown route does not void it

    // A refused POST leaves the id valid.
    EXPECT_EQ(upload("/import/csv/ZLV1"), 405);
    EXPECT_EQ(upload("/" + id + "/load/pdf"), 200);

    // A newer id replaces the older one.
    std::string first = requestUploadId(client, "u2");
    std::string second = requestUploadId(client, "u3");
    // Only the newest id is accepted.
    EXPECT_EQ(upload("/" + first + "/load/pdf"), 405);
    EXPECT_EQ(upload("/" + second + "/load/pdf"), 200);

    // Lifetime: 300000 s.
    std::string timed = requestUploadId(client, "u4");
    clockOffset = 300000;
    // At exactly 300000 s the id is accepted; one second later it is refused.
    EXPECT_EQ(upload("/" + timed + "/save/pdf"), 200);
    clockOffset = 300001;
    EXPECT_EQ(upload("/" + timed + "/save/pdf"), 405);
}

TEST_F(WebServerTest, AStaleOrWrongIdLeavesAnotherTabsIdValid)
{
    WsClient alice, bob;
    ASSERT_TRUE(alice.connect(port));
    ASSERT_TRUE(bob.connect(port));
    ASSERT_TRUE(testsupport::logIn(alice, "alice"));
    ASSERT_TRUE(testsupport::logIn(bob, "bob"));
    const std::string old = requestUploadId(alice, "a");
    const std::string current = requestUploadId(bob, "b");
    ASSERT_NE(old, current);
    // The id alice received is refused once bob has asked for one: one upload id is valid at a
    // time across tabs, and a wrong id leaves bob's id valid.
    EXPECT_EQ(upload("/" + old + "/import/csv/f", "a;b\n"), 405);
    EXPECT_EQ(upload("/ZLV1qwy1/import/csv/f", "a;b\n"), 405);
    EXPECT_EQ(upload("/" + current + "/import/csv/f", "a;b\n"), 200);
}

TEST_F(WebServerTest, UploadsAreRefusedFromTheirHeadBeforeTheBodyIsSent)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(testsupport::logIn(client, "header"));
    const std::string id = requestUploadId(client, "h");
    // Only the head is sent: an answer can come only from the head.
    auto head = [&](const std::string& method, const std::string& resource, const std::string& fields) {
        // Only the head with its empty line is sent, and the status is read from what comes back.
        return testsupport::rawHttp(port, method + " " + resource + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                                              "\r\n")
            .status;
    };
    // 60 million bytes are never sent, so these answers can only come from the head.
    const std::string huge = "Content-Length: 60000000\r\n";
    struct Case {
        std::string method, resource, fields;
        int status;
    } cases[] = {
        {"POST", "/ZLV1qwy1/import/csv/f", huge, 405},                       // wrong id
        {"POST", "/import/csv/f", huge, 405},                                // no id
        {"POST", "/" + id + "/unknown/route", huge, 405},                    // no route
        {"PUT", "/" + id + "/import/csv/f", huge, 405},                      // no upload method
        {"GET", "/" + id + "/import/csv/f", huge, 405},
        {"POST", "/" + id + "/import/csv/f", "Content-Length: 67108865\r\n", 413},  // over the cap
        {"POST", "/" + id + "/import/csv/f", "Content-Length: 99999999999999999999999\r\n", 413},
        // Framing that announces no length the engine reads.
        {"POST", "/" + id + "/import/csv/f", "Content-Length: abc\r\n", 400},
        {"POST", "/" + id + "/import/csv/f", "Content-Length: 5\r\nContent-Length: 5\r\n", 400},
        {"POST", "/" + id + "/import/csv/f", "Content-Length: -5\r\n", 400},
        {"POST", "/" + id + "/import/csv/f", "Content-Length: 0x10\r\n", 400},
        {"POST", "/" + id + "/import/csv/f", "Content-Length:\r\n", 400},
        {"POST", "/" + id + "/import/csv/f", "Transfer-Encoding: chunked\r\n", 411},
        {"POST", "/" + id + "/import/csv/f", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"GET", "/", "Transfer-Encoding: chunked\r\n", 411},
    };
    for (const auto& c : cases)
        EXPECT_EQ(head(c.method, c.resource, c.fields), c.status) << c.method << " " << c.resource << " " << c.fields;
    // None of them touched the id.
    EXPECT_EQ(upload("/" + id + "/import/csv/f", "a;b\n"), 200);
    // A body that comes in the same piece as its head is still read.
    EXPECT_EQ(testsupport::rawHttp(port, "POST /" + id + "/load/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                                         "Connection: close\r\n\r\nabc")
                  .status,
              200);
}

TEST_F(WebServerTest, OnlyTabsThatLoggedInGetAnUploadId)
{
    WsClient member, stranger;
    ASSERT_TRUE(member.connect(port));
    ASSERT_TRUE(stranger.connect(port));
    ASSERT_TRUE(testsupport::logIn(member, "member"));
    const std::string id = requestUploadId(member, "m");
    ASSERT_FALSE(id.empty());

    // The stranger never logged in: the answer is a text frame with error "true", "Not Logged In"
    // and no id.
    stranger.send(R"({"getIDforCSV_upload":true,"callbackId":"s"})");
    auto message = stranger.receive();
    ASSERT_TRUE(message && !message->binary);
    auto reply = parseJson(message->payload);
    EXPECT_EQ(reply.get<std::string>("callbackId"), "s");
    EXPECT_EQ(reply.get<std::string>("error", ""), "true");
    EXPECT_EQ(reply.get<std::string>("reason", ""), "Not Logged In");
    EXPECT_FALSE(reply.get_child_optional("context.id"));
    // The refusal leaves the member's id valid.
    EXPECT_EQ(upload("/" + id + "/import/csv/f", "a;b\n"), 200);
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
    // The upload-id request is still answered with an id despite the nested text after it.
    EXPECT_FALSE(parseJson(message->payload).get<std::string>("context.id", "").empty());

    // On a worker.
    client.send(R"({"type":17,"callbackId":"d","context":)" + deep);
    message = client.receive();
    ASSERT_TRUE(message && message->binary);
    auto refused = testsupport::decodeFrame(message->payload);
    ASSERT_TRUE(refused);
    // Sent as a command, the text is refused with a reason naming the 64-level limit.
    EXPECT_NE(refused->payload.find("nested deeper than 64 levels"), std::string::npos);

    auto alive = client.request(17, "alive");
    ASSERT_TRUE(alive);
    // The session still answers after the refusal.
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
    // 65 KiB against the 64 KiB cap.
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
    // The remaining tab is pushed code 25 with the new session count, 1.
    EXPECT_EQ(frame->code, 25);
    EXPECT_EQ(parseJson(frame->payload).get<std::string>("reason.answere.count"), "1");
}

TEST_F(WebServerTest, CloseDuringACommandIsFinishedWhenTheCommandEnds)
{
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    // The client may see the handshake before the server has run its open handler.
    waitForSessions(1);
    ASSERT_EQ(server->getSessionMap().size(), 1u);
    auto session = server->getSessionMap().entries().front().second;
    bool accepting = false;
    // Holding the session's command mutex stands for a running command; the close cannot finish
    // while it is held.
    std::unique_lock busy(session->getCommandMutex(accepting));  // a command "runs"
    client.close();
    ASSERT_TRUE(client.waitClosed());

    // The event loop is not blocked meanwhile.
    WsClient other;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(other.request(17, "alive"));  // answered, so its session exists
    // Two sessions: the closed tab's session waits for its command while the new tab's session
    // runs.
    EXPECT_EQ(server->getSessionMap().size(), 2u);

    busy.unlock();
    // The test's reference is dropped too before the closed session can leave the map.
    session.reset();
    waitForSessions(1);
    EXPECT_EQ(server->getSessionMap().size(), 1u);
}

namespace {

// Whether a connection of this machine to the loopback port is still in its
// handshake (SYN sent, not answered).
bool handshakePendingTo(std::uint16_t port)
{
    // Reads the kernel's TCP table; each line holds slot, local address, remote address and state.
    std::ifstream table("/proc/net/tcp");
    char wanted[16];
    // The remote column as the kernel writes it: the loopback address, then the port as four
    // upper-case hex digits, e.g. port 8080 as "1F90".
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State "02" is the kernel's code for a SYN sent and not yet answered.
        if (remote == wanted && state == "02")
            return true;
    }
    return false;
}

}  // namespace

// A tab whose session ends slowly (its share still connecting to a peer that
// does not answer) holds up no other tab: while the session's end waits, the
// other tabs are answered and new tabs connect.
TEST_F(WebServerTest, ASessionThatEndsSlowlyHoldsUpNoOtherTab)
{
    // A peer whose queue of accepted connections is full: a connection to it
    // stays in its handshake until the peer goes.
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    ASSERT_GE(filler, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 0, and the filler's connection takes the queue's only place.
    ASSERT_EQ(::listen(peer, 0), 0);
    socklen_t length = sizeof address;
    // The address was zeroed, so bind took any free port; getsockname reads which one.
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto peerPort = ntohs(address.sin_port);

    WsClient leaving, staying;
    ASSERT_TRUE(leaving.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    auto session = server->getSessionMap().entries().front().second;
    ASSERT_TRUE(staying.connect(port));
    ASSERT_TRUE(waitForSessions(2));

    testsupport::TempDir folder;
    testsupport::SimulatedSharing sharing{folder.path()};
    // The share waits up to ten minutes to connect, and loading any file id gives a two-sample
    // pool named "Run 1".
    session->datasharing().setOptionsAdjuster([&sharing](CDatasharing::Options& options) {
        sharing.adjust(options);
        options.server.connectTimeout = std::chrono::minutes(10);
        options.loadFile = [](int) -> std::unique_ptr<database::DBFile> {
            auto pool = std::make_unique<database::DataPool>();
            pool->setFileType(6);
            pool->setName("Run 1");
            pool->setSamples({0.0f, 0.1f}, {1.0f, 2.0f});
            return pool;
        };
    });
    ASSERT_GT(testsupport::logInSession(*session, "slowend"), 0);
    {
        bool accepting = false;
        // Enabling sharing runs under the session's command mutex, as a command would.
        std::lock_guard command(session->getCommandMutex(accepting));
        ASSERT_TRUE(session->datasharing().enable(true));
    }
    NBonjour::Service silent;
    silent.name = "silent";
    silent.address = "127.0.0.1";
    silent.addresses = {silent.address};
    silent.port = peerPort;
    silent.TXT = {{"name", "Silent"}, {"ver", "0.0.1"}, {"class", "7a"}, {"kind", "Desktop/Laptop"}};
    silent.event = 1;
    // The share learns of a peer at the silent port, and sending file 1 to it starts a connection
    // that stays in its handshake.
    session->datasharing().client()->onServiceFound(silent);
    ASSERT_TRUE(session->datasharing().client()->sendFiles({1}, {"silent"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return handshakePendingTo(peerPort); }, 60s));

    // The test's reference is dropped before the close, so that ending the session is left to the
    // server.
    session.reset();
    leaving.close();
    ASSERT_TRUE(leaving.waitClosed());
    ASSERT_TRUE(staying.request(17, "alive"));
    WsClient newcomer;
    ASSERT_TRUE(newcomer.connect(port));
    ASSERT_TRUE(newcomer.request(17, "new"));
    // All the while, the closed tab's session was still ending.
    EXPECT_TRUE(handshakePendingTo(peerPort));
    // Exactly one session is still ending while the other tabs are served.
    EXPECT_EQ(server->endingSessions(), 1u);

    // The peer goes: the handshake fails at its next try, and the session
    // ends (before the sharing set-up it uses goes).
    ::close(filler);
    ::close(peer);
    // Closing both sockets fails the pending handshake; the ending session then goes within 120 s.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server->endingSessions() == 0; }, 120s));
    EXPECT_FALSE(handshakePendingTo(peerPort));
}

TEST_F(WebServerTest, ShutdownTellsEveryTabAndStopsTheServer)
{
    WsClient a, b;
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(b.connect(port));
    waitForSessions(2);
    // The registered "shutdown" command answers 0 and sends each tab a text frame, not a binary
    // one.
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
    // run answers 1 after a shutdown.
    EXPECT_EQ(runResult, 1);
}

TEST(WebServerPorts, FallsBackToTheFirstFreePortOfTheRange)
{
    const std::uint16_t configured = freePort();
    // The configured port is taken, so listen has to fall back to the range.
    testsupport::PortBlocker blockConfigured(configured);
    ASSERT_TRUE(blockConfigured.ok());
    // A range of three ports of which the first is taken.
    std::uint16_t first = 0;
    for (int attempt = 0; attempt < 50 && !first; ++attempt) {
        std::uint16_t candidate = freePort();
        // The probes are released at the end of each try; a candidate is kept only when the next
        // two ports are also free and below 60000.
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
        // The range is first..first+2 and first is blocked, so first+1 is bound.
        EXPECT_EQ(server.listen(configured), first + 1);
        EXPECT_EQ(server.getPort(), first + 1);
    }
    testsupport::PortBlocker blockSecond(first + 1), blockThird(first + 2);
    CWebServer server;
    server.init();
    server.setFallbackPorts(first, 3);
    // With the whole range blocked, listen answers the range end plus one and binds nothing, and
    // run answers -1 at once.
    EXPECT_EQ(server.listen(configured), first + 3);  // nothing bound
    EXPECT_EQ(server.run(), -1);
}

TEST(WebServerPorts, PortBelow80ReturnsAtOnce)
{
    // 79, or 78 where 79 is taken, with the privilege to bind them; without
    // it the range's end, 79, unbound. Below 80 either way.
    CWebServer server;
    server.init();
    server.setFallbackPorts(78, 1);
    const std::uint16_t port = server.listen(79);
    EXPECT_LT(port, 80);
    EXPECT_EQ(server.getPort(), port);
    SCOPED_TRACE(testsupport::PortBlocker(port).ok() ? "not bound" : "bound");
    // The loop never runs; should it run, it is shut down so that the test
    // fails instead of hanging.
    auto ran = std::async(std::launch::async, [&] { return server.run(); });
    const bool returned = ran.wait_for(60s) == std::future_status::ready;
    if (!returned)
        server.shutdown();
    ASSERT_TRUE(returned) << "the server ran on port " << port;
    EXPECT_EQ(ran.get(), -1);
    EXPECT_FALSE(server.isRunning());
}

TEST_F(WebServerTest, PipelinedRequestsOfOneTabAreAnsweredInArrivalOrder)
{
    WsClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(waitForSessions(2));
    constexpr int kRequests = 2000;
    // Cheap and unknown commands mixed, so that the requests take different times.
    for (int i = 0; i < kRequests; ++i) {
        // Unknown command 83 and command 25 mixed with 17 give requests that take different times.
        first.send(command(i % 3 == 0 ? 83 : 17, std::to_string(i)));
        second.send(command(i % 5 == 0 ? 25 : 17, std::to_string(i)));
    }
    for (auto* client : {&first, &second}) {
        auto replies = receiveReplies(*client, kRequests);
        ASSERT_EQ(replies.size(), std::size_t(kRequests));
        int overtaken = 0;
        for (int i = 0; i < kRequests; ++i)
            overtaken += replies[i].callbackId != std::to_string(i);
        EXPECT_EQ(overtaken, 0);
    }
}

TEST_F(WebServerTest, ElementsLandInTheProjectOpenedBeforeThem)
{
    ASSERT_TRUE(teststore::openProcessDatabase());
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    auto login = client.request(2, "login", R"({"name":")" + uniqueName("order") + R"(","passwd":"pw","lang":"en"})");
    ASSERT_TRUE(login);
    const std::string projects[] = {uniqueName("first"), uniqueName("second")};
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round)
        for (int p = 0; p < 2; ++p) {
            const std::string tag = std::to_string(p) + "-" + std::to_string(round);
            // Each round opens one project and creates an element named after it, alternating the
            // two projects 25 times.
            client.send(command(9, "open" + tag, R"({"projectid":")" + projects[p] + R"("})"));
            client.send(command(10, "element" + tag,
                                R"({"name":")" + std::to_string(p) + R"(","options":{"type":3,"positionIndex":{"index":0}}})"));
        }
    const auto replies = receiveReplies(client, 4 * kRounds);
    ASSERT_EQ(replies.size(), std::size_t(4 * kRounds));
    for (const auto& reply : replies) {
        if (reply.callbackId.rfind("element", 0) == 0) {
            // Every element reply holds an id.
            EXPECT_NO_THROW(parseJson(reply.payload).get<int>("id")) << reply.payload;
        }
    }

    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        SQLiteDatabase::Projects stored;
        // Each project holds exactly 25 elements, all carrying its own name, so no element landed
        // in the other project.
        SQLiteDatabase::getInstance().getProjectsByExtId(projects[p], stored);
        ASSERT_EQ(stored.size(), 1u);
        SQLiteDatabase::getInstance().loadProjectFiles(stored[0], database::kFileAllTypes);
        const auto elements = stored[0].getFilesByType(database::kFileVisualElement);
        EXPECT_EQ(elements.size(), std::size_t(kRounds));
        for (const auto& file : elements) {
            auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
            ASSERT_TRUE(element);
            EXPECT_EQ(element->getInfoTree().get<std::string>("name"), std::to_string(p));
        }
    }
}

TEST_F(WebServerTest, RequestsPipelinedAfterALoginThatJoinsASessionRunInTheJoinedSession)
{
    ASSERT_TRUE(teststore::openProcessDatabase());
    const std::string user = uniqueName("joiner");
    const std::string loginContext = R"({"name":")" + user + R"(","passwd":"pw","lang":"en"})";
    WsClient first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.request(2, "login", loginContext));

    WsClient second;
    ASSERT_TRUE(second.connect(port));
    const std::string project = uniqueName("joined");
    // The login, open and create are sent together, without waiting for any reply.
    second.send(command(2, "login", loginContext));
    second.send(command(9, "open", R"({"projectid":")" + project + R"("})"));
    second.send(command(10, "element", R"({"name":"j","options":{"type":3,"positionIndex":{"index":0}}})"));
    const auto replies = receiveReplies(second, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(parseJson(replies[0].payload).get<std::string>("reason", ""), "Ok");  // joined

    // The first tab shares the session, and so the project the second one opened.
    auto listed = first.request(6, "list");
    ASSERT_TRUE(listed);
    const auto visuals = parseJson(listed->payload).get_child("visuals");
    ASSERT_EQ(visuals.size(), 1u);
    EXPECT_EQ(visuals.front().second.get<std::string>("name"), "j");
}

TEST_F(WebServerTest, ABusyTabHoldsOneWorkerAndIsClosedWhenItFloods)
{
    // Limits that let the 60 requests sent below close the busy tab.
    server->setRequestLimits(50, 1024 * 1024);
    WsClient busy, other;
    ASSERT_TRUE(busy.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    auto session = server->getSessionMap().entries().front().second;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(waitForSessions(2));

    bool accepting = false;
    // With its command mutex held, the busy tab's requests wait in its queue.
    std::unique_lock running(session->getCommandMutex(accepting));  // a command of the busy tab "runs"
    for (int i = 0; i < 10; ++i)
        busy.send(command(17, "b" + std::to_string(i)));
    // Its waiting requests hold no second worker: other tabs are answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(other.request(17, "o" + std::to_string(i)));

    for (int i = 10; i < 60; ++i)
        busy.send(command(17, "b" + std::to_string(i)));
    // The next 50 requests close the busy tab with kCloseRequestFlood, while the other tab is
    // still answered afterwards.
    ASSERT_TRUE(busy.waitClosed(30s));
    EXPECT_EQ(busy.closeCode(), CWebServer::kCloseRequestFlood);
    running.unlock();
    session.reset();
    EXPECT_TRUE(other.request(17, "after"));
}

namespace {

// A live data frame of about size bytes, as a recording container pushes it.
void pushLiveFrame(CZelDIMSessionInfo& session, std::size_t size)
{
    // A frame of size ones in brackets under the key "channel1SER", about size bytes in all.
    session.onDataFrame("channel1SER", 1, "[" + std::string(size, '1') + "]", 0, 0.0f);
}

}  // namespace

TEST_F(WebServerTest, ALaggingTabLosesLiveFramesButNotItsReplies)
{
    constexpr std::size_t kLive = 256 * 1024, kTotal = 4 * 1024 * 1024, kFrame = 32 * 1024;
    // 256 KiB for live frames, 4 MiB for everything queued to one tab.
    server->setSendLimits(kLive, kTotal);
    // No pacing, so each push goes straight to the tab's queue.
    CZelDIMSessionInfo::setPushPacing(0ns, 0ns);
    WsClient client;
    // A 16 KiB receive buffer fills the socket after few frames.
    client.setReceiveBuffer(16 * 1024);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    auto [handle, session] = server->getSessionMap().entries().front();
    auto connection = session->findConnection(handle);
    ASSERT_TRUE(connection);

    client.pauseReading();
    // Until the socket is full and frames are dropped; the backlog stays bounded.
    for (int i = 0; i < 5000 && server->outputStats().droppedLiveFrames == 0; ++i) {
        pushLiveFrame(*session, kFrame);
        ASSERT_LE(server->outputStats().queuedBytes, kLive + kFrame + 1024);
    }
    ASSERT_GT(server->outputStats().droppedLiveFrames, 0u);
    // A reply is queued all the same.
    connection->sendMessage(CFrontendMessage::fromText("the reply", 0, 6));
    for (int i = 0; i < 20; ++i)
        pushLiveFrame(*session, kFrame);
    EXPECT_LE(server->outputStats().queuedBytes, kLive + kFrame + 2048);

    client.resumeReading();
    EXPECT_TRUE(testsupport::readUntil(client, [](const testsupport::Frame& f) { return f.payload == "the reply"; }));

    // Once the tab has read, the memory is given back and live frames reach it again.
    testsupport::waitUntil([&] { return server->outputStats().queuedBytes == 0; }, 30s);
    EXPECT_EQ(server->outputStats().queuedBytes, 0u);
    // Once the queue is empty, a live frame reaches the tab again.
    session->onDataFrame("channel1SER", 1, "[\"last\"]", 0, 0.0f);
    EXPECT_TRUE(testsupport::readUntil(
        client, [](const testsupport::Frame& f) { return f.payload.find("\"last\"") != std::string::npos; }));
    connection.reset();
    session.reset();
}

TEST_F(WebServerTest, LiveFramesLeaveInBatchesAndRepliesTakeThemAlong)
{
    // A ten-minute batch never ends on its own timer during the test, so only the reply can send
    // the waiting frames.
    server->setLiveBatch(std::chrono::minutes(10));
    WsClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    auto [handle, session] = server->getSessionMap().entries().front();
    auto connection = session->findConnection(handle);
    ASSERT_TRUE(connection);
    auto text = [](const testsupport::Frame& f) { return f.payload; };

    // The first frame leaves at once and opens a batch; the next ones wait for it.
    session->onDataFrame("channel1SER", 1, "[\"f0\"]", 0, 0.0f);
    ASSERT_TRUE(testsupport::readUntil(
        client, [](const testsupport::Frame& f) { return f.payload.find("\"f0\"") != std::string::npos; }));
    const std::size_t drains = server->outputStats().drains;
    for (int i = 1; i <= 20; ++i)
        session->onDataFrame("channel1SER", 1, "[\"f" + std::to_string(i) + "\"]", 0, 0.0f);
    connection->sendMessage(CFrontendMessage::fromText("the reply", 0, 6));

    std::vector<std::string> arrived;
    ASSERT_TRUE(testsupport::readUntil(client, [&](const testsupport::Frame& f) {
        arrived.push_back(text(f));
        return f.payload == "the reply";
    }));
    // The twenty frames arrive in order before the reply: 21 frames in all.
    ASSERT_EQ(arrived.size(), 21u);
    for (int i = 1; i <= 20; ++i)
        EXPECT_NE(arrived[i - 1].find("\"f" + std::to_string(i) + "\"]"), std::string::npos) << arrived[i - 1];
    // Twenty frames and the reply: one hand-over (a push of the tab's own may add one).
    EXPECT_LE(server->outputStats().drains - drains, 2u);
    connection.reset();
    session.reset();
}

TEST_F(WebServerTest, ATabThatReadsNothingIsClosedWhenEvenRepliesFindNoRoom)
{
    // 64 KiB for live frames, 512 KiB in all, replies of 32 KiB each.
    constexpr std::size_t kLive = 64 * 1024, kTotal = 512 * 1024, kReply = 32 * 1024;
    server->setSendLimits(kLive, kTotal);
    WsClient client;
    client.setReceiveBuffer(16 * 1024);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(waitForSessions(1));
    auto session = server->getSessionMap().entries().front().second;
    auto handle = server->getSessionMap().entries().front().first;
    auto connection = session->findConnection(handle);
    ASSERT_TRUE(connection);

    client.pauseReading();
    const auto reply = CFrontendMessage::fromText(std::string(kReply, 'r'), 0, 6);
    // Replies are queued until the backlog closes the tab; the queue never goes beyond the total
    // plus one reply.
    for (int i = 0; i < 5000 && server->outputStats().backlogCloses == 0; ++i) {
        connection->sendMessage(reply);
        ASSERT_LE(server->outputStats().queuedBytes, kTotal + kReply);
    }
    ASSERT_EQ(server->outputStats().backlogCloses, 1u);
    testing::internal::CaptureStdout();
    // Sending after the close is caught and printed, and nothing propagates to the caller.
    connection->sendMessage(reply);  // never throws
    EXPECT_NE(testing::internal::GetCapturedStdout().find("tried to send but exception was caught: \n"),
              std::string::npos);

    client.resumeReading();
    ASSERT_TRUE(client.waitClosed(30s));
    // The close frame comes after what was queued; a tab that does not take
    // it within the close handshake is cut off without it.
    EXPECT_TRUE(client.closeCode() == CWebServer::kCloseOutputBacklog || client.closeCode() == 1006)
        << client.closeCode();
    connection.reset();
    session.reset();
    // The session leaves the map, and nothing stays queued.
    EXPECT_TRUE(waitForSessions(0));
    EXPECT_EQ(server->outputStats().queuedBytes, 0u);
}
