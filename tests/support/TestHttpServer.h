#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A small HTTP/1.1 server on 127.0.0.1 for the tests of HTTP clients. It
// answers from a table of path -> answer, one request per connection
// ("Connection: close"), each connection on a thread of its own, all joined
// by stop() and the destructor.
//
// Request targets may be in origin form ("/a/b?x=1") or absolute form
// ("http://127.0.0.1:PORT/a/b"); the table is keyed by the path alone
// (without the query). A target that is empty or "*" is looked up as "".
// Paths without an entry get 404. Every request is recorded for the test to
// inspect.
//
// Besides plain answers an entry can behave like a hostile or broken server
// (see Behaviour), so that a client's time-outs and size caps can be tested.
class TestHttpServer {
public:
    enum class Behaviour {
        Normal,          // status line, headers, body (Content-Length set unless given, or chunked)
        Silent,          // reads the request and never answers (until the client goes or stop())
        SlowBody,        // headers with a Content-Length of `size`, then one byte per `interval`
        SlowHead,        // the status line and headers without end, one byte per `interval`
        EndlessChunked,  // chunked body, chunks of `body` (or filler) until the client goes
        Huge,            // a body of `size` filler bytes; Content-Length announced unless `chunked`
        Garbage,         // `body` (or bytes that are no HTTP) instead of an answer, then closes
        Close,           // closes the connection without answering
    };

    struct Answer {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        Behaviour behaviour = Behaviour::Normal;
        std::size_t size = 0;  // SlowBody, Huge: bytes announced or sent
        bool chunked = false;  // Normal, Huge: chunked instead of Content-Length
        std::chrono::milliseconds interval{20};  // SlowBody, SlowHead: pause between bytes
    };

    struct Request {
        std::string method;
        std::string target;  // as sent
        std::string path;    // the target's path, without scheme, authority and query
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first value of the header (names compared without case), or "".
        std::string header(const std::string& name) const;
    };

    // Listens at once on 127.0.0.1, on the port or (0) an ephemeral one.
    explicit TestHttpServer(std::uint16_t port = 0);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // Sets (or replaces) the answer for the path, also while running.
    void set(const std::string& path, Answer answer);
    void setXml(const std::string& path, const std::string& xml, int status = 200);
    void remove(const std::string& path);
    // Answers every path without an entry with this (instead of 404).
    void setDefault(Answer answer);

    // The requests received so far (complete requests, in arrival order).
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Connections accepted so far (also those that sent no complete request).
    std::size_t connectionCount() const;
    // Waits (at most `bound`) until at least n requests, or n connections, have come.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
    bool waitForConnections(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

    // From now on every connection meets a TLS server whose handshake never
    // ends: it reads the client's first record (the ClientHello), announces a
    // 16 KiB handshake record and sends one byte of it per `interval`.
    void dripTlsHandshake(std::chrono::milliseconds interval);
    // Such connections whose ClientHello was read (their drip began).
    std::size_t tlsHellos() const;
    // Waits (at most `bound`) until n such connections have either begun
    // their drip or ended before their ClientHello was whole.
    bool waitForTlsOutcomes(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

    // Closes the listening socket and every connection, and joins all threads.
    void stop();

    // An XML document nested `depth` elements deep.
    static std::string deepXml(std::size_t depth);

private:
    void acceptLoop();
    void serve(int fd);
    bool readRequest(int fd, Request& request);
    // Reads a whole TLS record from fd; false when the connection ends first.
    bool readTlsRecord(int fd);
    void dripHandshake(int fd, std::chrono::milliseconds interval);
    void answer(int fd, const Request& request, const Answer& answer);
    bool sendAll(int fd, const std::string& bytes);
    // Waits until fd is readable (true) or the server stops (false).
    bool waitReadable(int fd);
    bool sleepUnlessStopped(std::chrono::milliseconds d);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};  // a pipe written by stop() to wake every poll
    std::uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopped = false;
    std::map<std::string, Answer> m_answers;
    bool m_hasDefault = false;
    Answer m_default;
    std::vector<Request> m_requests;
    std::size_t m_connections = 0;
    bool m_dripTls = false;
    std::chrono::milliseconds m_dripInterval{0};
    std::size_t m_tlsHellos = 0;
    std::size_t m_tlsWithoutHello = 0;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;  // connection sockets still open
};

}  // namespace testsupport
