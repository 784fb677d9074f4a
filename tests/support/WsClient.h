#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One received WebSocket message.
struct WsMessage {
    bool binary = false;
    std::string payload;
    // When the client's event loop took the message off the socket.
    std::chrono::steady_clock::time_point received;
};

// A decoded reply or push frame of the engine.
struct Frame {
    std::int32_t kind = 0;
    std::int32_t code = 0;
    std::string callbackId;
    std::string payload;
};

std::optional<Frame> decodeFrame(const std::string& bytes);

// A blocking WebSocket client for tests, running its own event loop thread.
class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to ws://127.0.0.1:port/; an empty origin sends no Origin header.
    // Connecting again replaces the connection: the earlier one stays open
    // but is no longer heard, and the client is open once the new one is.
    bool connect(std::uint16_t port, const std::string& origin = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Nothing is sent while the connection is not open.
    void send(const std::string& text);
    void sendBinary(const std::string& bytes);
    std::optional<WsMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends a request and waits for the frame carrying its callbackId, skipping pushes.
    std::optional<Frame> request(int type, const std::string& callbackId, const std::string& context = "{}",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Keeps the pushes that request() skips (at most kMaxKeptPushes), for takePushes.
    static constexpr std::size_t kMaxKeptPushes = 10000;
    void keepPushes(bool keep);
    std::vector<Frame> takePushes();
    // Stops and resumes reading from the socket, like a tab that has stopped
    // taking what the engine sends. While paused the client sends nothing either.
    void pauseReading();
    void resumeReading();
    // The socket's receive buffer in bytes (0: the system's default); set before connect().
    void setReceiveBuffer(int bytes);
    void close();
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool isOpen() const;
    // The close code the server sent, 0 while open or when none.
    int closeCode() const;

private:
    bool isOpenForSending() const;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Logs the tab in with command 2 (the account is made on first use); true
// when the engine accepted the login.
bool logIn(WsClient& tab, const std::string& name, const std::string& password = "pw",
           std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testsupport
