#include "tests/support/WsClient.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using Client = websocketpp::client<websocketpp::config::asio_client>;

std::optional<Frame> decodeFrame(const std::string& bytes)
{
    if (bytes.size() < 12)
        return std::nullopt;
    auto word = [&bytes](std::size_t offset) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
        return value;
    };
    Frame frame;
    frame.kind = static_cast<std::int32_t>(word(0));
    frame.code = static_cast<std::int32_t>(word(4));
    const std::uint32_t idLength = word(8);
    if (bytes.size() < 12 + std::size_t(idLength))
        return std::nullopt;
    frame.callbackId = bytes.substr(12, idLength);
    frame.payload = bytes.substr(12 + idLength);
    return frame;
}

struct WsClient::Impl {
    Client client;
    std::thread thread;
    websocketpp::connection_hdl handle;  // the latest connection; written under mutex
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<WsMessage> inbox;
    bool open = false;
    bool closed = false;
    int closeCode = 0;
    int receiveBuffer = 0;
    bool paused = false;
    bool keepPushes = false;
    std::vector<Frame> pushes;  // kept while keepPushes, at most kMaxKeptPushes

    // Whether an event is the latest connection's: a client that connects
    // again no longer hears its earlier one. The caller holds mutex.
    bool isCurrent(const websocketpp::connection_hdl& h) const
    {
        return !h.owner_before(handle) && !handle.owner_before(h);
    }
};

WsClient::WsClient() : m_impl(std::make_unique<Impl>())
{
    auto& c = m_impl->client;
    c.clear_access_channels(websocketpp::log::alevel::all);
    c.clear_error_channels(websocketpp::log::elevel::all);
    c.init_asio();
    websocketpp::lib::net::_htonll(0);  // settles the library's lazy byte-order static before threads send
    c.start_perpetual();
    c.set_socket_init_handler([this](websocketpp::connection_hdl, boost::asio::ip::tcp::socket& socket) {
        if (m_impl->receiveBuffer <= 0)
            return;
        boost::system::error_code ec;
        socket.set_option(boost::asio::socket_base::receive_buffer_size(m_impl->receiveBuffer), ec);
    });
    c.set_open_handler([this](websocketpp::connection_hdl h) {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->isCurrent(h))
            return;
        m_impl->open = true;
        m_impl->changed.notify_all();
    });
    auto onEnd = [this](websocketpp::connection_hdl h) {
        int code = 0;
        try {
            code = m_impl->client.get_con_from_hdl(h)->get_remote_close_code();
        } catch (...) {
        }
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->isCurrent(h))
            return;
        m_impl->open = false;
        m_impl->closed = true;
        m_impl->closeCode = code;
        m_impl->changed.notify_all();
    };
    c.set_close_handler(onEnd);
    c.set_fail_handler(onEnd);
    c.set_message_handler([this](websocketpp::connection_hdl h, Client::message_ptr message) {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->isCurrent(h))
            return;
        m_impl->inbox.push_back({message->get_opcode() == websocketpp::frame::opcode::binary,
                                 message->get_payload(), std::chrono::steady_clock::now()});
        m_impl->changed.notify_all();
    });
    m_impl->thread = std::thread([this] { m_impl->client.run(); });
}

WsClient::~WsClient()
{
    resumeReading();
    close();
    m_impl->client.stop_perpetual();
    waitClosed(std::chrono::seconds(2));
    m_impl->client.stop();
    m_impl->thread.join();
}

bool WsClient::connect(std::uint16_t port, const std::string& origin, std::chrono::milliseconds timeout)
{
    websocketpp::lib::error_code ec;
    auto connection = m_impl->client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", ec);
    if (ec)
        return false;
    if (!origin.empty())
        connection->replace_header("Origin", origin);
    // The handshake may take as long as the caller waits (an engine under a
    // sanitizer on a loaded machine is slow to answer).
    connection->set_open_handshake_timeout(static_cast<long>(timeout.count()));
    {
        // Open, closed and the close code describe this connection from now
        // on, not the one before it.
        std::lock_guard lock(m_impl->mutex);
        m_impl->handle = connection->get_handle();
        m_impl->open = false;
        m_impl->closed = false;
        m_impl->closeCode = 0;
    }
    m_impl->client.connect(connection);
    std::unique_lock lock(m_impl->mutex);
    m_impl->changed.wait_for(lock, timeout, [this] { return m_impl->open || m_impl->closed; });
    return m_impl->open;
}

bool WsClient::isOpenForSending() const
{
    // The open handler runs after the handshake's last write to the
    // connection's state: sending only after it keeps the two apart.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open;
}

void WsClient::send(const std::string& text)
{
    if (!isOpenForSending())
        return;
    websocketpp::lib::error_code ec;
    m_impl->client.send(m_impl->handle, text, websocketpp::frame::opcode::text, ec);
}

void WsClient::sendBinary(const std::string& bytes)
{
    if (!isOpenForSending())
        return;
    websocketpp::lib::error_code ec;
    m_impl->client.send(m_impl->handle, bytes, websocketpp::frame::opcode::binary, ec);
}

std::optional<WsMessage> WsClient::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->changed.wait_for(lock, timeout, [this] { return !m_impl->inbox.empty(); }))
        return std::nullopt;
    WsMessage message = std::move(m_impl->inbox.front());
    m_impl->inbox.pop_front();
    return message;
}

std::optional<Frame> WsClient::request(int type, const std::string& callbackId, const std::string& context,
                                       std::chrono::milliseconds timeout)
{
    send("{\"type\":" + std::to_string(type) + ",\"callbackId\":\"" + callbackId + "\",\"context\":" + context +
         "}");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = receive(left);
        if (!message)
            break;
        if (!message->binary)
            continue;
        auto frame = decodeFrame(message->payload);
        if (frame && frame->callbackId == callbackId)
            return frame;
        if (frame) {
            std::lock_guard lock(m_impl->mutex);
            if (m_impl->keepPushes && m_impl->pushes.size() < kMaxKeptPushes)
                m_impl->pushes.push_back(std::move(*frame));
        }
    }
    return std::nullopt;
}

void WsClient::keepPushes(bool keep)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->keepPushes = keep;
}

std::vector<Frame> WsClient::takePushes()
{
    std::lock_guard lock(m_impl->mutex);
    return std::exchange(m_impl->pushes, {});
}

void WsClient::pauseReading()
{
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->paused)
        return;
    m_impl->paused = true;
    // The client's event loop waits here, so nothing is read from the socket.
    boost::asio::post(m_impl->client.get_io_service(), [this] {
        std::unique_lock lock(m_impl->mutex);
        m_impl->changed.wait(lock, [this] { return !m_impl->paused; });
    });
}

void WsClient::resumeReading()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->paused = false;
    m_impl->changed.notify_all();
}

void WsClient::setReceiveBuffer(int bytes)
{
    m_impl->receiveBuffer = bytes;
}

void WsClient::close()
{
    bool wasOpen = false;
    bool paused = false;
    websocketpp::connection_hdl handle;
    {
        std::lock_guard lock(m_impl->mutex);
        wasOpen = m_impl->open;
        paused = m_impl->paused;
        handle = m_impl->handle;
    }
    if (!wasOpen)
        return;
    auto closeNow = [this, handle] {
        websocketpp::lib::error_code ec;
        m_impl->client.close(handle, websocketpp::close::status::normal, "", ec);
    };
    // On the event loop, which reads the connection meanwhile; a paused loop
    // would only run it once reading resumes.
    if (paused)
        closeNow();
    else
        boost::asio::post(m_impl->client.get_io_service(), closeNow);
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [this] { return !m_impl->open; });
}

bool WsClient::isOpen() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open;
}

int WsClient::closeCode() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->closeCode;
}

bool logIn(WsClient& tab, const std::string& name, const std::string& password, std::chrono::milliseconds timeout)
{
    auto reply = tab.request(2, "login " + name,
                             R"({"name":")" + name + R"(","passwd":")" + password + R"(","lang":"de"})", timeout);
    // A new login answers the account; joining a tab of the same account answers "Ok".
    return reply && (reply->payload.find("\"userName\"") != std::string::npos || reply->code == 0);
}

}  // namespace testsupport
