#pragma once

#include "app/OriginPolicy.h"
#include "app/Request.h"
#include "app/UploadId.h"
#include "app/WebSocketEndpoint.h"
#include "session/SessionMap.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The WebSocket and HTTP server the front end connects to. The event loop
// runs on the thread that calls run(); two workers carry out the requests.
class CWebServer : public IWebSocketEndpoint {
public:
    CWebServer();
    ~CWebServer() override;
    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    static CWebServer* getInstance();

    bool init();
    // Binds the port, or the first free fall-back port; returns the port in
    // use (the end of the fall-back range when none could be bound).
    std::uint16_t listen(std::uint16_t port);
    // Serves until shutdown(); 1 after an orderly stop, -1 when it could not serve.
    int run();
    // Tells every tab to close, stops the workers and the event loop.
    void shutdown();
    bool isRunning() const { return m_loopRunning; }

    std::shared_ptr<CZelDIMSessionInfo> findSession(const ConnectionHandle& handle) const;
    CSessionMap& getSessionMap() { return m_sessions; }
    std::uint16_t getPort() const { return m_port; }
    std::string getUploadId() const { return m_uploadId.text; }

    // Web origins allowed besides local and same-host pages.
    void setExtraOrigins(std::vector<std::string> origins) { m_originRules.extraOrigins = std::move(origins); }
    // Whether the Origin "null" is accepted from clients on this computer.
    void setAllowNullOriginFromLoopback(bool allow) { m_originRules.allowNullFromLoopback = allow; }
    // Seconds since the epoch, for the upload-id lifetime.
    void setClock(std::function<std::time_t()> clock) { m_clock = std::move(clock); }
    void setFallbackPorts(std::uint16_t first, std::uint16_t count);
    // Larger messages close the connection with 1009; set before init().
    void setMaxMessageSize(std::size_t bytes) { m_maxMessageSize = bytes; }
    static constexpr std::size_t kMaxMessageSize = 64 * 1024 * 1024;

    void sendText(const ConnectionHandle& handle, const std::string& text) override;
    void sendBinary(const ConnectionHandle& handle, const std::string& bytes) override;

private:
    struct Impl;

    void onOpen(const ConnectionHandle& handle);
    void onClose(const ConnectionHandle& handle);
    void onMessage(const ConnectionHandle& handle, const std::string& text);
    void onHttp(const ConnectionHandle& handle);
    bool onValidate(const ConnectionHandle& handle);
    void sendUploadId(const ConnectionHandle& handle, const std::string& text);
    void workerLoop();
    void stopWorkers();
    void joinUploads(bool all);

    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 3000;
    int m_listening = 0;
    bool m_bound = false;
    std::atomic<bool> m_loopRunning{false};
    std::atomic<bool> m_stopRequested{false};
    CSessionMap m_sessions;

    std::mutex m_queueMutex;  // guards m_queue and m_workersRunning
    std::condition_variable m_queueCondition;
    std::deque<CRequest> m_queue;
    bool m_workersRunning = true;
    std::vector<std::thread> m_workers;

    // Upload gate; touched only on the event-loop thread.
    UploadId m_uploadId;
    ConnectionHandle m_uploadOwner;

    struct Upload {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_uploadMutex;  // guards m_uploads
    std::list<Upload> m_uploads;

    OriginRules m_originRules;  // set before run(); read on the event-loop thread
    std::function<std::time_t()> m_clock;
    std::size_t m_maxMessageSize = kMaxMessageSize;
    std::uint16_t m_fallbackFirst = 5000;
    std::uint16_t m_fallbackCount = 10;
};
