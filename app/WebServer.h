#pragma once

#include "app/OriginPolicy.h"
#include "app/Request.h"
#include "app/UploadId.h"
#include "common/FinishingThreads.h"
#include "session/WebSocketEndpoint.h"
#include "session/SessionMap.h"
#include "session/SessionReaper.h"
#include "session/TaskPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The WebSocket and HTTP server the front end connects to. The event loop
// runs on the thread that calls run(); two workers carry out the requests.
// The requests of one tab run one at a time in arrival order, those of
// different tabs in parallel. Everything sent to a tab waits in its outbox
// until the event loop hands it to the WebSocket library, so each tab's
// unsent output is bounded.
//
// Requests whose cost grows with the data (CRequest::TaskKind::Analysis) and
// those that hash a password (Password) run as tasks of two small pools
// instead of on a worker: the worker goes on with other tabs while the tab's
// later requests wait for the task's reply. A task that finds its pool's
// waiting line full is answered kBusyText. The other tabs of a session whose
// task runs wait for it as well (its commands run one at a time), without
// holding a worker. Closing a tab cancels its tasks.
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
    // Sessions of closed tabs whose end still runs.
    std::size_t endingSessions() { return m_reaper->ending(); }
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
    // Larger upload bodies are refused with 413, by their Content-Length before they are read.
    static constexpr std::size_t kMaxUploadBytes = 64 * 1024 * 1024;
    // Uploads running at once; one more is answered 503.
    static constexpr std::size_t kMaxRunningUploads = 4;
    // The uploads still running (an upload's work goes on after its answer).
    std::size_t runningUploads();
    // A longer message asking for an upload id gets its id without a callbackId.
    static constexpr std::size_t kMaxUploadIdRequest = 64 * 1024;

    // A tab with more requests (or request bytes) waiting than this is closed
    // with kCloseRequestFlood.
    void setRequestLimits(std::size_t requests, std::size_t bytes);
    static constexpr std::size_t kMaxWaitingRequests = 4096;
    static constexpr std::size_t kMaxWaitingBytes = 64 * 1024 * 1024;
    // Output that a tab has not taken yet: live data frames beyond liveBytes are
    // dropped; a reply or push beyond totalBytes closes the tab with kCloseOutputBacklog.
    void setSendLimits(std::size_t liveBytes, std::size_t totalBytes);
    // Live data frames sent to a tab within this time of a drain leave
    // together, so the event loop wakes once per batch; replies leave at
    // once and take waiting frames with them. 0 sends every frame at once.
    void setLiveBatch(std::chrono::milliseconds batch) { m_liveBatchMs = batch.count(); }
    static constexpr std::chrono::milliseconds kLiveBatch{5};
    static constexpr std::size_t kMaxLiveBacklog = 1024 * 1024;
    static constexpr std::size_t kMaxOutputBacklog = 32 * 1024 * 1024;
    // Analyses and fits running at once engine-wide, and how many more wait.
    static constexpr std::size_t kMaxRunningAnalyses = 2;
    static constexpr std::size_t kMaxWaitingAnalyses = 64;
    // Logins and password changes hashing at once, and how many more wait.
    static constexpr std::size_t kMaxRunningHashes = 2;
    static constexpr std::size_t kMaxWaitingHashes = 128;
    // The error text (code -1) of a task that finds its waiting line full.
    static constexpr const char* kBusyText = "Engine busy, try again";

    struct TaskStats {
        CTaskPool::Stats analyses;
        CTaskPool::Stats hashes;
        std::size_t workerRequests = 0;  // running on the workers
        std::size_t parkedTabs = 0;      // waiting for a task of their session
    };
    TaskStats taskStats();
    // Runs in every task under its session's command mutex, before the
    // handler; for tests, which hold tasks there. Set before run().
    using TaskGate = std::function<void(CRequest::TaskKind, const cancellation::Token&)>;
    void setTaskGate(TaskGate gate) { m_taskGate = std::move(gate); }

    static constexpr std::uint16_t kCloseRequestFlood = 1008;  // policy violation
    static constexpr std::uint16_t kCloseOutputBacklog = 1013;  // try again later

    struct OutputStats {
        std::size_t queuedBytes = 0;  // waiting in the outboxes and in the WebSocket library
        std::size_t droppedLiveFrames = 0;
        std::size_t backlogCloses = 0;
        std::size_t noDelayConnections = 0;  // opened with Nagle switched off, read back
        std::size_t drains = 0;  // times the event loop handed a tab's waiting messages over
    };
    OutputStats outputStats() const;

    void sendText(const ConnectionHandle& handle, const std::string& text) override;
    void sendBinary(const ConnectionHandle& handle, const std::string& bytes) override;
    void sendLive(const ConnectionHandle& handle, const std::string& bytes, bool binary) override;
    std::string requestHost(const ConnectionHandle& handle) override;

private:
    struct Impl;
    struct Outbox;
    struct TabQueue;

    void onOpen(const ConnectionHandle& handle);
    void setNoDelay(const ConnectionHandle& handle);
    void onClose(const ConnectionHandle& handle);
    void onMessage(const ConnectionHandle& handle, const std::string& text);
    void onHttp(const ConnectionHandle& handle);
    // The status that refuses an HTTP request by its head (method, resource
    // and framing fields), before its body is read; 0 lets it go on.
    int headRefusal(const std::string& method, const std::string& resource, const std::string* contentLength,
                    const std::string* transferEncoding);
    // The status that refuses an upload of that body length; 0 lets it run.
    int uploadRefusal(const std::string& method, const std::string& resource, std::size_t bodyLength);
    bool onValidate(const ConnectionHandle& handle);
    void sendUploadId(const ConnectionHandle& handle, const std::string& text);
    void workerLoop();
    // Runs the request as a task of its kind's pool; false when the pool
    // refused it (the tab is then still running).
    bool startTask(const std::shared_ptr<TabQueue>& tab, CRequest request, CRequest::TaskKind kind);
    // The tab's request has ended: its next request, and the tabs that waited
    // for the session's task, may run.
    void releaseTab(const std::shared_ptr<TabQueue>& tab, const CZelDIMSessionInfo* session, bool wasTask);
    void stopWorkers();
    void send(const ConnectionHandle& handle, const std::string& bytes, bool binary, bool live);
    // On the event loop: hands an outbox's messages to the WebSocket library,
    // and reads back how much of them the library still holds.
    void drain(const ConnectionHandle& handle, const std::shared_ptr<Outbox>& box);
    void measure(const ConnectionHandle& handle, const std::shared_ptr<Outbox>& box);
    void postClose(const ConnectionHandle& handle, std::uint16_t code, const std::string& reason);

    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 3000;
    int m_listening = 0;
    bool m_bound = false;
    std::atomic<bool> m_loopRunning{false};
    std::atomic<bool> m_stopRequested{false};
    // Ends closed tabs' sessions off the event loop and the workers; stopped
    // (joined) before anything the sessions use goes.
    std::shared_ptr<CSessionReaper> m_reaper = CSessionReaper::create();
    CSessionMap m_sessions;

    std::mutex m_queueMutex;  // guards m_tabs, m_ready, the tab queues and m_workersRunning
    std::condition_variable m_queueCondition;
    std::map<ConnectionHandle, std::shared_ptr<TabQueue>, std::owner_less<ConnectionHandle>> m_tabs;
    // Tabs with a request waiting and none running, in the order they became ready.
    std::deque<std::shared_ptr<TabQueue>> m_ready;
    bool m_workersRunning = true;
    std::size_t m_maxWaitingRequests = kMaxWaitingRequests;
    std::size_t m_maxWaitingBytes = kMaxWaitingBytes;
    std::mutex m_workersMutex;  // guards m_workers: run() starts them while a shutdown may stop them
    std::vector<std::thread> m_workers;
    // What runs of each session with requests running: a session with a task
    // keeps the tabs that came to it meanwhile parked here. An entry lives
    // only while a request of the session runs, which holds the session.
    struct SessionUse {
        std::size_t inlineRequests = 0;  // on workers
        bool task = false;
        std::vector<std::shared_ptr<TabQueue>> parked;
    };
    std::map<const CZelDIMSessionInfo*, SessionUse> m_sessionUse;  // guarded by m_queueMutex
    std::condition_variable m_sessionIdle;  // a session's worker requests have ended
    CTaskPool m_analysisTasks{kMaxRunningAnalyses, kMaxWaitingAnalyses};
    CTaskPool m_hashTasks{kMaxRunningHashes, kMaxWaitingHashes};
    TaskGate m_taskGate;

    // Upload gate; touched only on the event-loop thread.
    UploadId m_uploadId;
    ConnectionHandle m_uploadOwner;

    // The uploads' work, which goes on after their answers.
    CFinishingThreads m_uploads;

    OriginRules m_originRules;  // set before run(); read on the event-loop thread
    std::function<std::time_t()> m_clock;
    std::size_t m_maxMessageSize = kMaxMessageSize;
    std::size_t m_maxLiveBacklog = kMaxLiveBacklog;
    std::size_t m_maxOutputBacklog = kMaxOutputBacklog;
    std::atomic<std::chrono::milliseconds::rep> m_liveBatchMs{kLiveBatch.count()};
    std::atomic<std::size_t> m_drains{0};
    std::atomic<std::size_t> m_droppedLiveFrames{0};
    std::atomic<std::size_t> m_backlogCloses{0};
    std::atomic<std::size_t> m_noDelayConnections{0};
    std::uint16_t m_fallbackFirst = 5000;
    std::uint16_t m_fallbackCount = 10;
};
