#pragma once

#include <memory>
#include <string>

// The WebSocket library's weak handle of one connection.
using ConnectionHandle = std::weak_ptr<void>;

// What connections and requests need of the WebSocket server: sending one
// message on a connection. Keeps the WebSocket library's headers out of
// everything but the server itself. Both calls throw when the handle no
// longer names a live connection.
class IWebSocketEndpoint {
public:
    virtual ~IWebSocketEndpoint() = default;
    virtual void sendText(const ConnectionHandle& handle, const std::string& text) = 0;
    virtual void sendBinary(const ConnectionHandle& handle, const std::string& bytes) = 0;
    // A live data frame: one that a lagging tab has no room for may be dropped.
    virtual void sendLive(const ConnectionHandle& handle, const std::string& bytes, bool binary)
    {
        if (binary)
            sendBinary(handle, bytes);
        else
            sendText(handle, bytes);
    }
    // The host part of the URI the connection's WebSocket request was made
    // to (the name or address under which the tab reached the engine); empty
    // when the handle names no live connection.
    virtual std::string requestHost(const ConnectionHandle&) { return {}; }
};
