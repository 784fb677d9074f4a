/*
 * Serves canned HTTP answers on loopback. The constructor binds and listens, then starts an
 * acceptor thread that polls the listening socket together with the read end of a wake pipe, and
 * gives each accepted socket a worker thread running serve. A worker either reads one request,
 * records it and answers from the path table, or, in TLS drip mode, reads one record and trickles
 * out a handshake. The answer table, the recorded requests and the counters are shared under
 * m_mutex, and m_changed wakes the waiters when they change. stop writes the pipe so every poll
 * returns, shuts the sockets down, joins the acceptor and then the workers.
 */
#include "tests/support/TestHttpServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Cap on the bytes readRequest buffers while looking for the end of the head, and on the
// Content-Length it accepts; past it the connection is dropped without an answer.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

// ASCII comparison without case; unequal lengths fail before any character is compared, and the
// cast to unsigned char keeps tolower defined for bytes above 127.
bool equalNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends, so " text/xml \t" becomes "text/xml"; a string of blanks
// only gives "".
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The path of an origin-form or absolute-form target, without its query.
std::string pathOf(const std::string& target)
{
    std::string path = target;
    const auto scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/') > scheme) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    const auto query = path.find('?');
    if (query != std::string::npos)
        path.erase(query);
    // The asterisk form maps to "", so it shares the table entry of an empty target.
    return path == "*" ? std::string() : path;
}

// n bytes of 'x' with a newline at index 63, 127, 191 and so on, so a client that reads lines
// never gets one of more than 63 bytes.
std::string filler(std::size_t n)
{
    std::string text(n, 'x');
    for (std::size_t i = 63; i < n; i += 64)
        text[i] = '\n';
    return text;
}

// Lower-case hex without a prefix, as chunk sizes need: 16384 gives "4000".
std::string hex(std::size_t n)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

}  // namespace

// Scans the headers in arrival order, so with a repeated name the first one wins.
std::string TestHttpServer::Request::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (equalNoCase(key, name))
            return value;
    return {};
}

TestHttpServer::TestHttpServer(std::uint16_t port)
{
    // The pipe is made before the acceptor starts, since acceptLoop polls its read end from its
    // first iteration.
    if (::pipe(m_wake) != 0)
        throw std::runtime_error("TestHttpServer: no pipe");
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error("TestHttpServer: no socket");
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
        throw std::runtime_error("TestHttpServer: cannot listen");
    // With port 0 the kernel picks the port; reading it back makes port() and url() report the
    // real one.
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, once m_listen and m_port hold their final values.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    // Every thread is joined before the descriptors below are closed, so no thread is left polling
    // a closed fd; stop has already closed m_listen and set it to -1.
    stop();
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string TestHttpServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void TestHttpServer::set(const std::string& path, Answer answer)
{
    // Workers read m_answers in serve, so each change of the table takes the lock.
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(answer);
}

void TestHttpServer::setXml(const std::string& path, const std::string& xml, int status)
{
    Answer answer;
    answer.status = status;
    // Any status other than 200 gets the reason "Status"; only the code carries meaning for the
    // client.
    answer.reason = status == 200 ? "OK" : "Status";
    answer.headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    answer.body = xml;
    set(path, std::move(answer));
}

void TestHttpServer::remove(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_answers.erase(path);
}

void TestHttpServer::setDefault(Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_default = std::move(answer);
    // A separate flag, because a default-constructed Answer is itself a valid 200 answer.
    m_hasDefault = true;
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // A copy made under the lock, so the caller can go through it while workers keep appending.
    return m_requests;
}

std::size_t TestHttpServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

std::size_t TestHttpServer::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

bool TestHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    // wait_for with a predicate returns its last value: true once n requests are recorded, false
    // when bound runs out first; serve notifies m_changed after each recorded request.
    return m_changed.wait_for(lock, bound, [&] { return m_requests.size() >= n; });
}

bool TestHttpServer::waitForConnections(std::size_t n, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_connections >= n; });
}

void TestHttpServer::dripTlsHandshake(std::chrono::milliseconds interval)
{
    std::lock_guard lock(m_mutex);
    // Read by serve once at the start of each connection, so connections already being served keep
    // their mode.
    m_dripTls = true;
    m_dripInterval = interval;
}

std::size_t TestHttpServer::tlsHellos() const
{
    std::lock_guard lock(m_mutex);
    return m_tlsHellos;
}

bool TestHttpServer::waitForTlsOutcomes(std::size_t n, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    // Both outcomes count, so a test can also wait for a client that gives up before its
    // ClientHello is whole.
    return m_changed.wait_for(lock, bound, [&] { return m_tlsHellos + m_tlsWithoutHello >= n; });
}

void TestHttpServer::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        // Makes stop idempotent: the wake byte and the shutdowns happen once, and a later call
        // only joins what is left.
        if (!m_stopped) {
            m_stopped = true;
            const char byte = 1;
            // The byte is never read, so the pipe stays readable and every later poll on m_wake[0]
            // returns at once, in the acceptor and in every worker.
            [[maybe_unused]] auto written = ::write(m_wake[1], &byte, 1);
            // Only shutdown: each worker still owns and closes its own fd, but its blocked recv or
            // send returns.
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Wakes sleepUnlessStopped and all waitFor callers.
    m_changed.notify_all();
    // With the acceptor joined first, no worker can be added to m_workers after the swap below.
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        // Workers are joined outside the lock, because each one takes m_mutex at its end; joining
        // while holding it would deadlock.
        workers.swap(m_workers);
        // From now on a connection is refused, not left waiting in the backlog.
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    }
    for (auto& worker : workers)
        worker.join();
}

// Depth 2 gives the declaration followed by "<a><a></a></a>"; depth 0 gives the declaration alone.
std::string TestHttpServer::deepXml(std::size_t depth)
{
    std::string text = "<?xml version=\"1.0\"?>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "<a>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

void TestHttpServer::acceptLoop()
{
    for (;;) {
        // Blocks with no time-out until a connection arrives or stop writes the wake byte.
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A failed poll, such as one broken by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The wake pipe is checked before accept, so a connection still pending at stop time is
        // never taken.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for example of a client that already left, is skipped.
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // stop may have set the flag between poll and taking the lock; such a socket is closed
        // here, since stop's swap of m_workers may already be over.
        if (m_stopped) {
            ::close(fd);
            return;
        }
        // Counted at accept, whether or not a complete request ever arrives.
        ++m_connections;
        m_open.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
        m_changed.notify_all();
    }
}

bool TestHttpServer::waitReadable(int fd)
{
    // Readable also covers end of stream, after which recv returns 0. The result is false whenever
    // the pipe is readable, even if fd is too, so stop wins over pending data.
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
}

bool TestHttpServer::sleepUnlessStopped(std::chrono::milliseconds d)
{
    std::unique_lock lock(m_mutex);
    // True after the whole pause; false as soon as stop sets m_stopped and notifies, or at once if
    // it already has.
    return !m_changed.wait_for(lock, d, [&] { return m_stopped; });
}

bool TestHttpServer::sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
        // closed peer fail with an error rather than raise SIGPIPE in the test process; any error
        // or zero return gives false.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool TestHttpServer::readRequest(int fd, Request& request)
{
    std::string data;
    std::size_t headerEnd = std::string::npos;
    char buffer[16384];
    // The size check runs before each recv, so the buffered head can exceed kMaxRequestBytes by at
    // most one buffer.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxRequestBytes || !waitReadable(fd))
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, headerEnd);
    // Bytes that came after the blank line are already the start of the body.
    std::string body = data.substr(headerEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // "METHOD SP target SP version"; an empty target leaves two blanks.
    const auto first = requestLine.find(' ');
    const auto last = requestLine.rfind(' ');
    // With a single space first equals last and there is no separate target and version, so the
    // request is refused.
    if (first == std::string::npos || last == first)
        return false;
    request.method = requestLine.substr(0, first);
    // For "GET /a?x=1 HTTP/1.1" first is 3 and last is 10, giving the target "/a?x=1" and the
    // version "HTTP/1.1".
    request.target = requestLine.substr(first + 1, last - first - 1);
    request.version = requestLine.substr(last + 1);
    request.path = pathOf(request.target);
    // Each following line is cut at its first colon and both parts trimmed; lines without a colon
    // are skipped and repeated names are all kept in order.
    while (lineEnd != std::string::npos) {
        const auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    const std::string length = request.header("Content-Length");
    // A missing Content-Length means an empty body.
    const std::size_t wanted = length.empty() ? 0 : std::stoul(length);
    if (wanted > kMaxRequestBytes)
        return false;
    while (body.size() < wanted) {
        if (!waitReadable(fd))
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes past Content-Length, such as a pipelined second request, are dropped, since only one
    // request per connection is served.
    body.resize(wanted);
    request.body = std::move(body);
    return true;
}

bool TestHttpServer::readTlsRecord(int fd)
{
    // A 5-byte header (type, version, length) and the length's bytes.
    std::string data;
    std::size_t wanted = 5;
    char buffer[4096];
    while (data.size() < wanted) {
        if (!waitReadable(fd))
            return false;
        // Asking for no more than is still wanted means no byte after the record is consumed, and
        // the header is complete exactly when the size reaches 5.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, wanted - data.size()), 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        // Bytes 3 and 4 are the big-endian length: 0x01 0x00 adds 256, so 261 bytes are wanted in
        // all.
        if (wanted == 5 && data.size() == 5)
            wanted += (static_cast<unsigned char>(data[3]) << 8) | static_cast<unsigned char>(data[4]);
    }
    return true;
}

void TestHttpServer::dripHandshake(int fd, std::chrono::milliseconds interval)
{
    const bool hello = readTlsRecord(fd);
    {
        std::lock_guard lock(m_mutex);
        // Every drip connection lands in exactly one of the two counters.
        ++(hello ? m_tlsHellos : m_tlsWithoutHello);
    }
    m_changed.notify_all();
    if (!hello)
        return;
    // A handshake record of 16384 bytes (TLS 1.2 framing), begun as a
    // ServerHello; the client waits for the whole record.
    constexpr std::size_t kRecord = 16384;
    // The header's length bytes 0x40 0x00 announce the 16384 bytes of kRecord.
    if (!sendAll(fd, std::string("\x16\x03\x03\x40\x00", 5)))
        return;
    // The pause comes before each byte; at the default 20 ms the whole record would take about 328
    // s, so only stop or a closed client ends it in practice.
    for (std::size_t i = 0; i < kRecord; ++i)
        if (!sleepUnlessStopped(interval) || !sendAll(fd, std::string(1, i == 0 ? '\x02' : '\0')))
            return;
}

void TestHttpServer::answer(int fd, const Request& request, const Answer& answer)
{
    // HEAD gets the same head, with Content-Length giving the body's size, but no body.
    const bool head = request.method == "HEAD";
    std::string status = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [key, value] : answer.headers) {
        status += key + ": " + value + "\r\n";
        hasLength = hasLength || equalNoCase(key, "Content-Length");
    }
    // Always added, since serve closes every connection after one answer.
    status += "Connection: close\r\n";

    switch (answer.behaviour) {
    case Behaviour::Normal:
        // A chunked HEAD answer falls through to the Content-Length branch. A 40000-byte body is
        // sent as chunks "4000", "4000" and "1c40" (7232 bytes) before the zero chunk; an empty
        // body sends only the zero chunk.
        if (answer.chunked && !head) {
            std::string chunks;
            for (std::size_t at = 0; at < answer.body.size(); at += 16384) {
                const std::string part = answer.body.substr(at, 16384);
                chunks += hex(part.size()) + "\r\n" + part + "\r\n";
            }
            sendAll(fd, status + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
            return;
        }
        // A Content-Length given in headers, in any case, is sent as it stands even when it
        // differs from the body, so tests can announce a wrong length.
        if (!hasLength)
            status += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        sendAll(fd, status + "\r\n" + (head ? std::string() : answer.body));
        return;
    case Behaviour::Silent:
        // Until the client closes its side, or stop().
        while (waitReadable(fd)) {
            char buffer[4096];
            // Whatever the client sends is read and discarded, so its writes never block.
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
        return;
    case Behaviour::SlowBody:
        // headers are kept, but the length comes from size and body is ignored; 100 bytes at 20 ms
        // take at least 2 s.
        if (!sendAll(fd, status + "Content-Length: " + std::to_string(answer.size) + "\r\n\r\n"))
            return;
        for (std::size_t i = 0; i < answer.size; ++i)
            if (!sleepUnlessStopped(answer.interval) || !sendAll(fd, "x"))
                return;
        return;
    case Behaviour::SlowHead: {
        // Lines of some 4 KiB: a client's limits on one header's length
        // (and on their number) take a long time to end the drip.
        const std::string head = status + "X-Drip: ";
        const std::string line = std::string(4000, 'x') + "\r\nX-Drip: ";
        for (std::size_t i = 0;; ++i) {
            // Byte i comes from head while i lies inside it and then cycles through line, so the
            // stream is the status line, then "X-Drip: " and endless 4000-byte values each
            // followed by a new X-Drip header, never reaching the blank line.
            const char next = i < head.size() ? head[i] : line[(i - head.size()) % line.size()];
            if (!sleepUnlessStopped(answer.interval) || !sendAll(fd, std::string(1, next)))
                return;
        }
    }
    case Behaviour::EndlessChunked: {
        if (!sendAll(fd, status + "Transfer-Encoding: chunked\r\n\r\n"))
            return;
        // The zero chunk is never sent; only a failed send, from a closed client or stop's
        // shutdown, ends the loop.
        const std::string piece = answer.body.empty() ? filler(16384) : answer.body;
        const std::string chunk = hex(piece.size()) + "\r\n" + piece + "\r\n";
        while (sendAll(fd, chunk)) {
        }
        return;
    }
    case Behaviour::Huge: {
        if (!sendAll(fd, status + (answer.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                                  : "Content-Length: " + std::to_string(answer.size) + "\r\n\r\n")))
            return;
        const std::string piece = filler(65536);
        // For a size of 150000 the pieces are 65536, 65536 and 18928 bytes.
        for (std::size_t sent = 0; sent < answer.size; sent += piece.size()) {
            const std::string part = piece.substr(0, std::min(piece.size(), answer.size - sent));
            if (!sendAll(fd, answer.chunked ? hex(part.size()) + "\r\n" + part + "\r\n" : part))
                return;
        }
        if (answer.chunked)
            sendAll(fd, "0\r\n\r\n");
        return;
    }
    case Behaviour::Garbage:
        // Neither the given body nor the default bytes begin with an HTTP status line.
        sendAll(fd, answer.body.empty() ? std::string("\x01\x02 no http here\r\n\r\n\xff\xfe", 22) : answer.body);
        return;
    case Behaviour::Close:
        // Nothing is sent; serve's shutdown and close end the connection.
        return;
    }
}

void TestHttpServer::serve(int fd)
{
    bool dripTls = false;
    std::chrono::milliseconds dripInterval{0};
    {
        // Copied once under the lock; this connection keeps the mode it began with.
        std::lock_guard lock(m_mutex);
        dripTls = m_dripTls;
        dripInterval = m_dripInterval;
    }
    Request request;
    // In drip mode no HTTP request is read or recorded.
    if (dripTls) {
        dripHandshake(fd, dripInterval);
    } else if (readRequest(fd, request)) {
        Answer chosen;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the answer is sent, so a test waiting for requests sees it even when
            // the answer never ends, as with Silent. The lookup order is the exact path, then the
            // default, then a built-in 404.
            m_requests.push_back(request);
            const auto found = m_answers.find(request.path);
            if (found != m_answers.end())
                chosen = found->second;
            else if (m_hasDefault)
                chosen = m_default;
            else
                chosen = Answer{404, "Not Found", {}, "not found"};
        }
        m_changed.notify_all();
        // Sent without the lock, since many behaviours block for a long time.
        answer(fd, request, chosen);
    }
    std::lock_guard lock(m_mutex);
    // fd leaves m_open under the lock before it is closed, so stop never shuts down a descriptor
    // number that was closed and may have been reused.
    m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace testsupport
