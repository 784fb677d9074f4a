#pragma once

#include "session/WebSocketEndpoint.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Records what would go out on the wire; a handle that has expired fails like a closed tab.
class FakeEndpoint : public IWebSocketEndpoint {
public:
    struct Sent {
        bool binary;
        std::string bytes;
    };

    void sendText(const ConnectionHandle& handle, const std::string& text) override { record(handle, false, text); }
    void sendBinary(const ConnectionHandle& handle, const std::string& bytes) override { record(handle, true, bytes); }

    // The host every connection's WebSocket request names ("" when unset).
    void setRequestHost(std::string host)
    {
        std::lock_guard lock(m_mutex);
        m_host = std::move(host);
    }
    std::string requestHost(const ConnectionHandle&) override
    {
        std::lock_guard lock(m_mutex);
        return m_host;
    }

    std::vector<Sent> sent()
    {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    void record(const ConnectionHandle& handle, bool binary, const std::string& bytes)
    {
        if (handle.expired())
            throw std::runtime_error("connection gone");
        std::lock_guard lock(m_mutex);
        m_sent.push_back({binary, bytes});
    }

    std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::string m_host;
};
