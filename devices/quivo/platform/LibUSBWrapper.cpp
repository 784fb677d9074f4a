#include "devices/quivo/platform/LibUSBWrapper.h"

#include "common/TextHelpers.h"

#include "core/QxrTypeCodes.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

using qusb::kSuccess;

// Device kind by vendor and product id; -1 for devices that are no Quivo sensor.
int kindOf(std::uint16_t vendor, std::uint16_t product)
{
    struct Entry {
        std::uint16_t vendor, product;
        int kind;
    };
    static constexpr Entry kTable[] = {{0x811E, 0x8846, 0}, {0x1915, 0x520F, 1}, {0x4348, 0x5537, 2},
                                       {0x0483, 0x5740, 3}, {0x16C1, 0xC002, 3}, {0x16C1, 0xC001, 4}};
    for (const auto& entry : kTable)
        if (entry.vendor == vendor && entry.product == product)
            return entry.kind;
    return -1;
}

bool isAsciiLetter(std::uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The byte of up to two hexadecimal digits; 0 when the first is none.
std::uint8_t hexPair(const std::string& text, std::size_t at)
{
    int value = 0;
    for (std::size_t i = at; i < text.size() && i < at + 2; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0)
            break;
        value = value * 16 + digit;
    }
    return static_cast<std::uint8_t>(value);
}


}  // namespace

std::string& appendHexByte(std::uint8_t byte, std::string& text, const char* digits)
{
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
    return text;
}

// ---- descriptor

LibUSBQuivoDescriptor::~LibUSBQuivoDescriptor()
{
    stopReceives();
    if (!handle || !bus)
        return;
    if (bus->releaseInterface(handle, bulkInterface) != kSuccess)
        bus->releaseInterface(handle, interruptInterface);
    bus->close(handle);
}

qusb::HandlePtr LibUSBQuivoDescriptor::currentHandle() const
{
    std::lock_guard<std::mutex> lock(m_handleLock);
    return handle;
}

bool LibUSBQuivoDescriptor::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_handleLock);
    return open;
}

// ---- receive transfer

struct CQuivoReceiveState {
    using Receiver = CQuivoReceiveTransfer::Receiver;
    std::shared_ptr<qusb::Bus> bus;
    std::shared_ptr<QuivoEventFlags> flags;
    Receiver receiver;
    qusb::TransferPtr transfer;

    std::mutex lock;
    std::condition_variable ended;
    bool stopping = false;  // guarded by lock
    bool done = false;      // no completion is due any more; guarded by lock
    int failures = 0;       // guarded by lock

    void complete(qusb::TransferStatus status, const std::uint8_t* data, int length)
    {
        using qusb::TransferStatus;
        if (status == TransferStatus::kCompleted && length > 0) {
            bool deliver;
            {
                std::lock_guard<std::mutex> guard(lock);
                deliver = !stopping;
            }
            if (deliver && receiver)
                receiver(data, length);
        }
        std::lock_guard<std::mutex> guard(lock);
        bool again = !stopping && status != TransferStatus::kCancelled && status != TransferStatus::kNoDevice;
        if (status == TransferStatus::kCompleted)
            failures = 0;
        else if (++failures >= CQuivoReceiveTransfer::kFailureLimit)
            again = false;
        if (again && transfer->submit() == kSuccess)
            return;
        done = true;
        ended.notify_all();
    }

    // Cancels the transfer and waits up to wait for its last completion.
    bool stop(const std::shared_ptr<CQuivoReceiveState>& self, std::chrono::milliseconds wait);

    bool isDone()
    {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }

    // Keeps a transfer whose last completion has not come yet, which the
    // bus may still deliver, until it has.
    static void keepUntilDone(const std::shared_ptr<CQuivoReceiveState>& state)
    {
        static std::mutex keptLock;
        static std::vector<std::shared_ptr<CQuivoReceiveState>> kept;
        std::lock_guard<std::mutex> guard(keptLock);
        kept.erase(std::remove_if(kept.begin(), kept.end(), [](const auto& held) { return held->isDone(); }),
                   kept.end());
        kept.push_back(state);
    }
};

CQuivoReceiveTransfer::~CQuivoReceiveTransfer()
{
    stop();
}

bool CQuivoReceiveTransfer::isRunning() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return !m_state->done;
}

bool CQuivoReceiveTransfer::stop(std::chrono::milliseconds wait)
{
    return m_state->stop(m_state, wait);
}

bool CQuivoReceiveState::stop(const std::shared_ptr<CQuivoReceiveState>& self, std::chrono::milliseconds wait)
{
    CQuivoReceiveState& state = *this;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.done)
            return true;
        state.stopping = true;
    }
    state.transfer->cancel();
    // On the event thread the completion runs after this caller returns.
    if (state.flags->thread.load() != std::this_thread::get_id()) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            std::unique_lock<std::mutex> guard(state.lock);
            if (state.done)
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            if (!state.flags->running.load()) {
                // No event thread: run the completions here.
                guard.unlock();
                state.bus->handleEvents(50);
                continue;
            }
            state.ended.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
    }
    keepUntilDone(self);
    return false;
}

void LibUSBQuivoDescriptor::stopReceives()
{
    std::vector<std::weak_ptr<CQuivoReceiveState>> running;
    {
        std::lock_guard<std::mutex> lock(m_handleLock);
        running.swap(receives);
    }
    for (auto& weak : running)
        if (auto state = weak.lock())
            state->stop(state, CQuivoReceiveTransfer::kStopWait);
}

// ---- wrapper

struct CLibUSBWrapper::Scan {
    QuivoSensorMap& sensors;
    std::set<std::string> seen;
    int recorded = 0;
};

CLibUSBWrapper::CLibUSBWrapper(std::shared_ptr<qusb::Bus> bus)
    : m_bus(std::move(bus)),
      m_sleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }),
      m_clock([] { return std::chrono::steady_clock::now(); })
{
}

CLibUSBWrapper::~CLibUSBWrapper()
{
    exitContext();
}

void CLibUSBWrapper::setSleep(std::function<void(std::chrono::milliseconds)> sleep)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_sleep = std::move(sleep);
}

void CLibUSBWrapper::setClock(std::function<std::chrono::steady_clock::time_point()> clock)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_clock = std::move(clock);
}

int CLibUSBWrapper::initContext()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const int result = m_bus->init();
    m_contextUp = result == kSuccess;
    return result;
}

void CLibUSBWrapper::exitContext()
{
    {
        std::unique_lock<std::mutex> events(m_eventLock);
        m_eventUsers = 0;
        joinEventThread(events);
        if (m_eventThread.joinable())
            m_eventThread.detach();  // ended from its own thread: it returns by itself
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_contextUp)
        m_bus->exit();
    m_contextUp = false;
}

int CLibUSBWrapper::scanDevices(QuivoSensorMap& sensors)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<qusb::DevicePtr> devices;
    if (m_bus->listDevices(devices) != kSuccess)
        return 0;  // the map stands as it was
    Scan scan{sensors, {}, 0};
    std::vector<int> reopens(devices.size(), 0);
    for (std::size_t at = 0; at < devices.size();) {
        const auto& device = devices[at];
        qusb::DeviceInfo info;
        if (m_bus->deviceInfo(device, info) != kSuccess) {
            ++at;
            continue;
        }
        bool known = false;
        for (const auto& [serial, record] : sensors)
            if (record && record->busNumber == info.bus && record->portNumber == info.port &&
                record->address == info.address) {
                scan.seen.insert(record->serial);
                known = true;
            }
        const int kind = kindOf(info.vendor, info.product);
        if (known || kind < 0) {
            ++at;
            continue;
        }
        if (examine(scan, device, info, kind) == Outcome::kAgain && ++reopens[at] <= kReopenLimit)
            continue;
        ++at;
    }
    for (auto entry = sensors.begin(); entry != sensors.end();) {
        if (!entry->second || !scan.seen.count(entry->second->serial))
            entry = sensors.erase(entry);
        else
            ++entry;
    }
    return scan.recorded;
}

CLibUSBWrapper::Outcome CLibUSBWrapper::examine(Scan& scan, const qusb::DevicePtr& device,
                                                 const qusb::DeviceInfo& info, int kind)
{
    // Destroying the fresh descriptor releases its interface and closes its handle.
    auto fresh = std::make_shared<LibUSBQuivoDescriptor>(m_bus);
    fresh->kind = kind;
    qusb::HandlePtr handle;
    if (m_bus->open(device, handle) != kSuccess)
        return Outcome::kSkipped;
    fresh->handle = handle;
    fresh->busNumber = info.bus;
    fresh->portNumber = info.port;
    fresh->device = device;

    std::vector<qusb::Interface> interfaces;
    if (m_bus->configuration(device, interfaces) == kSuccess) {
        for (const auto& interface : interfaces)
            for (const auto& endpoint : interface.endpoints) {
                const bool in = endpoint.address & 0x80;
                if (endpoint.type == qusb::EndpointType::kInterrupt && in && fresh->interruptInEndpoint < 0) {
                    fresh->interruptInEndpoint = endpoint.address;
                    fresh->interruptInterface = interface.number;
                } else if (endpoint.type == qusb::EndpointType::kBulk && in && fresh->bulkInEndpoint < 0) {
                    fresh->bulkInEndpoint = endpoint.address;
                    fresh->bulkInterface = interface.number;
                } else if (endpoint.type == qusb::EndpointType::kBulk && !in && fresh->bulkOutEndpoint < 0) {
                    fresh->bulkOutEndpoint = endpoint.address;
                    fresh->bulkInterface = interface.number;
                }
            }
    }
    if (m_bus->claimInterface(handle, fresh->bulkInterface) != kSuccess)
        return Outcome::kAgain;

    const auto send = [&](const char* text) { sendHex(text, handle, kind, fresh->bulkOutEndpoint); };
    std::vector<std::uint8_t> answer;
    const auto read = [&] {
        readMessageFrom(answer, handle, fresh->bulkInEndpoint, fresh->readTimeoutMs);
        return !answer.empty();
    };

    if (kind == 4) {
        send("7D035000007E");
        return Outcome::kSkipped;
    }

    // A message before the sensor was asked anything comes from a sensor
    // still measuring for an earlier host (one that kept its power): it is
    // stopped and its queue drained before it is asked again, since a stream
    // outlasts any number of single reads.
    const auto drainEnd = m_clock() + kDrainTime;
    const auto drain = [&](int limit) {
        for (int reads = 0; reads < limit && m_clock() < drainEnd && read(); ++reads) {
        }
    };
    const auto stopAndDrain = [&] {
        send("A402");
        m_sleep(kStopSettle);
        drain(kDrainLimit);
    };
    bool identified = false;
    for (int attempt = 0;;) {
        if (attempt >= 2) {
            send("A402");
            m_sleep(kStopSettle);
        }
        const bool stale = read();
        if (attempt == 5)
            break;
        if (stale) {
            stopAndDrain();
            ++attempt;
            continue;
        }
        if (attempt >= 4)
            break;
        send("AD02");
        read();
        if (!answer.empty() && answer[0] == 0xBD) {
            identified = true;
            break;
        }
        if (kind == 3) {
            if (answer.empty()) {
                static const char kDefault[] = "123456789abcdef123456789abcdef1";
                answer.assign(kDefault, kDefault + 31);
            }
            identified = true;
            break;
        }
        ++attempt;
    }
    // An answer too short to carry the serial identifies nothing.
    if (!identified || answer.size() < 8) {
        m_bus->resetDevice(handle);
        return Outcome::kSkipped;
    }

    bool letter = false;
    for (std::size_t i = 2; i < 8; ++i) {
        appendHexByte(answer[i], fresh->serial);
        letter = letter || (answer[i] >> 4) >= 10 || (answer[i] & 0x0F) >= 10;
    }
    if (!letter)
        fresh->serial[0] = 'F';
    for (std::size_t i = 8; i < 16 && i < answer.size(); ++i)
        appendHexByte(answer[i], fresh->infoText);

    drain(kDrainLimit);

    send("CD02");
    read();
    bool named = answer.size() >= 2 && (answer[0] == 0xDD || answer[0] == 0xED) && answer[1] >= 2;
    if (named) {
        bool hasLetter = false;
        for (std::size_t i = 2; i < 8 && i < answer.size(); ++i)
            hasLetter = hasLetter || isAsciiLetter(answer[i]);
        named = hasLetter;
    }
    if (named) {
        std::wstring name;
        for (std::size_t i = 2; i < answer[1] && i < answer.size(); ++i)
            name += static_cast<wchar_t>(answer[i]);
        if (!core::qxrSensorTypeFromName(name, fresh->typeId))
            return Outcome::kSkipped;
    } else {
        send("A502");
        read();
        if (answer.size() < 2)
            return Outcome::kAgain;
        fresh->typeId = answer.size() > 3 ? core::qxrSensorIdFromTypeCode(answer[3]) : -1;
        drain(kTypeDrainLimit);
    }

    // The record keeps what the scan learned; the handle closes with the
    // fresh descriptor, and openDevice opens the sensor again.
    auto record = std::make_shared<LibUSBQuivoDescriptor>(m_bus);
    record->kind = fresh->kind;
    record->portNumber = fresh->portNumber;
    record->busNumber = fresh->busNumber;
    record->infoText = fresh->infoText;
    record->typeId = fresh->typeId;
    record->serial = fresh->serial;
    record->device = fresh->device;
    record->bulkInEndpoint = fresh->bulkInEndpoint;
    record->bulkOutEndpoint = fresh->bulkOutEndpoint;
    record->interruptInEndpoint = fresh->interruptInEndpoint;
    record->interruptInterface = fresh->interruptInterface;
    record->bulkInterface = fresh->bulkInterface;
    record->address = info.address;
    record->index = static_cast<int>(scan.sensors.size());
    record->readTimeoutMs = fresh->readTimeoutMs;
    scan.sensors[record->serial] = record;
    scan.seen.insert(record->serial);
    ++scan.recorded;
    return Outcome::kRecorded;
}

int CLibUSBWrapper::openDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!descriptor || !descriptor->device)
        return -1;
    qusb::HandlePtr handle;
    if (m_bus->open(descriptor->device, handle) != kSuccess)
        return -1;
    closeDevice(descriptor);
    if (m_bus->claimInterface(handle, descriptor->bulkInterface) != kSuccess) {
        m_bus->close(handle);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(descriptor->m_handleLock);
        descriptor->handle = handle;
        descriptor->open = true;
    }
    startEventThread();
    return 0;
}

int CLibUSBWrapper::releaseDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    if (!descriptor)
        return -1;
    descriptor->stopReceives();
    std::lock_guard<std::mutex> guard(descriptor->m_handleLock);
    if (!descriptor->handle || !descriptor->open) {
        descriptor->open = false;
        return -1;
    }
    if (m_bus->releaseInterface(descriptor->handle, descriptor->bulkInterface) == kSuccess)
        return 0;
    return m_bus->releaseInterface(descriptor->handle, descriptor->interruptInterface) == kSuccess ? 0 : -1;
}

void CLibUSBWrapper::closeDevice(const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    if (!descriptor)
        return;
    descriptor->stopReceives();
    qusb::HandlePtr handle;
    bool open;
    {
        std::lock_guard<std::mutex> guard(descriptor->m_handleLock);
        handle = std::move(descriptor->handle);
        descriptor->handle.reset();
        open = descriptor->open;
        descriptor->open = false;
    }
    if (!handle)
        return;
    if (open)
        m_bus->releaseInterface(handle, descriptor->bulkInterface);
    m_bus->close(handle);
}

int CLibUSBWrapper::sendHexMessage(const std::string& text, const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    if (!descriptor)
        return -1;
    return sendHex(text, descriptor->currentHandle(), descriptor->kind, descriptor->bulkOutEndpoint);
}

int CLibUSBWrapper::sendHex(const std::string& text, const qusb::HandlePtr& handle, int kind, int endpoint)
{
    if (!handle)
        return -1;
    const std::size_t count = text.size() / 2;
    if (count > kConversionSize)
        return qusb::kErrorOverflow;
    if (endpoint < 0)
        return qusb::kErrorNotFound;
    std::uint8_t bytes[kConversionSize];
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = hexPair(text, 2 * i);
    if (kind == 1) {
        const int result = m_bus->controlTransfer(handle, 0x20, 0x22, 1, 1, 1000);
        if (result != kSuccess)
            return result;
    }
    int written = 0;
    return m_bus->bulkTransfer(handle, static_cast<std::uint8_t>(endpoint), bytes, static_cast<int>(count), written,
                               kWriteTimeoutMs);
}

int CLibUSBWrapper::readMessage(std::vector<std::uint8_t>& message,
                                const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor)
{
    if (!descriptor)
        return -1;
    const auto handle = descriptor->currentHandle();
    if (!handle)
        return -1;
    return readMessageFrom(message, handle, descriptor->bulkInEndpoint, descriptor->readTimeoutMs);
}

int CLibUSBWrapper::readMessageFrom(std::vector<std::uint8_t>& message, const qusb::HandlePtr& handle, int endpoint,
                                    int timeoutMs)
{
    if (!handle)
        return -1;
    message.clear();
    if (endpoint < 0)
        return qusb::kErrorNotFound;
    const auto in = static_cast<std::uint8_t>(endpoint);
    const unsigned timeout = static_cast<unsigned>(std::max(timeoutMs, 1));
    std::uint8_t packet[64];
    int got = 0;
    int result = m_bus->bulkTransfer(handle, in, packet, sizeof packet, got, timeout);
    if (result != kSuccess)
        return result;
    std::uint8_t assembly[kAssemblySize];
    std::size_t collected = 0;
    const auto append = [&] {
        const std::size_t take = std::min(static_cast<std::size_t>(std::max(got, 0)), kAssemblySize - collected);
        std::copy(packet, packet + take, assembly + collected);
        collected += take;
    };
    append();
    const std::size_t expected = collected >= 2 ? assembly[1] : 0;
    while (collected < expected && collected < kAssemblySize) {
        result = m_bus->bulkTransfer(handle, in, packet, sizeof packet, got, timeout);
        if (result != kSuccess || got <= 0)
            break;
        append();
    }
    message.assign(assembly, assembly + collected);
    return result;
}

std::unique_ptr<CQuivoReceiveTransfer> CLibUSBWrapper::startReceive(
    const std::shared_ptr<LibUSBQuivoDescriptor>& descriptor, int bufferSize, CQuivoReceiveTransfer::Receiver receiver)
{
    if (!descriptor || descriptor->bulkInEndpoint < 0)
        return nullptr;
    const auto handle = descriptor->currentHandle();
    if (!handle)
        return nullptr;
    auto state = std::make_shared<CQuivoReceiveState>();
    state->bus = m_bus;
    state->flags = m_flags;
    state->receiver = std::move(receiver);
    std::weak_ptr<CQuivoReceiveState> weak = state;
    state->transfer = m_bus->makeBulkInTransfer(
        handle, static_cast<std::uint8_t>(descriptor->bulkInEndpoint), std::clamp(bufferSize, 1, 16384),
        [weak](qusb::TransferStatus status, const std::uint8_t* data, int length) {
            if (auto state = weak.lock())
                state->complete(status, data, length);
        });
    if (!state->transfer || state->transfer->submit() != kSuccess)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(descriptor->m_handleLock);
        auto& receives = descriptor->receives;
        receives.erase(std::remove_if(receives.begin(), receives.end(), [](const auto& weak) { return weak.expired(); }),
                       receives.end());
        receives.push_back(state);
    }
    return std::unique_ptr<CQuivoReceiveTransfer>(new CQuivoReceiveTransfer(state));
}

int CLibUSBWrapper::startEventThread()
{
    std::unique_lock<std::mutex> lock(m_eventLock);
    ++m_eventUsers;
    if (m_flags->running)
        return -1;
    joinEventThread(lock);  // one that was stopped from its own thread
    m_flags->running = true;
    m_eventThread = std::thread(&CLibUSBWrapper::eventLoop, this);
    return 0;
}

int CLibUSBWrapper::stopEventThread()
{
    std::unique_lock<std::mutex> lock(m_eventLock);
    --m_eventUsers;
    if (m_eventUsers != 0) {
        m_eventUsers = std::max(m_eventUsers, 0);
        return -1;
    }
    joinEventThread(lock);
    return 0;
}

bool CLibUSBWrapper::isEventThreadRunning() const
{
    return m_flags->running.load();
}

// Under m_eventLock.
void CLibUSBWrapper::joinEventThread(std::unique_lock<std::mutex>& lock)
{
    m_flags->running = false;
    m_eventStopped.notify_all();
    m_bus->interruptEvents();
    if (!m_eventThread.joinable() || m_eventThread.get_id() == std::this_thread::get_id())
        return;  // the thread's own stop: joined by the next start or the wrapper's end
    std::thread thread = std::move(m_eventThread);
    lock.unlock();
    thread.join();
    lock.lock();
}

void CLibUSBWrapper::eventLoop()
{
    m_flags->thread = std::this_thread::get_id();
    while (m_flags->running) {
        const int result = m_bus->handleEvents(kEventWaitMs);
        if (result < 0 && result != qusb::kErrorInterrupted) {
            // A failing event handler is asked again later, not in a busy loop.
            std::unique_lock<std::mutex> lock(m_eventLock);
            m_eventStopped.wait_for(lock, std::chrono::milliseconds(100), [this] { return !m_flags->running; });
        }
    }
    m_flags->thread = std::thread::id{};
}
