#include "devices/tarvo4/TCPT4WavriLink2Adapter.h"

#include "core/DataListener.h"
#include "core/T4Channel.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <algorithm>
#include <cstring>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace core {

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;

constexpr std::uint8_t kDataFrame = 0x08;
constexpr std::uint8_t kSingleValues = 0x09;
constexpr std::uint8_t kStatus = 0x12;
constexpr std::uint8_t kAck = 0x18;
constexpr std::uint8_t kEndOfMeasurement = 0x38;
constexpr std::uint8_t kSensorAck = 0x48;
constexpr std::uint8_t kSensorParameters = 0x4A;
constexpr std::uint8_t kStatusMarker = 0x20;
constexpr std::size_t kSingleValueFrameSize = 255;
constexpr std::size_t kMaxNotifications = 16;

// Interface and unit parameter ids.
constexpr int kPeriodParam = 9;
constexpr int kTimeUnitParam = 0x14;
constexpr int kSetsPerBlockParam = 0x1A;
constexpr int kChannelMaskParam = 0x1C;
constexpr int kSensorIdParam = 1;
constexpr int kMaxMaskParam = 7;

std::uint32_t bitsOf(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Settles the WebSocket library's lazily set byte-order static before any of
// its threads run.
void settleWebSocketStatics()
{
    static const bool settled = [] {
        websocketpp::lib::net::_htonll(0);
        return true;
    }();
    (void)settled;
}

void quietClient(Client& client)
{
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    // Requests are small and answered one by one: no coalescing delay.
    client.set_socket_init_handler([](websocketpp::connection_hdl, boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    });
}

}  // namespace

// ---------------------------------------------------------------- tunnel pieces

namespace tunnel {

MessageKind classify(const std::uint8_t* bytes, std::size_t n)
{
    if (bytes == nullptr || n < 3)
        return MessageKind::kDropped;
    const std::size_t c = bytes[1];
    if (c + 3 <= n && bytes[c + 2] == CTarvo4ProtParser::kFrameEnd)
        return MessageKind::kFrame;
    return MessageKind::kReply;
}

int pickRequestId(const IdSet& taken, long long expected)
{
    // A reply of expected bytes to an id c <= expected - 3 could carry 0x7E
    // at index c + 2 (its own end byte, at the latest) and be read as a frame.
    const long long lowest = std::max<long long>(0, expected - 2);
    for (long long id = kHighestRequestId; id >= lowest; --id)
        if (!taken.test(static_cast<std::size_t>(id)))
            return static_cast<int>(id);
    return -1;
}

}  // namespace tunnel

// ---------------------------------------------------------------- CTCPAdapter

CTCPAdapter::CTCPAdapter()
{
    m_stopFlag = false;
    m_deviceType = 18;
}

CTCPAdapter::~CTCPAdapter() = default;

void CTCPAdapter::setHost(const std::string& host)
{
    std::lock_guard lock(m_adapterMutex);
    m_host = host;
}

void CTCPAdapter::setPort(int port)
{
    m_port = port;
}

std::string CTCPAdapter::getHost() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_host;
}

void CTCPAdapter::setListener(IDataListener* listener)
{
    std::lock_guard lock(m_adapterMutex);
    m_listener = listener;
}

IDataListener* CTCPAdapter::listener() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_listener;
}

bool CTCPAdapter::stopMeasurement()
{
    IDataListener* target = listener();
    if (!target)
        return false;
    std::async(std::launch::async, [target] { target->onStopping(); }).wait();
    setMode(0);
    return true;
}

// ---------------------------------------------------------------- the tunnel

// One tunnel: its client, its connection and the I/O thread that runs it.
struct CTCPT4WavriLink2Adapter::Session {
    Client client;
    websocketpp::connection_hdl handle;  // set before the I/O thread starts
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // guarded by mutex: the I/O thread's loop returned
};

// A request awaiting its reply.
struct CTCPT4WavriLink2Adapter::Slot {
    int replyCode = 0;  // 0: any
    bool done = false;
    bool failed = false;
    Reply frame;
    std::function<void(const Reply&)> callback;  // replies applied on the I/O thread
};

CTCPT4WavriLink2Adapter::CTCPT4WavriLink2Adapter(TunnelTiming timing)
    : m_timing(timing), m_receiveBuffer(kReceiveBufferSize), m_decodeBuffer(kReceiveBufferSize)
{
    m_deviceType = 18;
    setMode(0);
}

CTCPT4WavriLink2Adapter::~CTCPT4WavriLink2Adapter()
{
    disconnect();
    stopListenerThread();
}

void CTCPT4WavriLink2Adapter::setSerialNumber(const std::string& serial)
{
    std::lock_guard lock(m_adapterMutex);
    m_serialNumber = serial;
    m_serial = serial;
}

std::string CTCPT4WavriLink2Adapter::getSerial()
{
    std::lock_guard lock(m_adapterMutex);
    return m_serialNumber;
}

void CTCPT4WavriLink2Adapter::setSensorId(int sensorId)
{
    m_sensorId = sensorId;
}

void CTCPT4WavriLink2Adapter::setConfigPort(int port)
{
    m_configPort = port;
}

void CTCPT4WavriLink2Adapter::setLocked(bool locked)
{
    m_locked = locked;
    if (!locked)
        m_lockedByOther = false;
}

void CTCPT4WavriLink2Adapter::setLockedByOther(bool locked)
{
    m_lockedByOther = locked;
}

void CTCPT4WavriLink2Adapter::open()
{
    // Each tunnel gets a client of its own in connect, so a closed tunnel's
    // handlers can never run for the next one.
    settleWebSocketStatics();
}

bool CTCPT4WavriLink2Adapter::connect()
{
    settleWebSocketStatics();
    const std::string host = getHost();
    const int port = getPort();
    if (host.empty() || port <= 0 || port > 65535)
        return false;

    std::lock_guard connectLock(m_connectMutex);
    {
        std::lock_guard lock(m_requestMutex);
        if (m_link == Link::kOpen)
            return true;
    }
    // A tunnel the peer closed is dropped first.
    disconnectLocked();
    {
        std::lock_guard sessionLock(m_sessionMutex);
        auto fresh = std::make_unique<Session>();
        Session* s = fresh.get();
        Client& client = s->client;
        quietClient(client);
        websocketpp::lib::error_code ec;
        client.init_asio(ec);
        if (ec)
            return false;
        client.set_max_message_size(kMaxMessageSize);
        client.set_open_handshake_timeout(static_cast<long>(m_timing.connectWait.count()));
        client.set_close_handshake_timeout(static_cast<long>(m_timing.closeWait.count()));
        client.set_open_handler([this, s](websocketpp::connection_hdl) { onOpen(s); });
        client.set_close_handler([this, s](websocketpp::connection_hdl) { onClosed(s); });
        client.set_fail_handler([this, s](websocketpp::connection_hdl) { onClosed(s); });
        client.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr message) {
            const std::string& payload = message->get_payload();
            receiveMessage(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        });

        auto connection = client.get_connection("ws://" + host + ":" + std::to_string(port) + "/", ec);
        if (ec)
            return false;
        connection->add_subprotocol(kTunnelProtocol, ec);
        if (ec)
            return false;
        s->handle = connection->get_handle();
        client.connect(connection);
        {
            std::lock_guard lock(m_requestMutex);
            m_link = Link::kConnecting;
            m_pending.clear();
        }
        s->thread = std::thread([s] {
            try {
                s->client.run();
            } catch (const std::exception& e) {
                std::cout << "Wavri-Link 2 tunnel: " << e.what() << std::endl;
            }
            std::lock_guard lock(s->mutex);
            s->ended = true;
            s->changed.notify_all();
        });
        m_session = std::move(fresh);
    }

    bool open = false;
    {
        std::unique_lock lock(m_requestMutex);
        m_replyChanged.wait_for(lock, m_timing.connectWait, [this] { return m_link != Link::kConnecting; });
        open = m_link == Link::kOpen;
    }
    if (!open)
        disconnectLocked();
    return open;
}

void CTCPT4WavriLink2Adapter::disconnect()
{
    std::lock_guard connectLock(m_connectMutex);
    disconnectLocked();
}

void CTCPT4WavriLink2Adapter::disconnectLocked()
{
    std::unique_ptr<Session> session;
    {
        std::lock_guard sessionLock(m_sessionMutex);
        session = std::move(m_session);
    }
    if (session) {
        boost::asio::post(session->client.get_io_service(), [s = session.get()] {
            websocketpp::lib::error_code ec;
            s->client.close(s->handle, websocketpp::close::status::normal, "close", ec);
        });
        {
            std::unique_lock lock(session->mutex);
            if (!session->changed.wait_for(lock, m_timing.closeWait, [&] { return session->ended; })) {
                lock.unlock();
                session->client.stop();  // the peer did not close in time
            }
        }
        if (session->thread.joinable()) {
            if (session->thread.get_id() == std::this_thread::get_id())
                session->thread.detach();  // never from the tunnel's own handlers
            else
                session->thread.join();
        }
    }
    // Whatever the close handler saw, the tunnel is gone now.
    endTunnel(Link::kNone);
}

void CTCPT4WavriLink2Adapter::endTunnel(Link state)
{
    std::map<int, std::shared_ptr<Slot>> failed;
    {
        std::lock_guard lock(m_requestMutex);
        m_link = state;
        m_pending.clear();
        failed.swap(m_replies);
        for (auto& [id, slot] : failed) {
            slot->done = true;
            slot->failed = true;
        }
    }
    m_replyChanged.notify_all();
    {
        std::lock_guard lock(m_singleValueMutex);
        m_singleValueArrived.notify_all();
    }
    m_streaming = false;
    if (m_recording)
        endMeasurement();
}

bool CTCPT4WavriLink2Adapter::isConnected()
{
    std::lock_guard lock(m_requestMutex);
    return m_link == Link::kOpen;
}

bool CTCPT4WavriLink2Adapter::waitForClose(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_requestMutex);
    return m_replyChanged.wait_for(lock, limit, [this] { return m_link != Link::kOpen; });
}

int CTCPT4WavriLink2Adapter::repliesAwaited() const
{
    std::lock_guard lock(m_requestMutex);
    return static_cast<int>(m_replies.size());
}

void CTCPT4WavriLink2Adapter::onOpen(Session* session)
{
    std::vector<std::string> pending;
    {
        std::lock_guard lock(m_requestMutex);
        m_link = Link::kOpen;
        pending.swap(m_pending);
    }
    m_streaming = false;
    m_recording = false;
    m_replyChanged.notify_all();
    for (const auto& envelope : pending) {
        websocketpp::lib::error_code ec;
        session->client.send(session->handle, envelope, websocketpp::frame::opcode::binary, ec);
    }
}

void CTCPT4WavriLink2Adapter::onClosed(Session*)
{
    endTunnel(Link::kClosed);
}

bool CTCPT4WavriLink2Adapter::sendMessage(const std::string& envelope)
{
    std::lock_guard sessionLock(m_sessionMutex);
    Session* s = m_session.get();
    {
        std::lock_guard lock(m_requestMutex);
        if (!s || (m_link != Link::kOpen && m_link != Link::kConnecting))
            return false;
        if (m_link == Link::kConnecting) {
            if (m_pending.size() >= kMaxPending)
                return false;
            m_pending.push_back(envelope);
            ++m_requestsSent;
            return true;
        }
    }
    boost::asio::post(s->client.get_io_service(), [s, envelope] {
        websocketpp::lib::error_code ec;
        s->client.send(s->handle, envelope, websocketpp::frame::opcode::binary, ec);
    });
    ++m_requestsSent;
    return true;
}

std::optional<CTCPT4WavriLink2Adapter::Reply> CTCPT4WavriLink2Adapter::transact(const Builder& build,
                                                                                long long expected, int replyCode)
{
    auto slot = std::make_shared<Slot>();
    slot->replyCode = replyCode;
    int id = -1;
    {
        std::lock_guard lock(m_requestMutex);
        if (m_link != Link::kOpen && m_link != Link::kConnecting)
            return std::nullopt;
        tunnel::IdSet taken;
        for (const auto& entry : m_replies)
            taken.set(static_cast<std::size_t>(entry.first));
        id = tunnel::pickRequestId(taken, expected);
        if (id < 0)
            return std::nullopt;
        m_replies[id] = slot;
    }
    auto forget = [this, id, &slot] {
        const auto it = m_replies.find(id);
        if (it != m_replies.end() && it->second == slot)
            m_replies.erase(it);
    };
    const std::string envelope = build(id);
    if (envelope.empty() || !sendMessage(envelope)) {
        std::lock_guard lock(m_requestMutex);
        forget();
        return std::nullopt;
    }
    std::unique_lock lock(m_requestMutex);
    m_replyChanged.wait_for(lock, m_timing.replyWait, [&slot] { return slot->done; });
    forget();
    if (!slot->done || slot->failed)
        return std::nullopt;
    return std::move(slot->frame);
}

bool CTCPT4WavriLink2Adapter::sendOnly(const Builder& build)
{
    int id = -1;
    {
        std::lock_guard lock(m_requestMutex);
        if (m_link != Link::kOpen && m_link != Link::kConnecting)
            return false;
        tunnel::IdSet taken;
        for (const auto& entry : m_replies)
            taken.set(static_cast<std::size_t>(entry.first));
        id = tunnel::pickRequestId(taken, 0);
    }
    if (id < 0)
        return false;
    const std::string envelope = build(id);
    return !envelope.empty() && sendMessage(envelope);
}

void CTCPT4WavriLink2Adapter::requestSensorIdAsync()
{
    auto slot = std::make_shared<Slot>();
    slot->replyCode = kSensorParameters;
    slot->callback = [this](const Reply& reply) {
        const auto value =
            m_parser.parseSensorParameterReply(reply.data(), static_cast<int>(reply.size()), kSensorIdParam, 1);
        m_sensorId = static_cast<int>(value);
    };
    int id = -1;
    {
        std::lock_guard lock(m_requestMutex);
        if (m_link != Link::kOpen)
            return;
        tunnel::IdSet taken;
        for (const auto& entry : m_replies)
            taken.set(static_cast<std::size_t>(entry.first));
        id = tunnel::pickRequestId(taken, 8);
        if (id < 0)
            return;
        // Held until the reply or the close: nobody waits for it.
        m_replies[id] = slot;
    }
    if (!sendMessage(m_parser.buildReadSensorParameterRequest(kSensorIdParam, 1, id))) {
        std::lock_guard lock(m_requestMutex);
        const auto it = m_replies.find(id);
        if (it != m_replies.end() && it->second == slot)
            m_replies.erase(it);
    }
}

// ---------------------------------------------------------------- received messages

void CTCPT4WavriLink2Adapter::receiveMessage(const std::uint8_t* bytes, std::size_t n)
{
    try {
        const auto kind = tunnel::classify(bytes, n);
        if (kind == tunnel::MessageKind::kDropped)
            return;
        if (kind == tunnel::MessageKind::kFrame) {
            dispatch(bytes, n);
            return;
        }
        // A reply: byte 1 names the request; the frame gets its true length
        // byte back.
        Reply frame(bytes, bytes + n);
        const int id = frame[1];
        frame[1] = static_cast<std::uint8_t>((n - 3) & 0xFF);
        const int code = frame[2];
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(m_requestMutex);
            const auto it = m_replies.find(id);
            if (it != m_replies.end() && (it->second->replyCode == 0 || it->second->replyCode == code)) {
                slot = it->second;
                m_replies.erase(it);
                if (!slot->callback) {
                    slot->frame = std::move(frame);
                    slot->done = true;
                }
            }
        }
        if (!slot) {
            // Nobody waits for it (or it answers another kind of request): as
            // a frame the interface sent on its own.
            dispatch(frame.data(), frame.size());
            return;
        }
        if (slot->callback)
            slot->callback(frame);
        else
            m_replyChanged.notify_all();
    } catch (const std::exception& e) {
        std::cout << "Wavri-Link 2 tunnel: message dropped: " << e.what() << std::endl;
    }
}

void CTCPT4WavriLink2Adapter::dispatch(const std::uint8_t* bytes, std::size_t n)
{
    switch (bytes[2]) {
    case kDataFrame:
    case kEndOfMeasurement: {
        bool appended = false;
        {
            std::lock_guard lock(m_receiveMutex);
            if (m_receiveFill + n <= m_receiveBuffer.size()) {
                std::memcpy(m_receiveBuffer.data() + m_receiveFill, bytes, n);
                m_receiveFill += n;
                appended = true;
            } else {
                m_droppedBytes += n;
                if (!m_overflowReported) {
                    m_overflowReported = true;
                    std::cout << "Wavri-Link 2 " << getSerial() << ": received frames not read, dropping"
                              << std::endl;
                }
            }
        }
        if (appended)
            notifyData();
        if (bytes[2] == kEndOfMeasurement && ++m_endFrames >= 2 && (m_recording || m_stopSent))
            endMeasurement();
        break;
    }
    case kSingleValues:
        if (m_sensorId != kNoSensor) {
            std::lock_guard lock(m_singleValueMutex);
            m_singleValueFrame.assign(bytes, bytes + std::min(n, kSingleValueFrameSize));
            ++m_singleValueFrames;
            m_singleValueArrived.notify_all();
        }
        break;
    case kStatus:
        if (n >= 8 && bytes[5] == kStatusMarker)
            onStatus(bytes[6] * 256 + bytes[7]);
        break;
    default:
        break;
    }
}

void CTCPT4WavriLink2Adapter::onStatus(int event)
{
    switch (event) {
    case 2:  // measurement started or stopped at the interface
        if (!listener())
            break;
        if (m_recording) {
            m_recording = false;
            notifyListener([](IDataListener& l) { l.onRecordingEnded(0); });
        } else if (m_endedByInterface.exchange(false)) {
            // The stop whose end frames arrived first; the listener was told.
        } else {
            {
                std::lock_guard lock(m_receiveMutex);
                m_receiveFill = 0;
            }
            m_endFrames = 0;
            m_measurementEnded = false;
            m_stopSent = false;
            m_recording = true;
            notifyListener([](IDataListener& l) { l.startMeasurement(); });
        }
        break;
    case 1:  // another unit was plugged
        requestSensorIdAsync();
        break;
    case 0:  // the unit was removed
        m_sensorId = kNoSensor;
        m_locked = false;
        m_lockedByOther = false;
        break;
    default:
        break;
    }
}

void CTCPT4WavriLink2Adapter::endMeasurement()
{
    if (m_measurementEnded.exchange(true))
        return;
    m_recording = false;
    {
        std::lock_guard lock(m_requestMutex);  // the stop's wait looks under it
    }
    m_replyChanged.notify_all();
    notifyData();
    if (!m_stopSent) {
        m_endedByInterface = true;
        notifyListener([](IDataListener& l) { l.onStopping(); });
    }
}

// ---------------------------------------------------------------- listener thread

void CTCPT4WavriLink2Adapter::notifyListener(std::function<void(IDataListener&)> call)
{
    std::lock_guard lock(m_notifyMutex);
    if (m_notifyStop)
        return;
    if (m_notifications.size() >= kMaxNotifications) {
        std::cout << "Wavri-Link 2: listener busy, notification dropped" << std::endl;
        return;
    }
    m_notifications.push_back(std::move(call));
    if (!m_notifyThread.joinable())
        m_notifyThread = std::thread(&CTCPT4WavriLink2Adapter::listenerLoop, this);
    m_notifyChanged.notify_all();
}

void CTCPT4WavriLink2Adapter::listenerLoop()
{
    std::unique_lock lock(m_notifyMutex);
    for (;;) {
        m_notifyChanged.wait(lock, [this] { return m_notifyStop || !m_notifications.empty(); });
        if (m_notifications.empty())
            return;  // stopping with nothing left
        auto call = std::move(m_notifications.front());
        m_notifications.erase(m_notifications.begin());
        lock.unlock();
        if (IDataListener* target = listener()) {
            try {
                call(*target);
            } catch (const std::exception& e) {
                std::cout << "Wavri-Link 2 listener: " << e.what() << std::endl;
            }
        }
        lock.lock();
    }
}

void CTCPT4WavriLink2Adapter::stopListenerThread()
{
    {
        std::lock_guard lock(m_notifyMutex);
        m_notifyStop = true;
        m_notifications.clear();
    }
    m_notifyChanged.notify_all();
    if (m_notifyThread.joinable()) {
        if (m_notifyThread.get_id() == std::this_thread::get_id())
            m_notifyThread.detach();  // the last owner let go inside a notification; it ends now
        else
            m_notifyThread.join();
    }
}

// ---------------------------------------------------------------- recording

void CTCPT4WavriLink2Adapter::beginReceiving()
{
    {
        std::lock_guard lock(m_receiveMutex);
        m_receiveFill = 0;
        m_overflowReported = false;
        m_readsEnded = false;
    }
    if (m_store.size() != kStoreSize)
        m_store.assign(kStoreSize, 0);  // once: the count says what is held
    m_storeCount = 0;
    m_storeFirstIndex = 0;
    m_streaming = false;
    m_endFrames = 0;
    m_firstEndMarker = false;
    m_measurementEnded = false;
    m_stopSent = false;
    m_endedByInterface = false;
}

int CTCPT4WavriLink2Adapter::startRecording()
{
    if (!isConnected())
        return -1;
    setMode(1);
    beginReceiving();
    if (!m_recording.exchange(true)) {
        if (!sendOnly([this](int id) { return m_parser.buildStartRequest(id); })) {
            m_recording = false;
            {
                std::lock_guard lock(m_receiveMutex);
                m_readsEnded = true;  // nothing will be read
            }
            setMode(0);
            return -1;
        }
    }
    return 1;
}

int CTCPT4WavriLink2Adapter::stopRecording()
{
    m_streaming = false;
    int result = 1;
    if (m_recording) {
        m_stopSent = true;
        if (!sendOnly([this](int id) { return m_parser.buildStopRequest(id); })) {
            if (isConnected()) {
                setMode(0);
                return -1;
            }
        } else {
            std::unique_lock lock(m_requestMutex);
            const bool ended = m_replyChanged.wait_for(lock, m_timing.endWait, [this] {
                return m_measurementEnded.load() || m_link != Link::kOpen;
            });
            result = ended ? 1 : 0;
        }
        m_recording = false;
    }
    awaitReadsEnded();
    setMode(0);
    return result;
}

void CTCPT4WavriLink2Adapter::awaitReadsEnded()
{
    // The reader stops at mode 0: it first takes the sets that arrived with
    // the end of the measurement.
    notifyData();
    std::unique_lock lock(m_receiveMutex);
    m_readsEndedChanged.wait_for(lock, m_timing.drainWait, [this] { return m_readsEnded; });
}

int CTCPT4WavriLink2Adapter::readMeasuredValues(int* firstSampleIndex, int* channelCount, int* values, int* count)
{
    const int c = channelCount ? *channelCount : 0;
    const int capacity = count ? *count : 0;
    if (m_streaming) {
        if (count)
            *count = 0;
        return -1;
    }
    if (c > 0)
        decodeReceived(c);
    if (c <= 0 || m_storeCount < c || capacity < c || !values) {
        if (count)
            *count = 0;
        bool drained = false;
        {
            std::lock_guard lock(m_receiveMutex);
            drained = m_receiveFill == 0;
        }
        if (m_storeCount < std::max(c, 1) && drained && (m_measurementEnded || !m_recording)) {
            m_storeCount = 0;  // a part of a set never completes now
            {
                std::lock_guard lock(m_receiveMutex);
                m_readsEnded = true;
            }
            m_readsEndedChanged.notify_all();
            return -2;
        }
        return -3;
    }
    if (firstSampleIndex)
        *firstSampleIndex = m_storeFirstIndex;
    *count = CTarvo4ProtParser::takeWholeSets(m_store, m_storeCount, m_storeFirstIndex, c, capacity, values);
    return 0;
}

void CTCPT4WavriLink2Adapter::decodeReceived(int channelCount)
{
    if (m_store.size() < kStoreSize)
        return;  // no recording started
    // Decoding appends at most length / 2 + 2 values: take no more bytes than
    // the store has room for; the rest waits for the next read.
    const std::size_t room = kStoreSize - static_cast<std::size_t>(m_storeCount);
    const std::size_t maxBytes = room > 2 ? 2 * (room - 2) : 0;
    int end = 0;
    {
        std::lock_guard lock(m_receiveMutex);
        const std::size_t limit = std::min(m_receiveFill, maxBytes);
        if (limit < 2)
            return;
        end = m_parser.extractFrames(m_receiveBuffer.data(), static_cast<int>(limit), m_decodeBuffer.data());
        if (end <= 0)
            return;
        const std::size_t taken = static_cast<std::size_t>(end) + 1;
        std::memmove(m_receiveBuffer.data(), m_receiveBuffer.data() + taken, m_receiveFill - taken);
        m_receiveFill -= taken;
    }
    const int before = m_storeCount;
    int dropped = 0;
    const std::uint32_t flags =
        m_parser.decodeDataFrames(m_decodeBuffer.data(), end + 1, m_store.data(), m_storeCount, channelCount, &dropped);
    if (m_storeCount > before) {
        // The first value a pass appends is the index word of its first data
        // frame: it numbers the first set when the store was empty and is
        // never handed on as a sample.
        const std::int32_t indexWord = m_store[static_cast<std::size_t>(before)];
        std::copy(m_store.begin() + before + 1, m_store.begin() + m_storeCount, m_store.begin() + before);
        --m_storeCount;
        if (before == 0)
            m_storeFirstIndex = indexWord;
    }
    if (flags & CTarvo4ProtParser::kEndFlag)
        m_firstEndMarker = true;
}

// ---------------------------------------------------------------- parameters

int CTCPT4WavriLink2Adapter::writeParameter(int id, int size, std::uint32_t value)
{
    const auto reply = transact(
        [&](int rid) { return m_parser.buildWriteParameterRequest(id, size, value, rid); }, 6, kAck);
    return reply && m_parser.checkWriteReply(reply->data(), static_cast<int>(reply->size())) == 1 ? 1 : -1;
}

int CTCPT4WavriLink2Adapter::writeSensorParameter(int id, int size, std::uint32_t value)
{
    const auto reply = transact(
        [&](int rid) { return m_parser.buildWriteSensorParameterRequest(id, size, value, rid); }, 6, kSensorAck);
    return reply && m_parser.checkSensorWriteReply(reply->data(), static_cast<int>(reply->size())) == 1 ? 1 : -1;
}

int CTCPT4WavriLink2Adapter::setMeasuringRateInHz(int, float rateHz, int channelCount)
{
    if (channelCount <= 0 || !(rateHz > 0.0f))
        return -1;
    m_rate = rateHz;
    int period = 0;
    int setsPerBlock = 0;
    int timeUnit = 0;
    m_parser.computeRateSettings(channelCount, rateHz, period, setsPerBlock, timeUnit);
    const std::pair<int, std::pair<int, std::uint32_t>> chain[] = {
        {kSetsPerBlockParam, {1, static_cast<std::uint32_t>(setsPerBlock)}},
        {kPeriodParam, {4, static_cast<std::uint32_t>(period)}},
        {kTimeUnitParam, {1, static_cast<std::uint32_t>(timeUnit)}},
    };
    for (const auto& [id, write] : chain) {
        if (writeParameter(id, write.first, write.second) != 1) {
            std::cout << "Wavri-Link 2 " << getSerial() << ": setMeasuringRateInHz: parameter " << id
                      << " not acknowledged" << std::endl;
            return -1;
        }
    }
    return 1;
}

int CTCPT4WavriLink2Adapter::getMaxChannelsMask(CSensor*, int)
{
    const auto reply = transact(
        [this](int rid) { return m_parser.buildReadSensorParameterRequest(kMaxMaskParam, 1, rid); }, 8,
        kSensorParameters);
    if (!reply)
        return -1;
    return static_cast<int>(
        m_parser.parseSensorParameterReply(reply->data(), static_cast<int>(reply->size()), kMaxMaskParam, 1));
}

void CTCPT4WavriLink2Adapter::getSensorCalibrationParameters(CT4Channel* channel, int, int channelNumber)
{
    if (!channel)
        throw std::invalid_argument("Sensor nullptr");
    readCalibrationParameters(channel, channelNumber);
}

int CTCPT4WavriLink2Adapter::readCalibrationParameters(CT4Channel* channel, int channelNumber)
{
    if (!channel)
        return -1;
    const auto ids = m_parser.getCalibrationParameterList(channelNumber);
    if (ids.size() < 5)
        return -1;
    long long expected = 6;
    int totalSize = 0;
    for (const auto& [id, size] : ids) {
        expected += size + 1;
        totalSize += size;
    }
    const auto reply = transact(
        [&](int rid) { return m_parser.buildReadSensorParametersRequest(ids, rid); }, expected, kSensorParameters);
    if (!reply)
        return -1;
    const auto values =
        m_parser.parseSensorParametersReply(reply->data(), static_cast<int>(reply->size()), ids, totalSize);
    if (!values || values->size() < 5)
        return -1;
    CalibrationCoefficients record;
    if (!CTarvo4ProtParser::calibrationFromValues(*values, channelNumber, record))
        return -1;
    channel->setValueCalculator(record);
    return 1;
}

int CTCPT4WavriLink2Adapter::setSensorChannelMask(int, int mask)
{
    m_channelMask = mask;
    return writeParameter(kChannelMaskParam, 1, static_cast<std::uint32_t>(mask));
}

int CTCPT4WavriLink2Adapter::setSensorChannelRange(int, int channel, int range)
{
    const auto reply = transact(
        [&](int rid) { return m_parser.buildChannelRangeRequest(channel, range, rid); }, 6, kAck);
    return reply && m_parser.checkWriteReply(reply->data(), static_cast<int>(reply->size())) == 1 ? 1 : -1;
}

int CTCPT4WavriLink2Adapter::sendSensorCommand(int port, int command, int parameter)
{
    return setSensorCommand(port, command, parameter);
}

int CTCPT4WavriLink2Adapter::setSensorCommand(int, int command, int parameter)
{
    const auto reply = transact(
        [&](int rid) { return m_parser.buildSensorCommandRequest(command, parameter, rid); }, 6, kAck);
    return reply && m_parser.checkWriteReply(reply->data(), static_cast<int>(reply->size())) == 1 ? 1 : -1;
}

int CTCPT4WavriLink2Adapter::setCalibrationValues(int, int channelIndex, float offset, float gain)
{
    if (writeSensorParameter(3 * channelIndex + 18, 4, bitsOf(offset)) != 1)
        return -1;
    return writeSensorParameter(3 * channelIndex + 19, 4, bitsOf(gain));
}

// ---------------------------------------------------------------- single values

int CTCPT4WavriLink2Adapter::getSingleValues(int, int count, int* values)
{
    if (count <= 0 || !values)
        return -1;
    const bool restart = m_streaming && m_streamCount != count;
    if ((!m_streaming || restart) && !m_recording && isConnected()) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(m_singleValueMutex);
            seen = m_singleValueFrames;
        }
        m_streamCount = count;
        if (sendOnly([this, count](int id) { return m_parser.buildStartStreamRequest(count, kSingleValueInterval, id); })) {
            m_streaming = true;
            setMode(0);
            std::unique_lock lock(m_singleValueMutex);
            m_singleValueArrived.wait_for(lock, m_timing.replyWait,
                                          [&] { return m_singleValueFrames != seen || !m_streaming; });
        }
    }
    std::lock_guard lock(m_singleValueMutex);
    static_assert(sizeof(int) == sizeof(std::int32_t));
    return m_parser.parseChannelValuesReply(m_singleValueFrame.data(), static_cast<int>(m_singleValueFrame.size()),
                                            reinterpret_cast<std::int32_t*>(values), count);
}

void CTCPT4WavriLink2Adapter::stopSingleValueStream()
{
    m_streaming = false;
    sendOnly([this](int id) { return m_parser.buildStopStreamRequest(id); });
    std::lock_guard lock(m_singleValueMutex);
    m_singleValueArrived.notify_all();
}

void CTCPT4WavriLink2Adapter::identify()
{
    std::string envelope = m_parser.buildIdentifyRequest();
    if (!envelope.empty())
        sendMessage(envelope);
}

// ---------------------------------------------------------------- information

void CTCPT4WavriLink2Adapter::reportError(const std::string& text, int)
{
    IDataListener* target = listener();
    if (!target)
        return;
    boost::property_tree::ptree tree;
    tree.put("device", "253");
    tree.put("reason", text);
    target->onErrorTree(kErrorEvent, tree);
}

std::optional<DeviceInfo> CTCPT4WavriLink2Adapter::getDeviceInfo()
{
    if (getMode() == 1)
        return std::nullopt;
    DeviceInfo info;
    info.deviceType = kDeviceType;
    info.serial = getSerial();
    info.deviceNumber = -2;
    if (const int id = m_sensorId; id != -1 && id != kNoSensor)
        info.sensorId = id;
    info.locked = isConnected() ? true : m_lockedByOther.load();
    return info;
}

std::string CTCPT4WavriLink2Adapter::getSoftwareInfo()
{
    const std::string host = getHost();
    const std::string answer = host.empty() ? std::string() : queryConfig(host, m_configPort);
    if (!answer.empty()) {
        try {
            std::istringstream in(answer);
            boost::property_tree::ptree tree;
            boost::property_tree::read_xml(in, tree);
            if (auto version = tree.get_optional<std::string>("reply.softwareversion"))
                return *version;
        } catch (const std::exception&) {
        }
    }
    return kConfigFailure;
}

std::string CTCPT4WavriLink2Adapter::queryConfig(const std::string& host, int port)
{
    if (port <= 0 || port > 65535)
        return {};
    settleWebSocketStatics();
    struct Exchange {
        Client client;
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;      // guarded by mutex
        bool answered = false;   // guarded by mutex
        std::string answer;      // guarded by mutex
    };
    auto exchange = std::make_shared<Exchange>();
    Client& client = exchange->client;
    quietClient(client);
    websocketpp::lib::error_code ec;
    client.init_asio(ec);
    if (ec)
        return {};
    client.set_max_message_size(kMaxMessageSize);
    client.set_open_handshake_timeout(static_cast<long>(m_timing.configWait.count()));
    client.set_close_handshake_timeout(static_cast<long>(m_timing.closeWait.count()));
    Exchange* ex = exchange.get();
    client.set_open_handler([ex](websocketpp::connection_hdl handle) {
        websocketpp::lib::error_code sendError;
        ex->client.send(handle, std::string(kConfigRequest), websocketpp::frame::opcode::text, sendError);
    });
    client.set_message_handler([ex](websocketpp::connection_hdl handle, Client::message_ptr message) {
        {
            std::lock_guard lock(ex->mutex);
            if (ex->answered)
                return;
            ex->answered = true;
            ex->answer = message->get_payload();
            ex->changed.notify_all();
        }
        websocketpp::lib::error_code closeError;
        ex->client.close(handle, websocketpp::close::status::normal, "", closeError);
    });
    auto connection = client.get_connection("ws://" + host + ":" + std::to_string(port) + "/", ec);
    if (ec)
        return {};
    connection->add_subprotocol(kConfigProtocol, ec);
    if (ec)
        return {};
    client.connect(connection);
    std::thread thread([ex] {
        try {
            ex->client.run();
        } catch (const std::exception&) {
        }
        std::lock_guard lock(ex->mutex);
        ex->ended = true;
        ex->changed.notify_all();
    });
    {
        std::unique_lock lock(ex->mutex);
        // The answer is enough; its close handshake need not be waited for.
        if (!ex->changed.wait_for(lock, m_timing.configWait, [ex] { return ex->ended || ex->answered; }) ||
            !ex->ended) {
            lock.unlock();
            ex->client.stop();
        }
    }
    thread.join();
    std::lock_guard lock(ex->mutex);
    return ex->answer;
}

}  // namespace core
