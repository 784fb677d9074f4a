/*
 * Runs CTCPServer and CTCPConnectionManager over real loopback sockets. The manager (`router`)
 * holds the connections by remote address, passes received messages to the handlers registered per
 * kind, and sends through the connection it holds for an address. Servers listen, accept and
 * connect, and their connections show up in the manager's count. Inbox and Log collect handler
 * calls and log lines under a mutex so the test thread can wait on them. RawPeer and RawListener
 * are plain sockets bound to chosen 127.0.0.x addresses, so each peer counts as a separate address
 * and can break the protocol at will. Every wait is bounded by kWait.
 */
#include "net/TCPServer.h"

#include "tests/support/DatasharingWire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The bound of every wait for an event.
constexpr auto kWait = std::chrono::seconds(60);

// Waits until the condition holds, checking it between short pauses; false
// when it does not within the bound.
template <class Condition>
bool eventually(Condition condition)
{
    // Polls about every millisecond; returns false only when a check made after the deadline still
    // finds the condition false.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

using testsupport::datasharingHeader;

CTCPMessage makeMessage(int kind, const std::string& name, std::size_t payloadSize, std::int32_t follow)
{
    // Fixed sender texts mean a message rebuilt from the same arguments has identical bytes, so a
    // test can compare a received payload against a fresh one.
    CTCPMessage message("Ann", "Lab", name, "", kind, "", "V", "<a>1</a>", follow);
    std::string payload(payloadSize, '\0');
    // Payload byte i is i*7 truncated to a char, a pattern in which a lost, repeated or misplaced
    // byte shows up in a comparison.
    for (std::size_t i = 0; i < payloadSize; ++i)
        payload[i] = static_cast<char>(i * 7);
    message.setPayload(payload.data(), payload.size());
    return message;
}

// Messages the handlers received, with the address they came from.
class Inbox {
public:
    std::shared_ptr<CTCPConnectionManager::Handler> handler()
    {
        // The handler captures `this`, so the Inbox must outlive every call through it. The
        // message and the connection's remote address are stored under the lock, the waiters are
        // notified after the lock is released, and 0 goes back to the manager.
        return std::make_shared<CTCPConnectionManager::Handler>(
            [this](CTCPMessage message, std::shared_ptr<CTCPConnection> connection) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_messages.push_back(message);
                    m_from.push_back(connection->remoteAddress());
                }
                m_changed.notify_all();
                return 0;
            });
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits until at least `count` messages have arrived, for up to kWait; false on timeout.
        return m_changed.wait_for(lock, kWait, [&] { return m_messages.size() >= count; });
    }
    CTCPMessage message(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // at throws on an index not yet received instead of reading past the end.
        return m_messages.at(i);
    }
    std::string from(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_from.at(i);
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CTCPMessage> m_messages;
    std::vector<std::string> m_from;
};

// Log lines of a server, kept.
struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    CTCPServer::LogSink sink()
    {
        // The sink captures `this`, so the Log must outlive whatever server or manager it was
        // handed to.
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    // A substring match against every line kept so far.
    bool contains(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// A plain socket from a chosen loopback address, for peers that do not
// follow the protocol.
class RawPeer {
public:
    RawPeer(const char* from, std::uint16_t port)
    {
        // Binding the local end to `from` before connecting makes the server see `from` as the
        // peer's address; port 0 lets the kernel choose the source port.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind");
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
            throw std::runtime_error("connect");
    }
    explicit RawPeer(int fd) : m_fd(fd) {}
    ~RawPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void send(const std::string& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE. On an error or a close
            // the rest is dropped silently, so tests judge the result from the other side.
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Reads exactly n bytes; false when the connection ends first.
    bool read(std::size_t n, std::string* out = nullptr)
    {
        std::string got;
        while (got.size() < n) {
            if (!readable())
                return false;
            char buffer[4096];
            // Each recv asks for no more than is still missing, so bytes after the n wanted stay
            // in the socket.
            const ssize_t r = ::recv(m_fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
            if (r <= 0)
                return false;
            got.append(buffer, static_cast<std::size_t>(r));
        }
        if (out)
            *out = got;
        return true;
    }
    // True when the other side closes the connection within the time; what
    // comes before is read and dropped.
    bool closedWithin(std::chrono::milliseconds time)
    {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            // The time bounds each single poll, not the whole loop, so data arriving steadily
            // keeps it waiting; a silent interval returns false.
            if (::poll(&p, 1, static_cast<int>(time.count())) <= 0)
                return false;
            char buffer[4096];
            // A recv result of 0 (an orderly close) and an error such as a reset both count as
            // closed.
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }
    // True when the other side closes the connection within the bound.
    bool waitClosed()
    {
        for (;;) {
            // Like closedWithin, but each wait is bounded by kWait.
            if (!readable())
                return false;
            char buffer[4096];
            const ssize_t r = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (r <= 0)
                return true;
        }
    }
    // Ends the connection with a reset.
    void reset()
    {
        // SO_LINGER on with a zero timeout makes close discard unsent data and reset the
        // connection instead of closing it normally.
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(m_fd);
        // Marks the socket as closed so the destructor does not close it again.
        m_fd = -1;
    }

private:
    bool readable()
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) > 0;
    }
    int m_fd = -1;
};

// A listening plain socket on 127.0.0.1.
class RawListener {
public:
    RawListener()
    {
        // Binds to port 0 so the kernel picks a free port, which getsockname reads back; the
        // backlog allows 4 pending connections.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(m_fd, 4);
        socklen_t size = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size);
        m_port = ntohs(local.sin_port);
    }
    ~RawListener() { ::close(m_fd); }
    std::uint16_t port() const { return m_port; }
    std::unique_ptr<RawPeer> accept()
    {
        pollfd p{m_fd, POLLIN, 0};
        // Waits up to kWait for a pending connection; nullptr when none comes.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
            return nullptr;
        return std::make_unique<RawPeer>(::accept(m_fd, nullptr, nullptr));
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

class TCPServerTest : public ::testing::Test {
protected:
    CTCPServer::Options options()
    {
        CTCPServer::Options o;
        // Servers listen only on loopback and log into the fixture's Log.
        o.listenAddress = "127.0.0.1";
        o.log = log.sink();
        return o;
    }
    Log log;
    // Members are built in declaration order, so the Log exists before its sink is handed to the
    // router.
    CTCPConnectionManager router{8, log.sink()};
    Inbox inbox;
};

}  // namespace

TEST_F(TCPServerTest, TwoEndpointsExchangeMessagesBothWays)
{
    CTCPConnectionManager otherRouter(8, log.sink());
    Inbox otherInbox;
    router.registerHandler(kTCPMeasurement, inbox.handler());
    otherRouter.registerHandler(kTCPMeasurement, otherInbox.handler());
    CTCPServer server(0, router, options());
    CTCPServer other(0, otherRouter, options());

    // No connection exists for the address yet, so sendMessage fails.
    EXPECT_FALSE(otherRouter.sendMessage("127.0.0.1", makeMessage(kTCPMeasurement, "x", 1, 0)));
    // connectToPeer puts the outgoing connection into otherRouter under the peer's address, which
    // the sends below then use.
    ASSERT_TRUE(other.connectToPeer("127.0.0.1", server.port()));
    // Over the connection that `other` opened: two messages of a batch.
    ASSERT_TRUE(otherRouter.sendMessage("127.0.0.1", makeMessage(kTCPMeasurement, "first", 2500, 1)));
    // The follow count 1 tells the server's reader that another message follows, so this one does
    // not end the reading.
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.from(0), "127.0.0.1");
    const CTCPMessage got = inbox.message(0);
    EXPECT_EQ(got.text(3), "first");
    EXPECT_EQ(got.followCount(), 1);
    const CTCPMessage sent = makeMessage(kTCPMeasurement, "first", 2500, 1);
    ASSERT_EQ(got.payloadSize(), 2500u);
    // The payload is compared against a freshly built one, which relies on makeMessage's fixed
    // pattern.
    EXPECT_EQ(std::string(got.payload(), 2500), std::string(sent.payload(), 2500));

    // Back over the accepted connection; its last message ends the reading
    // at `other`, which closes, and both entries go.
    ASSERT_TRUE(router.sendMessage("127.0.0.1", makeMessage(kTCPMeasurement, "reply", 10, 0)));
    ASSERT_TRUE(otherInbox.waitFor(1));
    EXPECT_EQ(otherInbox.message(0).text(3), "reply");
    EXPECT_TRUE(eventually([&] { return otherRouter.connectionCount() == 0; }));
    // Once `other` closes, the accepted connection ends too, and the server's manager drops its
    // entry.
    EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));
}

TEST_F(TCPServerTest, PortInUseAndBadPeers)
{
    CTCPServer server(0, router, options());
    CTCPConnectionManager otherRouter(8, log.sink());
    // A second server on a port that is already bound throws from its constructor.
    EXPECT_THROW(CTCPServer(server.port(), otherRouter, options()), std::runtime_error);

    // For the name "peer.local", connectToPeer throws instead of returning false.
    EXPECT_THROW(server.connectToPeer("peer.local", 1234), std::runtime_error);
    // A port where nothing listens: the refusal is logged.
    std::uint16_t closedPort;
    {
        RawListener listener;
        // The listener closes at the end of the block, leaving a port where nothing listens.
        closedPort = listener.port();
    }
    EXPECT_FALSE(server.connectToPeer("127.0.0.1", closedPort));
    EXPECT_TRUE(log.contains("connect to 127.0.0.1 failed"));
    // A failed connect leaves no entry in the manager.
    EXPECT_EQ(router.connectionCount(), 0u);
}

TEST_F(TCPServerTest, SecondConnectionFromAnAddressIsClosedFirstKeepsWorking)
{
    router.registerHandler(kTCPMessage, inbox.handler());
    CTCPServer server(0, router, options());
    RawPeer first("127.0.0.1", server.port());
    // The test waits until the first connection is registered, so the second is the duplicate and
    // not the winner of a race.
    ASSERT_TRUE(eventually([&] { return router.connectionCount() == 1; }));
    RawPeer second("127.0.0.1", server.port());
    // The server closes the duplicate; the first entry is not replaced.
    EXPECT_TRUE(second.waitClosed());
    first.send(makeMessage(kTCPMessage, "still here", 3, 0).wire());
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.message(0).text(3), "still here");
    // The message's follow count 0 ends the reading, so the server closes the first connection
    // after delivering it.
    EXPECT_TRUE(first.waitClosed());
}

// Peers that break the protocol are closed one by one while a well-behaved
// peer is still answered, and no header makes the server allocate its body.
TEST_F(TCPServerTest, HostilePeersAreClosedAndOthersStillAnswered)
{
    router.registerHandler(kTCPMessage, inbox.handler());
    CTCPServer::Options o = options();
    // A 1 MiB cap and at most 16 following messages make the huge and the endless headers
    // refusable. The ten-minute body timeout keeps the slow peer open for the whole test.
    o.maxBodyLength = 1 << 20;
    o.maxFollowCount = 16;
    o.bodyTimeout = std::chrono::minutes(10);
    CTCPServer server(0, router, o);

    // Each peer uses an address of its own, so no close here can come from the rule against two
    // connections from one address.
    RawPeer slow("127.0.0.5", server.port());
    slow.send(datasharingHeader(100, {}, 0) + "0123456789");  // and then nothing

    RawPeer huge("127.0.0.2", server.port());
    // 2^62 is far above the cap; this header must be refused, not allocated.
    huge.send(datasharingHeader(std::uint64_t{1} << 62, {}, 0));
    RawPeer endless("127.0.0.3", server.port());
    // INT32_MAX following messages, far above the bound of 16.
    endless.send(datasharingHeader(0, {}, 0x7FFFFFFF));
    RawPeer garbage("127.0.0.4", server.port());
    // Bytes of another protocol are likewise closed.
    garbage.send("GET / HTTP/1.1\r\nHost: engine\r\n\r\n" + std::string(64, '\xFF'));
    // Valid messages whose follow count never counts down.
    RawPeer repeating("127.0.0.6", server.port());
    std::string same;
    for (int i = 0; i < 40; ++i)
        same += makeMessage(kTCPPicture, "again", 10, 5).wire();
    repeating.send(same);

    EXPECT_TRUE(huge.waitClosed());
    EXPECT_TRUE(endless.waitClosed());
    EXPECT_TRUE(garbage.waitClosed());
    EXPECT_TRUE(repeating.waitClosed());
    // At least one of the refusals is logged as a refused header.
    EXPECT_TRUE(log.contains("refused header"));

    RawPeer good("127.0.0.1", server.port());
    good.send(makeMessage(kTCPMessage, "hello", 100, 0).wire());
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.message(0).text(3), "hello");
    EXPECT_TRUE(good.waitClosed());

    // The slow peer still holds its place, waiting for its body.
    EXPECT_NE(router.connection("127.0.0.5"), nullptr);
    // Only the good peer's message reached the handler.
    EXPECT_EQ(inbox.size(), 1u);
}

TEST_F(TCPServerTest, IdleConnectionsTimeOutAndTheTableIsCapped)
{
    CTCPServer::Options o = options();
    // A 200 ms idle timeout; the cap of two connections matters only for the second server below.
    o.idleTimeout = 200ms;
    router.setMaxConnections(2);
    {
        CTCPServer server(0, router, o);
        RawPeer stalled("127.0.0.2", server.port());
        // 20 of the 44 header bytes, then silence, so a timeout ends the connection and is logged
        // as idle.
        stalled.send(datasharingHeader(100, {}, 0).substr(0, 20));
        EXPECT_TRUE(stalled.waitClosed());
        EXPECT_TRUE(log.contains("idle"));
        // The server is destroyed at the end of this block, before a new one is built on the same
        // router.
        EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));
    }

    // A long idle timeout so the connections below stay open.
    o.idleTimeout = std::chrono::minutes(10);
    CTCPServer server(0, router, o);
    RawPeer a("127.0.0.2", server.port());
    RawPeer b("127.0.0.3", server.port());
    // Both connections must be in before c arrives, so the table is full when it does.
    ASSERT_TRUE(eventually([&] { return router.connectionCount() == 2; }));
    RawPeer c("127.0.0.4", server.port());
    // At the cap the newcomer is closed, and the existing entries stay.
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(router.connectionCount(), 2u);
    EXPECT_NE(router.connection("127.0.0.2"), nullptr);
}

TEST_F(TCPServerTest, WriteErrorFailsTheSendAndWakesItsSender)
{
    CTCPServer server(0, router, options());
    RawListener listener;
    ASSERT_TRUE(server.connectToPeer("127.0.0.1", listener.port()));
    std::unique_ptr<RawPeer> peer = listener.accept();
    ASSERT_NE(peer, nullptr);

    // A message far larger than the socket buffers, so the send is still
    // under way when the peer resets the connection.
    auto sending = std::async(std::launch::async, [&] {
        return router.sendMessage("127.0.0.1", makeMessage(kTCPMeasurement, "big", 32 << 20, 0));
    });
    // Reading the header shows that the send has started before the reset.
    ASSERT_TRUE(peer->read(CTCPMessage::kHeaderSize));
    peer->reset();
    // The reset must wake the blocked sender within kWait and make it return false; the entry then
    // goes.
    ASSERT_EQ(sending.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(sending.get());
    EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));
}

TEST_F(TCPServerTest, StalledSendTimesOut)
{
    CTCPServer::Options o = options();
    // 200 ms for a send to make progress; the peer accepts but never reads, so the socket buffers
    // fill and the write stops.
    o.sendTimeout = 200ms;
    CTCPServer server(0, router, o);
    RawListener listener;
    ASSERT_TRUE(server.connectToPeer("127.0.0.1", listener.port()));
    std::unique_ptr<RawPeer> peer = listener.accept();
    ASSERT_NE(peer, nullptr);
    // The peer never reads.
    EXPECT_FALSE(router.sendMessage("127.0.0.1", makeMessage(kTCPMeasurement, "big", 32 << 20, 0)));
    // The timeout is logged as stalled, and the connection is removed.
    EXPECT_TRUE(log.contains("stalled"));
    EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));
}

TEST_F(TCPServerTest, ThrowingHandlerEndsOnlyItsConnection)
{
    // Counts every call, including the one that throws.
    int calls = 0;
    router.registerHandler(kTCPMessage, std::make_shared<CTCPConnectionManager::Handler>(
                                            [&](CTCPMessage, std::shared_ptr<CTCPConnection>) -> int {
                                                if (++calls == 1)
                                                    throw std::runtime_error("bad document");
                                                return 0;
                                            }));
    router.registerHandler(kTCPDiagram, inbox.handler());
    CTCPServer server(0, router, options());
    RawPeer first("127.0.0.1", server.port());
    // The follow count 1 announces a further message, but the throw ends the connection before it
    // can come.
    first.send(makeMessage(kTCPMessage, "one", 5, 1).wire());
    EXPECT_TRUE(first.waitClosed());
    // The exception's text is logged.
    EXPECT_TRUE(log.contains("bad document"));
    EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));

    // The address is not refused as a duplicate afterwards.
    RawPeer again("127.0.0.1", server.port());
    // "two" carries count 1 and the diagram ends the batch with 0, so the chain of follow counts
    // crosses kinds; the diagram goes to the inbox.
    again.send(makeMessage(kTCPMessage, "two", 5, 1).wire() + makeMessage(kTCPDiagram, "three", 5, 0).wire());
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.message(0).text(3), "three");
    // The second call returned normally, so two calls in all.
    EXPECT_EQ(calls, 2);
}

TEST_F(TCPServerTest, DestroyedServerClosesAndForgetsItsConnections)
{
    auto server = std::make_unique<CTCPServer>(0, router, options());
    RawPeer peer("127.0.0.2", server->port());
    ASSERT_TRUE(eventually([&] { return router.connectionCount() == 1; }));
    const std::shared_ptr<CTCPConnection> kept = router.connection("127.0.0.2");
    // Destroying the server removes its connections from the manager at once, with no wait needed.
    server.reset();
    EXPECT_EQ(router.connectionCount(), 0u);
    EXPECT_TRUE(peer.waitClosed());
    // A connection that outlived its server fails its sends at once.
    ASSERT_NE(kept, nullptr);
    // The shared_ptr keeps the object, but it reports closed and refuses the write.
    EXPECT_FALSE(kept->isOpen());
    EXPECT_FALSE(kept->writeMessage(makeMessage(kTCPMessage, "late", 1, 0)));
}

// A peer that drips its header, or its body, a byte at a time keeps the
// connection busy but misses the message's deadline and is reset.
TEST_F(TCPServerTest, SlowHeaderOrBodyMissesItsDeadline)
{
    router.registerHandler(kTCPMessage, inbox.handler());
    CTCPServer::Options o = options();
    // The header and the body each get 300 ms.
    o.headerTimeout = 300ms;
    o.bodyTimeout = 300ms;
    o.bodyBytesPerSecond = 0;
    CTCPServer server(0, router, o);
    const std::string wire = makeMessage(kTCPMessage, "slow", 4000, 0).wire();
    const struct {
        const char* from;
        std::size_t start;  // sent at once
        std::size_t end;    // dripped up to, never whole
        const char* logged;
    } cases[] = {
        {"127.0.0.2", 0, CTCPMessage::kHeaderSize - 1, "header did not arrive"},
        {"127.0.0.3", CTCPMessage::kHeaderSize, wire.size() - 1, "body did not arrive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        RawPeer peer(c.from, server.port());
        peer.send(wire.substr(0, c.start));
        std::size_t at = c.start;
        // One byte about every 20 ms: the 43 header bytes, or the more than 4000 body bytes, take
        // far longer than 300 ms, so the server should close well before `end`.
        while (!peer.closedWithin(20ms)) {
            // When `end` is reached without a close, only waitClosed is left, and it fails the
            // case if the server never closes.
            if (at == c.end) {
                EXPECT_TRUE(peer.waitClosed());
                break;
            }
            peer.send(wire.substr(at++, 1));
        }
        EXPECT_TRUE(log.contains(c.logged));
    }
    // Neither dripped message reached the handler.
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_TRUE(eventually([&] { return router.connectionCount() == 0; }));
}

// Unannounced senders that fill the table neither keep an announced peer out
// nor push each other out.
TEST_F(TCPServerTest, AnnouncedPeerIsNotLockedOutByUnannouncedOnes)
{
    router.setMaxConnections(2);
    router.setAnnouncedCheck([](const std::string& name) { return name == "127.0.0.9"; });
    router.registerHandler(kTCPMessage, inbox.handler());
    CTCPServer server(0, router, options());
    RawPeer first("127.0.0.2", server.port());
    ASSERT_TRUE(eventually([&] { return router.connectionCount() == 1; }));
    RawPeer second("127.0.0.3", server.port());
    ASSERT_TRUE(eventually([&] { return router.connectionCount() == 2; }));
    RawPeer third("127.0.0.4", server.port());
    // An unannounced peer arriving at a full table is refused instead of pushing another out.
    EXPECT_TRUE(third.waitClosed());
    EXPECT_TRUE(log.contains("refused"));

    RawPeer announced("127.0.0.9", server.port());
    // The oldest unannounced connection makes room.
    EXPECT_TRUE(first.waitClosed());
    announced.send(makeMessage(kTCPMessage, "hello", 10, 0).wire());
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.from(0), "127.0.0.9");
    // The second unannounced connection survives; only the oldest was closed.
    EXPECT_NE(router.connection("127.0.0.3"), nullptr);
}
