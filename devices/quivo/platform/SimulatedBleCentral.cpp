/*
 * Simulates a Bluetooth LE central over simulated Quivo sensors. A background thread ticks the
 * sensors, drops links that stay out of range past the supervision timeout, reports peripherals
 * while a scan runs, and delivers queued events to the sink. Host calls change peripheral state
 * under m_mutex and push events. Sensor output comes back through onSensorBytes, which cuts it
 * into value events of at most 20 bytes. The mutex is released while sensors are ticked or fed and
 * while the sink runs, so a sink can call back into the central without deadlock.
 */
#include "devices/quivo/platform/SimulatedBleCentral.h"

#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The single service every simulated peripheral offers, with its two characteristics: the data
// characteristic carries notifications and the write characteristic takes the host's writes.
const char* const kService = "00001523-1212-EFDE-1523-785FEABCD123";
const char* const kDataCharacteristic = "00001524-1212-EFDE-1523-785FEABCD123";
const char* const kWriteCharacteristic = "00001525-1212-EFDE-1523-785FEABCD123";

// Caps the caller text echoed to the console or copied into event text, so one long entry cannot
// flood either.
constexpr std::size_t kMaxShownText = 80;

// Why a name cannot be simulated; empty when it can.
std::string nameProblem(const std::string& name)
{
    // The checks run in order and the first failure is the one reported; a name of exactly
    // kMaxNameLength bytes passes.
    if (name.empty())
        return "an empty name";
    if (name.size() > CSimulatedBleCentral::kMaxNameLength)
        return "a name longer than " + std::to_string(CSimulatedBleCentral::kMaxNameLength) + " bytes";
    // Reading the bytes as unsigned lets bytes of 0x80 and above (as in UTF-8) pass, instead of
    // being compared as negative values.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return "a name with a control character";
    }
    return {};
}

// A text for the console: bounded, control characters shown as '?'.
std::string shown(const std::string& text)
{
    // The name is cut to kMaxShownText bytes before the control characters are masked, so only the
    // shown part is scanned.
    std::string out = text.substr(0, kMaxShownText);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    // The ellipsis marks a cut, for example a 100-byte text shows as its first 80 bytes plus
    // "...".
    if (text.size() > kMaxShownText)
        out += "...";
    return out;
}

// A stable UUID text of the name: two 64-bit hashes of its bytes.
std::string identifierOf(const std::string& name)
{
    // Both hashes depend only on the name's bytes, so a name gets the same identifier on every run
    // and in every process.
    std::uint64_t a = 1469598103934665603ull;  // FNV-1a
    std::uint64_t b = 0x9E3779B97F4A7C15ull;
    for (unsigned char c : name) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 0xBF58476D1CE4E5B9ull;
        b ^= b >> 31;
    }
    char text[40];
    // The upper, middle and lower parts of a and the top 16 and low 48 bits of b give 8-4-4-4-12
    // hex digits: 36 characters plus the terminator, within the 40-byte buffer.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace

std::vector<QuivoBleSetup> parseQuivoBleSetups(const std::string& text)
{
    std::vector<QuivoBleSetup> setups;
    for (const auto& entry : qusb::splitSimulatedInterfaces(text)) {
        const auto& fields = entry.fields;
        // Entries with fewer than two fields, or with another first field, are left to other
        // parsers without a console line, so a bare "Quivo BLE" entry is passed over silently.
        if (fields.size() < 2 || fields[0] != "Quivo BLE")
            continue;
        // "Quivo BLE|name" or an entry with a fourth field is reported and skipped.
        if (fields.size() != 3) {
            std::cout << "Skipping simulated interface \"" << shown(entry.text)
                      << "\": expected Quivo BLE|<advertised name>|<type id>" << std::endl;
            continue;
        }
        QuivoBleSetup setup;
        setup.name = fields[1];
        const std::string problem = nameProblem(setup.name);
        if (!problem.empty()) {
            std::cout << "Skipping simulated Quivo BLE sensor \"" << shown(setup.name) << "\": " << problem
                      << std::endl;
            continue;
        }
        const std::string& type = fields[2];
        char* rest = nullptr;
        // strtol accepts leading whitespace and a sign, so " 7" parses as 7. The checks that
        // follow reject trailing text such as "7a" (rest is not at the end), zero and negatives,
        // and values above 999999, which keeps the cast to int exact.
        const long value = std::strtol(type.c_str(), &rest, 10);
        if (type.empty() || *rest != '\0' || value <= 0 || value > 999999 ||
            !CSimulatedQuivoSensor::isSimulatedType(static_cast<int>(value))) {
            std::cout << "Skipping simulated Quivo BLE sensor \"" << shown(setup.name)
                      << "\": no simulated sensor of type \""
                      << shown(type) << "\"" << std::endl;
            continue;
        }
        setup.typeId = static_cast<int>(value);
        setups.push_back(std::move(setup));
    }
    return setups;
}

// One simulated peripheral's link state. It is guarded by m_mutex, except id, name, identifier and
// sensor, which are fixed once the constructor has finished.
struct CSimulatedBleCentral::Peripheral {
    qble::PeripheralId id = 0;
    std::string name;
    std::string identifier;
    std::shared_ptr<CSimulatedQuivoSensor> sensor;  // set before the thread starts, never changed
    int rssi = 0;
    bool inRange = true;
    // Set only when the peripheral goes from in range to out of range; tickOnce measures the
    // supervision timeout from it.
    Clock::time_point leftRange;
    bool connected = false;
    bool servicesFound = false;         // on this connection
    bool characteristicsFound = false;  // on this connection
    bool notifying = false;
    bool advertised = false;  // reported by the running scan since it began to advertise
    CQuivoWriteJoiner joiner;  // the start of a host message the next write completes
};

// One record for every sink callback. Which fields matter depends on kind: flag is success for
// services, characteristics and writes, and is the resulting notify state for kNotify.
struct CSimulatedBleCentral::Event {
    enum class Kind {
        kState,
        kDiscovered,
        kConnected,
        kConnectFailed,
        kDisconnected,
        kServices,
        kCharacteristics,
        kValue,
        kNotify,
        kWritten,
    };
    Kind kind = Kind::kState;
    qble::PeripheralId peripheral = 0;
    qble::CentralState state = qble::CentralState::kUnknown;
    bool flag = false;
    std::string text;  // the name, service or characteristic
    int rssi = 0;
    qble::WriteId write = 0;
    Bytes bytes;
};

// A missing clock falls back to the steady clock, and the same clock is handed to every sensor.
CSimulatedBleCentral::CSimulatedBleCentral(const std::vector<QuivoBleSetup>& setups, Options options,
                                           std::function<Clock::time_point()> clock)
    : m_options(options), m_clock(clock ? std::move(clock) : [] { return Clock::now(); })
{
    CSimulatedQuivoSensor::Options sensorOptions;
    // Every message in notifications of its own, 20 bytes at most.
    sensorOptions.delivery.packetSize = kMaxAttributeLength;
    sensorOptions.delivery.joined = false;
    for (const auto& setup : setups) {
        std::string problem = nameProblem(setup.name);
        // Duplicates are checked against the peripherals already accepted, so the first setup with
        // a given name wins.
        if (problem.empty() && findByName(setup.name))
            problem = "a name given before";
        if (problem.empty() && !CSimulatedQuivoSensor::isSimulatedType(setup.typeId))
            problem = "no simulated sensor of type " + std::to_string(setup.typeId);
        if (problem.empty() && m_peripherals.size() >= kMaxPeripherals)
            problem = "more than " + std::to_string(kMaxPeripherals) + " sensors";
        if (!problem.empty()) {
            std::cout << "Skipping simulated Quivo BLE sensor \"" << shown(setup.name) << "\": " << problem
                      << std::endl;
            continue;
        }
        auto peripheral = std::make_unique<Peripheral>();
        // Ids are index + 1, which lets find index the vector directly and keeps 0 free to mean no
        // peripheral.
        peripheral->id = static_cast<qble::PeripheralId>(m_peripherals.size() + 1);
        peripheral->name = setup.name;
        peripheral->identifier = identifierOf(setup.name);
        peripheral->rssi = m_options.defaultRssi;
        peripheral->sensor = std::make_shared<CSimulatedQuivoSensor>(QuivoSensorSetup{setup.name, setup.typeId},
                                                                     sensorOptions, m_clock);
        // The sink captures the index rather than a pointer. The vector never changes after
        // construction, so the index stays valid.
        const std::size_t index = m_peripherals.size();
        peripheral->sensor->setSink([this, index](Bytes packet) { onSensorBytes(index, std::move(packet)); });
        m_peripherals.push_back(std::move(peripheral));
    }
    // The thread starts only after the whole list is built, so run never sees it grow.
    m_thread = std::thread([this] { run(); });
}

CSimulatedBleCentral::~CSimulatedBleCentral()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stop is set under the lock so the thread's wait predicate cannot miss it between a
        // check and the wait.
        m_stop = true;
    }
    m_wake.notify_all();
    // Wakes waitIdle callers, which then return through m_stop.
    m_idle.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // After the join, clearing the sinks keeps sensors still shared through sensor() from calling
    // into a destroyed central.
    for (const auto& peripheral : m_peripherals)
        peripheral->sensor->setSink(nullptr);
}

// ---------------------------------------------------------------- thread

void CSimulatedBleCentral::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    // A period of 0 ms becomes 1 ms and one of 5000 ms becomes 1000 ms.
    const auto period = std::clamp(m_options.tickPeriod, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    while (!m_stop) {
        // The flag is cleared before the tick, so a request made during the tick makes the next
        // wait return at once.
        m_wakeRequested = false;
        tickOnce(lock);
        deliverQueued(lock);
        // m_ticks counts ticks completed with their delivery; waitIdle compares against it.
        ++m_ticks;
        m_idle.notify_all();
        m_wake.wait_for(lock, period, [this] { return m_stop || m_wakeRequested || !m_queue.empty(); });
    }
}

void CSimulatedBleCentral::tickOnce(std::unique_lock<std::mutex>& lock)
{
    // The sensors stream what is due; their bytes come back through
    // onSensorBytes, which takes the lock.
    lock.unlock();
    for (const auto& peripheral : m_peripherals)
        peripheral->sensor->tick();
    const Clock::time_point now = m_clock();
    lock.lock();
    for (const auto& peripheral : m_peripherals) {
        Peripheral& p = *peripheral;
        // The link drops only when the peripheral has been away strictly longer than
        // supervisionTimeout, checked once per tick.
        if (p.connected && !p.inRange && now - p.leftRange > m_options.supervisionTimeout)
            disconnectLocked(p);
        // advertised limits each peripheral to one discovery event until scan(), inRange() or a
        // disconnect clears it.
        if (m_scanning && p.inRange && !p.connected && !p.advertised) {
            p.advertised = true;
            Event event;
            event.kind = Event::Kind::kDiscovered;
            event.peripheral = p.id;
            event.text = p.name;
            event.rssi = p.rssi;
            push(std::move(event));
        }
    }
}

void CSimulatedBleCentral::deliverQueued(std::unique_lock<std::mutex>& lock)
{
    // A stop leaves the remaining events undelivered.
    while (!m_queue.empty() && !m_stop) {
        Event event = std::move(m_queue.front());
        m_queue.pop_front();
        // The sink is read per event, so setEvents takes effect between two events; events with no
        // sink are consumed and lost.
        qble::ICentralEvents* sink = m_events;
        if (!sink)
            continue;
        // These record the call in progress so that setEvents can wait for a call to an earlier
        // sink to finish.
        m_delivering = true;
        m_deliveringTo = sink;
        lock.unlock();
        try {
            dispatch(*sink, event);
        } catch (...) {
            // The sink's failure is its own: the event is gone.
        }
        lock.lock();
        m_delivering = false;
        m_deliveringTo = nullptr;
        m_idle.notify_all();
    }
}

void CSimulatedBleCentral::dispatch(qble::ICentralEvents& sink, const Event& event)
{
    switch (event.kind) {
    case Event::Kind::kState:
        sink.onStateChanged(event.state);
        return;
    case Event::Kind::kDiscovered:
        // The peripheral's name fills both text fields of the advertisement.
        sink.onDiscovered(qble::Advertisement{event.peripheral, event.text, event.text, event.rssi});
        return;
    case Event::Kind::kConnected:
        sink.onConnected(event.peripheral);
        return;
    case Event::Kind::kConnectFailed:
        sink.onConnectFailed(event.peripheral);
        return;
    case Event::Kind::kDisconnected:
        sink.onDisconnected(event.peripheral);
        return;
    case Event::Kind::kServices:
        sink.onServicesDiscovered(event.peripheral, event.flag);
        return;
    case Event::Kind::kCharacteristics:
        sink.onCharacteristicsDiscovered(event.peripheral, event.text, event.flag);
        return;
    case Event::Kind::kValue:
        // Value events always name the data characteristic, the only one that notifies.
        sink.onValue(event.peripheral, kDataCharacteristic, event.bytes.data(), event.bytes.size());
        return;
    case Event::Kind::kNotify:
        sink.onNotifyStateChanged(event.peripheral, event.text, event.flag);
        return;
    case Event::Kind::kWritten:
        sink.onWritten(event.peripheral, event.text, event.write, event.flag);
        return;
    }
}

void CSimulatedBleCentral::push(Event event)
{
    // Must be called with m_mutex held.
    const bool value = event.kind == Event::Kind::kValue;
    const std::size_t bound = std::max<std::size_t>(m_options.maxQueuedEvents, 16);
    // Notifications are capped at bound and other events at twice bound, so state and link events
    // still get queued after a notification flood. With the default 4096, values are dropped from
    // 4096 queued events and others from 8192.
    if (m_queue.size() >= (value ? bound : 2 * bound)) {
        ++(value ? m_droppedNotifications : m_droppedEvents);
        return;
    }
    m_queue.push_back(std::move(event));
    m_wake.notify_one();
}

void CSimulatedBleCentral::onSensorBytes(std::size_t index, Bytes packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Peripheral& p = *m_peripherals[index];
    // Delivery is decided once for the whole packet, using the state at the moment it arrives.
    const bool delivered = p.connected && p.notifying && p.inRange && m_state == qble::CentralState::kPoweredOn;
    // A 45-byte packet becomes events of 20, 20 and 5 bytes; when not delivered, each of the three
    // counts as a dropped notification. An empty packet gives no event.
    for (std::size_t at = 0; at < packet.size(); at += kMaxAttributeLength) {
        if (!delivered) {
            ++m_droppedNotifications;
            continue;
        }
        Event event;
        event.kind = Event::Kind::kValue;
        event.peripheral = p.id;
        const auto begin = packet.begin() + static_cast<std::ptrdiff_t>(at);
        event.bytes.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(kMaxAttributeLength, packet.size() - at)));
        push(std::move(event));
    }
}

void CSimulatedBleCentral::disconnectLocked(Peripheral& p)
{
    // The discovery flags are cleared so a new connection must discover services and
    // characteristics again. Clearing advertised lets a running scan report the peripheral again.
    p.connected = false;
    p.servicesFound = false;
    p.characteristicsFound = false;
    p.notifying = false;
    p.advertised = false;
    // Drops any partial host message, so the next link starts from an empty joiner.
    p.joiner.clear();
    // Takes the sensor's lock under ours; the sensor never calls us under its own.
    p.sensor->endLink();
    Event event;
    event.kind = Event::Kind::kDisconnected;
    event.peripheral = p.id;
    push(std::move(event));
}

bool CSimulatedBleCentral::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // On the central's own thread the wait could never be satisfied, because that thread is the
    // one that has to tick.
    if (std::this_thread::get_id() == m_threadId)
        return false;
    // The tick in progress may have begun before this call, so the target is two ticks ahead: with
    // m_ticks at 10, the wait lasts until 12.
    const long long target = m_ticks + 2;
    m_wakeRequested = true;
    m_wake.notify_one();
    return m_idle.wait_for(lock, timeout, [&] {
        // It also returns true on stop, even if events are still queued.
        return m_stop || (m_ticks >= target && m_queue.empty() && !m_delivering);
    });
}

// ---------------------------------------------------------------- lookup

CSimulatedBleCentral::Peripheral* CSimulatedBleCentral::find(qble::PeripheralId peripheral)
{
    // Ids 1 to size() map to index id - 1; 0 and anything beyond size() give null.
    if (peripheral == 0 || peripheral > m_peripherals.size())
        return nullptr;
    return m_peripherals[peripheral - 1].get();
}

const CSimulatedBleCentral::Peripheral* CSimulatedBleCentral::find(qble::PeripheralId peripheral) const
{
    // The const overloads reuse the non-const lookups, which change nothing.
    return const_cast<CSimulatedBleCentral*>(this)->find(peripheral);
}

CSimulatedBleCentral::Peripheral* CSimulatedBleCentral::findByName(const std::string& name)
{
    // A linear search, which is enough for at most kMaxPeripherals names, each unique.
    for (const auto& peripheral : m_peripherals) {
        if (peripheral->name == name)
            return peripheral.get();
    }
    return nullptr;
}

const CSimulatedBleCentral::Peripheral* CSimulatedBleCentral::findByName(const std::string& name) const
{
    return const_cast<CSimulatedBleCentral*>(this)->findByName(name);
}

// ---------------------------------------------------------------- ICentral

void CSimulatedBleCentral::setEvents(qble::ICentralEvents* events)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_events = events;
    // A sink that replaces itself from inside a callback would otherwise wait for its own delivery
    // to end.
    if (std::this_thread::get_id() == m_threadId)
        return;
    // Bounded by the one call in delivery: the sink's own.
    m_idle.wait(lock, [&] { return !m_delivering || m_deliveringTo == events; });
}

qble::CentralState CSimulatedBleCentral::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void CSimulatedBleCentral::scan()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scan requested while the radio is not powered on is ignored, and no event is sent.
    if (m_state != qble::CentralState::kPoweredOn)
        return;
    m_scanning = true;
    // Every in-range, unconnected peripheral is reported again on the next tick, which the wake
    // request brings forward.
    for (const auto& peripheral : m_peripherals)
        peripheral->advertised = false;
    m_wakeRequested = true;
    m_wake.notify_one();
}

bool CSimulatedBleCentral::isScanning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanning;
}

void CSimulatedBleCentral::connect(qble::PeripheralId peripheral)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = find(peripheral);
    // A call for an unknown or already connected peripheral produces no event.
    if (!p || p->connected)
        return;
    Event event;
    event.peripheral = p->id;
    // Connecting succeeds at once. Only the event reports it, and a failure leaves the peripheral
    // disconnected.
    if (p->inRange && m_state == qble::CentralState::kPoweredOn) {
        p->connected = true;
        event.kind = Event::Kind::kConnected;
    } else {
        event.kind = Event::Kind::kConnectFailed;
    }
    push(std::move(event));
}

void CSimulatedBleCentral::cancelConnection(qble::PeripheralId peripheral)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = find(peripheral);
    // Unknown or unconnected ids are ignored, and no event is sent.
    if (p && p->connected)
        disconnectLocked(*p);
}

qble::PeripheralState CSimulatedBleCentral::peripheralState(qble::PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Peripheral* p = find(peripheral);
    return p && p->connected ? qble::PeripheralState::kConnected : qble::PeripheralState::kDisconnected;
}

std::string CSimulatedBleCentral::identifier(qble::PeripheralId peripheral) const
{
    const Peripheral* p = find(peripheral);  // ids and identifiers never change
    return p ? p->identifier : std::string();
}

int CSimulatedBleCentral::rssi(qble::PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Peripheral* p = find(peripheral);
    return p ? p->rssi : 0;
}

std::vector<std::string> CSimulatedBleCentral::services(qble::PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Peripheral* p = find(peripheral);
    // Empty until discoverServices has succeeded on the current connection.
    if (!p || !p->connected || !p->servicesFound)
        return {};
    return {kService};
}

std::vector<std::string> CSimulatedBleCentral::characteristics(qble::PeripheralId peripheral,
                                                               const std::string& service) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Peripheral* p = find(peripheral);
    if (!p || !p->connected || !p->characteristicsFound || service != kService)
        return {};
    return {kDataCharacteristic, kWriteCharacteristic};
}

void CSimulatedBleCentral::discoverServices(qble::PeripheralId peripheral, const std::vector<std::string>& filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = find(peripheral);
    if (!p)
        return;
    const bool ok = p->connected && p->inRange;
    // A filter that leaves out kService still gives a successful event, but services() stays empty
    // and discoverCharacteristics fails afterwards.
    if (ok && (filter.empty() || std::find(filter.begin(), filter.end(), kService) != filter.end()))
        p->servicesFound = true;
    Event event;
    event.kind = Event::Kind::kServices;
    event.peripheral = p->id;
    event.flag = ok;
    push(std::move(event));
}

void CSimulatedBleCentral::discoverCharacteristics(qble::PeripheralId peripheral, const std::string& service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = find(peripheral);
    if (!p)
        return;
    const bool ok = p->connected && p->inRange && p->servicesFound && service == kService;
    if (ok)
        p->characteristicsFound = true;
    Event event;
    event.kind = Event::Kind::kCharacteristics;
    event.peripheral = p->id;
    // A failure echoes the caller's service, cut to kMaxShownText bytes.
    event.text = ok ? std::string(kService) : service.substr(0, kMaxShownText);
    event.flag = ok;
    push(std::move(event));
}

void CSimulatedBleCentral::setNotify(qble::PeripheralId peripheral, const std::string& service,
                                     const std::string& characteristic, bool enable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = find(peripheral);
    // Without a connection the request is ignored, and no event is sent.
    if (!p || !p->connected)
        return;
    // Only the data characteristic notifies; any other request fails and
    // leaves it as it was.
    const bool ok = p->inRange && p->characteristicsFound && service == kService &&
                    characteristic == kDataCharacteristic;
    if (ok)
        p->notifying = enable;
    Event event;
    event.kind = Event::Kind::kNotify;
    event.peripheral = p->id;
    event.text = characteristic.substr(0, kMaxShownText);
    // A failed request reports the current notify state of the data characteristic, and always
    // false for any other characteristic.
    event.flag = ok ? enable : p->notifying && characteristic == kDataCharacteristic;
    push(std::move(event));
}

void CSimulatedBleCentral::writeWithResponse(qble::PeripheralId peripheral, const std::string& service,
                                             const std::string& characteristic, const std::vector<std::uint8_t>& value,
                                             qble::WriteId write)
{
    // These are filled under the lock and used after it is released, so the sensor is fed without
    // m_mutex.
    std::vector<Bytes> transfers;
    bool linkEnds = false;
    std::shared_ptr<CSimulatedQuivoSensor> sensor;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Peripheral* p = find(peripheral);
        // A write is taken only with 1 to 20 bytes, on the write characteristic, after
        // characteristics were discovered on a connected, in-range peripheral.
        const bool ok = p && p->connected && p->inRange && p->characteristicsFound && service == kService &&
                        characteristic == kWriteCharacteristic && !value.empty() &&
                        value.size() <= kMaxAttributeLength;
        // The answer goes before what the sensor replies to the write.
        Event event;
        event.kind = Event::Kind::kWritten;
        // The caller's id is echoed even when it names no peripheral.
        event.peripheral = peripheral;
        event.text = characteristic.substr(0, kMaxShownText);
        event.flag = ok;
        event.write = write;
        push(std::move(event));
        if (!ok) {
            ++m_refusedWrites;
            return;
        }
        sensor = p->sensor;
        // The joiner gives back the transfers to feed the sensor and sets linkEnds when the link
        // is to end after them.
        transfers = p->joiner.add(value.data(), value.size(), linkEnds);
    }
    // The sensor may answer through onSensorBytes, which takes m_mutex, so it is fed without the
    // lock.
    for (const Bytes& transfer : transfers)
        sensor->onHostBytes(transfer.data(), transfer.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    // p cannot be null here, because the write was taken, and the list is fixed.
    Peripheral* p = find(peripheral);
    // The write itself asked for the link to end, so the peripheral is disconnected and the sink
    // is told.
    if (linkEnds && p->connected)
        disconnectLocked(*p);
    else if (!p->connected)
        p->sensor->endLink();  // the link ended while the sensor took the write
}

// ---------------------------------------------------------------- simulation

std::shared_ptr<CSimulatedQuivoSensor> CSimulatedBleCentral::sensor(const std::string& name) const
{
    const Peripheral* p = findByName(name);  // the list never changes
    return p ? p->sensor : nullptr;
}

qble::PeripheralId CSimulatedBleCentral::peripheralOf(const std::string& name) const
{
    const Peripheral* p = findByName(name);
    // 0 is never a valid id, so it stands for an unknown name.
    return p ? p->id : 0;
}

std::size_t CSimulatedBleCentral::size() const
{
    // Read without the lock, since the list is fixed after construction.
    return m_peripherals.size();
}

bool CSimulatedBleCentral::setRssi(const std::string& name, int rssi)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = findByName(name);
    if (!p)
        return false;
    // The new value shows in rssi() and in later discovery events; it raises no event by itself.
    p->rssi = rssi;
    return true;
}

bool CSimulatedBleCentral::outOfRange(const std::string& name)
{
    // The clock is read before locking, so m_mutex is not held while the clock function runs.
    const Clock::time_point now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = findByName(name);
    if (!p)
        return false;
    // Repeated calls keep the first time out of range, so the supervision timeout counts from the
    // first call. Writes, notifications and discovery are refused at once, but the link only drops
    // on a later tick.
    if (p->inRange) {
        p->inRange = false;
        p->leftRange = now;
    }
    return true;
}

bool CSimulatedBleCentral::inRange(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Peripheral* p = findByName(name);
    if (!p)
        return false;
    // Coming back before the timeout keeps an existing connection. The wake lets a running scan
    // report the peripheral on the next tick.
    if (!p->inRange) {
        p->inRange = true;
        p->advertised = false;
        m_wakeRequested = true;
        m_wake.notify_one();
    }
    return true;
}

void CSimulatedBleCentral::setState(qble::CentralState state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the current state again sends no event.
    if (state == m_state)
        return;
    m_state = state;
    Event event;
    event.kind = Event::Kind::kState;
    event.state = state;
    push(std::move(event));
    if (state == qble::CentralState::kPoweredOn)
        return;
    // Any state other than kPoweredOn ends the scan and every connection. Each disconnect event is
    // queued after the state event.
    m_scanning = false;
    for (const auto& peripheral : m_peripherals) {
        if (peripheral->connected)
            disconnectLocked(*peripheral);
    }
}

long long CSimulatedBleCentral::refusedWrites() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counters only grow; they are read under the lock because the thread and host calls
    // update them.
    return m_refusedWrites;
}

long long CSimulatedBleCentral::droppedNotifications() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedNotifications;
}

long long CSimulatedBleCentral::droppedEvents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_droppedEvents;
}

}  // namespace sim
