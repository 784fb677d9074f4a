#include "devices/tarvo4/USBT4Adapter.h"
#include "common/ThreadPolicy.h"

#include "core/DataListener.h"
#include "devices/tarvo4/FrameWalk.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <future>
#include <iostream>

namespace core {

using namespace std::chrono_literals;

namespace {

// Device type by the interface's hardware code (interface parameter 3).
int deviceTypeOfHardwareCode(std::int64_t code)
{
    switch (code) {
    case 1: return 3;
    case 2: return 13;
    case 4: return 4;
    case 12: return 10;
    case 13: return 11;
    case 15: return 16;
    case 16: return 17;
    default: return 18;
    }
}

}  // namespace

// ---------------------------------------------------------------- CUSBAdapter

void CUSBAdapter::setListener(IDataListener* listener)
{
    std::lock_guard lock(m_adapterMutex);
    m_listener = listener;
}

bool CUSBAdapter::stopMeasurement()
{
    IDataListener* listener = nullptr;
    {
        std::lock_guard lock(m_adapterMutex);
        listener = m_listener;
    }
    if (!listener)
        return false;
    std::async(std::launch::async, [listener] { listener->onStopping(); }).wait();
    setMode(0);
    return true;
}

void CUSBAdapter::setSerial(const std::string& serial)
{
    std::lock_guard lock(m_adapterMutex);
    m_serial = serial;
}

void CUSBAdapter::setDescription(const std::string& productName)
{
    std::lock_guard lock(m_adapterMutex);
    m_productName = productName;
}

std::string CUSBAdapter::getDescription() const
{
    std::lock_guard lock(m_adapterMutex);
    return m_productName;
}

// ------------------------------------------------------------- AdapterTiming

AdapterTiming AdapterTiming::real()
{
    return {[] { return Clock::now(); }, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }, true};
}

// ------------------------------------------------------------- CUSBT4Adapter

CUSBT4Adapter::CUSBT4Adapter() : CUSBT4Adapter(createFTDIWrapper()) {}

CUSBT4Adapter::CUSBT4Adapter(std::unique_ptr<IFTDIWrapper> transport, AdapterTiming timing)
    : m_timing(std::move(timing)), m_transport(std::move(transport)), m_parser(std::make_unique<CTarvo4ProtParser>())
{
    CAdapter::m_deviceType = 18;
}

CUSBT4Adapter::~CUSBT4Adapter()
{
    m_stopFlag = true;
    setStopping(true);  // with its start time, so a drain never counts from the clock's epoch
    if (m_recordThread.joinable())
        m_recordThread.join();
    close();
}

int CUSBT4Adapter::sleepFor(int ms) const
{
    m_timing.sleep(std::chrono::milliseconds(ms));
    return ms;
}

bool CUSBT4Adapter::backOff(int ms)
{
    if (m_timing.steady) {
        std::unique_lock lock(m_goneLock);
        m_goneChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_gone.load(); });
    } else {
        sleepFor(ms);
    }
    return !m_gone;
}

void CUSBT4Adapter::markGone()
{
    {
        std::lock_guard lock(m_goneLock);
        m_gone = true;
    }
    m_goneChanged.notify_all();
    m_transport->wakeWaiter();
}

void CUSBT4Adapter::waitForReceived(std::chrono::milliseconds limit)
{
    if (m_timing.steady)
        m_transport->waitForReceive(static_cast<int>(limit.count()));
    else
        sleepFor(static_cast<int>(std::min(limit, std::chrono::milliseconds(10)).count()));
}

template <typename Done>
bool CUSBT4Adapter::awaitChange(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                                std::chrono::milliseconds limit, Done done)
{
    if (m_timing.steady)
        return changed.wait_for(lock, limit, done);
    for (auto waited = 0ms; !done(); waited += 10ms) {
        if (waited >= limit)
            return false;
        lock.unlock();
        sleepFor(10);
        lock.lock();
    }
    return true;
}

void CUSBT4Adapter::setStopFlag()
{
    CUSBAdapter::setStopFlag();
    m_transport->wakeWaiter();
}

void CUSBT4Adapter::open()
{
    const std::string key = getSerial();
    m_identified = false;
    {
        std::lock_guard io(m_ioLock);
        if (m_transport->openPort(key) != 1)
            return;
        if (m_transport->resetDevice() != 1)
            return;
        if (m_transport->configurePort(kBaudRate, 8, 0, 0, 0, kTimeoutMs, kTimeoutMs) != 1)
            return;
    }
    determineDeviceType();
    m_identified = m_hardwareCodeRead.load();
    readHardwareInfo();
    readSoftwareInfo();
}

void CUSBT4Adapter::close()
{
    std::lock_guard io(m_ioLock);
    m_transport->closePort();
}

int CUSBT4Adapter::transact(const std::uint8_t* request, int length, std::uint8_t* reply, int replyLength)
{
    // While recording the receive queue carries the streamed samples: never
    // purge it, and pick the reply out of the received bytes instead.
    if (m_gone)
        return -1;
    if (m_recording)
        return transactWhileRecording(request, length, reply, replyLength);

    std::unique_lock io(m_ioLock, std::defer_lock);
    bool locked = false;
    for (int attempt = 0; attempt < 11 && !locked; ++attempt)
        locked = io.try_lock_for(20ms);
    if (!locked)
        return -2;

    m_transport->purge(true, true);
    // A wireless link relays every request over the air: its exchanges start
    // only after the settle time that follows a purge. Interfaces on the
    // cable answer at once and wait only before a retry.
    const bool relayed = m_deviceType == 0;
    int backoff = 128;
    int result = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0 || relayed) {
            m_transport->purge(true, true);
            if (!backOff(backoff))
                return -1;
            backoff *= 2;
        }
        if (m_transport->write(request, length) != length) {
            result = -1;
            continue;
        }
        if (replyLength > 100)
            sleepFor(1);
        if (replyLength <= 0)
            return 1;
        const int got = m_transport->read(reply, replyLength);
        if (got >= 0)
            return got;
        result = got;
    }
    return result < 0 ? result : -1;
}

int CUSBT4Adapter::transactWhileRecording(const std::uint8_t* request, int length, std::uint8_t* reply,
                                          int replyLength)
{
    const int code = replyLength > 0 && length > 2 ? replyCodeOf(request, length) : 0;
    // While this request waits, the decoder leaves its reply aside for it.
    {
        std::lock_guard lock(m_receiveLock);
        m_replyFrame.clear();
    }
    struct Awaited {
        std::atomic<int>& code;
        ~Awaited() { code = 0; }
    } awaited{m_awaitedReply};
    m_awaitedReply = code;
    {
        std::unique_lock io(m_ioLock, std::defer_lock);
        if (!io.try_lock_for(200ms))
            return -2;
        if (m_transport->write(request, length) != length)
            return -1;
    }
    if (replyLength <= 0)
        return 1;
    if (code == 0)
        return -1;
    // The record thread appends what arrives and counts it as an arrival.
    const auto start = m_timing.now();
    for (;;) {
        const std::uint64_t seen = dataArrivals();
        if (const int got = takeReplyFrame(code, reply, replyLength); got > 0)
            return got;
        const auto left = 500ms - (m_timing.now() - start);
        if (!m_recording || left <= AdapterTiming::Clock::duration::zero())
            break;
        if (m_timing.steady)
            waitForData(seen, std::chrono::ceil<std::chrono::milliseconds>(left));
        else
            sleepFor(10);
    }
    return -1;
}

int CUSBT4Adapter::replyCodeOf(const std::uint8_t* request, int) const
{
    switch (request[2]) {
    case 0x01: return 0x09;
    case 0x11:
    case 0x4C:
    case 0x63: return 0x18;
    case 0x12: return 0x1A;
    case 0x41: return 0x48;
    case 0x42: return 0x4A;
    default: return 0;
    }
}

int CUSBT4Adapter::takeReplyFrame(int code, std::uint8_t* reply, int capacity)
{
    std::lock_guard lock(m_receiveLock);
    if (m_replyFrame.empty() || m_replyFrame[2] != code) {
        m_replyFrame.clear();
        if (!takeFrameLocked(code, m_replyFrame))
            return 0;
    }
    const int copied = std::min(static_cast<int>(m_replyFrame.size()), capacity);
    std::copy_n(m_replyFrame.begin(), copied, reply);
    m_replyFrame.clear();
    return copied;
}

bool CUSBT4Adapter::takeFrameLocked(int code, std::vector<std::uint8_t>& frame)
{
    bool found = false;
    std::size_t end = 0;
    const std::size_t start = walkFrames(m_received, [&](std::size_t at, std::size_t last) {
        end = last;
        found = m_received[at + 2] == code;
        return found;
    });
    if (!found)
        return false;
    const auto first = m_received.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = m_received.begin() + static_cast<std::ptrdiff_t>(end + 1);
    frame.assign(first, last);
    m_received.erase(first, last);
    return true;
}

int CUSBT4Adapter::writeRequest(const std::uint8_t* request, int length, int replyLength)
{
    std::lock_guard io(m_ioLock);
    for (int attempt = 0; attempt < 5 && !m_gone; ++attempt) {
        if (m_transport->write(request, length) != length)
            continue;
        if (attempt > 0 || m_deviceType == 0)
            sleepFor(128);
        if (replyLength > 100)
            sleepFor(1);
        return 1;
    }
    return -1;
}

void CUSBT4Adapter::setStopping(bool stopping)
{
    if (stopping)
        m_stopTime = m_timing.now().time_since_epoch().count();
    m_stopping = stopping;
    if (stopping)
        m_transport->wakeWaiter();
}

int CUSBT4Adapter::acknowledgedWrite(const std::uint8_t* request, int length, bool unitParameter)
{
    std::uint8_t reply[16] = {};
    const int got = transact(request, length, reply, 6);
    if (got < 0)
        return -1;
    return unitParameter ? m_parser->checkSensorWriteReply(reply, got) : m_parser->checkWriteReply(reply, got);
}

int CUSBT4Adapter::requestParameter(bool unitParameter, int port, int id, int size, std::uint8_t* reply)
{
    std::uint8_t request[16];
    const int length = unitParameter ? m_parser->buildReadSensorParameter(port, id, request)
                                     : m_parser->buildReadParameter(port, id, request);
    return transact(request, length, reply, size + 7);
}

int CUSBT4Adapter::writeParameter(int port, int id, int size, std::uint32_t value)
{
    std::uint8_t request[16];
    const int length = m_parser->buildWriteParameter(port, id, value, size, request);
    if (length < 0)
        return -1;
    return acknowledgedWrite(request, length, false);
}

std::int64_t CUSBT4Adapter::readNumber(bool unitParameter, int port, int id, int size)
{
    if (size < 1 || size > 4)
        return -1;
    std::uint8_t reply[16] = {};
    const int got = requestParameter(unitParameter, port, id, size, reply);
    if (got < 0)
        return -1;
    return unitParameter ? m_parser->parseSensorParameterReply(reply, got, id, size)
                         : m_parser->parseParameterReply(reply, got, id, size);
}

std::int64_t CUSBT4Adapter::readParameter(int port, int id, int size)
{
    return readNumber(false, port, id, size);
}

std::int64_t CUSBT4Adapter::readSensorParameter(int port, int id, int size)
{
    return readNumber(true, port, id, size);
}

std::string CUSBT4Adapter::readParameterText(int port, int id, int size)
{
    if (size < 1 || size > 8)
        return "-1";
    std::uint8_t reply[16] = {};
    const int got = requestParameter(false, port, id, size, reply);
    return got < 0 ? "-1" : m_parser->parseParameterText(reply, got, id, size);
}

int CUSBT4Adapter::determineDeviceType()
{
    const auto start = m_timing.now();
    std::int64_t code = -1;
    do {
        code = readParameter(0, 3, 2);
    } while (code == -1 && m_timing.now() - start < 2s);
    m_hardwareCodeRead = code != -1;
    const int type = deviceTypeOfHardwareCode(code);
    m_deviceType = type;
    CAdapter::m_deviceType = type;
    return type;
}

void CUSBT4Adapter::readHardwareInfo()
{
    std::string text = "-1";
    // A failed read has already waited out its own retries.
    for (int round = 0; round < 5 && text == "-1"; ++round)
        text = hardwareVersionText(readParameter(0, 0, 2));
    setHardwareInfo(text);
}

std::string CUSBT4Adapter::hardwareVersionText(std::int64_t value)
{
    return value >= 0 ? std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) : "-1";
}

void CUSBT4Adapter::setHardwareInfo(const std::string& text)
{
    std::lock_guard lock(m_adapterMutex);
    m_hardwareInfo = text;
}

void CUSBT4Adapter::readSoftwareInfo()
{
    const std::int64_t value = readParameter(0, 1, 2);
    const std::string text =
        value >= 0 ? std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF) : "-1";
    setSoftwareInfo(text);
}

std::string CUSBT4Adapter::getSoftwareInfo()
{
    std::lock_guard lock(m_adapterMutex);
    return m_softwareInfo;
}

std::string CUSBT4Adapter::getHardwareInfo()
{
    std::lock_guard lock(m_adapterMutex);
    return m_hardwareInfo;
}

float CUSBT4Adapter::getMeasuringRateInHz()
{
    return m_rate;
}

int CUSBT4Adapter::getDeviceType()
{
    return m_deviceType;
}

int CUSBT4Adapter::getPortCount()
{
    if (getMode() == 1)
        return m_portCount;
    if (m_deviceType != 3)
        return -2;
    const std::int64_t count = readParameter(0, 11, 2);
    if (count < 0)
        return -1;
    m_portCount = static_cast<int>(count);
    return m_portCount;
}

int CUSBT4Adapter::getDeviceNumber(int port)
{
    const int type = m_deviceType;
    if (!(type == 4 || (type == 3 && port > 0)))
        return -2;
    if (const int cached = m_deviceNumber; cached != -1)
        return cached;
    return static_cast<int>(readParameter(port == 0 ? 1 : port, 29, 1));
}

int CUSBT4Adapter::setDeviceNumber(int port, int number)
{
    const int type = m_deviceType;
    if (!(type == 4 || (type == 3 && port > 0)))
        return -2;
    m_deviceNumber = number;
    return writeParameter(port == 0 ? 1 : port, 29, 1, static_cast<std::uint32_t>(number));
}

int CUSBT4Adapter::getSensorId(int port)
{
    return static_cast<int>(readSensorParameter(port == 0 ? 1 : port, 1, 1));
}

void CUSBT4Adapter::setLocked(bool locked)
{
    m_locked = locked;
}

int CUSBT4Adapter::getMode()
{
    return m_mode;
}

void CUSBT4Adapter::setMode(int mode)
{
    m_mode = mode;
}

bool CUSBT4Adapter::isConnected()
{
    std::unique_lock io(m_ioLock, std::defer_lock);
    for (int attempt = 0; attempt <= 2000 && !m_gone; ++attempt) {
        if (io.try_lock())
            return m_transport->getStatus() == 1;
        sleepFor(100);
    }
    return false;
}

std::string CUSBT4Adapter::getSerial()
{
    std::lock_guard lock(m_adapterMutex);
    return m_serial;
}

void CUSBT4Adapter::setSerial(const std::string& serial)
{
    CUSBAdapter::setSerial(serial);
}

void CUSBT4Adapter::reportError(const std::string& text, int code)
{
    IDataListener* listener = nullptr;
    {
        std::lock_guard lock(m_adapterMutex);
        listener = m_listener;
    }
    if (listener)
        listener->onError(code, text);
}

std::optional<DeviceInfo> CUSBT4Adapter::getDeviceInfo()
{
    const int mode = getMode();
    if (mode == 1 || mode == 4 || !isConnected())
        return std::nullopt;
    DeviceInfo info;
    int type = m_deviceType;
    if (type == 18)
        type = determineDeviceType();
    info.deviceType = type;
    info.serial = getSerial();
    info.deviceNumber = -2;
    info.locked = m_locked;

    if (type == 3) {
        const int ports = getPortCount();
        for (int port = 1; port <= ports; ++port) {
            const std::int64_t kind = readParameter(port, 2, 2);
            if (kind != 1 && kind != 2)
                continue;
            const std::string name = readParameterText(port, kind == 2 ? 3 : 2, 8);
            if (name == "-1")
                continue;
            const int number = getDeviceNumber(port);
            if (number == -1)
                continue;
            DevicePortInfo entry;
            entry.deviceType = kind == 2 ? 0 : 1;
            entry.name = name;
            entry.deviceNumber = number;
            const int sensorId = getSensorId(port);
            if (sensorId != -1 && sensorId != 255)
                entry.sensorId = sensorId;
            info.ports.push_back(entry);
        }
        return info;
    }
    if (type == 4)
        info.deviceNumber = getDeviceNumber(0);
    if (type == 4 || type == 10 || type == 11 || type == 13 || type == 16 || type == 17) {
        int sensorId = getSensorId(0);
        for (int retry = 0; retry < 10 && sensorId == -1; ++retry) {
            sleepFor(100);
            sensorId = getSensorId(0);
        }
        if (sensorId != 255)
            info.sensorId = sensorId;
    }
    return info;
}

// ---------------------------------------------------------------- recording

int CUSBT4Adapter::startRecording()
{
    std::lock_guard run(m_runLock);
    if (m_recordThread.joinable()) {
        // A recording that nobody stopped is not started a second time, and a
        // record thread that is ending is waited for, but never without bound.
        if (m_recording && !m_stopping && !m_stopFlag && !m_measurementEnded)
            return -1;
        if (!joinRecordThread())
            return -1;
    }
    m_firstBatch = true;
    m_store.clear();
    m_storeCount = 0;
    m_storeFirstIndex = 0;
    m_nextIndex = 0;
    m_droppedFrames = 0;
    m_firstEndSeen = false;
    m_measurementEnded = false;

    std::uint8_t request[16];
    const int length = m_parser->buildStart(request);
    setMode(1);
    if (transact(request, length, nullptr, 0) != 1) {
        setMode(0);
        return -1;
    }
    startRecordThread();
    return 1;
}

void CUSBT4Adapter::startRecordThread()
{
    {
        std::lock_guard lock(m_receiveLock);
        m_received.clear();
        m_receiveOverflowReported = false;
    }
    m_firstEndSeen = false;
    m_measurementEnded = false;
    m_stopFlag = false;
    m_stopping = false;
    m_stopAsked = false;
    m_recording = true;
    m_recordThreadDone = false;
    try {
        m_recordThread = std::thread(&CUSBT4Adapter::getRecordedData, this);
    } catch (const std::system_error&) {
        m_recording = false;
        m_recordThreadDone = true;
        throw;
    }
}

bool CUSBT4Adapter::joinRecordThread()
{
    if (!m_recordThread.joinable())
        return true;
    if (m_recordThread.get_id() == std::this_thread::get_id())
        return false;
    {
        std::unique_lock lock(m_doneLock);
        const auto ended = [this] { return m_recordThreadDone.load(); };
        if (!awaitChange(m_recordThreadEnded, lock, kRecordThreadJoinLimit, ended)) {
            lock.unlock();
            std::cout << "Tarvo4 interface " << getSerial() << ": the record thread did not end" << std::endl;
            return false;
        }
    }
    m_recordThread.join();
    return true;
}

void CUSBT4Adapter::getRecordedData()
{
    threadpolicy::runAsBatchThread();
    bool linkLost = false;
    bool stoppedOnRequest = false;
    try {
        std::vector<std::uint8_t> scratch(200'000);
        sleepFor(100);
        m_transport->setBusy(true);
        int failedRounds = 0;
        int drainRounds = 0;
        EndFrameCounter endFrames;
        while (!m_measurementEnded && !m_stopFlag) {
            if (m_stopAsked && !m_stopping) {
                // The interface stops streaming; the frames already on the way are still read.
                if (!sendStopRequest())
                    std::cout << "Tarvo4 interface " << getSerial() << ": the stop asked for was not sent"
                              << std::endl;
                stoppedOnRequest = true;
                setStopping(true);
            }
            // After the stop frame the rest of the stream and the end
            // indications are waited for, up to the drain wait after the stop.
            const bool draining = m_stopping;
            if (draining && endFrames.ends() >= 2)
                break;
            const AdapterTiming::Clock::time_point drainEnd =
                AdapterTiming::Clock::time_point{AdapterTiming::Clock::duration(m_stopTime.load())} + kStopDrainWait;
            if (draining)
                waitForReceived(std::max<std::chrono::milliseconds>(
                    std::chrono::ceil<std::chrono::milliseconds>(drainEnd - m_timing.now()), 10ms));
            else
                waitForReceived(kReceiveWait);
            int got = 0;
            bool failed = false;
            {
                std::lock_guard io(m_ioLock);
                const int queued = m_transport->getQueueStatus();
                if (queued > 0)
                    got = m_transport->read(scratch.data(), std::min<int>(queued, static_cast<int>(scratch.size())));
                failed = queued < 0 || got < 0 || (queued == 0 && m_transport->getStatus() != 1);
            }
            if (got > 0) {
                endFrames.feed(scratch.data(), got);
                {
                    std::lock_guard lock(m_receiveLock);
                    if (m_received.size() + static_cast<std::size_t>(got) <= kReceiveLimit) {
                        m_received.insert(m_received.end(), scratch.begin(), scratch.begin() + got);
                    } else if (!m_receiveOverflowReported) {
                        m_receiveOverflowReported = true;
                        std::cout << "Tarvo4 interface " << m_serial << ": received bytes not drained, dropping"
                                  << std::endl;
                    }
                }
                notifyData();
            }
            // The end indications close the stream; a device that stays
            // quiet or goes on streaming is not waited for.
            if (draining && (endFrames.ends() >= 2 || (got <= 0 && m_timing.now() >= drainEnd) ||
                             ++drainRounds > 100))
                break;
            failedRounds = failed ? failedRounds + 1 : 0;
            // A link that stays down ends the recording like the interface
            // would; an interface that is gone ends it at once.
            if (failedRounds >= 3 || m_gone) {
                linkLost = true;
                std::cout << "Tarvo4 interface " << getSerial() << " lost during a recording" << std::endl;
                break;
            }
        }
    } catch (const std::exception& e) {
        std::cout << "Tarvo4 record thread: " << e.what() << std::endl;
    }

    // Let the consumer take what already arrived before the mode falls to 0.
    notifyData();
    {
        std::unique_lock lock(m_receiveLock);
        awaitChange(m_receivedTaken, lock, 500ms, [this] { return m_received.empty(); });
    }
    if (linkLost)
        m_measurementEnded = true;
    if (!m_stopping || stoppedOnRequest) {
        IDataListener* listener = nullptr;
        {
            std::lock_guard lock(m_adapterMutex);
            listener = m_listener;
        }
        if (listener)
            std::async(std::launch::async, [listener] { listener->onStopping(); }).wait();
    }
    m_transport->setBusy(false);
    m_recording = false;
    setMode(0);
    {
        std::lock_guard lock(m_doneLock);
        m_recordThreadDone = true;
    }
    m_recordThreadEnded.notify_all();
    notifyData();
}

int CUSBT4Adapter::stopRecording()
{
    std::unique_lock stopLock(m_stopLock, std::try_to_lock);
    if (!stopLock.owns_lock())
        throw std::runtime_error("could nto stop record thread in adapter");
    // A start in progress finishes first, so this stop ends what it started.
    std::lock_guard run(m_runLock);
    const bool sent = m_measurementEnded || sendStopRequest();
    setStopping(true);
    const bool ended = m_recordThread.get_id() == std::this_thread::get_id() || joinRecordThread();
    if (!sent || !ended)
        throw std::runtime_error("could nto stop record thread in adapter");
    return 1;
}

bool CUSBT4Adapter::sendStopRequest()
{
    std::uint8_t request[16];
    const int length = m_parser->buildStop(request);
    return transact(request, length, nullptr, 0) == 1;
}

bool CUSBT4Adapter::stopMeasurement()
{
    if (!m_recordThreadDone) {
        m_stopAsked = true;
        m_transport->wakeWaiter();
        std::lock_guard lock(m_adapterMutex);
        return m_listener != nullptr;
    }
    return CUSBAdapter::stopMeasurement();
}

std::optional<DeviceInfo> CUSBT4Adapter::builtInUnitInfo(int sensorId)
{
    if (getMode() == 1 || !isConnected())
        return std::nullopt;
    DeviceInfo info;
    info.deviceType = getDeviceType();
    info.serial = getSerial();
    info.deviceNumber = -2;
    info.sensorId = sensorId;
    info.locked = isLocked();
    return info;
}

void CUSBT4Adapter::notifyUnitEvent(int sensorId, const std::string& reason, int code)
{
    IDataListener* listener = nullptr;
    {
        std::lock_guard lock(m_adapterMutex);
        listener = m_listener;
    }
    if (!listener)
        return;
    boost::property_tree::ptree tree;
    tree.put("device", std::to_string(sensorId));
    tree.put("reason", reason);
    listener->onErrorTree(code, tree);
}

}  // namespace core
