#pragma once

// HTTP requests to the experiment server and the update resource, with
// time-outs and size caps on every answer. The HTTP library stays inside
// ExperimentHttp.cpp.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace experiments {

// Largest answer of a request, unless the request sets its own cap.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
// Largest answer of the files request, which carries Base64 zip archives.
constexpr std::size_t kMaxFilesAnswerBytes = 128 * 1024 * 1024;

// Time-outs and caps of one request.
struct HttpLimits {
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds sendTimeout{10000};
    // Longest wait for any one read of the answer.
    std::chrono::milliseconds receiveTimeout{10000};
    // Longest time for the whole exchange: connecting, TLS, sending, the
    // answer's headers and its body (a server that trickles its answer byte
    // by byte is cut off here, whatever the per-read time-out).
    std::chrono::milliseconds deadline{120000};
    // Largest answer body; a longer one fails the request.
    std::size_t maxBodyBytes = kMaxAnswerBytes;
};

// A server address from the configuration: http or https, a host, a port and
// a path. Never holds user information (credentials).
struct ServerAddress {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // starts with "/" or is empty
    // scheme://host:port + path (host in brackets when it is an IPv6 address).
    std::string text() const;
};

// Reads a configured URL. Empty text gives none without a message; text that
// is no http(s) URL with a host, or that carries user information, gives none
// and `problem` says why. A URL without a port gets `defaultPort` (0: the
// scheme's), one without a path (or "/") gets `defaultPath`.
std::optional<ServerAddress> parseServerUrl(const std::string& text, std::uint16_t defaultPort,
                                            const std::string& defaultPath, std::string* problem = nullptr);

struct HttpAnswer {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool success() const { return status >= 200 && status <= 299; }
    // The first value of the header (names compared without case); none when missing.
    std::optional<std::string> header(const std::string& name) const;
};

// Sending failed (no connection, refused, time-out while connecting or sending).
class HttpSendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The answer could not be read: time-out, over the cap or the deadline,
// malformed, or stopped.
class HttpAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpRequestSpec {
    std::string method = "GET";
    std::string version = "HTTP/1.1";
    // The request target as sent; the client sends absolute targets
    // (the whole URI) to the experiment server.
    std::string target;
    std::string contentType;  // with a body
    std::string body;
};

// Cancels the requests that watch it, once and for good: a request under way
// (connecting, sending or reading) has its connection shut down at once, a
// later request fails.
class HttpCancel {
public:
    void cancel();
    bool load() const { return m_cancelled.load(); }
    explicit operator bool() const { return load(); }

    // While watched, `abort` is called (once) by cancel(); false, with
    // nothing kept, when cancelled already.
    bool watch(const void* key, std::function<void()> abort);
    void unwatch(const void* key);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;  // guards m_aborts and orders them with cancel()
    std::map<const void*, std::function<void()>> m_aborts;
};

// Sends the request on a new connection to the address's host and port and
// reads the whole answer within the limits; the deadline ends the exchange
// wherever it is. A body shorter than its Content-Length is refused.
// `cancel`, when given, ends the exchange once cancelled (HttpAnswerError
// "stopped"). Throws HttpSendError or HttpAnswerError.
HttpAnswer httpRequest(const ServerAddress& server, const HttpRequestSpec& request, const HttpLimits& limits,
                       HttpCancel* cancel = nullptr);

// Connects and sends the request without reading an answer, under the same
// deadline and cancel as httpRequest, and throws as it does. The
// reachability probe.
void httpSendOnly(const ServerAddress& server, const HttpRequestSpec& request, const HttpLimits& limits,
                  HttpCancel* cancel = nullptr);

// Percent-encodes everything but unreserved characters (RFC 3986: letters,
// digits, "-", ".", "_", "~").
std::string percentEncode(const std::string& text);

// An HTTP date ("Fri, 22 Sep 2017 22:00:05 GMT", RFC 1123) as seconds since
// the epoch; none when it cannot be read.
std::optional<std::int64_t> parseHttpDate(const std::string& text);

}  // namespace experiments
