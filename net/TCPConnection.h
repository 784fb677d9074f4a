#pragma once

#include "net/TCPMessage.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class CTCPConnectionManager;

// One data-sharing connection, made by CTCPServer for an accepted or an
// outgoing socket. Its socket and I/O live on the server's I/O thread; these
// operations may be called from any thread.
class CTCPConnection : public std::enable_shared_from_this<CTCPConnection> {
public:
    struct Impl;
    // How the connection ended.
    enum class End {
        Open,        // not yet
        PeerClosed,  // the peer closed it in order
        PeerReset,   // the peer reset it, refusing what was still under way
        Closed,      // closed here, timed out or failed otherwise
    };
    explicit CTCPConnection(std::unique_ptr<Impl> impl);
    ~CTCPConnection();
    CTCPConnection(const CTCPConnection&) = delete;
    CTCPConnection& operator=(const CTCPConnection&) = delete;

    // The peer's address as text (dotted decimal for IPv4) and port, read
    // when the connection was made.
    const std::string& remoteAddress() const;
    std::uint16_t remotePort() const;

    // Queues the message and waits until all its bytes are written. False
    // when the connection is closed or fails, when no byte could be written
    // for the server's send time-out or the message was not written whole by
    // its deadline (the connection is then reset), or when too many messages
    // are queued. Called on the I/O thread itself (from a handler), it only
    // queues and answers true.
    bool writeMessage(CTCPMessage message);
    // Closes the socket; reads and writes under way fail, waiting senders
    // return false. Idempotent.
    void close();
    bool isOpen() const;
    // Waits until the connection has ended or the time has passed; how it
    // ended (Open when it has not).
    End waitEnded(std::chrono::milliseconds bound) const;

    // Starts reading messages for the router, which knows the connection by
    // name. CTCPConnectionManager::addConnection calls it.
    void startReading(CTCPConnectionManager& router, const std::string& name);
    // The server that made the connection.
    const void* owner() const;

private:
    std::unique_ptr<Impl> m_impl;
};
