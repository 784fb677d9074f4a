#pragma once

#include "net/TCPConnectionManager.h"
#include "net/TCPMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The sockets and the I/O thread of data sharing: listens for other
// instances, registers every accepted connection with the router under the
// peer's address, and opens outgoing connections on request. Every accept,
// read and write completion, and with them every message handler, runs on
// the server's one I/O thread.
class CTCPServer {
public:
    using LogSink = std::function<void(const std::string&)>;

    struct Options {
        // Address to listen on ("0.0.0.0": every IPv4 address).
        std::string listenAddress = "0.0.0.0";
        // A connection on which nothing moved for this long is closed.
        std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};
        // Each message must arrive whole in time, however slowly its bytes
        // keep coming: its header within headerTimeout of the connection's
        // start, the end of the message before or this side's last write on
        // the connection (none is due while this side writes), and its body
        // within bodyTimeout plus one second for every bodyBytesPerSecond
        // bytes it announced. A connection that misses either is reset.
        std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
        std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
        std::uint64_t bodyBytesPerSecond = std::uint64_t{256} << 10;
        // A send fails when no byte of it could be written for this long,
        // and when the message is not written whole within writeTimeout plus
        // one second for every writeBytesPerSecond bytes of it (none when
        // 0), however slowly the peer keeps reading.
        std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
        std::uint64_t writeBytesPerSecond = std::uint64_t{256} << 10;
        // An outgoing connect gives up after this long.
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
        // Largest body accepted from a peer, and the follow-count bound.
        std::uint64_t maxBodyLength = CTCPMessage::kDefaultMaxBodyLength;
        std::int32_t maxFollowCount = 4096;
        // Messages waiting to be written on one connection.
        std::size_t maxQueuedWrites = 64;
        // Where errors are told; standard output when empty.
        LogSink log;
    };

    // The body cap in bytes from the configured size in megabytes (the
    // default when not positive).
    static std::uint64_t maxBodyLengthFromMegabytes(long long megabytes);

    // Listens on the port with the process-wide router and default options.
    explicit CTCPServer(int port);
    // Port 0 takes a free port (see port()). Binding or listening failing
    // throws the socket layer's error; no thread is started then.
    CTCPServer(int port, CTCPConnectionManager& router, Options options);
    // Stops accepting, closes and forgets every connection this server made
    // (their senders return false) and joins the I/O thread. Not to be
    // called from a message handler.
    ~CTCPServer();
    CTCPServer(const CTCPServer&) = delete;
    CTCPServer& operator=(const CTCPServer&) = delete;

    // Connects to the peer's numeric IPv4 or IPv6 address (a scope kept) and
    // registers the connection under the address text as given. A text that
    // is no numeric address throws the parse error. Connect errors and the
    // time-out are logged. True when a connection under that name is
    // registered afterwards, the new one or one the peer opened before.
    bool connectToPeer(const std::string& address, int port);

    // The port listened on.
    std::uint16_t port() const;
    CTCPConnectionManager& router() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};
