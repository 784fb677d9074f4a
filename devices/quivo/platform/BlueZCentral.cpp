/*
 * A BlueZ backend for ICentral over D-Bus: one event thread owns the bus connection and its
 * proxies, runs queued requests, dispatches bus signals and checks service-resolution deadlines.
 * Public calls either post a task to that thread or read a cache under m_mutex. Signal handlers
 * and asynchronous replies update the cache under m_mutex and collect sink events and log lines in
 * a Batch, which deliver hands out once every lock is released. open must succeed before start
 * launches the thread; stop, called by the destructor, ends the thread and clears the sink.
 */
#include "devices/quivo/platform/BlueZCentral.h"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// How BlueZ maps onto ICentral:
// - The adapter is the first org.bluez.Adapter1 object (in path order) of
//   GetManagedObjects on "/", or the first one added later. None: kUnsupported;
//   Powered true/false: kPoweredOn/kPoweredOff.
// - A Device1 object under the adapter is a peripheral: its PeripheralId is a
//   number given to its object path, kept while the backend lives; its
//   identifier is its Address. It is reported discovered when it appears, or
//   its Name, Alias or RSSI changes, while it has an RSSI: BlueZ sets RSSI
//   only from advertisements it receives, so devices it merely remembers are
//   not reported. Name and local name are both Device1 "Name", which BlueZ
//   fills from the advertised local name; Alias is not used, since without a
//   Name it is the address (or a user's label), not what the device sent.
// - Connections are reported for the devices this backend was asked to
//   connect: Connect's answer or Connected true gives onConnected once,
//   Connect's error onConnectFailed, Connected false later onDisconnected.
// - BlueZ resolves all services of a connection itself: discoverServices
//   (whatever its filter) answers once ServicesResolved is true, and
//   discoverCharacteristics at once; services() and characteristics() are
//   the GattService1 and GattCharacteristic1 objects under the device.
// - Values are PropertiesChanged of GattCharacteristic1 "Value".
// - Writes are WriteValue calls of type "request", made in the order asked
//   for on the one connection; each is answered by onWritten with its number
//   (ok false for an error answer, a missing characteristic or a value too
//   long), except one dropped because the request queue was full.
namespace qble {

namespace {

// The service name, and the interface names matched against the keys of InterfacesAdded,
// InterfacesRemoved and PropertiesChanged.
const char* const kBluez = "org.bluez";
const char* const kAdapterInterface = "org.bluez.Adapter1";
const char* const kDeviceInterface = "org.bluez.Device1";
const char* const kServiceInterface = "org.bluez.GattService1";
const char* const kCharacteristicInterface = "org.bluez.GattCharacteristic1";
const char* const kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// Limits on untrusted texts: a longer Address is ignored, and a UUID longer than 36 characters is
// rejected by upperUuid.
constexpr std::size_t kMaxAddressLength = 32;
constexpr std::size_t kUuidLength = 36;
// Bus messages handled in a row before queued requests get their turn.
constexpr int kMessagesPerRound = 64;
// The longest sleep of the event thread (it also checks resolution deadlines).
constexpr int kPollMilliseconds = 1000;

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;
using Event = std::function<void(ICentralEvents&)>;

// Copies a property into out only when it is present and holds exactly type T; otherwise it
// answers false and leaves out as it was. RSSI, for example, is read as std::int16_t, so a variant
// of any other type counts as absent.
template <class T>
bool readProperty(const Properties& properties, const char* name, T& out)
{
    auto it = properties.find(name);
    if (it == properties.end() || !it->second.containsValueOfType<T>())
        return false;
    out = it->second.template get<T>();
    return true;
}

// Upper-case UUID text; empty when too long to be one.
std::string upperUuid(std::string uuid)
{
    // Rejecting over-long texts keeps an empty UUID meaning "none". An empty input also comes back
    // empty, which is why applyGatt skips objects that have no UUID.
    if (uuid.size() > kUuidLength)
        return {};
    for (char& c : uuid)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return uuid;
}

// Strict descendant test. "/org/bluez/hci0/dev_A" is under "/org/bluez/hci0", but
// "/org/bluez/hci01" is not: the character at the parent's length is '1', not '/'. The parent
// itself is not under itself either.
bool isUnder(const std::string& path, const std::string& parent)
{
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// Erases every key below parent (not parent itself) in a sorted map.
template <class Map>
void eraseUnder(Map& map, const std::string& parent)
{
    // All descendants sort at or after parent + "/" and sit next to each other, so the walk stops
    // at the first key that is not under parent.
    for (auto it = map.lower_bound(parent + "/"); it != map.end() && isUnder(it->first, parent);)
        it = map.erase(it);
}

}  // namespace

// The backend's state, shared through a shared_ptr so that the event thread can keep it alive
// after the CBlueZCentral that owns it is gone.
struct CBlueZCentral::Impl : std::enable_shared_from_this<Impl> {
    // Bits of the logged mask: each kind of fault is logged once for the backend's life.
    enum Fault : unsigned {
        kLongName = 1,
        kLongValue = 2,
        kManyDevices = 4,
        kManyGatt = 8,
        kQueueFull = 16,
        kBadAddress = 32,
        kBadMessage = 64,
    };

    // Cached state of one Device1 object. id stays fixed while the entry exists; the three
    // connection flags decide what peripheralState answers and which connection events are due.
    struct Device {
        PeripheralId id = 0;
        std::string address;
        std::string name;
        int rssi = 0;
        bool hasRssi = false;
        bool connected = false;          // BlueZ's Connected
        // Set only by doConnect, and cleared when Connect is answered, when Connected turns true,
        // or when the device is dropped or removed.
        bool connecting = false;         // our Connect is under way
        bool reportedConnected = false;  // onConnected given, onDisconnected not yet
        bool servicesResolved = false;
        bool resolvePending = false;
        std::chrono::steady_clock::time_point resolveDeadline;
    };

    // A GattService1 (service true) or GattCharacteristic1 entry, keyed by object path in gatt.
    // devicePath and servicePath let characteristicPath match a characteristic to its owning
    // service UUID.
    struct Gatt {
        bool service = false;
        std::string uuid;
        std::string devicePath;
        std::string servicePath;  // of a characteristic
        bool notifying = false;   // as last reported
    };

    // What one handler tells the sink and the log, handed over after every
    // lock is released.
    struct Batch {
        // Filled under m_mutex and emptied by deliver. Events and log lines are only ever handed
        // out by deliver, outside every lock.
        std::vector<Event> events;
        std::vector<std::string> logs;
        void on(Event event) { events.push_back(std::move(event)); }
    };

    // The sink is stored as given; openBlueZCentral makes sure it is callable.
    explicit Impl(LogSink sink) : log(std::move(sink)) {}
    ~Impl();

    bool open(const std::string& busAddress, std::string& why);
    void start();
    void stop();

    // Requests: queued for the event thread.
    void post(std::function<void()> task);
    void wake();
    void run();

    // Event thread.
    sdbus::IProxy& proxyFor(const std::string& path);
    void deliver(Batch& batch);
    void onInterfacesAdded(sdbus::Message& message);
    void onInterfacesRemoved(sdbus::Message& message);
    void onPropertiesChanged(sdbus::Message& message);
    void onNameOwnerChanged(sdbus::Message& message);
    void refresh();
    void loseBus(const std::string& why);
    void startScan();
    void setFilter(const std::string& adapter);
    void startDiscovery(const std::string& adapter);
    void scanFinished(const std::string& adapter, const sdbus::Error* error);
    void doConnect(PeripheralId peripheral);
    void connectAnswered(const std::string& path, const sdbus::Error* error);
    void doDisconnect(PeripheralId peripheral);
    void doNotify(PeripheralId peripheral, const std::string& service, const std::string& characteristic, bool enable);
    void notifyAnswered(const std::string& path, bool enable, const sdbus::Error* error);
    void doWrite(PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                 const std::vector<std::uint8_t>& value, WriteId write);
    // Answers a write to the sink (logging the error, if any).
    void writeAnswered(PeripheralId peripheral, const std::string& characteristic, WriteId write,
                       const sdbus::Error* error, bool ok);
    void checkDeadlines();

    // Under m_mutex.
    void applyObject(const std::string& path, const Interfaces& interfaces, Batch& batch);
    void applyAdapter(const std::string& path, const Properties& properties, bool added, Batch& batch);
    void applyDevice(const std::string& path, const Properties& properties,
                     const std::vector<std::string>& invalidated, bool added, Batch& batch);
    void applyGatt(const std::string& path, bool service, const Properties& properties, Batch& batch);
    void applyCharacteristicChange(const std::string& path, const Properties& properties, Batch& batch);
    void removeDevice(const std::string& path, Batch& batch);
    void clearAdapter(Batch& batch);
    void dropConnection(const std::string& path, Device& device, Batch& batch);
    void updateState(Batch& batch);
    PeripheralId idFor(const std::string& path);
    const Device* findDevice(PeripheralId peripheral, std::string* path = nullptr) const;
    Device* findDevice(PeripheralId peripheral, std::string* path = nullptr);
    std::string devicePathOf(const std::string& path) const;
    std::string characteristicPath(PeripheralId peripheral, const std::string& service,
                                   const std::string& characteristic) const;
    void logOnce(Fault fault, const std::string& what, Batch& batch);

    // Called from the event thread, from post on any caller thread, and from writeWithResponse;
    // never under m_mutex.
    const LogSink log;
    // Bit mask of Fault values that have been logged already; atomic because post and the event
    // thread can both log.
    std::atomic<unsigned> logged{0};

    // Bus objects: the event thread's alone while it runs. The connection is
    // declared first so that it goes last.
    std::unique_ptr<sdbus::IConnection> connection;
    // Created in open before the thread starts. refresh issues GetManagedObjects on it after
    // bluetoothd comes back.
    std::unique_ptr<sdbus::IProxy> root;  // "/" of org.bluez, never replaced
    // One proxy per object path, created on demand by proxyFor and erased when the object or its
    // device goes. Erasing a proxy drops the replies still pending on it.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;
    // The signal subscriptions; they must go before the connection they were added to.
    std::vector<sdbus::Slot> matches;
    // Set by loseBus and never cleared here: from then on the loop polls the wake descriptor
    // alone.
    bool busLost = false;
    // An eventfd whose counter post's wake raises so that poll returns; run reads it back to zero.
    int wakeFd = -1;
    std::thread thread;

    // m_mutex guards the cache and the queued requests; it is never held
    // while the sink or the log is called, nor during a D-Bus call.
    mutable std::mutex m_mutex;
    // Requests waiting for the event thread, capped at kMaxPendingRequests by post.
    std::deque<std::function<void()>> tasks;
    // Once set, post drops new requests and run leaves at its next check.
    bool stopping = false;
    // Only changed by updateState, which reports each change.
    CentralState state = CentralState::kUnsupported;
    std::string adapterPath;
    bool powered = false;
    bool scanning = false;
    // scanBusy serialises scan sequences; scanAgain remembers a scan request made during one, and
    // scanFinished then starts a single new sequence.
    bool scanBusy = false;  // a Stop/SetDiscoveryFilter/Start sequence runs
    bool scanAgain = false;
    std::map<std::string, Device> devices;
    // ids and paths map object path and PeripheralId both ways. They outlive the Device entries so
    // that a device that reappears gets its old id back, until idFor prunes them.
    std::map<std::string, PeripheralId> ids;
    // Looked up by findDevice; an id whose device is gone finds nothing.
    std::map<PeripheralId, std::string> paths;
    // 0 is never handed out, so numbering starts at 1.
    PeripheralId nextId = 1;
    std::map<std::string, Gatt> gatt;

    // The sink: delivering is true while the event thread is in a sink call.
    std::mutex m_sinkMutex;
    // Wakes setEvents once a sink call in progress has ended.
    std::condition_variable sinkIdle;
    ICentralEvents* events = nullptr;
    // Written under m_sinkMutex by deliver around each sink call; setEvents waits while it is
    // true.
    bool delivering = false;
    // The event thread's id, compared by stop and setEvents so that a call made from inside a sink
    // call does not wait for itself.
    std::thread::id threadId;
};

// ---------------------------------------------------------------- life

CBlueZCentral::Impl::~Impl()
{
    // Proxies, the root proxy and the match slots all use the connection, so they are destroyed
    // before it.
    proxies.clear();
    root.reset();
    matches.clear();
    connection.reset();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool CBlueZCentral::Impl::open(const std::string& busAddress, std::string& why)
{
    try {
        // An empty address selects the system bus; any other address opens a bus connection to
        // that address.
        connection = busAddress.empty() ? sdbus::createSystemBusConnection()
                                        : sdbus::createSessionBusConnectionWithAddress(busAddress);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        // Without an owner for org.bluez nothing would ever answer, so open fails with a reason
        // rather than leaving a backend that stays unsupported.
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kBluez))
            .storeResultsTo(owned);
        // why is logged by openBlueZCentral as the reason Bluetooth is unavailable.
        if (!owned) {
            why = "no one owns org.bluez";
            return false;
        }
        // The matches go first: what changes during GetManagedObjects waits in
        // the connection's queue and is applied after the answer.
        const std::string bluez = "type='signal',sender='org.bluez',";
        // InterfacesAdded and InterfacesRemoved come only on path "/", where BlueZ's ObjectManager
        // lives.
        matches.push_back(connection->addMatch(
            bluez + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded',path='/'",
            [this](sdbus::Message& m) { onInterfacesAdded(m); }));
        matches.push_back(connection->addMatch(
            bluez + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',path='/'",
            [this](sdbus::Message& m) { onInterfacesRemoved(m); }));
        // path_namespace covers "/org/bluez" and every object below it: adapters, devices,
        // services and characteristics.
        matches.push_back(connection->addMatch(
            bluez + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path_namespace='/org/bluez'",
            [this](sdbus::Message& m) { onPropertiesChanged(m); }));
        // Catches bluetoothd leaving or coming back; onNameOwnerChanged clears the cache or
        // reloads it.
        matches.push_back(connection->addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.bluez'",
            [this](sdbus::Message& m) { onNameOwnerChanged(m); }));

        // A synchronous call, made before the event thread exists, so the cache is filled before
        // open returns and before start.
        root = sdbus::createProxy(*connection, kBluez, "/");
        ManagedObjects objects;
        root->callMethod("GetManagedObjects")
            .onInterface(kObjectManagerInterface)
            .withTimeout(kCallTimeout)
            .storeResultsTo(objects);
        // The sink is still null here, so deliver skips every event and only writes the log lines.
        Batch batch;  // no sink yet: only the log lines count
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [path, interfaces] : objects)
                applyObject(path, interfaces, batch);
        }
        deliver(batch);
    } catch (const sdbus::Error& e) {
        // D-Bus errors may carry an empty message; the error name is the fallback.
        why = e.getMessage().empty() ? e.getName() : e.getMessage();
        return false;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    // Non-blocking, so that the read in run never stalls when the counter is already zero. Created
    // after the bus work, so a failed open leaves no descriptor behind other than one the
    // destructor closes.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        why = "no event descriptor";
        return false;
    }
    return true;
}

void CBlueZCentral::Impl::start()
{
    // The thread keeps the backend alive while it runs, so that a destructor
    // called on it (inside a sink call) can let it end on its own.
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    // The captured shared_ptr keeps Impl alive until run returns, even if stop has detached the
    // thread.
    thread = std::thread([self = shared_from_this()] { self->run(); });
    // Stored under m_sinkMutex, the lock that stop and setEvents take before comparing thread ids.
    threadId = thread.get_id();
}

void CBlueZCentral::Impl::stop()
{
    {
        // Setting stopping under m_mutex makes run leave at its next check, and makes post drop
        // anything new.
        std::lock_guard<std::mutex> lock(m_mutex);
        stopping = true;
    }
    wake();
    // A sink call that destroys the central runs on the event thread; joining there would wait
    // forever, so the thread is detached and ends on its own, holding Impl alive.
    bool onEventThread = false;
    {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        events = nullptr;
        onEventThread = std::this_thread::get_id() == threadId;
    }
    // From here on no sink is called, because deliver reads events under m_sinkMutex before each
    // event.
    if (onEventThread) {
        thread.detach();
        return;
    }
    // Waits for the loop to notice stopping, which the wake above makes prompt.
    if (thread.joinable())
        thread.join();
}

void CBlueZCentral::Impl::post(std::function<void()> task)
{
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Requests made after stop are dropped without an answer.
        if (stopping)
            return;
        // With kMaxPendingRequests waiting, the task is dropped; a dropped write is then never
        // answered by onWritten.
        full = tasks.size() >= kMaxPendingRequests;
        if (!full)
            tasks.push_back(std::move(task));
    }
    // The log line is written outside m_mutex, as every log call is.
    if (full) {
        Batch batch;
        logOnce(kQueueFull, "request dropped: " + std::to_string(kMaxPendingRequests) + " are waiting", batch);
        for (const auto& line : batch.logs)
            log(line);
        return;
    }
    // Wakes the event thread only when a task was actually queued.
    wake();
}

void CBlueZCentral::Impl::wake()
{
    // Adds 1 to the eventfd counter; a full or failed write is ignored, since any nonzero counter
    // already wakes poll.
    const std::uint64_t one = 1;
    if (wakeFd >= 0) {
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }
}

void CBlueZCentral::Impl::run()
{
    for (;;) {
        // Tasks are run from a local copy so that they can post new tasks, and so that m_mutex is
        // not held while they make bus calls or call the sink.
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (stopping)
                break;
            // Takes every queued task at once; tasks posted meanwhile wait for the next round.
            work.swap(tasks);
        }
        // A throwing task is logged and the rest of the round still runs.
        for (auto& task : work) {
            try {
                task();
            } catch (const std::exception& e) {
                log(std::string("Bluetooth: a request failed: ") + e.what());
            }
        }
        // processPendingRequest dispatches one incoming message (signal or reply) and answers
        // false when none is left. The cap of kMessagesPerRound keeps a stream of signals from
        // starving queued requests.
        if (!busLost) {
            try {
                // A throw here means the connection is unusable, so the bus is given up.
                for (int i = 0; i < kMessagesPerRound && connection->processPendingRequest(); ++i) {
                }
            } catch (const std::exception& e) {
                loseBus(e.what());
            }
        }
        // Runs every round; since poll sleeps at most kPollMilliseconds, a deadline fires at most
        // about a second late unless a round's own work takes longer.
        checkDeadlines();

        // fds[1] stays at fd -1 when the bus is lost or its poll data cannot be read, and poll
        // then watches the wake descriptor alone.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
        // The bus's own timeout (for pending call timeouts) shortens the sleep. A negative value
        // means no timeout and leaves the 1 s ceiling.
        int timeout = kPollMilliseconds;
        if (!busLost) {
            try {
                const auto data = connection->getEventLoopPollData();
                fds[1] = {data.fd, data.events, 0};
                const int busTimeout = data.getPollTimeout();
                if (busTimeout >= 0 && busTimeout < timeout)
                    timeout = busTimeout;
            } catch (const std::exception& e) {
                loseBus(e.what());
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (stopping)
                break;
            // Tasks posted while this round ran would otherwise wait out the sleep; their wake was
            // already consumed, so the timeout is dropped to zero.
            if (!tasks.empty())
                timeout = 0;
        }
        ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
        // Resets the eventfd counter, so the next poll blocks until a new wake.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
        }
    }
}

sdbus::IProxy& CBlueZCentral::Impl::proxyFor(const std::string& path)
{
    // Creates the proxy on first use, so a later Connect, WriteValue or notify call on the same
    // object reuses it.
    auto& proxy = proxies[path];
    if (!proxy)
        proxy = sdbus::createProxy(*connection, kBluez, path);
    return *proxy;
}

void CBlueZCentral::Impl::deliver(Batch& batch)
{
    for (const auto& line : batch.logs)
        log(line);
    for (const auto& event : batch.events) {
        // The sink is read again before each event, so a setEvents between two events of one batch
        // takes effect at once.
        std::unique_lock<std::mutex> lock(m_sinkMutex);
        ICentralEvents* sink = events;
        if (sink == nullptr)
            continue;
        // delivering is set before the lock is released, so setEvents on another thread will wait
        // until this call ends.
        delivering = true;
        lock.unlock();
        try {
            event(*sink);
        } catch (const std::exception& e) {
            log(std::string("Bluetooth: an event handler failed: ") + e.what());
        }
        lock.lock();
        delivering = false;
        lock.unlock();
        // Wakes a setEvents that is waiting for this call to end.
        sinkIdle.notify_all();
    }
    // Emptied so a batch delivered a second time hands out nothing twice.
    batch.events.clear();
    batch.logs.clear();
}

void CBlueZCentral::Impl::logOnce(Fault fault, const std::string& what, Batch& batch)
{
    // fetch_or returns the mask before this fault's bit was added: a set bit means the fault was
    // already logged. For example, a second kQueueFull returns at once.
    if (logged.fetch_or(fault) & fault)
        return;
    batch.logs.push_back("Bluetooth: " + what + " (further ones are dropped silently)");
}

// ---------------------------------------------------------------- bus signals

void CBlueZCentral::Impl::onInterfacesAdded(sdbus::Message& message)
{
    Batch batch;
    try {
        sdbus::ObjectPath path;
        Interfaces interfaces;
        // Decoding errors land in the catch below; a decoding error before the lock is taken
        // leaves the cache as it was.
        message >> path >> interfaces;
        std::lock_guard<std::mutex> lock(m_mutex);
        applyObject(path, interfaces, batch);
    } catch (const std::exception&) {
        logOnce(kBadMessage, "malformed InterfacesAdded ignored", batch);
    }
    deliver(batch);
}

void CBlueZCentral::Impl::onInterfacesRemoved(sdbus::Message& message)
{
    Batch batch;
    try {
        sdbus::ObjectPath objectPath;
        std::vector<std::string> interfaces;
        message >> objectPath >> interfaces;
        const std::string path = objectPath;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& interface : interfaces) {
            // Only the chosen adapter's removal clears the cache; a second adapter's removal
            // changes nothing.
            if (interface == kAdapterInterface && path == adapterPath) {
                clearAdapter(batch);
            } else if (interface == kDeviceInterface) {
                removeDevice(path, batch);
            } else if (interface == kServiceInterface || interface == kCharacteristicInterface) {
                // A removed service or characteristic also loses its proxy, so pending calls on it
                // end unanswered.
                gatt.erase(path);
                proxies.erase(path);
            }
        }
    } catch (const std::exception&) {
        logOnce(kBadMessage, "malformed InterfacesRemoved ignored", batch);
    }
    deliver(batch);
}

void CBlueZCentral::Impl::onPropertiesChanged(sdbus::Message& message)
{
    Batch batch;
    try {
        // The object path comes from the message header; the body is the interface name, the
        // changed properties and the invalidated names.
        const std::string path = message.getPath();
        std::string interface;
        Properties changed;
        std::vector<std::string> invalidated;
        message >> interface >> changed >> invalidated;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changes of interfaces other than the adapter, device and characteristic ones are
        // ignored.
        if (interface == kAdapterInterface)
            applyAdapter(path, changed, false, batch);
        else if (interface == kDeviceInterface)
            applyDevice(path, changed, invalidated, false, batch);
        else if (interface == kCharacteristicInterface)
            applyCharacteristicChange(path, changed, batch);
    } catch (const std::exception&) {
        logOnce(kBadMessage, "malformed PropertiesChanged ignored", batch);
    }
    deliver(batch);
}

// bluetoothd went away (its objects with it) or came (back).
void CBlueZCentral::Impl::onNameOwnerChanged(sdbus::Message& message)
{
    Batch batch;
    std::string name, oldOwner, newOwner;
    try {
        // An undecodable message is ignored without a log line.
        message >> name >> oldOwner >> newOwner;
    } catch (const std::exception&) {
        return;
    }
    if (name != kBluez)
        return;
    // A non-empty old owner means the owner went away, taking every BlueZ object with it: devices
    // are dropped, with their connection events, and the state becomes kUnsupported.
    if (!oldOwner.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        clearAdapter(batch);
    }
    deliver(batch);
    // A non-empty new owner means bluetoothd is back; its objects are reloaded asynchronously and
    // reach applyObject as if newly added.
    if (!newOwner.empty())
        refresh();
}

void CBlueZCentral::Impl::refresh()
{
    try {
        // Asynchronous, because this runs on the event thread: a blocking call there would stall
        // signal dispatch.
        root->callMethodAsync("GetManagedObjects")
            .onInterface(kObjectManagerInterface)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this](const sdbus::Error* error, const ManagedObjects& objects) {
                // On error the cache stays as clearAdapter left it, until later InterfacesAdded
                // signals fill it again.
                if (error != nullptr)
                    return log("Bluetooth: GetManagedObjects failed: " + error->getMessage());
                Batch batch;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (const auto& [path, interfaces] : objects)
                        applyObject(path, interfaces, batch);
                }
                deliver(batch);
            });
    } catch (const std::exception& e) {
        log(std::string("Bluetooth: GetManagedObjects failed: ") + e.what());
    }
}

void CBlueZCentral::Impl::loseBus(const std::string& why)
{
    // Set before clearAdapter, so run skips bus processing and the poll data from the next step
    // on.
    busLost = true;
    Batch batch;
    batch.logs.push_back("Bluetooth: the bus connection is lost: " + why);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clearAdapter(batch);
    }
    deliver(batch);
}

// ---------------------------------------------------------------- the cache

void CBlueZCentral::Impl::applyObject(const std::string& path, const Interfaces& interfaces, Batch& batch)
{
    // Objects from InterfacesAdded or GetManagedObjects carry no invalidated names.
    static const std::vector<std::string> kNone;
    // Adapter before device before GATT objects, whatever the order in the map.
    if (auto it = interfaces.find(kAdapterInterface); it != interfaces.end())
        applyAdapter(path, it->second, true, batch);
    if (auto it = interfaces.find(kDeviceInterface); it != interfaces.end())
        applyDevice(path, it->second, kNone, true, batch);
    if (auto it = interfaces.find(kServiceInterface); it != interfaces.end())
        applyGatt(path, true, it->second, batch);
    if (auto it = interfaces.find(kCharacteristicInterface); it != interfaces.end())
        applyGatt(path, false, it->second, batch);
}

void CBlueZCentral::Impl::applyAdapter(const std::string& path, const Properties& properties, bool added,
                                       Batch& batch)
{
    // The first adapter added becomes the adapter; a PropertiesChanged (added false) never picks
    // one.
    if (adapterPath.empty() && added)
        adapterPath = path;
    // Changes of any other adapter are ignored.
    if (path != adapterPath)
        return;
    bool value = false;
    if (readProperty(properties, "Powered", value))
        powered = value;
    // Discovering false ends scanning, but Discovering true does not set it: only scanFinished
    // does, after our own StartDiscovery.
    if (readProperty(properties, "Discovering", value) && !value)
        scanning = false;
    updateState(batch);
}

void CBlueZCentral::Impl::updateState(Batch& batch)
{
    // Example: adapter known with Powered false gives kPoweredOff; once clearAdapter empties
    // adapterPath the state is kUnsupported, whatever powered says.
    const CentralState now = adapterPath.empty() ? CentralState::kUnsupported
                             : powered           ? CentralState::kPoweredOn
                                                 : CentralState::kPoweredOff;
    if (now == state)
        return;
    state = now;
    // A scan never survives the adapter leaving kPoweredOn; scan() must be called again after
    // power returns.
    if (now != CentralState::kPoweredOn)
        scanning = false;
    // The state is captured by value, since the lambda runs after m_mutex is released.
    batch.on([now](ICentralEvents& sink) { sink.onStateChanged(now); });
}

PeripheralId CBlueZCentral::Impl::idFor(const std::string& path)
{
    // A known path keeps its id, so a device BlueZ removes and adds again is the same peripheral
    // to the layers above.
    if (auto it = ids.find(path); it != ids.end())
        return it->second;
    // At kMaxIds entries, ids and paths drop every path that has no device now. Ids still in use
    // keep their entries, so the map can stay at its limit when every id belongs to a live device.
    if (ids.size() >= kMaxIds) {
        // Forget the paths of devices BlueZ has removed.
        for (auto it = ids.begin(); it != ids.end();) {
            if (devices.count(it->first) == 0) {
                paths.erase(it->second);
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
    }
    // An id of 0 (the counter wrapped) is never handed out: the path gets none and applyDevice
    // ignores the device.
    const PeripheralId id = nextId++;
    if (id == 0)
        return 0;
    ids[path] = id;
    paths[id] = path;
    return id;
}

void CBlueZCentral::Impl::applyDevice(const std::string& path, const Properties& properties,
                                      const std::vector<std::string>& invalidated, bool added, Batch& batch)
{
    // Only Device1 objects under the chosen adapter become peripherals.
    if (adapterPath.empty() || !isUnder(path, adapterPath))
        return;
    auto it = devices.find(path);
    if (it == devices.end()) {
        // A PropertiesChanged for a device not yet cached (for instance one skipped by the limit
        // below) is ignored until it is added again.
        if (!added)
            return;
        // kMaxDevices bounds the cache against a flood of advertisers; the first device past the
        // limit is logged once, later ones silently.
        if (devices.size() >= kMaxDevices) {
            logOnce(kManyDevices, "more than " + std::to_string(kMaxDevices) + " devices: further ones ignored",
                    batch);
            return;
        }
        // idFor may hand back the id the path had before, so the peripheral's id survives removal
        // and re-adding.
        const PeripheralId id = idFor(path);
        if (id == 0)
            return;
        it = devices.emplace(path, Device{}).first;
        it->second.id = id;
    }
    Device& device = it->second;
    const PeripheralId id = device.id;

    // Triggers onDiscovered: the object being added, or a Name, Alias or RSSI change, as the
    // mapping above describes.
    bool advertised = added;
    std::string text;
    // An address longer than kMaxAddressLength is ignored, and the device keeps its previous
    // address, empty if it had none.
    if (readProperty(properties, "Address", text)) {
        if (text.size() <= kMaxAddressLength)
            device.address = text;
        else
            logOnce(kBadAddress, "device address longer than " + std::to_string(kMaxAddressLength) + " bytes ignored",
                    batch);
    }
    // The change of Name counts as advertised even when its type is wrong and the cached name
    // stays as it was.
    if (properties.count("Name") != 0) {
        advertised = true;
        if (readProperty(properties, "Name", text)) {
            if (text.size() <= kMaxNameLength) {
                device.name = text;
            } else {
                // An over-long name clears the cached name rather than keeping an older one.
                device.name.clear();
                logOnce(kLongName, "device name longer than " + std::to_string(kMaxNameLength) + " bytes ignored",
                        batch);
            }
        }
    }
    // Alias only triggers a report; its value is never used.
    if (properties.count("Alias") != 0)
        advertised = true;
    // Example: a remembered device added without RSSI is not reported; a later PropertiesChanged
    // carrying RSSI -60 sets hasRssi, and onDiscovered then goes out with the cached name.
    std::int16_t rssi = 0;
    if (readProperty(properties, "RSSI", rssi)) {
        device.rssi = rssi;
        device.hasRssi = true;
        advertised = true;
    }
    // An invalidated RSSI stops later reports until a new one arrives; an invalidated Name reports
    // an empty name from then on.
    for (const auto& name : invalidated) {
        if (name == "RSSI")
            device.hasRssi = false;  // rssi() keeps the last value
        else if (name == "Name")
            device.name.clear();
    }

    bool value = false;
    // Connected true only completes our own Connect, once; a connection made by someone else is
    // reported when doConnect is asked and finds connected set.
    if (readProperty(properties, "Connected", value)) {
        device.connected = value;
        // Clearing connecting makes the later Connect reply a no-op in connectAnswered, so
        // onConnected is given once.
        if (value && device.connecting && !device.reportedConnected) {
            device.connecting = false;
            device.reportedConnected = true;
            batch.on([id](ICentralEvents& sink) { sink.onConnected(id); });
        } else if (!value && device.reportedConnected) {
            // Connected false ends only a connection reported to the sink; before that, a Connect
            // reply or its error decides the outcome.
            dropConnection(path, device, batch);
        }
    }
    // Answers a waiting discoverServices as soon as BlueZ has resolved the services; a true value
    // with nothing pending is only cached.
    if (readProperty(properties, "ServicesResolved", value)) {
        device.servicesResolved = value;
        if (value && device.resolvePending) {
            device.resolvePending = false;
            batch.on([id](ICentralEvents& sink) { sink.onServicesDiscovered(id, true); });
        }
    }
    // Devices without a current RSSI are never reported: BlueZ sets RSSI only from advertisements
    // it receives.
    if (advertised && device.hasRssi) {
        Advertisement advertisement;
        advertisement.peripheral = id;
        advertisement.name = device.name;
        // Both names come from BlueZ's Name, which it fills from the advertised local name.
        advertisement.localName = device.name;
        advertisement.rssi = device.rssi;
        batch.on([advertisement](ICentralEvents& sink) { sink.onDiscovered(advertisement); });
    }
}

void CBlueZCentral::Impl::dropConnection(const std::string& path, Device& device, Batch& batch)
{
    const PeripheralId id = device.id;
    // Resets both flags, so a later connect starts a new Connect call.
    device.reportedConnected = false;
    device.connecting = false;
    // A discoverServices still waiting is answered with failure rather than left to its deadline.
    if (device.resolvePending) {
        device.resolvePending = false;
        batch.on([id](ICentralEvents& sink) { sink.onServicesDiscovered(id, false); });
    }
    // Notify states under the device are reset silently: the peripheral's onDisconnected stands
    // for them.
    for (auto it = gatt.lower_bound(path + "/"); it != gatt.end() && isUnder(it->first, path); ++it)
        it->second.notifying = false;
    // Queued after a possible onServicesDiscovered(false), so the sink sees the discovery end
    // before the disconnection.
    batch.on([id](ICentralEvents& sink) { sink.onDisconnected(id); });
}

void CBlueZCentral::Impl::removeDevice(const std::string& path, Batch& batch)
{
    auto it = devices.find(path);
    if (it == devices.end())
        return;
    Device& device = it->second;
    const PeripheralId id = device.id;
    // Only one connection event is due: an established connection ends with onDisconnected; a
    // Connect still under way ends with onConnectFailed.
    if (device.reportedConnected)
        dropConnection(path, device, batch);
    else if (device.connecting)
        batch.on([id](ICentralEvents& sink) { sink.onConnectFailed(id); });
    // The id mapping in ids and paths stays, so the device keeps its id if it reappears.
    devices.erase(it);
    // The device's GATT entries go with it; services() and characteristics() then answer empty for
    // its id.
    eraseUnder(gatt, path);
    // Their pending calls end unanswered: the events above stand for them.
    eraseUnder(proxies, path);
    // eraseUnder leaves the device's own path alone, so its proxy is erased here separately.
    proxies.erase(path);
}

void CBlueZCentral::Impl::clearAdapter(Batch& batch)
{
    // removeDevice erases the entry, so the loop always takes the new first one until the map is
    // empty; each connected or connecting device gets its event.
    while (!devices.empty())
        removeDevice(devices.begin()->first, batch);
    gatt.clear();
    proxies.clear();
    adapterPath.clear();
    powered = false;
    scanning = false;
    scanBusy = false;
    scanAgain = false;
    // With adapterPath empty the state becomes kUnsupported, and one onStateChanged is queued if
    // it was anything else.
    updateState(batch);
}

std::string CBlueZCentral::Impl::devicePathOf(const std::string& path) const
{
    std::string parent = path;
    // Walks up one path segment at a time. Example: ".../dev_A/service0010/char0011" tries
    // ".../dev_A/service0010", which is no device, then ".../dev_A", which is: that one is
    // returned. The walk stops before the root, and gives empty when no ancestor is a device.
    for (auto slash = parent.rfind('/'); slash != std::string::npos && slash > 0; slash = parent.rfind('/')) {
        parent.resize(slash);
        if (devices.count(parent) != 0)
            return parent;
    }
    return {};
}

void CBlueZCentral::Impl::applyGatt(const std::string& path, bool service, const Properties& properties,
                                    Batch& batch)
{
    const std::string devicePath = devicePathOf(path);
    if (devicePath.empty())
        return;
    // Counts the device's cached GATT objects, both services and characteristics, to enforce
    // kMaxGattObjects.
    std::size_t count = 0;
    for (auto it = gatt.lower_bound(devicePath + "/"); it != gatt.end() && isUnder(it->first, devicePath); ++it)
        ++count;
    // A path already cached is still updated at the limit; only new objects are refused.
    if (count >= kMaxGattObjects && gatt.count(path) == 0) {
        logOnce(kManyGatt, "more than " + std::to_string(kMaxGattObjects) + " GATT objects on a device: further ones ignored",
                batch);
        return;
    }
    std::string uuid;
    readProperty(properties, "UUID", uuid);
    // An object without a usable UUID is not cached, so it can be neither listed nor written.
    uuid = upperUuid(uuid);
    if (uuid.empty())
        return;
    Gatt entry;
    entry.service = service;
    entry.uuid = uuid;
    entry.devicePath = devicePath;
    // A characteristic's owning service comes from its Service property, or else from its parent
    // path.
    if (!service) {
        sdbus::ObjectPath servicePath;
        // BlueZ's Service property is an object path, and is read as sdbus::ObjectPath.
        if (readProperty(properties, "Service", servicePath))
            entry.servicePath = servicePath;
        else
            entry.servicePath = path.substr(0, path.rfind('/'));
        // The initial notify state; later changes reach the sink through
        // applyCharacteristicChange.
        readProperty(properties, "Notifying", entry.notifying);
    }
    // A repeated InterfacesAdded replaces the entry, including its notify flag.
    gatt[path] = std::move(entry);
}

void CBlueZCentral::Impl::applyCharacteristicChange(const std::string& path, const Properties& properties,
                                                    Batch& batch)
{
    auto it = gatt.find(path);
    // Only characteristics of a cached device produce events.
    if (it == gatt.end() || it->second.service)
        return;
    Gatt& entry = it->second;
    auto device = devices.find(entry.devicePath);
    if (device == devices.end())
        return;
    const PeripheralId id = device->second.id;
    const std::string uuid = entry.uuid;

    bool notifying = false;
    // Reported only when the flag changes, so a notifyAnswered that already set it yields no
    // second event.
    if (readProperty(properties, "Notifying", notifying) && notifying != entry.notifying) {
        entry.notifying = notifying;
        batch.on([id, uuid, notifying](ICentralEvents& sink) { sink.onNotifyStateChanged(id, uuid, notifying); });
    }
    std::vector<std::uint8_t> value;
    if (readProperty(properties, "Value", value)) {
        // Values longer than kMaxValueLength are dropped, not cut; the first such drop is logged.
        if (value.size() > kMaxValueLength) {
            logOnce(kLongValue, "value longer than " + std::to_string(kMaxValueLength) + " bytes dropped", batch);
        } else {
            batch.on([id, uuid, value = std::move(value)](ICentralEvents& sink) {
                sink.onValue(id, uuid, value.data(), value.size());
            });
        }
    }
}

const CBlueZCentral::Impl::Device* CBlueZCentral::Impl::findDevice(PeripheralId peripheral, std::string* path) const
{
    // Ids map to paths even after their device is gone; the second lookup rejects those.
    auto it = paths.find(peripheral);
    if (it == paths.end())
        return nullptr;
    auto device = devices.find(it->second);
    if (device == devices.end())
        return nullptr;
    if (path != nullptr)
        *path = it->second;
    return &device->second;
}

CBlueZCentral::Impl::Device* CBlueZCentral::Impl::findDevice(PeripheralId peripheral, std::string* path)
{
    // Shares the lookup with the const overload; the cast is only over the constness of this.
    return const_cast<Device*>(static_cast<const Impl*>(this)->findDevice(peripheral, path));
}

std::string CBlueZCentral::Impl::characteristicPath(PeripheralId peripheral, const std::string& service,
                                                    const std::string& characteristic) const
{
    std::string devicePath;
    if (findDevice(peripheral, &devicePath) == nullptr)
        return {};
    // The caller's UUIDs are upper-cased, matching how applyGatt stored them; an over-long one
    // becomes empty and matches nothing.
    const std::string serviceUuid = upperUuid(service);
    const std::string characteristicUuid = upperUuid(characteristic);
    // Takes the first characteristic with that UUID, in path order, whose owning service has the
    // service UUID; a characteristic whose service entry is missing never matches.
    for (auto it = gatt.lower_bound(devicePath + "/"); it != gatt.end() && isUnder(it->first, devicePath); ++it) {
        if (it->second.service || it->second.uuid != characteristicUuid)
            continue;
        // servicePath may name a service that was never cached (no UUID, or over the limit); then
        // the characteristic is skipped.
        auto owner = gatt.find(it->second.servicePath);
        if (owner != gatt.end() && owner->second.uuid == serviceUuid)
            return it->first;
    }
    return {};
}

// ---------------------------------------------------------------- requests

void CBlueZCentral::Impl::startScan()
{
    std::string adapter;
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a powered adapter a scan request is dropped; no event tells the caller.
        if (adapterPath.empty() || !powered)
            return;
        // Several scan() calls during one sequence collapse into one more sequence, started by
        // scanFinished.
        if (scanBusy) {
            scanAgain = true;
            return;
        }
        scanBusy = true;
        adapter = adapterPath;
        // A scan already running is stopped first, so that a new call restarts it, as ICentral
        // requires.
        restart = scanning;
    }
    // Not scanning: the sequence begins with SetDiscoveryFilter.
    if (!restart)
        return setFilter(adapter);
    try {
        // Replies run on the event thread through processPendingRequest, so each step starts the
        // next from its reply.
        proxyFor(adapter)
            .callMethodAsync("StopDiscovery")
            .onInterface(kAdapterInterface)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this, adapter](const sdbus::Error*) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Any StopDiscovery outcome, error included, counts as stopped before the
                    // filter is set again.
                    scanning = false;
                }
                setFilter(adapter);
            });
    } catch (const sdbus::Error& e) {
        scanFinished(adapter, &e);
    }
}

void CBlueZCentral::Impl::setFilter(const std::string& adapter)
{
    // LE only, and a device's properties change only when what it sends does.
    const Properties filter = {{"Transport", sdbus::Variant(std::string("le"))},
                               {"DuplicateData", sdbus::Variant(false)}};
    try {
        // A throw from the call itself ends the sequence through scanFinished, which clears
        // scanBusy.
        proxyFor(adapter)
            .callMethodAsync("SetDiscoveryFilter")
            .onInterface(kAdapterInterface)
            .withTimeout(kCallTimeout)
            .withArguments(filter)
            .uponReplyInvoke([this, adapter](const sdbus::Error* error) {
                // A failed filter is only logged; discovery still starts, without the filter.
                if (error != nullptr)
                    log("Bluetooth: SetDiscoveryFilter failed: " + error->getMessage());
                // The sequence goes on whatever the filter reply was.
                startDiscovery(adapter);
            });
    } catch (const sdbus::Error& e) {
        scanFinished(adapter, &e);
    }
}

void CBlueZCentral::Impl::startDiscovery(const std::string& adapter)
{
    try {
        proxyFor(adapter)
            .callMethodAsync("StartDiscovery")
            .onInterface(kAdapterInterface)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this, adapter](const sdbus::Error* error) { scanFinished(adapter, error); });
    } catch (const sdbus::Error& e) {
        scanFinished(adapter, &e);
    }
}

void CBlueZCentral::Impl::scanFinished(const std::string& adapter, const sdbus::Error* error)
{
    // InProgress: the adapter discovers already.
    const bool ok = error == nullptr || error->getName() == "org.bluez.Error.InProgress";
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        scanBusy = false;
        // A reply for an adapter that was replaced, or for an adapter that lost power meanwhile,
        // leaves scanning false.
        scanning = ok && adapter == adapterPath && powered;
        again = scanAgain;
        scanAgain = false;
    }
    if (!ok)
        log("Bluetooth: StartDiscovery failed: " + error->getMessage());
    // One pending scan() request turns into one new sequence.
    if (again)
        startScan();
}

void CBlueZCentral::Impl::doConnect(PeripheralId peripheral)
{
    Batch batch;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string devicePath;
        Device* device = findDevice(peripheral, &devicePath);
        // An unknown or vanished peripheral fails at once.
        if (device == nullptr) {
            batch.on([peripheral](ICentralEvents& sink) { sink.onConnectFailed(peripheral); });
        } else if (device->reportedConnected || device->connected) {
            // Connected already (by us, or by someone else): answer at once.
            device->connecting = false;
            device->reportedConnected = true;
            batch.on([peripheral](ICentralEvents& sink) { sink.onConnected(peripheral); });
        } else if (!device->connecting) {
            // path is set only here, so only this branch makes a Connect call.
            device->connecting = true;
            path = devicePath;
        }
    }
    // Events are delivered before the asynchronous call, outside m_mutex.
    deliver(batch);
    if (path.empty())
        return;
    try {
        // kConnectTimeout bounds the call; a timeout arrives as an error reply and ends in
        // onConnectFailed.
        proxyFor(path)
            .callMethodAsync("Connect")
            .onInterface(kDeviceInterface)
            .withTimeout(kConnectTimeout)
            .uponReplyInvoke([this, path](const sdbus::Error* error) { connectAnswered(path, error); });
    } catch (const sdbus::Error& e) {
        connectAnswered(path, &e);
    }
}

void CBlueZCentral::Impl::connectAnswered(const std::string& path, const sdbus::Error* error)
{
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = devices.find(path);
        // connecting false means Connected true already reported the connection, or the device was
        // removed and its events were given then.
        if (it == devices.end() || !it->second.connecting)
            return;  // answered already (Connected came first) or gone
        Device& device = it->second;
        const PeripheralId id = device.id;
        device.connecting = false;
        // AlreadyConnected counts as success: the device is connected, whoever made the
        // connection.
        if (error == nullptr || error->getName() == "org.bluez.Error.AlreadyConnected") {
            device.reportedConnected = true;
            batch.on([id](ICentralEvents& sink) { sink.onConnected(id); });
        } else {
            batch.logs.push_back("Bluetooth: Connect failed: " + error->getMessage());
            batch.on([id](ICentralEvents& sink) { sink.onConnectFailed(id); });
        }
    }
    deliver(batch);
}

void CBlueZCentral::Impl::doDisconnect(PeripheralId peripheral)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (findDevice(peripheral, &path) == nullptr)
            return;
    }
    // Connected false reports the end; a Connect under way fails.
    try {
        // Sent whether or not the device is connected; BlueZ's answer is only logged on error.
        proxyFor(path)
            .callMethodAsync("Disconnect")
            .onInterface(kDeviceInterface)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this](const sdbus::Error* error) {
                if (error != nullptr)
                    log("Bluetooth: Disconnect failed: " + error->getMessage());
            });
    } catch (const sdbus::Error& e) {
        log("Bluetooth: Disconnect failed: " + e.getMessage());
    }
}

void CBlueZCentral::Impl::doNotify(PeripheralId peripheral, const std::string& service,
                                   const std::string& characteristic, bool enable)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = characteristicPath(peripheral, service, characteristic);
    }
    // An unknown characteristic answers at once with notifying false, carrying the characteristic
    // text as the caller gave it.
    if (path.empty()) {
        Batch batch;
        // characteristic is captured by value; the batch is delivered after this function's locals
        // are gone.
        batch.on([peripheral, characteristic](ICentralEvents& sink) {
            sink.onNotifyStateChanged(peripheral, characteristic, false);
        });
        return deliver(batch);
    }
    try {
        proxyFor(path)
            .callMethodAsync(enable ? "StartNotify" : "StopNotify")
            .onInterface(kCharacteristicInterface)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([this, path, enable](const sdbus::Error* error) { notifyAnswered(path, enable, error); });
    } catch (const sdbus::Error& e) {
        notifyAnswered(path, enable, &e);
    }
}

void CBlueZCentral::Impl::notifyAnswered(const std::string& path, bool enable, const sdbus::Error* error)
{
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = gatt.find(path);
        if (it == gatt.end())
            return;
        auto device = devices.find(it->second.devicePath);
        if (device == devices.end())
            return;
        const PeripheralId id = device->second.id;
        const std::string uuid = it->second.uuid;
        // Example: a failed StartNotify reports false; a failed StopNotify reports the last known
        // state, so the flag stays true.
        bool notifying = enable;
        if (error != nullptr) {
            batch.logs.push_back(std::string("Bluetooth: ") + (enable ? "StartNotify" : "StopNotify") +
                                 " failed: " + error->getMessage());
            // On error an event is always given, even when the state did not change.
            notifying = enable ? false : it->second.notifying;
        } else if (it->second.notifying == enable) {
            // Success when the flag already matches means a Notifying property change reported it
            // first.
            return;  // the Notifying property told it already
        }
        it->second.notifying = notifying;
        batch.on([id, uuid, notifying](ICentralEvents& sink) { sink.onNotifyStateChanged(id, uuid, notifying); });
    }
    deliver(batch);
}

void CBlueZCentral::Impl::doWrite(PeripheralId peripheral, const std::string& service,
                                  const std::string& characteristic, const std::vector<std::uint8_t>& value,
                                  WriteId write)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = characteristicPath(peripheral, service, characteristic);
    }
    // Every write is answered: here with ok false, outside any lock.
    if (path.empty()) {
        log("Bluetooth: write to an unknown characteristic " + characteristic + " dropped");
        return writeAnswered(peripheral, characteristic, write, nullptr, false);
    }
    // A "request" write asks the peripheral for a response; BlueZ's reply then answers the write.
    const Properties options = {{"type", sdbus::Variant(std::string("request"))}};
    try {
        proxyFor(path)
            .callMethodAsync("WriteValue")
            .onInterface(kCharacteristicInterface)
            .withTimeout(kCallTimeout)
            .withArguments(value, options)
            .uponReplyInvoke([this, peripheral, characteristic, write](const sdbus::Error* error) {
                // The reply handler runs on the event thread, so every onWritten comes from there.
                writeAnswered(peripheral, characteristic, write, error, error == nullptr);
            });
    } catch (const sdbus::Error& e) {
        writeAnswered(peripheral, characteristic, write, &e, false);
    }
}

void CBlueZCentral::Impl::writeAnswered(PeripheralId peripheral, const std::string& characteristic, WriteId write,
                                        const sdbus::Error* error, bool ok)
{
    Batch batch;
    // A nullptr error with ok false (unknown characteristic, value too long) gives no log line
    // here; the callers log those themselves.
    if (error != nullptr)
        batch.logs.push_back("Bluetooth: WriteValue failed: " + error->getMessage());
    // Exactly one onWritten per call of writeAnswered.
    batch.on([peripheral, characteristic, write, ok](ICentralEvents& sink) {
        sink.onWritten(peripheral, characteristic, write, ok);
    });
    deliver(batch);
}

void CBlueZCentral::Impl::checkDeadlines()
{
    Batch batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Sampled once, so every device in this round is checked against the same instant.
        const auto now = std::chrono::steady_clock::now();
        for (auto& [path, device] : devices) {
            // Only devices waiting for discoverServices count; resolvePending is cleared so each
            // wait is answered once.
            if (!device.resolvePending || now < device.resolveDeadline)
                continue;
            device.resolvePending = false;
            const PeripheralId id = device.id;
            batch.logs.push_back("Bluetooth: services of " + device.address + " not resolved in time");
            batch.on([id](ICentralEvents& sink) { sink.onServicesDiscovered(id, false); });
        }
    }
    deliver(batch);
}

// ---------------------------------------------------------------- ICentral

std::unique_ptr<ICentral> openBlueZCentral(const std::string& busAddress, std::function<void(const std::string&)> log)
{
    // Without a log function, lines go to standard output.
    if (!log)
        log = [](const std::string& text) { std::cout << text << std::endl; };
    auto impl = std::make_shared<CBlueZCentral::Impl>(log);
    std::string why;
    // A failed open returns null after logging why; the thread was never started, so Impl is
    // simply freed.
    if (!impl->open(busAddress, why)) {
        log("Bluetooth is unavailable: " + why);
        return nullptr;
    }
    // The thread starts only after the cache is filled and the wake descriptor exists.
    impl->start();
    return std::unique_ptr<ICentral>(new CBlueZCentral(std::move(impl)));
}

CBlueZCentral::CBlueZCentral(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CBlueZCentral::~CBlueZCentral()
{
    // stop clears the sink and ends or detaches the thread; a detached thread keeps Impl alive
    // through its own shared_ptr.
    m_impl->stop();
}

void CBlueZCentral::setEvents(ICentralEvents* events)
{
    Impl& impl = *m_impl;
    std::unique_lock<std::mutex> lock(impl.m_sinkMutex);
    impl.events = events;
    // On the event thread, that is inside a sink call, delivering is true for this very call;
    // waiting would never end.
    if (std::this_thread::get_id() == impl.threadId)
        return;
    // The event thread's sink call in progress ends: the sink's own code.
    impl.sinkIdle.wait(lock, [&impl] { return !impl.delivering; });
}

CentralState CBlueZCentral::state() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->state;
}

void CBlueZCentral::scan()
{
    // The raw pointer is safe to capture because tasks only run on the event thread, which keeps
    // Impl alive.
    m_impl->post([impl = m_impl.get()] { impl->startScan(); });
}

bool CBlueZCentral::isScanning() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    // True also while a scan sequence is still in flight, so a caller does not start another one.
    return m_impl->scanning || m_impl->scanBusy;
}

void CBlueZCentral::connect(PeripheralId peripheral)
{
    m_impl->post([impl = m_impl.get(), peripheral] { impl->doConnect(peripheral); });
}

void CBlueZCentral::cancelConnection(PeripheralId peripheral)
{
    m_impl->post([impl = m_impl.get(), peripheral] { impl->doDisconnect(peripheral); });
}

PeripheralState CBlueZCentral::peripheralState(PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    const Impl::Device* device = m_impl->findDevice(peripheral);
    if (device == nullptr)
        return PeripheralState::kDisconnected;
    // A connection counts only once onConnected was given, not merely when BlueZ says Connected.
    if (device->reportedConnected)
        return PeripheralState::kConnected;
    return device->connecting ? PeripheralState::kConnecting : PeripheralState::kDisconnected;
}

std::string CBlueZCentral::identifier(PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    const Impl::Device* device = m_impl->findDevice(peripheral);
    return device == nullptr ? std::string() : device->address;
}

int CBlueZCentral::rssi(PeripheralId peripheral) const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    const Impl::Device* device = m_impl->findDevice(peripheral);
    // The last RSSI stays, even after BlueZ invalidated it.
    return device == nullptr ? 0 : device->rssi;
}

std::vector<std::string> CBlueZCentral::services(PeripheralId peripheral) const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    std::string path;
    if (m_impl->findDevice(peripheral, &path) == nullptr)
        return out;
    const auto& gatt = m_impl->gatt;
    for (auto it = gatt.lower_bound(path + "/"); it != gatt.end() && isUnder(it->first, path); ++it) {
        // UUIDs are listed once each, in path order, even if the device has several services with
        // the same UUID.
        if (it->second.service && std::find(out.begin(), out.end(), it->second.uuid) == out.end())
            out.push_back(it->second.uuid);
    }
    return out;
}

std::vector<std::string> CBlueZCentral::characteristics(PeripheralId peripheral, const std::string& service) const
{
    std::vector<std::string> out;
    const std::string uuid = upperUuid(service);
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    std::string path;
    if (uuid.empty() || m_impl->findDevice(peripheral, &path) == nullptr)
        return out;
    const auto& gatt = m_impl->gatt;
    // Lists the characteristics of every cached service with that UUID, in path order.
    for (auto it = gatt.lower_bound(path + "/"); it != gatt.end() && isUnder(it->first, path); ++it) {
        if (it->second.service)
            continue;
        auto owner = gatt.find(it->second.servicePath);
        // A characteristic whose owning service is not cached is left out.
        if (owner != gatt.end() && owner->second.uuid == uuid)
            out.push_back(it->second.uuid);
    }
    return out;
}

void CBlueZCentral::discoverServices(PeripheralId peripheral, const std::vector<std::string>&)
{
    // The filter is ignored: BlueZ resolves all services on its own.
    m_impl->post([impl = m_impl.get(), peripheral] {
        Impl::Batch batch;
        {
            std::lock_guard<std::mutex> lock(impl->m_mutex);
            Impl::Device* device = impl->findDevice(peripheral);
            // Before onConnected the discovery fails at once.
            if (device == nullptr || !device->reportedConnected) {
                batch.on([peripheral](ICentralEvents& sink) { sink.onServicesDiscovered(peripheral, false); });
            } else if (device->servicesResolved) {
                batch.on([peripheral](ICentralEvents& sink) { sink.onServicesDiscovered(peripheral, true); });
            } else {
                // Otherwise the answer waits for ServicesResolved true in applyDevice, or for
                // kResolveTimeout to pass in checkDeadlines, whichever comes first; a
                // disconnection answers false.
                device->resolvePending = true;
                device->resolveDeadline = std::chrono::steady_clock::now() + kResolveTimeout;
            }
        }
        impl->deliver(batch);
    });
}

void CBlueZCentral::discoverCharacteristics(PeripheralId peripheral, const std::string& service)
{
    m_impl->post([impl = m_impl.get(), peripheral, service] {
        Impl::Batch batch;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(impl->m_mutex);
            std::string path;
            // known is true when the device has a cached service with this UUID; characteristics
            // come with the service, so nothing is requested from BlueZ.
            const std::string uuid = upperUuid(service);
            if (impl->findDevice(peripheral, &path) != nullptr) {
                const auto& gatt = impl->gatt;
                for (auto it = gatt.lower_bound(path + "/"); it != gatt.end() && isUnder(it->first, path); ++it)
                    known = known || (it->second.service && it->second.uuid == uuid);
            }
        }
        // The event carries the service text as the caller gave it, not upper-cased.
        batch.on([peripheral, service, known](ICentralEvents& sink) {
            sink.onCharacteristicsDiscovered(peripheral, service, known);
        });
        impl->deliver(batch);
    });
}

void CBlueZCentral::setNotify(PeripheralId peripheral, const std::string& service, const std::string& characteristic,
                              bool enable)
{
    m_impl->post([impl = m_impl.get(), peripheral, service, characteristic, enable] {
        impl->doNotify(peripheral, service, characteristic, enable);
    });
}

void CBlueZCentral::writeWithResponse(PeripheralId peripheral, const std::string& service,
                                      const std::string& characteristic, const std::vector<std::uint8_t>& value,
                                      WriteId write)
{
    // An over-long value is refused before queuing, but it still gets an onWritten with ok false.
    if (value.size() > kMaxValueLength) {
        m_impl->log("Bluetooth: write longer than " + std::to_string(kMaxValueLength) + " bytes refused");
        // Answered from the event thread, as every write is.
        m_impl->post([impl = m_impl.get(), peripheral, characteristic, write] {
            impl->writeAnswered(peripheral, characteristic, write, nullptr, false);
        });
        return;
    }
    // The value is copied into the task; the caller's vector may go as soon as this returns.
    m_impl->post([impl = m_impl.get(), peripheral, service, characteristic, value, write] {
        impl->doWrite(peripheral, service, characteristic, value, write);
    });
}

}  // namespace qble
