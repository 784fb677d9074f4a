#include "app/WebServer.h"

#include "common/Command.h"
#include "session/Connection.h"
#include "common/InputLimits.h"
#include "app/OriginPolicy.h"
#include "session/ZelDIMSessionInfo.h"
#include "app/ProcessRequest.h"
#include "session/FrontendMessage.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// websocketpp's HTTP request, which hands its head to a check as soon as the
// head is read: a request the check refuses (by throwing
// websocketpp::http::exception) is answered at once and its body never read.
class GatedRequest : public websocketpp::http::parser::request {
public:
    using HeadCheck = std::function<void(const GatedRequest&)>;
    void setHeadCheck(HeadCheck check) { m_check = std::move(check); }

    // Hides the library's consume, which the connection calls by this type.
    std::size_t consume(const char* bytes, std::size_t length)
    {
        if (m_headRead || ready())
            return request::consume(bytes, length);
        // The head ends with the first empty line; it may lie across pieces.
        static constexpr char kHeadEnd[] = "\r\n\r\n";
        std::size_t end = 0;
        while (end < length && m_matched < 4) {
            const char c = bytes[end++];
            m_matched = c == kHeadEnd[m_matched] ? m_matched + 1 : (c == '\r' ? 1 : 0);
        }
        if (m_matched < 4)
            return request::consume(bytes, length);
        m_headRead = true;
        // Every field line has been read once the bytes before the empty
        // line's own CR LF are; the library sizes the body after that line.
        const std::size_t fields = end >= 2 ? end - 2 : 0;
        const std::size_t used = request::consume(bytes, fields);
        if (m_check)
            m_check(*this);
        return used + request::consume(bytes + used, length - used);
    }

private:
    HeadCheck m_check;
    std::size_t m_matched = 0;  // bytes of the empty line seen so far
    bool m_headRead = false;
};

struct ServerConfig : websocketpp::config::asio {
    using type = ServerConfig;
    using request_type = GatedRequest;
    struct transport_config : websocketpp::config::asio::transport_config {
        using request_type = GatedRequest;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

}  // namespace

using Endpoint = websocketpp::server<ServerConfig>;

struct CWebServer::Impl {
    Endpoint endpoint;
    mutable std::mutex outboxMutex;  // guards outboxes
    std::map<ConnectionHandle, std::shared_ptr<Outbox>, std::owner_less<ConnectionHandle>> outboxes;
};

// What waits to go out on one connection. The WebSocket library is touched
// only on the event loop, so its buffered amount is read there too.
struct CWebServer::Outbox {
    struct Message {
        std::string bytes;
        bool binary;
        bool live;
    };
    std::mutex mutex;  // guards everything below
    std::deque<Message> waiting;
    std::size_t waitingBytes = 0;  // the messages in waiting
    std::size_t handedBytes = 0;   // handed to the library since the event loop last looked at it
    std::size_t libraryBytes = 0;  // what the library had not written yet, last seen on the event loop
    bool drainPosted = false;
    // Live frames wait for the batch timer instead of posting a drain each.
    bool batching = false;
    bool rechecking = false;  // a timer will measure the library's backlog again
    bool closing = false;
    std::string host;  // the host of the WebSocket request's URI; set before the box is shared
};

// The requests of one tab that wait for a worker, in arrival order.
struct CWebServer::TabQueue {
    std::deque<CRequest> waiting;
    std::size_t waitingBytes = 0;
    bool running = false;  // a worker or a task carries out one of its requests, or it is parked
    bool refused = false;  // closed for flooding; later messages are dropped
    bool closed = false;   // its long requests are no longer run
};

namespace {

constexpr auto kCloseRetry = std::chrono::milliseconds(50);
constexpr auto kShutdownGrace = std::chrono::milliseconds(300);
constexpr auto kBacklogRecheck = std::chrono::milliseconds(100);
const char* const kRequestFloodReason = "Too many requests waiting";
const char* const kOutputBacklogReason = "Too much output waiting";

std::string closeTabText()
{
    pt::ptree tree;
    tree.put("error.code", 23);
    tree.put("error.msg", "close Tab");
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

}  // namespace

CWebServer::CWebServer() : m_impl(std::make_unique<Impl>()), m_clock([] { return std::time(nullptr); })
{
    if (auto registry = zelvo::command::getInstance())
        registry->registerCommand("shutdown", [this](pt::ptree) {
            shutdown();
            return std::string();
        });
}

CWebServer::~CWebServer()
{
    if (auto registry = zelvo::command::getInstance())
        registry->unregisterCommand("shutdown");
    stopWorkers();
    m_uploads.joinAll();
    for (const auto& [handle, session] : m_sessions.entries())
        m_sessions.take(handle);
    m_reaper->stop();
}

CWebServer* CWebServer::getInstance()
{
    static std::once_flag once;
    static std::unique_ptr<CWebServer> instance;
    std::call_once(once, [] {
        try {
            instance = std::make_unique<CWebServer>();
        } catch (...) {
            std::cerr << "fehler";
        }
    });
    return instance.get();
}

void CWebServer::setRequestLimits(std::size_t requests, std::size_t bytes)
{
    std::lock_guard lock(m_queueMutex);
    m_maxWaitingRequests = requests;
    m_maxWaitingBytes = bytes;
}

void CWebServer::setSendLimits(std::size_t liveBytes, std::size_t totalBytes)
{
    std::lock_guard lock(m_impl->outboxMutex);
    m_maxLiveBacklog = liveBytes;
    m_maxOutputBacklog = totalBytes;
}

void CWebServer::setFallbackPorts(std::uint16_t first, std::uint16_t count)
{
    m_fallbackFirst = first;
    m_fallbackCount = count;
}

bool CWebServer::init()
{
    auto& endpoint = m_impl->endpoint;
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.init_asio();
    // The library finds the byte order of its 64-bit lengths lazily, in an
    // unguarded static; settle it here, before any thread sends.
    websocketpp::lib::net::_htonll(0);
    endpoint.set_reuse_addr(true);
    endpoint.set_listen_backlog(10000);
    endpoint.set_max_message_size(m_maxMessageSize);
    endpoint.set_max_http_body_size(kMaxUploadBytes);
    // Uploads are judged by their head: a refused one is answered before its body is read.
    endpoint.set_tcp_pre_init_handler([this](websocketpp::connection_hdl h) {
        std::error_code ec;
        auto connection = m_impl->endpoint.get_con_from_hdl(h, ec);
        if (!connection)
            return;
        // The library hands out its request read-only; nothing of it has been read yet.
        const_cast<GatedRequest&>(connection->get_request()).setHeadCheck([this](const GatedRequest& request) {
            const auto& headers = request.get_headers();
            auto field = [&headers](const char* name) -> const std::string* {
                const auto found = headers.find(name);
                return found == headers.end() ? nullptr : &found->second;
            };
            // The library answers only its own exception type here.
            int status = websocketpp::http::status_code::internal_server_error;
            try {
                status = headRefusal(request.get_method(), request.get_uri(), field("Content-Length"),
                                     field("Transfer-Encoding"));
            } catch (const std::exception& e) {
                std::cout << "web server: a request head was not judged: " << e.what() << std::endl;
            }
            if (status != 0) {
                const auto code = static_cast<websocketpp::http::status_code::value>(status);
                throw websocketpp::http::exception("refused by its head", code,
                                                   websocketpp::http::status_code::get_string(code));
            }
        });
    });
    endpoint.set_validate_handler([this](websocketpp::connection_hdl h) { return onValidate(h); });
    endpoint.set_http_handler([this](websocketpp::connection_hdl h) { onHttp(h); });
    endpoint.set_open_handler([this](websocketpp::connection_hdl h) { onOpen(h); });
    endpoint.set_close_handler([this](websocketpp::connection_hdl h) { onClose(h); });
    endpoint.set_message_handler([this](websocketpp::connection_hdl h, Endpoint::message_ptr message) {
        onMessage(h, message->get_payload());
    });
    return true;
}

std::uint16_t CWebServer::listen(std::uint16_t port)
{
    m_listening = 1;
    m_port = port;
    auto& endpoint = m_impl->endpoint;
    auto tryBind = [&endpoint](std::uint16_t candidate) {
        websocketpp::lib::error_code ec;
        // The IPv6 wildcard also takes IPv4 clients; plain IPv4 where IPv6 is missing.
        endpoint.listen(boost::asio::ip::tcp::v6(), candidate, ec);
        if (!ec)
            return true;
        ec.clear();
        endpoint.listen(boost::asio::ip::tcp::v4(), candidate, ec);
        return !ec;
    };
    std::uint16_t result = port;
    m_bound = tryBind(port);
    for (std::uint16_t i = 0; !m_bound && i < m_fallbackCount; ++i) {
        result = static_cast<std::uint16_t>(m_fallbackFirst + i);
        m_bound = tryBind(result);
    }
    if (!m_bound)
        result = static_cast<std::uint16_t>(m_fallbackFirst + m_fallbackCount);
    m_port = result;
    return result;
}

int CWebServer::run()
{
    if (m_port < 80)
        return -1;
    {
        std::lock_guard lock(m_queueMutex);
        m_workersRunning = true;
    }
    m_analysisTasks.start();
    m_hashTasks.start();
    {
        std::lock_guard lock(m_workersMutex);
        for (int i = 0; i < 2; ++i)
            m_workers.emplace_back(&CWebServer::workerLoop, this);
    }

    auto& endpoint = m_impl->endpoint;
    websocketpp::lib::error_code ec;
    if (m_bound)
        endpoint.start_accept(ec);
    if (!m_bound || ec) {
        stopWorkers();
        return -1;
    }
    m_loopRunning = true;
    while (!m_stopRequested) {
        try {
            endpoint.run();
            break;
        } catch (const std::exception& e) {
            // One failing handler must not take the server down.
            std::cout << "web server: " << e.what() << std::endl;
        }
    }
    m_loopRunning = false;
    stopWorkers();
    m_uploads.joinAll();
    // Sessions end here, while everything they use still exists.
    for (const auto& [handle, session] : m_sessions.entries())
        m_sessions.take(handle);
    m_reaper->join();
    return 1;
}

void CWebServer::shutdown()
{
    // Once: a signal and the last tab's timer may both ask, from threads of their own.
    if (m_stopRequested.exchange(true))
        return;
    const std::string text = closeTabText();
    for (const auto& [handle, session] : m_sessions.entries())
        if (session)
            if (auto connection = session->findConnection(handle))
                connection->sendText(text);

    stopWorkers();
    auto& endpoint = m_impl->endpoint;
    // Let the close-tab texts leave before the loop stops.
    boost::asio::post(endpoint.get_io_service(), [this] {
        auto& ep = m_impl->endpoint;
        websocketpp::lib::error_code ec;
        if (ep.is_listening())
            ep.stop_listening(ec);
        for (const auto& entry : m_sessions.entries()) {
            ec.clear();
            ep.close(entry.first, websocketpp::close::status::going_away, "", ec);
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(ep.get_io_service(), kShutdownGrace);
        timer->async_wait([this, timer](const boost::system::error_code&) { m_impl->endpoint.stop(); });
    });
    if (!m_loopRunning)
        endpoint.stop();
}

void CWebServer::stopWorkers()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_workersRunning = false;
    }
    m_queueCondition.notify_all();
    std::lock_guard lock(m_workersMutex);
    for (auto& worker : m_workers)
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
    m_workers.erase(std::remove_if(m_workers.begin(), m_workers.end(),
                                   [](const std::thread& worker) { return !worker.joinable(); }),
                    m_workers.end());
    // Running tasks are cancelled and waiting ones dropped; their threads are joined.
    m_sessionIdle.notify_all();
    m_analysisTasks.stop();
    m_hashTasks.stop();
    // Requests nobody will run let go of their sessions here, outside the lock.
    decltype(m_tabs) tabs;
    decltype(m_ready) ready;
    decltype(m_sessionUse) sessionUse;
    {
        std::lock_guard lock(m_queueMutex);
        tabs.swap(m_tabs);
        ready.swap(m_ready);
        sessionUse.swap(m_sessionUse);
    }
}

void CWebServer::workerLoop()
{
    for (;;) {
        std::shared_ptr<TabQueue> tab;
        CRequest request;
        {
            std::unique_lock lock(m_queueMutex);
            m_queueCondition.wait(lock, [this] { return !m_ready.empty() || !m_workersRunning; });
            if (!m_workersRunning)
                return;
            tab = std::move(m_ready.front());
            m_ready.pop_front();
            if (tab->waiting.empty())
                continue;  // emptied when the tab was refused
            request = std::move(tab->waiting.front());
            tab->waiting.pop_front();
            tab->waitingBytes -= request.getMessage().size();
            tab->running = true;
        }
        // A login may have moved the tab into another session since the
        // request arrived; a tab that has closed keeps the session it had.
        if (auto current = m_sessions.find(request.getHandle()))
            request.setSession(std::move(current));
        const CRequest::TaskKind kind = request.taskKind();
        const CZelDIMSessionInfo* session = request.getSession().get();
        bool dropped = false;
        {
            std::lock_guard lock(m_queueMutex);
            SessionUse& use = m_sessionUse[session];
            if (use.task) {
                // The session's task holds its commands: the tab waits for
                // it, parked, without holding this worker.
                tab->waitingBytes += request.getMessage().size();
                tab->waiting.push_front(std::move(request));
                use.parked.push_back(tab);
                continue;
            }
            if (kind == CRequest::TaskKind::None)
                ++use.inlineRequests;
            else if (tab->closed)
                dropped = true;  // nobody waits for its answer
            else
                use.task = true;
        }
        if (dropped) {
            releaseTab(tab, session, true);
            continue;
        }
        if (kind != CRequest::TaskKind::None) {
            if (!startTask(tab, std::move(request), kind))
                releaseTab(tab, session, true);
            continue;
        }
        try {
            request.process();
        } catch (const std::exception& e) {
            std::cout << "web server: request failed: " << e.what() << std::endl;
        } catch (...) {
            std::cout << "web server: request failed" << std::endl;
        }
        releaseTab(tab, session, false);
        request = CRequest();  // the session reference goes outside the lock
    }
}

bool CWebServer::startTask(const std::shared_ptr<TabQueue>& tab, CRequest request, CRequest::TaskKind kind)
{
    auto shared = std::make_shared<CRequest>(std::move(request));
    const CZelDIMSessionInfo* session = shared->getSession().get();
    auto work = [this, tab, shared, session, kind](const cancellation::Token& token) {
        bool run = false;
        {
            // Requests of the session that a worker started before this task
            // end first, so that none of them waits for the task's command mutex.
            std::unique_lock lock(m_queueMutex);
            m_sessionIdle.wait(lock, [&] {
                const auto found = m_sessionUse.find(session);
                return !m_workersRunning || tab->closed || token.isCancelled() || found == m_sessionUse.end() ||
                       found->second.inlineRequests == 0;
            });
            run = m_workersRunning && !tab->closed;
        }
        if (run && !token.isCancelled()) {
            if (m_taskGate)
                shared->setBeforeHandler([this, kind, &token] {
                    m_taskGate(kind, token);
                    cancellation::checkpoint();
                });
            try {
                shared->process();
            } catch (const std::exception& e) {
                std::cout << "web server: request failed: " << e.what() << std::endl;
            } catch (...) {
                std::cout << "web server: request failed" << std::endl;
            }
        }
        releaseTab(tab, session, true);
        *shared = CRequest();
    };
    auto abandon = [this, tab, shared, session] {
        releaseTab(tab, session, true);
        *shared = CRequest();
    };
    CTaskPool& pool = kind == CRequest::TaskKind::Password ? m_hashTasks : m_analysisTasks;
    if (pool.submit(tab.get(), std::move(work), std::move(abandon)))
        return true;
    shared->refuse(CFrontendMessage::fromError(-1, kBusyText));
    return false;
}

CWebServer::TaskStats CWebServer::taskStats()
{
    TaskStats stats{m_analysisTasks.stats(), m_hashTasks.stats()};
    std::lock_guard lock(m_queueMutex);
    for (const auto& [session, use] : m_sessionUse) {
        stats.workerRequests += use.inlineRequests;
        stats.parkedTabs += use.parked.size();
    }
    return stats;
}

void CWebServer::releaseTab(const std::shared_ptr<TabQueue>& tab, const CZelDIMSessionInfo* session, bool wasTask)
{
    std::size_t ready = 0;
    bool idle = false;
    {
        std::lock_guard lock(m_queueMutex);
        const auto resume = [&](const std::shared_ptr<TabQueue>& queue) {
            queue->running = false;
            if (!queue->waiting.empty()) {
                m_ready.push_back(queue);
                ++ready;
            }
        };
        resume(tab);
        const auto found = m_sessionUse.find(session);
        if (found != m_sessionUse.end()) {
            SessionUse& use = found->second;
            if (wasTask) {
                use.task = false;
                for (const auto& parked : use.parked)
                    resume(parked);
                use.parked.clear();
            } else if (use.inlineRequests > 0) {
                idle = --use.inlineRequests == 0;
            }
            if (use.inlineRequests == 0 && !use.task)
                m_sessionUse.erase(found);
        }
    }
    if (ready > 1)
        m_queueCondition.notify_all();
    else if (ready == 1)
        m_queueCondition.notify_one();
    if (idle)
        m_sessionIdle.notify_all();
}

std::shared_ptr<CZelDIMSessionInfo> CWebServer::findSession(const ConnectionHandle& handle) const
{
    auto session = m_sessions.find(handle);
    if (!session)
        throw std::invalid_argument("No data available for session");
    return session;
}

bool CWebServer::onValidate(const ConnectionHandle& handle)
{
    try {
        auto connection = m_impl->endpoint.get_con_from_hdl(handle);
        OriginRequest request;
        request.origin = connection->get_request_header("Origin");
        request.host = connection->get_request_header("Host");
        boost::system::error_code ec;
        request.peer = connection->get_raw_socket().remote_endpoint(ec).address();
        if (ec)
            return false;
        OriginRules rules = m_originRules;
        rules.localAddresses = interfaceAddresses();
        return isOriginAllowed(request, rules);
    } catch (const std::exception&) {
        return false;
    }
}

void CWebServer::onOpen(const ConnectionHandle& handle)
{
    setNoDelay(handle);
    try {
        auto box = std::make_shared<Outbox>();
        std::error_code found;
        if (auto connection = m_impl->endpoint.get_con_from_hdl(handle, found))
            if (const auto uri = connection->get_uri())
                box->host = uri->get_host();
        {
            std::lock_guard lock(m_impl->outboxMutex);
            m_impl->outboxes[handle] = std::move(box);
        }
        // Whoever lets go of the session last, its end runs on a thread of the reaper.
        auto session = m_reaper->own(std::make_unique<CZelDIMSessionInfo>(&m_sessions));
        session->addConnection(std::make_shared<CConnection>(handle, this));
        m_sessions.set(handle, std::move(session));
    } catch (const std::exception& e) {
        std::cout << "web server: could not open a session: " << e.what() << std::endl;
    }
}

// Live frames and replies must not wait for the peer's delayed
// acknowledgements: Nagle is switched off on the accepted socket and the
// option read back.
void CWebServer::setNoDelay(const ConnectionHandle& handle)
{
    std::error_code found;
    auto connection = m_impl->endpoint.get_con_from_hdl(handle, found);
    if (!connection)
        return;
    auto& socket = connection->get_socket();
    boost::system::error_code ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    boost::asio::ip::tcp::no_delay option;
    if (!ec)
        socket.get_option(option, ec);
    if (ec || !option.value()) {
        std::cout << "web server: a connection keeps delaying small writes: "
                  << (ec ? ec.message() : std::string("the option did not hold")) << std::endl;
        return;
    }
    ++m_noDelayConnections;
}

void CWebServer::onClose(const ConnectionHandle& handle)
{
    {
        std::lock_guard lock(m_impl->outboxMutex);
        m_impl->outboxes.erase(handle);
    }
    std::shared_ptr<TabQueue> closedTab;
    {
        // Requests already waiting still run, except the long ones; the queue
        // goes once they have.
        std::lock_guard lock(m_queueMutex);
        const auto found = m_tabs.find(handle);
        if (found != m_tabs.end()) {
            closedTab = found->second;
            closedTab->closed = true;
            m_tabs.erase(found);
        }
    }
    if (closedTab) {
        // Its tasks end: a waiting one is dropped, a running one cancelled.
        // The session goes below once the task has let go of its commands.
        m_analysisTasks.cancel(closedTab.get());
        m_hashTasks.cancel(closedTab.get());
        m_sessionIdle.notify_all();
    }
    auto session = m_sessions.find(handle);
    if (!session)
        return;
    bool accepting = false;
    std::unique_lock commandLock(session->getCommandMutex(accepting), std::try_to_lock);
    if (!commandLock.owns_lock()) {
        // A command of this session runs: try again once it has ended, without
        // blocking the event loop.
        auto timer = std::make_shared<boost::asio::steady_timer>(m_impl->endpoint.get_io_service(), kCloseRetry);
        timer->async_wait([this, handle, timer](const boost::system::error_code& ec) {
            if (!ec)
                onClose(handle);
        });
        return;
    }
    session->removeConnection(handle);
    auto taken = m_sessions.take(handle);
    if (session->getConnections().empty())
        session->markClosing();
    commandLock.unlock();
    // Dropping the last references hands the session's end to the reaper.
}

void CWebServer::onMessage(const ConnectionHandle& handle, const std::string& text)
{
    if (text.find("getIDforCSV_upload") != std::string::npos) {
        sendUploadId(handle, text);
        return;
    }
    auto session = m_sessions.find(handle);
    if (!session)
        return;
    CRequest request(handle, text);
    request.setHandle(handle, this);
    request.setSession(std::move(session));
    bool flood = false;
    std::deque<CRequest> refused;
    {
        std::lock_guard lock(m_queueMutex);
        auto& tab = m_tabs[handle];
        if (!tab)
            tab = std::make_shared<TabQueue>();
        if (tab->refused)
            return;
        if (tab->waiting.size() >= m_maxWaitingRequests || tab->waitingBytes >= m_maxWaitingBytes) {
            // A tab that floods the engine is closed; what it queued is dropped.
            tab->refused = flood = true;
            refused.swap(tab->waiting);
            tab->waitingBytes = 0;
        } else {
            tab->waitingBytes += text.size();
            tab->waiting.push_back(std::move(request));
            if (!tab->running && tab->waiting.size() == 1)
                m_ready.push_back(tab);
        }
    }
    if (flood) {
        std::cout << "web server: closing a tab that sent too many requests" << std::endl;
        postClose(handle, kCloseRequestFlood, kRequestFloodReason);
        return;
    }
    m_queueCondition.notify_one();
}

void CWebServer::sendUploadId(const ConnectionHandle& handle, const std::string& text)
{
    // Parsed on the event loop: only a text of the size the front end sends
    // is read for its callbackId.
    pt::ptree request;
    try {
        if (text.size() <= kMaxUploadIdRequest)
            request = inputLimits::readJson(text);
    } catch (const pt::json_parser_error&) {
    }
    pt::ptree reply;
    reply.put("callbackId", request.get("callbackId", std::string()));
    // Uploads write into projects: only a tab that has logged in gets an id,
    // and a refused tab leaves the current id valid.
    auto session = m_sessions.find(handle);
    if (session && session->hasLoggedInUser()) {
        m_uploadId = UploadId::make(UploadId::secureRandom(), m_clock());
        m_uploadOwner = handle;
        reply.put("context.id", m_uploadId.text);
    } else {
        reply.put("error", "true");
        reply.put("reason", "Not Logged In");
    }
    reply.put("event", true);
    std::ostringstream out;
    pt::write_json(out, reply, true);
    try {
        sendText(handle, out.str());
    } catch (const std::exception&) {
        std::cout << "tried to send but exception was caught: " << std::endl;
    }
}

int CWebServer::headRefusal(const std::string& method, const std::string& resource, const std::string* contentLength,
                            const std::string* transferEncoding)
{
    const BodyFraming framing = bodyFraming(contentLength, transferEncoding);
    if (framing.status != 0)
        return framing.status;
    // WebSocket handshakes and other requests without a body go on; the HTTP
    // handler refuses those that are no upload.
    if (method != "POST" && framing.length == 0)
        return 0;
    return uploadRefusal(method, resource, framing.length);
}

int CWebServer::uploadRefusal(const std::string& method, const std::string& resource, std::size_t bodyLength)
{
    // A wrong or stale id changes nothing: the current id stays valid for its owner.
    if (method != "POST" || !m_uploadId.accepts(resource, m_clock()) || !CProcessRequest::isKnownRoute(resource) ||
        !m_sessions.find(m_uploadOwner))
        return websocketpp::http::status_code::method_not_allowed;
    if (bodyLength > kMaxUploadBytes)
        return websocketpp::http::status_code::request_entity_too_large;
    if (m_uploads.running() >= kMaxRunningUploads)
        return websocketpp::http::status_code::service_unavailable;
    return 0;
}

void CWebServer::onHttp(const ConnectionHandle& handle)
{
    Endpoint::connection_ptr connection;
    try {
        connection = m_impl->endpoint.get_con_from_hdl(handle);
    } catch (const std::exception&) {
        return;
    }
    const std::string resource = connection->get_resource();
    // The head passed these checks; the id or the running uploads may have
    // changed while the body came.
    const int status =
        uploadRefusal(connection->get_request().get_method(), resource, connection->get_request_body().size());
    auto session = m_sessions.find(m_uploadOwner);
    if (status != 0 || !session) {
        connection->set_status(status != 0 ? static_cast<websocketpp::http::status_code::value>(status)
                                           : websocketpp::http::status_code::method_not_allowed);
        return;
    }
    UploadRequest request;
    request.method = "POST";
    request.resource = resource;
    for (const auto& [name, value] : connection->get_request().get_headers()) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        request.headers[lower] = value;
    }
    request.body = connection->get_request_body();
    // The reading routes answer with their text once they are done; the
    // others at once.
    const bool answerLater = CProcessRequest::isReadingRoute(resource) && !connection->defer_http_response();
    // The deferred answer goes out on the event loop; it holds the
    // connection, which nothing else keeps until then.
    std::function<void(bool, std::string)> answer;
    if (answerLater)
        answer = [this, connection](bool failed, std::string text) mutable {
            // The last reference goes on the event loop.
            boost::asio::post(m_impl->endpoint.get_io_service(), [connection = std::move(connection), failed,
                                                                  text = std::move(text)] {
                connection->set_status(failed ? websocketpp::http::status_code::internal_server_error
                                              : websocketpp::http::status_code::ok);
                connection->replace_header("Content-Type", "application/octet-stream");
                connection->set_body(text);
                websocketpp::lib::error_code ec;
                connection->send_http_response(ec);
            });
        };
    auto processor = std::make_shared<CProcessRequest>();
    processor->setSession(std::move(session));
    m_uploads.start([processor, request = std::move(request), answer = std::move(answer)] {
        std::string text;
        bool failed = false;
        try {
            text = processor->dispatch(request.resource, request.body, request);
        } catch (const std::exception& e) {
            std::cout << "upload failed: " << e.what() << std::endl;
            failed = true;
        } catch (...) {
            failed = true;
        }
        if (answer)
            answer(failed, std::move(text));
    });
    if (!answerLater)
        connection->set_status(websocketpp::http::status_code::ok);
}

std::size_t CWebServer::runningUploads()
{
    return m_uploads.running();
}

std::string CWebServer::requestHost(const ConnectionHandle& handle)
{
    std::lock_guard lock(m_impl->outboxMutex);
    const auto found = m_impl->outboxes.find(handle);
    return found == m_impl->outboxes.end() ? std::string() : found->second->host;
}

void CWebServer::sendText(const ConnectionHandle& handle, const std::string& text)
{
    send(handle, text, false, false);
}

void CWebServer::sendBinary(const ConnectionHandle& handle, const std::string& bytes)
{
    send(handle, bytes, true, false);
}

void CWebServer::sendLive(const ConnectionHandle& handle, const std::string& bytes, bool binary)
{
    send(handle, bytes, binary, true);
}

void CWebServer::send(const ConnectionHandle& handle, const std::string& bytes, bool binary, bool live)
{
    std::shared_ptr<Outbox> box;
    std::size_t liveLimit = 0, totalLimit = 0;
    {
        std::lock_guard lock(m_impl->outboxMutex);
        auto found = m_impl->outboxes.find(handle);
        if (found == m_impl->outboxes.end())
            throw std::runtime_error("the connection is closed");
        box = found->second;
        liveLimit = m_maxLiveBacklog;
        totalLimit = m_maxOutputBacklog;
    }
    std::unique_lock lock(box->mutex);
    const std::size_t backlog = box->waitingBytes + box->handedBytes + box->libraryBytes;
    if (live) {
        // A live frame the tab has no room for is dropped; it never closes the tab.
        if (box->closing || (backlog > 0 && backlog + bytes.size() > liveLimit)) {
            ++m_droppedLiveFrames;
            return;
        }
    } else {
        if (box->closing)
            throw std::runtime_error("the connection is closing");
        if (backlog >= totalLimit) {
            // A reply that cannot be queued must not be lost silently: the tab goes.
            box->closing = true;
            box->waiting.clear();
            box->waitingBytes = 0;
            lock.unlock();
            ++m_backlogCloses;
            postClose(handle, kCloseOutputBacklog, kOutputBacklogReason);
            throw std::runtime_error("the tab does not read what is sent to it");
        }
    }
    box->waiting.push_back({bytes, binary, live});
    box->waitingBytes += bytes.size();
    // A live frame while a batch is open leaves with the batch: the event
    // loop wakes once per batch of frames, not once per frame.
    if (!box->drainPosted && !(live && box->batching)) {
        box->drainPosted = true;
        boost::asio::post(m_impl->endpoint.get_io_service(), [this, handle, box] { drain(handle, box); });
    }
}

void CWebServer::drain(const ConnectionHandle& handle, const std::shared_ptr<Outbox>& box)
{
    ++m_drains;
    const std::chrono::milliseconds liveBatch(m_liveBatchMs.load());
    std::deque<Outbox::Message> batch;
    bool openBatch = false;
    {
        std::lock_guard lock(box->mutex);
        batch.swap(box->waiting);
        box->handedBytes += box->waitingBytes;
        box->waitingBytes = 0;
        box->drainPosted = false;
        // Live frames open a batch: those that follow within the batch time
        // wait for the timer. A quiet batch ends it, so the first frame after
        // a pause leaves at once.
        openBatch = liveBatch.count() > 0 && !box->batching && !box->closing &&
                    std::any_of(batch.begin(), batch.end(), [](const Outbox::Message& m) { return m.live; });
        box->batching = box->batching || openBatch;
    }
    if (openBatch) {
        auto timer = std::make_shared<boost::asio::steady_timer>(m_impl->endpoint.get_io_service(), liveBatch);
        timer->async_wait([this, handle, box, timer](const boost::system::error_code&) {
            bool pending = false;
            {
                std::lock_guard lock(box->mutex);
                box->batching = false;
                pending = !box->waiting.empty() && !box->drainPosted;
                box->drainPosted = box->drainPosted || pending;
            }
            if (pending)
                drain(handle, box);
        });
    }
    websocketpp::lib::error_code ec;
    if (auto connection = m_impl->endpoint.get_con_from_hdl(handle, ec)) {
        for (auto& message : batch) {
            // An error means the connection is closing: what is left is dropped.
            const auto opcode = message.binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
            if (connection->send(message.bytes, opcode))
                break;
            message.bytes = std::string();
        }
    }
    batch.clear();
    // Measured once the library has started writing what it was given; the
    // batch counts as handed over until then, so the backlog is never too low.
    boost::asio::post(m_impl->endpoint.get_io_service(), [this, handle, box] { measure(handle, box); });
}

void CWebServer::measure(const ConnectionHandle& handle, const std::shared_ptr<Outbox>& box)
{
    websocketpp::lib::error_code ec;
    auto connection = m_impl->endpoint.get_con_from_hdl(handle, ec);
    const bool open = connection && connection->get_state() == websocketpp::session::state::open;
    const std::size_t buffered = connection ? connection->get_buffered_amount() : 0;
    std::lock_guard lock(box->mutex);
    // Every drain so far ran before this on the event loop: the library's
    // buffer holds whatever they handed over and it has not written yet.
    box->handedBytes = 0;
    box->libraryBytes = buffered;
    // While the tab lags, look again now and then: it may read again without
    // anything new being sent to it.
    if (buffered == 0 || !open || box->closing || box->rechecking)
        return;
    box->rechecking = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(m_impl->endpoint.get_io_service(), kBacklogRecheck);
    timer->async_wait([this, handle, box, timer](const boost::system::error_code& error) {
        {
            std::lock_guard lock(box->mutex);
            box->rechecking = false;
        }
        if (!error)
            measure(handle, box);
    });
}

void CWebServer::postClose(const ConnectionHandle& handle, std::uint16_t code, const std::string& reason)
{
    boost::asio::post(m_impl->endpoint.get_io_service(), [this, handle, code, reason] {
        websocketpp::lib::error_code ec;
        m_impl->endpoint.close(handle, code, reason, ec);
    });
}

CWebServer::OutputStats CWebServer::outputStats() const
{
    OutputStats stats;
    stats.droppedLiveFrames = m_droppedLiveFrames;
    stats.backlogCloses = m_backlogCloses;
    stats.noDelayConnections = m_noDelayConnections;
    stats.drains = m_drains;
    std::lock_guard lock(m_impl->outboxMutex);
    for (const auto& [handle, box] : m_impl->outboxes) {
        std::lock_guard boxLock(box->mutex);
        stats.queuedBytes += box->waitingBytes + box->handedBytes + box->libraryBytes;
    }
    return stats;
}
