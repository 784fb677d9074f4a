/*
 * Runs TCP data-sharing on one I/O thread: the server accepts or opens sockets, wraps each in a
 * connection, and hands it to the router under the peer's address. Each connection reads bytes
 * through a CTCPMessageReader, dispatches each complete message to the router, and ends after a
 * message whose follow count is zero or less. Outgoing messages wait in a queue and are written
 * one at a time, the header first and then the body in pieces. A caller on another thread blocks
 * until its message is written, stalls or runs out of time. Connections hold the Shared state, so
 * the I/O context outlives them, and the server's destructor drains what its shutdown cancelled.
 */
#include "net/TCPServer.h"

#include "net/TCPConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What a server shares with the connections it made: the I/O context, which
// lives as long as any of them, and the settings.
struct Shared {
    explicit Shared(CTCPServer::Options o) : options(std::move(o)) {}
    asio::io_context io;
    // Set by the server's destructor before shutdown is posted; accept and connect handlers test
    // it so that nothing new starts once stopping has begun.
    std::atomic<bool> stopped{false};
    CTCPServer::Options options;

    void log(const std::string& text) const
    {
        if (options.log)
            options.log(text);
        else
            std::cout << text << std::endl;
    }
    // True only inside a handler run by this context; used to run work inline and to refuse waits
    // that would block the thread doing the work.
    bool onIoThread() { return io.get_executor().running_in_this_thread(); }
};

// One message on its way out; its sender waits on the connection's
// condition variable until done.
struct WriteJob {
    explicit WriteJob(CTCPMessage m) : message(std::move(m)) {}
    CTCPMessage message;
    // Counts header and body bytes together, so a job is finished at 44 plus its body length.
    std::uint64_t written = 0;
    bool done = false;
    bool ok = false;
};

// The largest piece of body written at once.
constexpr std::size_t kMaxWrite = CTCPMessageReader::kMaxRead;

}  // namespace

struct CTCPConnection::Impl {
    // The reader gets the body cap and follow-count limit from the options and the default text
    // bounds; a failed remote_endpoint leaves the address empty and the port 0.
    Impl(std::shared_ptr<Shared> s, tcp::socket sock, const void* ownerServer)
        : shared(std::move(s)),
          socket(std::move(sock)),
          idleTimer(shared->io),
          deadlineTimer(shared->io),
          owner(ownerServer),
          reader(CTCPMessageReader::Limits{shared->options.maxBodyLength, shared->options.maxFollowCount})
    {
        boost::system::error_code ec;
        const tcp::endpoint remote = socket.remote_endpoint(ec);
        if (!ec) {
            address = remote.address().to_string();
            port = remote.port();
        }
    }

    std::shared_ptr<Shared> shared;
    tcp::socket socket;
    asio::steady_timer idleTimer;
    asio::steady_timer deadlineTimer;  // the header's or the body's
    std::string address;
    std::uint16_t port = 0;
    // The server Impl that made the connection; removeConnectionsOf(this) at shutdown matches on
    // it.
    const void* owner;
    // Set by the CTCPConnection constructor; self() works only because makeConnection creates the
    // connection with make_shared.
    CTCPConnection* outer = nullptr;

    // I/O thread only.
    CTCPMessageReader reader;
    std::array<char, CTCPMessageReader::kMaxRead> buffer{};
    CTCPConnectionManager* router = nullptr;
    std::string name;
    Clock::time_point lastActivity = Clock::now();
    Clock::time_point lastWrite;  // the latest write completion
    bool reading = false;
    // Makes router->ended run at most once per connection, even when end() is reached from both a
    // read and a write.
    bool endTold = false;  // the router heard of the end
    std::shared_ptr<WriteJob> current;
    // What the deadline timer is armed for: a body or a header, after how
    // many complete messages; a later arming makes an earlier one stale.
    bool deadlineForBody = false;
    std::uint64_t deadlineMessages = 0;
    // Each arming bumps this, and onDeadline ignores a timer whose generation is older, which
    // covers a completion already queued before the timer was rearmed.
    std::uint64_t deadlineGeneration = 0;

    // Shared with senders.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<WriteJob>> queue;
    // Counts bytes across all messages, so a waiting sender also sees progress while an earlier
    // queued message is being written.
    std::uint64_t progress = 0;  // bytes written on the connection
    bool closed = false;
    CTCPConnection::End ended = CTCPConnection::End::Open;
    // An atomic mirror of !closed that can be read without taking the mutex.
    std::atomic<bool> open{true};

    std::shared_ptr<CTCPConnection> self() { return outer->shared_from_this(); }
    std::weak_ptr<CTCPConnection> weakSelf() { return outer->weak_from_this(); }

    // Runs work on the I/O thread: at once when already there.
    template <class Work>
    void onIo(Work work)
    {
        // The posted work holds only a weak pointer, so queued work does not keep a connection
        // alive and is dropped if the connection is gone.
        if (shared->onIoThread()) {
            work(*this);
            return;
        }
        asio::post(shared->io, [weak = weakSelf(), work]() mutable {
            if (const auto connection = weak.lock())
                work(*connection->m_impl);
        });
    }

    // Marks the connection closed for the cause and wakes every sender; false
    // when it was closed already.
    bool markClosed(CTCPConnection::End cause)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The second and later callers return here; only the first cause is recorded in ended.
            if (closed)
                return false;
            closed = true;
            ended = cause;
            open = false;
            // Queued and current jobs are marked done with ok left false, so every blocked
            // writeMessage returns false.
            for (const auto& job : queue)
                job->done = true;
            queue.clear();
            if (current)
                current->done = true;  // ok stays false
        }
        changed.notify_all();
        return true;
    }

    // An abortive close resets the connection, so that a peer still
    // sending learns that it was refused.
    void closeSocket(bool abortive = false)
    {
        boost::system::error_code ec;
        // A linger of zero makes close send a reset instead of a normal shutdown.
        if (abortive)
            socket.set_option(asio::socket_base::linger(true, 0), ec);
        else
            socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        // Cancelling the timers makes their handlers finish with an error, which releases the
        // self() they hold.
        idleTimer.cancel();
        deadlineTimer.cancel();
    }

    // The end of the connection: closed, then out of the router (by the
    // name and only this connection; its close there finds it closed).
    void end(CTCPConnection::End cause, bool abortive = false)
    {
        // Marking closed first means the router's own close of this connection finds it closed and
        // does nothing further.
        markClosed(cause);
        closeSocket(abortive);
        if (!router)
            return;
        router->removeConnection(name, outer);
        // Only a connection that was started tells the router it ended.
        if (reading && !endTold) {
            endTold = true;
            router->ended(name, self());
        }
    }

    bool writing()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current || !queue.empty();
    }

    void start(CTCPConnectionManager& r, const std::string& n)
    {
        router = &r;
        name = n;
        // On a closed or already reading connection this only records the router and name.
        if (!open || reading)
            return;
        reading = true;
        lastActivity = Clock::now();
        armIdle(shared->options.idleTimeout);
        armDeadline();
        readNext();
    }

    // The deadline of the header or body now awaited.
    void armDeadline()
    {
        const CTCPServer::Options& o = shared->options;
        deadlineForBody = reader.inBody();
        deadlineMessages = reader.completed();
        // A body's limit grows with its size: with a 30 s body timeout and 1 MB/s, a 10 MB body
        // gets 30 plus 10 seconds; the integer division rounds down.
        Clock::duration limit = o.headerTimeout;
        if (deadlineForBody) {
            limit = o.bodyTimeout;
            if (o.bodyBytesPerSecond > 0)
                limit += std::chrono::seconds(reader.bodyLength() / o.bodyBytesPerSecond);
        }
        const std::uint64_t generation = ++deadlineGeneration;
        deadlineTimer.expires_after(limit);
        deadlineTimer.async_wait([connection = self(), generation](const boost::system::error_code& ec) {
            if (!ec)
                connection->m_impl->onDeadline(generation);
        });
    }

    void onDeadline(std::uint64_t generation)
    {
        if (!open || generation != deadlineGeneration)
            return;
        // No header is due from a peer while this side is writing to it, nor
        // sooner than the header time after this side's last write.
        if (!deadlineForBody && (writing() || Clock::now() - lastWrite < shared->options.headerTimeout)) {
            armDeadline();
            return;
        }
        shared->log("data-sharing connection to " + address + " reset: its message's " +
                    (deadlineForBody ? "body" : "header") + " did not arrive in time");
        // An abortive end, so that a peer still sending gets a reset.
        end(CTCPConnection::End::Closed, true);
    }

    void armIdle(Clock::duration after)
    {
        idleTimer.expires_after(after);
        idleTimer.async_wait([connection = self()](const boost::system::error_code& ec) {
            if (!ec)
                connection->m_impl->onIdle();
        });
    }

    // The idle timer is not rearmed on every read; it checks lastActivity when it fires and waits
    // for the rest, e.g. with a 60 s timeout and activity 45 s ago it rearms for 15 s.
    void onIdle()
    {
        if (!open)
            return;
        const auto since = Clock::now() - lastActivity;
        if (since >= shared->options.idleTimeout) {
            shared->log("data-sharing connection to " + address + " idle, closed");
            end(CTCPConnection::End::Closed);
            return;
        }
        armIdle(shared->options.idleTimeout - since);
    }

    void readNext()
    {
        // The wanted size never exceeds kMaxRead, which is the buffer's size, so a read cannot
        // overrun the buffer.
        const std::size_t want = reader.wanted();
        socket.async_read_some(asio::buffer(buffer.data(), want),
                               [connection = self()](const boost::system::error_code& ec, std::size_t n) {
                                   connection->m_impl->onRead(ec, n);
                               });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n)
    {
        // EOF maps to PeerClosed and a reset to PeerReset; any other error, including the
        // cancellation from closeSocket, maps to Closed, though an earlier markClosed keeps its
        // own cause.
        if (ec || !open) {
            CTCPConnection::End cause = CTCPConnection::End::Closed;
            if (ec == asio::error::eof)
                cause = CTCPConnection::End::PeerClosed;
            else if (ec == asio::error::connection_reset)
                cause = CTCPConnection::End::PeerReset;
            end(cause);
            return;
        }
        lastActivity = Clock::now();
        std::size_t at = 0;
        while (at < n) {
            CTCPMessageReader::Status status;
            // feed may stop partway through the bytes at a message boundary, so the loop feeds the
            // rest until all n bytes are taken.
            at += reader.feed(buffer.data() + at, n - at, status);
            if (status == CTCPMessageReader::Status::Invalid) {
                shared->log("data-sharing connection to " + address + " reset: " + reader.error());
                end(CTCPConnection::End::Closed, true);
                return;
            }
            if (status != CTCPMessageReader::Status::Complete)
                continue;
            const CTCPMessage message = reader.take();
            // Without a router the message counts as handled.
            const bool handled = router ? router->dispatch(message, self()) : true;
            // A follow count of zero or less marks the peer's last message, so the connection ends
            // after dispatching it; a handler that closed the connection ends it too.
            if (!handled || message.followCount() <= 0 || !open) {
                end(CTCPConnection::End::Closed);
                return;
            }
        }
        // The deadline is rearmed only when the phase changes, from header to body or to a new
        // message, so a peer trickling bytes within one phase still runs out of time.
        if (reader.inBody() != deadlineForBody || reader.completed() != deadlineMessages)
            armDeadline();
        readNext();
    }

    void startNextWrite()
    {
        std::shared_ptr<WriteJob> job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only one job is written at a time; the next starts from onWritten when the current
            // one finishes.
            if (current || closed || queue.empty())
                return;
            job = current = queue.front();
            queue.pop_front();
        }
        // The header goes out first; onWritten sends the body after it.
        job->message.prepareHeader();
        writePiece(asio::buffer(job->message.headerBuffer(), CTCPMessage::kHeaderSize));
    }

    void writePiece(asio::const_buffer piece)
    {
        asio::async_write(socket, piece,
                          [connection = self()](const boost::system::error_code& ec, std::size_t n) {
                              connection->m_impl->onWritten(ec, n);
                          });
    }

    void onWritten(const boost::system::error_code& ec, std::size_t n)
    {
        std::shared_ptr<WriteJob> job;
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = current;
        }
        // No current job means the connection was closed and its jobs were cleared.
        if (!job)
            return;
        if (ec || !open) {
            if (open)
                shared->log("data-sharing write to " + address + " failed: " + ec.message());
            end(ec == asio::error::connection_reset || ec == asio::error::broken_pipe
                    ? CTCPConnection::End::PeerReset
                    : CTCPConnection::End::Closed);
            return;
        }
        // lastWrite lets onDeadline defer the peer's header deadline after this side writes.
        lastActivity = lastWrite = Clock::now();
        const std::uint64_t total = CTCPMessage::kHeaderSize + job->message.bodyLength();
        bool finished = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A job already done means markClosed ran during the write; it stays not ok.
            if (job->done)
                return;  // closed meanwhile
            job->written += n;
            progress += n;
            // For a 2500-byte body the total is 2544: after the 44-byte header, pieces of 1000,
            // 1000 and 500 bytes follow, and the job is finished when written reaches 2544.
            if (job->written >= total) {
                job->done = true;
                job->ok = true;
                current.reset();
                finished = true;
            }
        }
        changed.notify_all();
        if (finished) {
            startNextWrite();
            return;
        }
        const std::uint64_t bodyAt = job->written - CTCPMessage::kHeaderSize;
        // Pieces are capped at kMaxWrite so that progress is reported between pieces.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(total - job->written, kMaxWrite));
        writePiece(asio::buffer(job->message.bodyData() + bodyAt, piece));
    }
};

CTCPConnection::CTCPConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl))
{
    m_impl->outer = this;
}

CTCPConnection::~CTCPConnection() = default;

const std::string& CTCPConnection::remoteAddress() const
{
    return m_impl->address;
}

std::uint16_t CTCPConnection::remotePort() const
{
    return m_impl->port;
}

const void* CTCPConnection::owner() const
{
    return m_impl->owner;
}

bool CTCPConnection::isOpen() const
{
    return m_impl->open;
}

void CTCPConnection::startReading(CTCPConnectionManager& router, const std::string& name)
{
    // The router is captured by reference and must outlive the connection's reading.
    m_impl->onIo([&router, name](Impl& impl) { impl.start(router, name); });
}

// Answers End::Open when the bound passes before the connection closes.
CTCPConnection::End CTCPConnection::waitEnded(std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    m_impl->changed.wait_for(lock, bound, [this] { return m_impl->closed; });
    return m_impl->ended;
}

void CTCPConnection::close()
{
    // Marking closed happens at once on the calling thread; the socket is closed on the I/O
    // thread, where the failing read then calls end() and removes the connection from the router.
    if (!m_impl->markClosed(End::Closed))
        return;
    m_impl->onIo([](Impl& impl) { impl.closeSocket(); });
}

bool CTCPConnection::writeMessage(CTCPMessage message)
{
    Impl& impl = *m_impl;
    // A message that never got a body goes out with its texts and no payload.
    if (!message.hasBody())
        message.setPayload(nullptr, 0);
    const auto job = std::make_shared<WriteJob>(std::move(message));
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // Refused when closed or when maxQueuedWrites jobs are already waiting.
        if (impl.closed || impl.queue.size() >= impl.shared->options.maxQueuedWrites)
            return false;
        impl.queue.push_back(job);
    }
    impl.onIo([](Impl& i) { i.startNextWrite(); });
    // On the I/O thread the call cannot wait for the write it must itself perform, so it returns
    // true once the job is queued.
    if (impl.shared->onIoThread())
        return true;

    const CTCPServer::Options& o = impl.shared->options;
    Clock::duration whole = o.writeTimeout;
    // The whole-message limit grows with its size: a 1 MB message at 100 kB/s gets the write
    // timeout plus 10 seconds.
    if (o.writeBytesPerSecond > 0)
        whole += std::chrono::seconds((CTCPMessage::kHeaderSize + job->message.bodyLength()) / o.writeBytesPerSecond);
    const Clock::time_point deadline = Clock::now() + whole;
    Clock::time_point stall = Clock::now() + o.sendTimeout;
    std::unique_lock<std::mutex> lock(impl.mutex);
    std::uint64_t seen = impl.progress;
    for (;;) {
        // Wakes on completion, on any progress or on the nearer of the stall and overall
        // deadlines.
        impl.changed.wait_until(lock, std::min(stall, deadline), [&] { return job->done || impl.progress != seen; });
        if (job->done)
            return job->ok;
        const Clock::time_point now = Clock::now();
        // Any progress pushes the stall limit a full send timeout further, but never the overall
        // deadline.
        if (impl.progress != seen) {
            seen = impl.progress;
            stall = now + o.sendTimeout;
        }
        if (now >= deadline || now >= stall)
            break;
    }
    lock.unlock();
    impl.shared->log("data-sharing send to " + impl.address +
                     (Clock::now() >= deadline ? " not written whole in time" : " stalled") + ", connection reset");
    // Reset, so that what waits in the socket's buffer is dropped rather
    // than still trickling to the peer; failing the read under way takes
    // the connection out of the router.
    if (impl.markClosed(End::Closed))
        impl.onIo([](Impl& i) { i.closeSocket(true); });
    return false;
}

struct CTCPServer::Impl {
    Impl(std::shared_ptr<Shared> s, CTCPConnectionManager& r)
        : shared(std::move(s)), router(r), acceptor(shared->io), retryTimer(shared->io)
    {
    }

    std::shared_ptr<Shared> shared;
    CTCPConnectionManager& router;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::thread thread;
    std::uint16_t port = 0;
    // Sockets still connecting, so shutdown can close them; touched only on the I/O thread.
    std::set<std::shared_ptr<tcp::socket>> connecting;  // I/O thread only

    std::shared_ptr<CTCPConnection> makeConnection(tcp::socket socket)
    {
        return std::make_shared<CTCPConnection>(std::make_unique<CTCPConnection::Impl>(shared, std::move(socket), this));
    }

    void armAccept()
    {
        // The shared_ptr in the handler keeps the socket alive until the accept completes.
        auto socket = std::make_shared<tcp::socket>(shared->io);
        acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) { onAccept(ec, socket); });
    }

    void onAccept(const boost::system::error_code& ec, const std::shared_ptr<tcp::socket>& socket)
    {
        // A cancelled accept, a stopping server or a closed acceptor ends the accept loop.
        if (ec == asio::error::operation_aborted || shared->stopped || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than
            // stop accepting for good.
            shared->log("data-sharing accept failed: " + ec.message());
            retryTimer.expires_after(std::chrono::milliseconds(100));
            retryTimer.async_wait([this](const boost::system::error_code& e) {
                if (!e && !shared->stopped)
                    armAccept();
            });
            return;
        }
        boost::system::error_code endpointError;
        const tcp::endpoint remote = socket->remote_endpoint(endpointError);
        if (!endpointError) {
            const std::shared_ptr<CTCPConnection> connection = makeConnection(std::move(*socket));
            // When the router refuses the connection it is closed at once.
            if (!router.addConnection(remote.address().to_string(), connection))
                connection->close();
        } else {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        armAccept();
    }

    void run()
    {
        // An exception from a handler is logged and run resumes; run returns when the context is
        // stopped or has no work left.
        for (;;) {
            try {
                shared->io.run();
                return;
            } catch (const std::exception& e) {
                shared->log(std::string("data-sharing I/O: ") + e.what());
            }
        }
    }

    // Closing the acceptor, the retry timer and the connecting sockets cancels their operations,
    // the router drops this server's connections, and stop ends run.
    void shutdown()
    {
        boost::system::error_code ec;
        acceptor.close(ec);
        retryTimer.cancel();
        for (const auto& socket : connecting)
            socket->close(ec);
        connecting.clear();
        router.removeConnectionsOf(this);
        shared->io.stop();
    }
};

std::uint64_t CTCPServer::maxBodyLengthFromMegabytes(long long megabytes)
{
    // Zero or negative falls back to the 64 MB default; 100 gives 100 shifted left by 20,
    // 104857600 bytes.
    if (megabytes <= 0)
        return CTCPMessage::kDefaultMaxBodyLength;
    // No more than 2^40 bytes, so that the shift cannot overflow.
    const std::uint64_t capped = std::min<std::uint64_t>(static_cast<std::uint64_t>(megabytes), std::uint64_t{1} << 20);
    return capped << 20;
}

CTCPServer::CTCPServer(int port) : CTCPServer(port, CTCPConnectionManager::getInstance(), Options()) {}

CTCPServer::CTCPServer(int port, CTCPConnectionManager& router, Options options)
    : m_impl(std::make_shared<Impl>(std::make_shared<Shared>(std::move(options)), router))
{
    Impl& impl = *m_impl;
    // A bad listen address or a failing bind or listen throws out of the constructor before the
    // thread starts.
    const tcp::endpoint endpoint(asio::ip::make_address(impl.shared->options.listenAddress),
                                 static_cast<std::uint16_t>(port));
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen(128);
    // With port 0 the system picks the port, and this records the one actually bound.
    impl.port = impl.acceptor.local_endpoint().port();
    impl.armAccept();
    // The Impl is captured by reference; it stays alive because the destructor joins this thread
    // before m_impl goes.
    impl.thread = std::thread([&impl] { impl.run(); });
}

CTCPServer::~CTCPServer()
{
    Impl& impl = *m_impl;
    // Set first, so accept and connect handlers already queued do nothing.
    impl.shared->stopped = true;
    asio::post(impl.shared->io, [&impl] { impl.shutdown(); });
    impl.thread.join();
    // Completions of the operations that shutdown cancelled still hold their
    // connections; run them here so nothing is left in the context.
    impl.shared->io.restart();
    // Running the cancelled completions here releases the connections they hold.
    impl.shared->io.poll();
}

bool CTCPServer::connectToPeer(const std::string& address, int port)
{
    Impl& impl = *m_impl;
    // make_address throws on an invalid address before anything is queued.
    const asio::ip::address peer = asio::ip::make_address(address);
    // An existing connection for the address counts as success.
    if (impl.router.connection(address))
        return true;
    // Blocking here would wait on the very thread that must perform the connect.
    if (impl.shared->onIoThread()) {
        impl.shared->log("data-sharing connect from a message handler refused");
        return false;
    }
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    // Shared ownership lets a late finish run safely after the caller has stopped waiting.
    const auto outcome = std::make_shared<Outcome>();
    auto finish = [outcome] {
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->finished = true;
        }
        outcome->done.notify_all();
    };
    const tcp::endpoint endpoint(peer, static_cast<std::uint16_t>(port));
    asio::post(impl.shared->io, [&impl, endpoint, address, finish] {
        if (impl.shared->stopped) {
            finish();
            return;
        }
        auto socket = std::make_shared<tcp::socket>(impl.shared->io);
        // When the timer fires it closes the socket, so the connect fails and is logged as timed
        // out.
        auto timer = std::make_shared<asio::steady_timer>(impl.shared->io, impl.shared->options.connectTimeout);
        impl.connecting.insert(socket);
        timer->async_wait([socket](const boost::system::error_code& ec) {
            boost::system::error_code ignored;
            if (!ec)
                socket->close(ignored);
        });
        socket->async_connect(endpoint, [&impl, socket, timer, address, finish](const boost::system::error_code& ec) {
            timer->cancel();
            impl.connecting.erase(socket);
            if (ec || impl.shared->stopped) {
                impl.shared->log("data-sharing connect to " + address + " failed: " +
                                 (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                                      ? std::string("timed out")
                                      : ec.message()));
            } else {
                const std::shared_ptr<CTCPConnection> connection = impl.makeConnection(std::move(*socket));
                if (!impl.router.addConnection(address, connection))
                    connection->close();
            }
            finish();
        });
    });
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // Waits five seconds longer than the connect timeout, so the timer normally fires first.
    const bool finished = outcome->done.wait_for(lock, impl.shared->options.connectTimeout + std::chrono::seconds(5),
                                                 [&] { return outcome->finished; });
    if (!finished)
        impl.shared->log("data-sharing connect to " + address + " got no answer");
    // The answer is whether the router now holds a connection for the address, not whether this
    // attempt made it.
    return impl.router.connection(address) != nullptr;
}

std::uint16_t CTCPServer::port() const
{
    return m_impl->port;
}

CTCPConnectionManager& CTCPServer::router() const
{
    return m_impl->router;
}
