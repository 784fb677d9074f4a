#include "devices/tarvo4/platform/SimulatedWavriLink2.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using Handles = std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>>;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTunnelProtocol = "zelvo-tunnel";
constexpr const char* kConfigProtocol = "wali-config";
constexpr const char* kConfigRequest = "<c cbts='stats'><n>4</n></c>";
constexpr std::size_t kMaxMessageSize = 64 * 1024;
constexpr std::uint8_t kDataFrame = 0x08;
constexpr std::uint8_t kSingleValues = 0x09;
constexpr std::uint8_t kStatus = 0x12;
constexpr std::uint8_t kEndOfMeasurement = 0x38;
constexpr std::uint8_t kStartStream = 0x53;
constexpr std::uint8_t kStopStream = 0x54;
constexpr auto kServerStopWait = std::chrono::seconds(2);
// The longest wait of the streaming thread for the interface's next bytes.
constexpr unsigned kStreamWaitMs = 20;

void settleWebSocketStatics()
{
    static const bool settled = [] {
        websocketpp::lib::net::_htonll(0);
        return true;
    }();
    (void)settled;
}

// Opens a server on 127.0.0.1 at port (0: a free one) that takes only
// connections asking for the subprotocol; the port it listens on, or -1.
int listenOn(Server& server, int port, const char* protocol)
{
    settleWebSocketStatics();
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    websocketpp::lib::error_code ec;
    server.init_asio(ec);
    if (ec)
        return -1;
    server.set_reuse_addr(true);
    server.set_socket_init_handler([](websocketpp::connection_hdl, boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code noDelayError;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), noDelayError);
    });
    server.set_max_message_size(kMaxMessageSize);
    server.set_validate_handler([&server, protocol](websocketpp::connection_hdl handle) {
        auto connection = server.get_con_from_hdl(handle);
        const auto& asked = connection->get_requested_subprotocols();
        if (std::find(asked.begin(), asked.end(), protocol) == asked.end())
            return false;
        websocketpp::lib::error_code selectError;
        connection->select_subprotocol(protocol, selectError);
        return !selectError;
    });
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                  static_cast<unsigned short>(port));
    server.listen(endpoint, ec);
    if (ec)
        return -1;
    server.start_accept(ec);
    if (ec)
        return -1;
    boost::system::error_code localError;
    const auto local = server.get_local_endpoint(localError);
    return localError ? -1 : local.port();
}

// Stops a server from outside its I/O thread: closes its connections and
// stops listening, waits a bounded time for its loop to end, then stops it.
void stopServer(Server& server, std::thread& thread, Handles& handles, std::mutex& mutex,
                std::condition_variable& changed, bool& ended)
{
    boost::asio::post(server.get_io_service(), [&server, &handles] {
        websocketpp::lib::error_code ec;
        server.stop_listening(ec);
        for (const auto& handle : handles)
            server.close(handle, websocketpp::close::status::going_away, "shutdown", ec);
    });
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kServerStopWait, [&ended] { return ended; })) {
            lock.unlock();
            server.stop();
        }
    }
    if (thread.joinable())
        thread.join();
}

// Whole frames of the bytes the interface sent, in order; the rest stays.
std::vector<Bytes> takeFrames(Bytes& bytes)
{
    std::vector<Bytes> frames;
    std::size_t p = 0;
    while (p + 1 < bytes.size()) {
        if (bytes[p] != 0x7D) {
            ++p;
            continue;
        }
        const std::size_t end = p + bytes[p + 1] + 2;
        if (end >= bytes.size())
            break;
        if (bytes[end] != 0x7E) {
            ++p;
            continue;
        }
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(p),
                            bytes.begin() + static_cast<std::ptrdiff_t>(end) + 1);
        p = end + 1;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(p));
    return frames;
}

bool isStreamed(const Bytes& frame)
{
    return frame.size() > 2 && (frame[2] == kDataFrame || frame[2] == kEndOfMeasurement);
}

}  // namespace

std::optional<TunnelEnvelope> parseTunnelEnvelope(const std::string& bytes)
{
    static const std::string open = "<id>";
    static const std::string middle = "</id><data>";
    static const std::string dataEnd = "</data><expect>";
    static const std::string close = "</expect>";
    auto digits = [](const std::string& text, std::size_t from, std::size_t to, long long limit,
                     long long& value) {
        if (to <= from || to - from > 5)
            return false;
        value = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            value = value * 10 + (text[i] - '0');
        }
        return value <= limit;
    };
    if (bytes.size() < open.size() + middle.size() + dataEnd.size() + close.size() + 2)
        return std::nullopt;
    if (bytes.compare(0, open.size(), open) != 0 ||
        bytes.compare(bytes.size() - close.size(), close.size(), close) != 0)
        return std::nullopt;
    const std::size_t idEnd = bytes.find(middle, open.size());
    // The frame may hold any bytes: the expected length is found from the end.
    const std::size_t expectStart = bytes.rfind(dataEnd);
    if (idEnd == std::string::npos || expectStart == std::string::npos || expectStart < idEnd + middle.size())
        return std::nullopt;
    TunnelEnvelope envelope;
    long long id = 0;
    if (!digits(bytes, open.size(), idEnd, 255, id) ||
        !digits(bytes, expectStart + dataEnd.size(), bytes.size() - close.size(), 65535, envelope.expected))
        return std::nullopt;
    envelope.requestId = static_cast<int>(id);
    envelope.frame = bytes.substr(idEnd + middle.size(), expectStart - idEnd - middle.size());
    return envelope;
}

// ---------------------------------------------------------------- the tunnel server

struct CSimulatedWavriLink2::Impl {
    WavriLink2Setup setup;
    std::shared_ptr<CSimulatedBus> bus;
    std::shared_ptr<CSimulatedTarvo4> unit;
    ftdi::Handle handle;
    std::mutex unitMutex;  // one exchange with the simulated interface at a time

    Server server;
    int port = -1;
    Handles tunnels;  // the I/O thread's
    std::thread ioThread;
    std::thread streamThread;

    mutable std::mutex mutex;  // guards the fields below
    mutable std::condition_variable changed;
    bool ioEnded = false;
    bool stopping = false;
    bool silent = false;
    bool measuring = false;  // as the streaming thread should think
    bool valueStream = false;
    int valueCount = 0;
    std::chrono::milliseconds valueInterval{500};
    std::chrono::steady_clock::time_point nextValues{};
    long long requests = 0;
    long long valueFrames = 0;
    int openTunnels = 0;

    bool isSilent() const
    {
        std::lock_guard lock(mutex);
        return silent;
    }

    // All bytes the interface has queued; the caller holds unitMutex.
    Bytes drainUnit()
    {
        Bytes out;
        unsigned queued = 0;
        if (bus->getQueueStatus(handle, queued) != ftdi::kOk || queued == 0)
            return out;
        out.resize(queued);
        unsigned got = 0;
        if (bus->read(handle, out.data(), queued, got) != ftdi::kOk)
            got = 0;
        out.resize(got);
        return out;
    }

    // Writes one request frame to the interface and hands what it sent back
    // to handOn, still under unitMutex: whatever handOn posts to the tunnels
    // then keeps its place among the frames the stream loop posts.
    void exchange(const std::uint8_t* frame, std::size_t length, const std::function<void(Bytes&)>& handOn)
    {
        std::lock_guard lock(unitMutex);
        Bytes before = drainUnit();
        unsigned written = 0;
        bus->write(handle, frame, static_cast<unsigned>(length), written);
        Bytes after = drainUnit();
        before.insert(before.end(), after.begin(), after.end());
        handOn(before);
    }

    void sendTo(websocketpp::connection_hdl target, const Bytes& bytes)
    {
        websocketpp::lib::error_code ec;
        server.send(target, bytes.data(), bytes.size(), websocketpp::frame::opcode::binary, ec);
    }

    // On the I/O thread.
    void sendToAll(const Bytes& bytes)
    {
        for (const auto& tunnel : tunnels)
            sendTo(tunnel, bytes);
    }

    // From any thread.
    void postToAll(std::vector<Bytes> frames)
    {
        if (frames.empty())
            return;
        boost::asio::post(server.get_io_service(), [this, frames = std::move(frames)] {
            for (const auto& frame : frames)
                sendToAll(frame);
        });
    }

    static Bytes statusFrame(int event)
    {
        return {0x7D, 0x06, kStatus, 0x00, 0x00, 0x20, static_cast<std::uint8_t>((event >> 8) & 0xFF),
                static_cast<std::uint8_t>(event & 0xFF), 0x7E};
    }

    void onMessage(websocketpp::connection_hdl from, const std::string& payload)
    {
        {
            std::lock_guard lock(mutex);
            ++requests;
            changed.notify_all();
            if (silent)
                return;
        }
        const auto envelope = parseTunnelEnvelope(payload);
        if (!envelope || envelope->frame.size() < 3)
            return;
        const auto* frame = reinterpret_cast<const std::uint8_t*>(envelope->frame.data());
        const std::size_t length = envelope->frame.size();
        if (frame[2] == kStartStream && length >= 7) {
            std::lock_guard lock(mutex);
            valueStream = true;
            valueCount = std::clamp<int>(frame[3], 1, 5);
            valueInterval = std::chrono::milliseconds(std::max(1, frame[4] | frame[5] << 8));
            nextValues = std::chrono::steady_clock::now();
            changed.notify_all();
            return;
        }
        if (frame[2] == kStopStream) {
            std::lock_guard lock(mutex);
            valueStream = false;
            changed.notify_all();
            return;
        }
        exchange(frame, length, [&](Bytes& received) {
            // Posted, not sent at once: frames the stream loop took from the
            // interface earlier are still waiting to be sent, and the reply
            // must not overtake them.
            std::vector<std::pair<bool, Bytes>> answers;  // (to the requester, frame)
            bool replied = false;
            for (auto& answer : takeFrames(received)) {
                if (isStreamed(answer) || replied || envelope->expected <= 0 || envelope->requestId <= 0) {
                    answers.emplace_back(false, std::move(answer));
                    continue;
                }
                answer[1] = static_cast<std::uint8_t>(envelope->requestId);
                answers.emplace_back(true, std::move(answer));
                replied = true;
            }
            boost::asio::post(server.get_io_service(), [this, from, answers = std::move(answers)] {
                for (const auto& [toRequester, answer] : answers) {
                    if (toRequester)
                        sendTo(from, answer);
                    else
                        sendToAll(answer);
                }
            });
        });
        std::lock_guard lock(mutex);
        measuring = unit->isMeasuring();
        changed.notify_all();
    }

    // A single-value frame of valueCount values from the unit's current readings.
    Bytes singleValues(int count)
    {
        Bytes request{0x7D, 0x03, 0x01, 0x00, 0x00, 0x7E};
        Bytes values;
        exchange(request.data(), request.size(), [&](Bytes& received) {
            std::vector<Bytes> streamed;
            for (auto& frame : takeFrames(received)) {
                if (frame[2] == kSingleValues && values.empty())
                    values.assign(frame.begin() + 5, frame.end() - 1);
                else
                    streamed.push_back(std::move(frame));
            }
            postToAll(std::move(streamed));
        });
        values.resize(static_cast<std::size_t>(2 * count), 0);
        Bytes out{0x7D, static_cast<std::uint8_t>(2 * count + 3), kSingleValues, 0x00, 0x00};
        out.insert(out.end(), values.begin(), values.end());
        out.push_back(0x7E);
        return out;
    }

    void streamLoop()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (!measuring && !valueStream) {
                changed.wait(lock, [this] { return stopping || measuring || valueStream; });
                continue;
            }
            const bool measuringNow = measuring;
            const bool valuesDue = valueStream && std::chrono::steady_clock::now() >= nextValues;
            const int count = valueCount;
            const bool quiet = silent;
            if (valuesDue)
                nextValues += valueInterval;
            lock.unlock();
            if (measuringNow) {
                unsigned queued = 0;
                bus->waitForReceive(handle, kStreamWaitMs, queued);
                // Posted under unitMutex, so that no reply taken by a
                // request's exchange overtakes these frames.
                std::lock_guard unitLock(unitMutex);
                Bytes bytes = drainUnit();
                std::vector<Bytes> frames = takeFrames(bytes);
                if (!quiet)
                    postToAll(std::move(frames));
            }
            if (valuesDue && !quiet) {
                Bytes frame = singleValues(count);
                {
                    // Counted before it is sent: whoever has it sees the count.
                    std::lock_guard countLock(mutex);
                    ++valueFrames;
                }
                postToAll({std::move(frame)});
            }
            lock.lock();
            measuring = unit->isMeasuring();
            if (!measuring && valueStream && !stopping)
                changed.wait_until(lock, nextValues);
        }
    }
};

CSimulatedWavriLink2::CSimulatedWavriLink2(WavriLink2Setup setup, WavriLink2Options options)
    : m_impl(std::make_unique<Impl>())
{
    Impl& impl = *m_impl;
    impl.setup = std::move(setup);
    impl.bus = createSimulatedBus(options.clock);
    impl.unit = impl.bus->add({"Tarvo4 Wavri-Link 2", impl.setup.instanceName, impl.setup.sensorId});
    if (impl.bus->openEx(impl.setup.instanceName, ftdi::kOpenBySerialNumber, impl.handle) != ftdi::kOk)
        throw std::runtime_error("simulated Wavri-Link 2: the interface did not open");

    Server& server = impl.server;
    server.set_open_handler([&impl](websocketpp::connection_hdl handle) {
        impl.tunnels.insert(handle);
        std::lock_guard lock(impl.mutex);
        impl.openTunnels = static_cast<int>(impl.tunnels.size());
        impl.changed.notify_all();
    });
    auto onEnd = [&impl](websocketpp::connection_hdl handle) {
        impl.tunnels.erase(handle);
        std::lock_guard lock(impl.mutex);
        impl.openTunnels = static_cast<int>(impl.tunnels.size());
        impl.changed.notify_all();
    };
    server.set_close_handler(onEnd);
    server.set_fail_handler(onEnd);
    server.set_message_handler([&impl](websocketpp::connection_hdl handle, Server::message_ptr message) {
        impl.onMessage(handle, message->get_payload());
    });
    impl.port = listenOn(server, options.tunnelPort, kTunnelProtocol);
    if (impl.port < 0)
        throw std::runtime_error("simulated Wavri-Link 2: cannot listen");
    impl.ioThread = std::thread([&impl] {
        try {
            impl.server.run();
        } catch (const std::exception& e) {
            std::cout << "simulated Wavri-Link 2: " << e.what() << std::endl;
        }
        std::lock_guard lock(impl.mutex);
        impl.ioEnded = true;
        impl.changed.notify_all();
    });
    impl.streamThread = std::thread([&impl] { impl.streamLoop(); });
}

CSimulatedWavriLink2::~CSimulatedWavriLink2()
{
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        impl.changed.notify_all();
    }
    impl.streamThread.join();
    stopServer(impl.server, impl.ioThread, impl.tunnels, impl.mutex, impl.changed, impl.ioEnded);
    impl.bus->close(impl.handle);
}

const WavriLink2Setup& CSimulatedWavriLink2::setup() const
{
    return m_impl->setup;
}

int CSimulatedWavriLink2::tunnelPort() const
{
    return m_impl->port;
}

void CSimulatedWavriLink2::setSensorId(int sensorId)
{
    m_impl->unit->setSensorId(sensorId);
    if (!m_impl->isSilent())
        m_impl->postToAll({Impl::statusFrame(sensorId == 255 ? 0 : 1)});
}

void CSimulatedWavriLink2::toggleMeasurement()
{
    Impl& impl = *m_impl;
    const std::uint8_t code = impl.unit->isMeasuring() ? 0x32 : 0x31;
    const Bytes request{0x7D, 0x03, code, 0x00, 0x00, 0x7E};
    const bool quiet = impl.isSilent();
    impl.exchange(request.data(), request.size(), [&impl, quiet](Bytes& received) {
        auto frames = takeFrames(received);
        frames.push_back(Impl::statusFrame(2));
        if (!quiet)
            impl.postToAll(std::move(frames));
    });
    std::lock_guard lock(impl.mutex);
    impl.measuring = impl.unit->isMeasuring();
    impl.changed.notify_all();
}

void CSimulatedWavriLink2::dropConnections()
{
    Impl& impl = *m_impl;
    boost::asio::post(impl.server.get_io_service(), [&impl] {
        for (const auto& tunnel : impl.tunnels) {
            websocketpp::lib::error_code ec;
            impl.server.close(tunnel, websocketpp::close::status::going_away, "dropped", ec);
        }
    });
}

void CSimulatedWavriLink2::setSilent(bool silent)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->silent = silent;
}

bool CSimulatedWavriLink2::isMeasuring() const
{
    return m_impl->unit->isMeasuring();
}

long long CSimulatedWavriLink2::setsStreamed() const
{
    return m_impl->unit->setsStreamed();
}

long long CSimulatedWavriLink2::requestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

long long CSimulatedWavriLink2::singleValueFramesSent() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->valueFrames;
}

int CSimulatedWavriLink2::openTunnels() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->openTunnels;
}

bool CSimulatedWavriLink2::waitForTunnels(int count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->openTunnels == count; });
}

bool CSimulatedWavriLink2::waitForRequests(long long count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->requests >= count; });
}

std::shared_ptr<CSimulatedTarvo4> CSimulatedWavriLink2::unit() const
{
    return m_impl->unit;
}

// ---------------------------------------------------------------- the config server

struct CSimulatedWaliConfig::Impl {
    std::string version;
    Server server;
    int port = -1;
    Handles connections;  // the I/O thread's
    std::thread ioThread;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool ioEnded = false;  // guarded by mutex
    bool silent = false;   // guarded by mutex
    long long requests = 0;  // guarded by mutex
};

CSimulatedWaliConfig::CSimulatedWaliConfig(std::string softwareVersion, int port) : m_impl(std::make_unique<Impl>())
{
    Impl& impl = *m_impl;
    impl.version = std::move(softwareVersion);
    impl.server.set_open_handler([&impl](websocketpp::connection_hdl handle) { impl.connections.insert(handle); });
    auto onEnd = [&impl](websocketpp::connection_hdl handle) { impl.connections.erase(handle); };
    impl.server.set_close_handler(onEnd);
    impl.server.set_fail_handler(onEnd);
    impl.server.set_message_handler([&impl](websocketpp::connection_hdl handle, Server::message_ptr message) {
        {
            std::lock_guard lock(impl.mutex);
            ++impl.requests;
            if (impl.silent)
                return;
        }
        const std::string answer = message->get_payload() == kConfigRequest
                                       ? "<reply><softwareversion>" + impl.version + "</softwareversion></reply>"
                                       : std::string("<reply><error>unknown request</error></reply>");
        websocketpp::lib::error_code ec;
        impl.server.send(handle, answer, websocketpp::frame::opcode::text, ec);
    });
    impl.port = listenOn(impl.server, port, kConfigProtocol);
    if (impl.port < 0)
        throw std::runtime_error("simulated wali-config: cannot listen");
    impl.ioThread = std::thread([&impl] {
        try {
            impl.server.run();
        } catch (const std::exception& e) {
            std::cout << "simulated wali-config: " << e.what() << std::endl;
        }
        std::lock_guard lock(impl.mutex);
        impl.ioEnded = true;
        impl.changed.notify_all();
    });
}

CSimulatedWaliConfig::~CSimulatedWaliConfig()
{
    Impl& impl = *m_impl;
    stopServer(impl.server, impl.ioThread, impl.connections, impl.mutex, impl.changed, impl.ioEnded);
}

int CSimulatedWaliConfig::port() const
{
    return m_impl->port;
}

void CSimulatedWaliConfig::setSilent(bool silent)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->silent = silent;
}

long long CSimulatedWaliConfig::requestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

}  // namespace sim
