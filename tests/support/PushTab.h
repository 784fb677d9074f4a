#pragma once

// A WebSocket tab that keeps every push it reads past, text or binary, so
// that a request never loses one and a later wait still finds it.
#include "tests/support/WsClient.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class PushTab {
public:
    explicit PushTab(std::chrono::milliseconds wait) : m_wait(wait) {}

    bool connect(std::uint16_t port) { return m_ws.connect(port); }
    bool logIn(const std::string& name) { return testsupport::logIn(m_ws, name, "pw-" + name, m_wait); }
    void close() { m_ws.close(); }
    void send(const std::string& text) { m_ws.send(text); }

    // Sends the command and waits for its reply; none when it does not come.
    std::optional<Frame> request(int type, const std::string& context)
    {
        const std::string id = "p" + std::to_string(++m_next);
        m_ws.send("{\"type\":" + std::to_string(type) + ",\"callbackId\":\"" + id + "\",\"context\":" + context + "}");
        const auto deadline = std::chrono::steady_clock::now() + m_wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = m_ws.receive(std::chrono::milliseconds(100));
            if (!message)
                continue;
            if (message->binary)
                if (auto frame = decodeFrame(message->payload); frame && frame->callbackId == id)
                    return *frame;
            keep(std::move(*message));
        }
        return std::nullopt;
    }

    // Takes the first push, read already or still to come, that matches.
    std::optional<WsMessage> take(const std::function<bool(const WsMessage&)>& match)
    {
        const auto deadline = std::chrono::steady_clock::now() + m_wait;
        for (;;) {
            const auto found = std::find_if(m_pushes.begin(), m_pushes.end(), match);
            if (found != m_pushes.end()) {
                WsMessage message = std::move(*found);
                m_pushes.erase(found);
                return message;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            if (auto message = m_ws.receive(std::chrono::milliseconds(100)))
                keep(std::move(*message));
        }
    }
    // Whether a push that matches has been read (nothing more is read).
    bool seen(const std::function<bool(const WsMessage&)>& match) const
    {
        return std::any_of(m_pushes.begin(), m_pushes.end(), match);
    }

    static constexpr std::size_t kMaxKept = 10000;

private:
    void keep(WsMessage message)
    {
        if (m_pushes.size() < kMaxKept)
            m_pushes.push_back(std::move(message));
    }

    std::chrono::milliseconds m_wait;
    WsClient m_ws;
    std::vector<WsMessage> m_pushes;
    int m_next = 0;
};

}  // namespace testsupport
