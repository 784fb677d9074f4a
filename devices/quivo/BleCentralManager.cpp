/*
 * Runs a Bluetooth LE central on an ICentral backend for sensors of one service. Advertisements
 * that pass accepts become sensor records, and a periodic check reports new records to the
 * listener and drops ones no longer seen. Connecting discovers the service and turns on
 * notifications of its data characteristic, then reports the connection. Outgoing messages are
 * queued per peripheral and cut into writes with response, one in flight per peripheral, and each
 * write answer drives the next write through onWritten. m_sensorsMutex guards the sensor list and
 * m_writesMutex the write queues; listener and done callbacks run with neither held.
 */
#include "devices/quivo/BleCentralManager.h"

#include "common/TextHelpers.h"

#include <algorithm>
#include <iostream>

namespace qble {

// UUIDs compared as exact strings with what the backend reports, so letter case has to match the
// backend's.
const char* const kQuivoService = "00001523-1212-EFDE-1523-785FEABCD123";
const char* const kQuivoDataCharacteristic = "00001524-1212-EFDE-1523-785FEABCD123";
const char* const kQuivoWriteCharacteristic = "00001525-1212-EFDE-1523-785FEABCD123";

// ---------------------------------------------------------------- timer

CThreadTimer::~CThreadTimer()
{
    // Stops and joins the thread so the tick lambda, which captures this, cannot run after
    // destruction.
    stop();
}

void CThreadTimer::start(std::chrono::milliseconds period, std::function<void()> tick)
{
    // Any earlier thread is stopped and joined first, so one tick thread runs per timer.
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    m_thread = std::thread([this, period, tick = std::move(tick)] {
        std::unique_lock<std::mutex> guard(m_mutex);
        // wait_for with the predicate returns false only when a full period passes without
        // m_stopping, so each tick comes one period after the previous one ended; stop wakes the
        // wait at once and ends the loop.
        while (!m_wake.wait_for(guard, period, [this] { return m_stopping; })) {
            // The lock is released around the tick so stop can take it, including a stop called
            // from inside the tick.
            guard.unlock();
            tick();
            guard.lock();
        }
    });
}

void CThreadTimer::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // A tick that stops its own timer cannot join its thread: the thread
        // ends after the tick and is joined by the next start or stop from
        // another thread, or by the destructor.
        if (m_thread.get_id() == std::this_thread::get_id())
            return;
        thread = std::move(m_thread);
    }
    // Notified outside the lock; m_stopping is already set, so the thread sees it on its next
    // check.
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool CThreadTimer::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also true for a thread told to stop from its own tick that has not been joined yet.
    return m_thread.joinable();
}

// ---------------------------------------------------------------- manager

namespace {

const char* stateText(CentralState state)
{
    switch (state) {
    case CentralState::kUnknown:
        return "CoreBluetooth BLE state is unknown";
    case CentralState::kResetting:
        return "CoreBluetooth BLE hardware is resetting";
    case CentralState::kUnsupported:
        return "CoreBluetooth BLE hardware is unsupported on this platform";
    case CentralState::kUnauthorized:
        return "CoreBluetooth BLE state is unauthorized";
    case CentralState::kPoweredOff:
        return "CoreBluetooth BLE hardware is powered off";
    case CentralState::kPoweredOn:
        return "CoreBluetooth BLE hardware is powered on and ready";
    }
    // Reached only for values outside the named enumerators.
    return "CoreBluetooth BLE state is unknown";
}

}  // namespace

CBleCentralManager::CBleCentralManager(ICentral& central, ITimer& timer, ICentralManagerListener& listener,
                                       Clock clock, LogSink log)
    : m_central(central), m_timer(timer), m_listener(listener), m_clock(std::move(clock)), m_log(std::move(log))
{
    // An empty clock falls back to the steady clock and an empty log sink to standard output, so
    // m_clock and m_log can be called without checks.
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    if (!m_log)
        m_log = [](const std::string& text) { std::cout << text << std::endl; };
}

CBleCentralManager::~CBleCentralManager()
{
    stop();
}

void CBleCentralManager::start()
{
    // Subscribes first, so backend events from here on reach this manager.
    m_central.setEvents(this);
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(m_sensorsMutex);
        // Records left from an earlier run are dropped unless the backend still holds them
        // connected. Each dropped one is reported as a list change with value 1 once the lock is
        // released.
        auto kept = std::remove_if(m_sensors.begin(), m_sensors.end(), [&](const SensorRecord& record) {
            if (m_central.peripheralState(record.peripheral) == PeripheralState::kConnected)
                return false;
            events.push_back({record.peripheral, false, 1});
            return true;
        });
        m_sensors.erase(kept, m_sensors.end());
    }
    send(events);
    // The current state is fed in as if it had changed, so an already powered-on central starts
    // scanning now.
    onStateChanged(m_central.state());
}

void CBleCentralManager::stop()
{
    // The timer is joined before the flag is cleared, so a running check ends first; clearing
    // m_timerStarted lets a later start restart it.
    m_timer.stop();
    m_central.setEvents(nullptr);
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    m_timerStarted = false;
}

bool CBleCentralManager::accepts(const std::string& localName, const std::string& name)
{
    // Example: local name "C10x" with a 9-byte name passes; an 8-byte name, or a local name
    // starting "C20", does not.
    if (localName.size() < 3 || name.size() <= 8)
        return false;
    return localName.compare(0, 3, "C00") == 0 || localName.compare(0, 3, "C10") == 0;
}

void CBleCentralManager::startTimerIfNeeded()
{
    {
        std::lock_guard<std::mutex> lock(m_sensorsMutex);
        // The flag is claimed under the lock, so concurrent callers start the timer only once.
        if (m_timerStarted)
            return;
        m_timerStarted = true;
    }
    m_timer.start(kCheckPeriod, [this] { checkDevices(); });
    log("Timer started");
}

void CBleCentralManager::onStateChanged(CentralState state)
{
    log(stateText(state));
    if (state != CentralState::kPoweredOn)
        return;
    // Scanning begins on every powered-on report, while the check timer starts only once until
    // stop.
    m_central.scan();
    startTimerIfNeeded();
    m_listener.onDiscoveringStarted("onDiscoveringStarted");
}

void CBleCentralManager::onDiscovered(const Advertisement& advertisement)
{
    // findByIdentifier uses 0 for no match, so peripheral 0 is never listed.
    if (advertisement.peripheral == 0)
        return;
    if (advertisement.name.size() > kMaxNameLength || advertisement.localName.size() > kMaxNameLength) {
        logOnce(kLongName, "advertised name longer than " + std::to_string(kMaxNameLength) + " bytes dropped");
        return;
    }
    // Local names under three bytes are dropped before the timer starts; longer ones start it even
    // when accepts then refuses them.
    if (advertisement.localName.size() < 3)
        return;
    startTimerIfNeeded();
    if (!accepts(advertisement.localName, advertisement.name))
        return;

    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    for (SensorRecord& record : m_sensors) {
        // A record matches on peripheral or on name, so a known name seen under a new peripheral
        // only refreshes the old record, which keeps its old peripheral.
        if (record.peripheral == advertisement.peripheral || record.name == advertisement.name) {
            record.lastSeen = now;
            record.rssi = advertisement.rssi;
            return;
        }
    }
    SensorRecord record;
    record.peripheral = advertisement.peripheral;
    record.name = advertisement.name;
    record.localName = advertisement.localName;
    record.lastSeen = now;
    record.rssi = advertisement.rssi;
    // New records are not reported here; checkDevices reports them on its next tick.
    m_sensors.push_back(std::move(record));
    log("Added Periphal " + advertisement.name);
}

void CBleCentralManager::checkDevices()
{
    bool rescan = false;
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(m_sensorsMutex);
        const auto now = m_clock();
        // Records are only marked in this pass and erased after the events are sent.
        for (std::size_t i = m_sensors.size(); i-- > 0;) {
            SensorRecord& record = m_sensors[i];
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.lastSeen);
            // A record unseen for longer than kLostAfter stays while it is marked connected or the
            // backend calls it anything but disconnected; its age is then restarted. Otherwise it
            // leaves.
            if (age > kLostAfter) {
                if (record.connected ||
                    m_central.peripheralState(record.peripheral) != PeripheralState::kDisconnected) {
                    record.lastSeen = now;
                } else {
                    // Dropped once the listener was told: its handlers ask for the sensor.
                    record.leaving = true;
                    // A leaving sensor yields an identified event with 0 and a list change with 1,
                    // and skips the first report below.
                    events.push_back({record.peripheral, true, 0});
                    events.push_back({record.peripheral, false, 1});
                    continue;
                }
            } else if (age > kRescanAfter) {
                rescan = true;
            }
            // Each record is reported once: an identified event with 0, then a list change with 0.
            if (!record.reported) {
                record.reported = true;
                events.push_back({record.peripheral, true, 0});
                events.push_back({record.peripheral, false, 0});
            }
        }
    }
    send(events);
    {
        std::lock_guard<std::mutex> lock(m_sensorsMutex);
        m_sensors.erase(std::remove_if(m_sensors.begin(), m_sensors.end(),
                                       [](const SensorRecord& record) { return record.leaving; }),
                        m_sensors.end());
    }
    // Scanning is restarted when a rescan is due or when the backend has stopped scanning.
    if (rescan || !m_central.isScanning())
        m_central.scan();
}

// Events gathered under the lock are sent here with no lock held, in gathering order; identified
// events pass value as the number.
void CBleCentralManager::send(const std::vector<Event>& events)
{
    for (const Event& event : events) {
        if (event.identified)
            m_listener.onDeviceIdentified(event.peripheral, static_cast<std::uint64_t>(event.value));
        else
            m_listener.onDeviceListChanged(event.peripheral, event.value);
    }
}

// The caller holds m_sensorsMutex. It matches the backend's identifier text of each record and
// returns 0 when none matches.
PeripheralId CBleCentralManager::findByIdentifier(const std::string& identifier) const
{
    for (const SensorRecord& record : m_sensors) {
        if (m_central.identifier(record.peripheral) == identifier)
            return record.peripheral;
    }
    return 0;
}

PeripheralId CBleCentralManager::markConnected(const std::string& identifier, bool connected)
{
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    const PeripheralId peripheral = findByIdentifier(identifier);
    // With no match, peripheral is 0 and no record is changed, since 0 is never listed.
    for (SensorRecord& record : m_sensors) {
        if (record.peripheral == peripheral)
            record.connected = connected;
    }
    return peripheral;
}

bool CBleCentralManager::connect(const std::string& identifier)
{
    // Marked before the backend connects, so checkDevices keeps the record from expiring while the
    // connection is made.
    const PeripheralId peripheral = markConnected(identifier, true);
    if (peripheral == 0)
        return false;
    m_central.connect(peripheral);
    return true;
}

bool CBleCentralManager::disconnect(const std::string& identifier)
{
    const PeripheralId peripheral = markConnected(identifier, false);
    if (peripheral == 0)
        return false;
    static const std::uint8_t kDisconnectMessage[] = {0xA1, 0x02};
    // Goes through the write queue like any message, with no done callback; true is returned
    // whatever writeMessage returns.
    writeMessage(peripheral, kDisconnectMessage, sizeof kDisconnectMessage, {});
    return true;
}

bool CBleCentralManager::cancel(const std::string& identifier)
{
    const PeripheralId peripheral = markConnected(identifier, false);
    if (peripheral == 0)
        return false;
    m_central.cancelConnection(peripheral);
    return true;
}

bool CBleCentralManager::getSensor(PeripheralId peripheral, std::string& name, std::string& identifier) const
{
    name.clear();
    identifier.clear();
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    for (const SensorRecord& record : m_sensors) {
        if (record.peripheral == peripheral) {
            name = record.name;
            // The identifier is read live from the backend, not from the record.
            identifier = m_central.identifier(peripheral);
            return true;
        }
    }
    return false;
}

int CBleCentralManager::getRemoteRSSI(PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    for (const SensorRecord& record : m_sensors) {
        if (record.peripheral == peripheral) {
            const int current = m_central.rssi(peripheral);
            // A backend reading of 0 falls back to the last advertised RSSI; unlisted peripherals
            // give 0.
            return current != 0 ? current : record.rssi;
        }
    }
    return 0;
}

bool CBleCentralManager::getConnectionStatus(PeripheralId peripheral) const
{
    // Asks the backend directly, so an unlisted peripheral still reports; any state but
    // kDisconnected counts as true.
    return m_central.peripheralState(peripheral) != PeripheralState::kDisconnected;
}

std::size_t CBleCentralManager::sensorCount() const
{
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    return m_sensors.size();
}

CBleCentralManager::MessageId CBleCentralManager::writeMessage(PeripheralId peripheral, const std::uint8_t* data,
                                                               std::size_t length, WriteDone done)
{
    PendingMessage message;
    // Every write characteristic under the sensor's service becomes a target, and each piece of
    // the message goes to each target in turn. Before discovery there are none, and nothing is
    // sent.
    for (const std::string& service : m_central.services(peripheral)) {
        if (service != kQuivoService)
            continue;
        for (const std::string& characteristic : m_central.characteristics(peripheral, service))
            if (characteristic == kQuivoWriteCharacteristic)
                message.targets.emplace_back(service, characteristic);
    }
    if (message.targets.empty() || length == 0)
        return 0;
    message.bytes.assign(data, data + length);
    message.done = std::move(done);
    Write first;
    WriteDone forgotten;
    MessageId id = 0;
    {
        // Kept before the write: a backend may answer inside the call.
        std::lock_guard<std::mutex> lock(m_writesMutex);
        id = message.id = ++m_lastId;
        auto& queue = m_messages[peripheral];
        // A full queue drops its oldest message; that message's done is called with false only
        // after the lock is released.
        if (queue.size() >= kMaxWaitingMessages) {
            forgotten = std::move(queue.front().done);
            queue.pop_front();
        }
        queue.push_back(std::move(message));
        // A write comes back only when no message of this peripheral is under way; otherwise the
        // new message waits its turn.
        first = startNext(queue);
    }
    if (forgotten)
        forgotten(false);
    writeOut(peripheral, first);
    // The message id, which endMessage takes, not a write id.
    return id;
}

void CBleCentralManager::writeOut(PeripheralId peripheral, const Write& write)
{
    // A write id of 0 means there is nothing to write.
    if (write.id != 0)
        m_central.writeWithResponse(peripheral, write.service, write.characteristic, write.value, write.id);
}

// One message of a sensor at a time, so that the writes of two never mix:
// the first write of the oldest message once none is under way.
CBleCentralManager::Write CBleCentralManager::startNext(std::deque<PendingMessage>& queue)
{
    // front().waiting holds the id of its write in flight, so non-zero means a write is under way.
    if (queue.empty() || queue.front().waiting != 0)
        return {};
    return nextWrite(queue.front());
}

CBleCentralManager::Write CBleCentralManager::nextWrite(PendingMessage& message)
{
    // next runs piece by piece, each piece going to every target before the next piece. With two
    // targets and a kMaxWriteLength of 20, a 30-byte message sends bytes 0..19 to target 0 and
    // then target 1 (next 0 and 1), then bytes 20..29 to both (next 2 and 3).
    const std::size_t piece = message.next / message.targets.size();
    const auto& [service, characteristic] = message.targets[message.next % message.targets.size()];
    const std::size_t at = piece * kMaxWriteLength;
    const std::size_t size = std::min(kMaxWriteLength, message.bytes.size() - at);
    Write write;
    write.service = service;
    write.characteristic = characteristic;
    write.value.assign(message.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       message.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    // Write ids share the counter with message ids, so none repeats; waiting keeps it for
    // onWritten to match.
    write.id = message.waiting = ++m_lastId;
    return write;
}

void CBleCentralManager::onWritten(PeripheralId peripheral, const std::string& characteristic, WriteId write,
                                   bool ok)
{
    if (characteristic != kQuivoWriteCharacteristic)
        return;
    WriteDone done;
    Write following;
    {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        auto found = m_messages.find(peripheral);
        if (found == m_messages.end())
            return;
        auto& queue = found->second;
        auto message = std::find_if(queue.begin(), queue.end(),
                                    [write](const PendingMessage& pending) { return pending.waiting == write; });
        if (message == queue.end())
            return;  // an ended message's
        // The piece count rounded up, times the targets: 30 bytes with a kMaxWriteLength of 20 and
        // one target give 2.
        const std::size_t writes = (message->bytes.size() + kMaxWriteLength - 1) / kMaxWriteLength *
                                   message->targets.size();
        // A success with writes left sends the next one. A failure, or the last success, ends the
        // message: done gets ok and the next queued message starts, so one failed write ends the
        // whole message.
        if (ok && ++message->next < writes) {
            following = nextWrite(*message);
        } else {
            done = std::move(message->done);
            queue.erase(message);
            following = startNext(queue);
            if (queue.empty())
                m_messages.erase(found);
        }
    }
    if (done)
        done(ok);
    // done and the following write run outside the lock, so done may send again and a backend
    // answering inside the write can reenter onWritten.
    writeOut(peripheral, following);
}

void CBleCentralManager::endMessage(PeripheralId peripheral, MessageId message)
{
    Write following;
    {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        auto found = m_messages.find(peripheral);
        if (found == m_messages.end())
            return;
        auto& queue = found->second;
        // The ended message's done is not called. If it was under way, onWritten ignores its late
        // answer because nothing waits on it, and the next message starts now.
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [message](const PendingMessage& pending) { return pending.id == message; }),
                    queue.end());
        following = startNext(queue);
        if (queue.empty())
            m_messages.erase(found);
    }
    writeOut(peripheral, following);
}

void CBleCentralManager::endMessages(PeripheralId peripheral)
{
    std::deque<PendingMessage> ended;
    {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        auto found = m_messages.find(peripheral);
        if (found == m_messages.end())
            return;
        // The queue is taken out whole, so every done gets false outside the lock, in queue order.
        ended.swap(found->second);
        m_messages.erase(found);
    }
    for (PendingMessage& message : ended)
        if (message.done)
            message.done(false);
}

CBleCentralManager::MessageId CBleCentralManager::sendMessage(PeripheralId peripheral,
                                                              const std::vector<std::uint8_t>& message,
                                                              WriteDone done)
{
    if (message.empty())
        return 0;
    // Each kind of refusal is logged only the first time it happens.
    if (message.size() > kMaxMessageLength) {
        logOnce(kLongMessage, "message longer than " + std::to_string(kMaxMessageLength) + " bytes refused");
        return 0;
    }
    return writeMessage(peripheral, message.data(), message.size(), std::move(done));
}

CBleCentralManager::MessageId CBleCentralManager::sendHex(PeripheralId peripheral, const std::string& hex,
                                                          WriteDone done)
{
    // Checked on the text length, so an overlong text is refused before any parsing.
    if (hex.size() / 2 > kMaxMessageLength) {
        logOnce(kLongMessage, "message longer than " + std::to_string(kMaxMessageLength) + " bytes refused");
        return 0;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // Each pair of characters gives one byte, high digit first: "A1F0" gives 0xA1, 0xF0. A
    // negative hexDigitValue for either digit refuses the whole message.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexDigitValue(hex[i]);
        const int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            logOnce(kBadHex, "message with a character that is not a hex digit refused");
            return 0;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // An empty text gives no bytes, which sendMessage refuses with 0.
    return sendMessage(peripheral, bytes, std::move(done));
}

void CBleCentralManager::onConnected(PeripheralId peripheral)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_sensorsMutex);
        for (SensorRecord& record : m_sensors) {
            if (record.peripheral == peripheral) {
                record.connected = true;
                name = record.name;
            }
        }
    }
    log("++++++ ConnectPeripheral: " + name);
    // Only the sensor's service is asked for; onServicesDiscovered continues the chain.
    m_central.discoverServices(peripheral, {kQuivoService});
}

void CBleCentralManager::onConnectFailed(PeripheralId peripheral)
{
    log("Connection failed to peripheral: " + m_central.identifier(peripheral));
}

void CBleCentralManager::onDisconnected(PeripheralId peripheral)
{
    log("Disconnect CBPeriphal");
    // Pending writes end first, each done getting false. The listener then runs while the record
    // is still listed, so its handlers can look the sensor up before it is removed.
    endMessages(peripheral);
    m_listener.onDisconnected(peripheral, 0);
    std::lock_guard<std::mutex> lock(m_sensorsMutex);
    m_sensors.erase(std::remove_if(m_sensors.begin(), m_sensors.end(),
                                   [&](const SensorRecord& record) { return record.peripheral == peripheral; }),
                    m_sensors.end());
}

void CBleCentralManager::onServicesDiscovered(PeripheralId peripheral, bool ok)
{
    if (!ok)
        return;
    // Characteristics are requested for every discovered service, not only the sensor's.
    for (const std::string& service : m_central.services(peripheral))
        m_central.discoverCharacteristics(peripheral, service);
}

void CBleCentralManager::onCharacteristicsDiscovered(PeripheralId peripheral, const std::string& service, bool ok)
{
    if (!ok)
        return;
    bool notifies = false;
    for (const std::string& characteristic : m_central.characteristics(peripheral, service)) {
        if (characteristic == kQuivoDataCharacteristic) {
            m_central.setNotify(peripheral, service, characteristic, true);
            notifies = true;
        }
    }
    // With the data characteristic, the connection counts once its
    // notifications are on: a command sent before would lose its reply.
    // The sensor's other services (battery, device information) count for
    // nothing.
    if (!notifies && service == kQuivoService)
        m_listener.onConnectionState(peripheral, 0);
}

void CBleCentralManager::onValue(PeripheralId peripheral, const std::string& characteristic,
                                 const std::uint8_t* data, std::size_t length)
{
    if (characteristic != kQuivoDataCharacteristic)
        return;
    // A value over kMaxValueLength, or a null pointer with a non-zero length, is dropped; an empty
    // value passes through.
    if (length > kMaxValueLength || (data == nullptr && length != 0)) {
        logOnce(kLongValue, "notified value longer than " + std::to_string(kMaxValueLength) + " bytes dropped");
        return;
    }
    m_listener.onData(peripheral, 0, data, length);
}

void CBleCentralManager::onNotifyStateChanged(PeripheralId peripheral, const std::string& characteristic,
                                              bool notifying)
{
    if (characteristic != kQuivoDataCharacteristic)
        return;
    if (notifying) {
        log("Notification began on " + characteristic);
        m_listener.onConnectionState(peripheral, 0);
        return;
    }
    // Without notifications no reply can come: give the connection up.
    m_central.cancelConnection(peripheral);
}

void CBleCentralManager::logOnce(Fault fault, const std::string& what)
{
    // fetch_or sets the fault's bit and returns the earlier mask, so a bit already set means it
    // was logged before. Each Fault must be a distinct bit for this to work.
    if (m_logged.fetch_or(fault) & fault)
        return;
    log("Bluetooth: " + what + " (further ones are dropped silently)");
}

void CBleCentralManager::log(const std::string& text) const
{
    m_log(text);
}

}  // namespace qble
