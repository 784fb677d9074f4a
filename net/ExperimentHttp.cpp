#include "net/ExperimentHttp.h"

#include "net/NameLookups.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace experiments {

namespace {
namespace http {

Poco::Timespan span(std::chrono::milliseconds d)
{
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(d.count()) * 1000);
}

// A peer that closes its end while a request body is written must not end
// the process; the engine ignores SIGPIPE as well (main).
void ignoreSigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

// One TLS client context for the process: the system's CAs, peer verified.
Poco::Net::Context::Ptr tlsContext()
{
    static std::once_flag once;
    static Poco::Net::Context::Ptr context;
    std::call_once(once, [] {
        Poco::Net::initializeSSL();
        context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                         Poco::Net::Context::VERIFY_RELAXED, 9, true);
    });
    return context;
}

// Ends an exchange once its deadline passes: a thread of its own shuts the
// connection down then, which ends a connect, a TLS handshake, a send or a
// read that waits, however slowly the server drips its bytes (a shutdown
// only: the descriptor stays open until this watch is gone). Joined by the
// destructor.
class DeadlineWatch {
public:
    DeadlineWatch(int descriptor, std::chrono::steady_clock::time_point deadline)
        : m_thread([this, descriptor, deadline] { watch(descriptor, deadline); })
    {
    }
    ~DeadlineWatch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    bool passed() const
    {
        std::lock_guard lock(m_mutex);
        return m_passed;
    }

private:
    void watch(int descriptor, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_until(lock, deadline, [this] { return m_done; }))
            return;
        m_passed = true;
        ::shutdown(descriptor, SHUT_RDWR);
    }

    mutable std::mutex m_mutex;  // guards m_done and m_passed
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_passed = false;
    std::thread m_thread;  // last: starts once the members above exist
};

// A socket whose descriptor exists before it connects, so that a cancel
// and the deadline can end every step of the exchange.
// The host name is looked up under the same deadline and cancel.
Poco::Net::StreamSocket newSocket(const ServerAddress& server, Poco::Net::SocketAddress& address,
                                  std::chrono::steady_clock::time_point deadline, HttpCancel* cancel)
{
    ignoreSigpipe();
    const std::string host = NameLookups::instance().resolve(server.host, deadline, cancel);
    try {
        address = Poco::Net::SocketAddress(host, server.port);
        return Poco::Net::StreamSocket(address.family());
    } catch (const Poco::Exception& e) {
        throw HttpSendError(e.displayText());
    }
}

// A second descriptor of a socket, for the watches' shutdown: it keeps the
// socket, and so the number the watches use, until they are gone, also when
// a failed TLS handshake has closed the socket's own descriptor.
class SocketCopy {
public:
    explicit SocketCopy(int descriptor) : m_descriptor(::dup(descriptor))
    {
        if (m_descriptor < 0)
            throw HttpSendError("no descriptor for the connection");
    }
    ~SocketCopy() { ::close(m_descriptor); }
    SocketCopy(const SocketCopy&) = delete;
    SocketCopy& operator=(const SocketCopy&) = delete;
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

// One connection to the server under the exchange's deadline and cancel:
// from construction on, both shut the connection down, which ends whatever
// step waits (connect, TLS handshake, send or read). The watches end before
// the socket closes.
class Exchange {
public:
    Exchange(const ServerAddress& server, const HttpLimits& limits, HttpCancel* cancel)
        : m_server(server),
          m_limits(limits),
          m_deadline(std::chrono::steady_clock::now() + limits.deadline),
          m_socket(checkedSocket(server, cancel, m_deadline, m_address)),
          m_watched(m_socket.impl()->sockfd())
    {
        const int descriptor = m_watched.get();
        m_deadlineWatch.emplace(descriptor, m_deadline);
        if (cancel && !cancel->watch(this, [descriptor] { ::shutdown(descriptor, SHUT_RDWR); }))
            throw HttpAnswerError("stopped");
        m_cancel = cancel;
    }
    ~Exchange()
    {
        if (m_cancel)
            m_cancel->unwatch(this);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    std::chrono::steady_clock::time_point deadline() const { return m_deadline; }
    bool stopped() const { return m_cancel && m_cancel->load(); }
    bool overDeadline() const
    {
        return m_deadlineWatch->passed() || std::chrono::steady_clock::now() > m_deadline;
    }
    // Whether the deadline's shutdown ended the connection.
    bool deadlinePassed() const { return m_deadlineWatch->passed(); }
    std::string tooLong() const { return " took longer than " + std::to_string(m_limits.deadline.count()) + " ms"; }

    // Connects (with TLS for https) and sends the request. A failure that the
    // cancel caused is HttpAnswerError "stopped", one past the deadline says so.
    Poco::Net::HTTPClientSession& send(const HttpRequestSpec& spec);

private:
    static Poco::Net::StreamSocket checkedSocket(const ServerAddress& server, HttpCancel* cancel,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 Poco::Net::SocketAddress& address)
    {
        if (cancel && cancel->load())
            throw HttpAnswerError("stopped");
        return newSocket(server, address, deadline, cancel);
    }
    void open();
    void sendRequest(const HttpRequestSpec& spec);

    const ServerAddress& m_server;
    const HttpLimits& m_limits;
    const std::chrono::steady_clock::time_point m_deadline;
    Poco::Net::SocketAddress m_address;
    Poco::Net::StreamSocket m_socket;
    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    SocketCopy m_watched;
    HttpCancel* m_cancel = nullptr;  // set once it watches this exchange
    std::optional<DeadlineWatch> m_deadlineWatch;  // last: ends first
};

void Exchange::open()
{
    try {
        m_socket.connect(m_address, span(m_limits.connectTimeout));
        m_socket.setSendTimeout(span(m_limits.sendTimeout));
        m_socket.setReceiveTimeout(span(m_limits.receiveTimeout));
        m_socket.setNoDelay(true);
        if (m_server.scheme == "https")
            m_socket = Poco::Net::SecureStreamSocket::attach(m_socket, m_server.host, tlsContext());
        m_session = std::make_unique<Poco::Net::HTTPClientSession>(m_socket);
        m_session->setKeepAlive(false);
    } catch (const Poco::Exception& e) {
        throw HttpSendError(e.displayText());
    }
}

Poco::Net::HTTPRequest makeRequest(const ServerAddress& server, const HttpRequestSpec& spec)
{
    Poco::Net::HTTPRequest request(spec.method, spec.target, spec.version);
    request.setHost(server.host, server.port);
    if (!spec.body.empty() || spec.method == "POST") {
        request.setContentType(spec.contentType);
        request.setContentLength64(static_cast<Poco::Int64>(spec.body.size()));
    }
    return request;
}

void Exchange::sendRequest(const HttpRequestSpec& spec)
{
    try {
        Poco::Net::HTTPRequest request = makeRequest(m_server, spec);
        std::ostream& out = m_session->sendRequest(request);
        out.write(spec.body.data(), static_cast<std::streamsize>(spec.body.size()));
        out.flush();
        if (!out)
            throw HttpSendError("the request body could not be sent");
    } catch (const Poco::Exception& e) {
        throw HttpSendError(e.displayText());
    } catch (const HttpSendError&) {
        throw;
    } catch (const std::exception& e) {
        throw HttpSendError(e.what());
    }
}

Poco::Net::HTTPClientSession& Exchange::send(const HttpRequestSpec& spec)
{
    try {
        open();
        sendRequest(spec);
    } catch (const HttpSendError&) {
        if (stopped())
            throw HttpAnswerError("stopped");
        if (overDeadline())
            throw HttpSendError("connecting and sending" + tooLong());
        throw;
    }
    if (overDeadline())
        throw HttpSendError("connecting and sending" + tooLong());
    return *m_session;
}

// The body within the cap and the deadline. Reads what the stream buffer
// holds, else blocks for one refill (at most the receive time-out), so that
// the deadline and the stop flag are checked between the server's writes.
std::string readBody(std::istream& in, const HttpLimits& limits, std::chrono::steady_clock::time_point deadline,
                     const HttpCancel* stop)
{
    std::string body;
    std::streambuf* buffer = in.rdbuf();
    char chunk[65536];
    for (;;) {
        if (stop && stop->load())
            throw HttpAnswerError("stopped");
        if (std::chrono::steady_clock::now() > deadline)
            throw HttpAnswerError("the answer took longer than " + std::to_string(limits.deadline.count()) + " ms");
        const std::streamsize available = buffer->in_avail();
        if (available > 0) {
            const auto n = buffer->sgetn(chunk, std::min<std::streamsize>(available, sizeof chunk));
            body.append(chunk, static_cast<std::size_t>(n));
        } else {
            const auto c = buffer->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                // A cancel ends the answer early: no answer then.
                if (stop && stop->load())
                    throw HttpAnswerError("stopped");
                return body;
            }
            body.push_back(std::char_traits<char>::to_char_type(c));
        }
        if (body.size() > limits.maxBodyBytes)
            throw HttpAnswerError("the answer is longer than " + std::to_string(limits.maxBodyBytes) + " bytes");
    }
}

}  // namespace http
}  // namespace

std::string ServerAddress::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

std::optional<ServerAddress> parseServerUrl(const std::string& text, std::uint16_t defaultPort,
                                            const std::string& defaultPath, std::string* problem)
{
    auto refuse = [&](const std::string& why) -> std::optional<ServerAddress> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    if (text.empty())
        return std::nullopt;
    if (text.size() > 2048)
        return refuse("the address is longer than 2048 bytes");
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return refuse("the address holds a blank or a control character");
    try {
        const Poco::URI uri(text);
        ServerAddress address;
        address.scheme = uri.getScheme();
        if (address.scheme != "http" && address.scheme != "https")
            return refuse("the address is no http or https URL");
        if (!uri.getUserInfo().empty())
            return refuse("the address holds a user name or password; credentials do not belong in an address");
        if (uri.getHost().empty())
            return refuse("the address names no host");
        if (!uri.getFragment().empty())
            return refuse("the address has a fragment");
        address.host = uri.getHost();
        const unsigned short port = uri.getSpecifiedPort();
        address.port = port != 0 ? port : (defaultPort != 0 ? defaultPort : uri.getPort());
        address.path = uri.getPathAndQuery();
        if (address.path.empty() || address.path == "/")
            address.path = defaultPath;
        return address;
    } catch (const Poco::Exception& e) {
        return refuse("the address cannot be read: " + e.displayText());
    }
}

void HttpCancel::cancel()
{
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    for (auto& [key, abort] : m_aborts)
        abort();
    m_aborts.clear();
}

bool HttpCancel::watch(const void* key, std::function<void()> abort)
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled)
        return false;
    m_aborts[key] = std::move(abort);
    return true;
}

void HttpCancel::unwatch(const void* key)
{
    std::lock_guard lock(m_mutex);
    m_aborts.erase(key);
}

std::optional<std::string> HttpAnswer::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    return std::nullopt;
}

HttpAnswer httpRequest(const ServerAddress& server, const HttpRequestSpec& spec, const HttpLimits& limits,
                       HttpCancel* cancel)
{
    http::Exchange exchange(server, limits, cancel);
    Poco::Net::HTTPClientSession& session = exchange.send(spec);
    try {
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        HttpAnswer answer;
        answer.status = static_cast<int>(response.getStatus());
        answer.reason = response.getReason();
        for (const auto& [key, value] : response)
            answer.headers.emplace_back(key, value);
        const Poco::Int64 announced = response.getContentLength64();
        if (announced > 0 && static_cast<std::uint64_t>(announced) > limits.maxBodyBytes)
            throw HttpAnswerError("the answer announces " + std::to_string(announced) + " bytes, more than " +
                                  std::to_string(limits.maxBodyBytes));
        answer.body = http::readBody(in, limits, exchange.deadline(), cancel);
        // The deadline's shutdown ends a body without a length as if whole.
        if (exchange.deadlinePassed())
            throw HttpAnswerError("the answer" + exchange.tooLong());
        // A length-delimited body that ends early is cut, as a cut chunk is
        // (no body follows a HEAD request or a 1xx, 204 or 304 answer).
        const bool bodyFollows = spec.method != "HEAD" && answer.status >= 200 && answer.status != 204 &&
                                 answer.status != 304;
        if (bodyFollows && !response.getChunkedTransferEncoding() && announced >= 0 &&
            answer.body.size() < static_cast<std::uint64_t>(announced)) {
            if (exchange.overDeadline())
                throw HttpAnswerError("the answer" + exchange.tooLong());
            throw HttpAnswerError("the answer ended after " + std::to_string(answer.body.size()) + " of " +
                                  std::to_string(announced) + " announced bytes");
        }
        return answer;
    } catch (const HttpAnswerError&) {
        throw;
    } catch (const std::exception& e) {
        // A read that a shutdown ended fails for the shutdown's reason.
        if (exchange.stopped())
            throw HttpAnswerError("stopped");
        if (exchange.overDeadline())
            throw HttpAnswerError("the answer" + exchange.tooLong());
        if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
            throw HttpAnswerError(poco->displayText());
        throw HttpAnswerError(e.what());
    }
}

void httpSendOnly(const ServerAddress& server, const HttpRequestSpec& spec, const HttpLimits& limits,
                  HttpCancel* cancel)
{
    http::Exchange exchange(server, limits, cancel);
    exchange.send(spec);
}

std::string percentEncode(const std::string& text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

std::optional<std::int64_t> parseHttpDate(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    try {
        Poco::DateTime date;
        int zone = 0;
        if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, text, date, zone))
            return std::nullopt;
        // As the built-in date, which is GMT: the zone is not applied.
        return static_cast<std::int64_t>(date.timestamp().epochTime());
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

}  // namespace experiments
