/*
 * Shares measurements and diagrams between instances that find each other through a
 * zero-configuration browse and talk over a TCP router. Every client built on the same
 * zero-configuration service shares one Engine, found through a registry of weak pointers. The
 * Engine owns the server socket and the browse, and passes router callbacks through a Gate to its
 * attached clients. Each CDatasharing announces itself and tracks peers in m_peers with a state
 * string; changes reach listeners under m_notifying. Incoming messages from announced, unblocked
 * peers go straight to the listener, while those from other senders go into a bounded held store.
 * Outgoing files are turned into a message batch, queued by sendFiles, and sent to each named peer
 * by the senderLoop thread, which then reports a SendResult.
 */
#include "net/Datasharing.h"

#include "common/TextHelpers.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/ZelPhysics.h"
#include "database/DBFile.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

using NDatasharing::PeerSendResult;
using NDatasharing::SendResult;
using NDatasharing::Server;

namespace NDatasharing {

// nameid comes from the argument rather than the tree; each other field is read from the key of
// the same name, classs included.
Server::Server(const std::string& nameId, const boost::property_tree::ptree& tree)
    : nameid(nameId),
      name(ptreeExtension::getString(tree, "name")),
      port(ptreeExtension::getInt(tree, "port")),
      ver(ptreeExtension::getString(tree, "ver")),
      classs(ptreeExtension::getString(tree, "classs")),
      kind(ptreeExtension::getString(tree, "kind")),
      state(ptreeExtension::getString(tree, "state")),
      blocked(ptreeExtension::getBool(tree, "blocked")),
      send(ptreeExtension::getBool(tree, "send"))
{
}

// Gives the short tag used in log lines; a value outside the listed cases gives an empty text.
const char* dropReasonName(DropReason reason)
{
    switch (reason) {
    case DropReason::StoreFull:
        return "store-full";
    case DropReason::SenderShareFull:
        return "sender-share-full";
    case DropReason::ImportQueueFull:
        return "import-queue-full";
    }
    return "";
}

// Sent gives an empty text and each other listed outcome a short tag, so a non-empty result names
// a failure.
const char* outcomeName(PeerSendResult::Outcome outcome)
{
    switch (outcome) {
    case PeerSendResult::Outcome::Sent:
        return "";
    case PeerSendResult::Outcome::UnknownPeer:
        return "unknown-peer";
    case PeerSendResult::Outcome::NoAddress:
        return "no-address";
    case PeerSendResult::Outcome::ConnectFailed:
        return "unreachable";
    case PeerSendResult::Outcome::SendFailed:
        return "send-failed";
    case PeerSendResult::Outcome::Refused:
        return "refused";
    }
    return "";
}

// True only when every peer entry is Sent; a result with no peer entries (no names, or a stop
// before the first) also gives true.
bool SendResult::ok() const
{
    return std::all_of(peers.begin(), peers.end(), [](const PeerSendResult& peer) {
        return peer.outcome == PeerSendResult::Outcome::Sent;
    });
}

}  // namespace NDatasharing

namespace {

// The states of a tracked peer: Updated and Removed are still to be reported, Ignore marks a
// re-announcement with nothing changed, and Registered marks a peer already reported and current.
constexpr const char* kUpdated = "Updated";
constexpr const char* kIgnore = "Ignore";
constexpr const char* kRemoved = "Removed";
constexpr const char* kRegistered = "Registred";

// Compared with DBFile::getFileType in buildMessages to pick the message a loaded file becomes.
constexpr int kFileTypeDataPool = 6;
constexpr int kFileTypeVisualElement = 9;

// A missing key and an empty value give the same empty text, so callers cannot tell them apart.
std::string txtValue(const std::map<std::string, std::string>& txt, const std::string& key)
{
    const auto found = txt.find(key);
    return found == txt.end() ? std::string() : found->second;
}

// "::ffff:a.b.c.d" is the IPv4 address a.b.c.d.
std::string plainAddress(const std::string& address)
{
    static const std::string mapped = "::ffff:";
    if (address.size() > mapped.size() && address.compare(0, mapped.size(), mapped) == 0 &&
        address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

// Text 1 to 8 cut to the length every engine accepts.
std::string boundedText(const std::string& text, int number)
{
    // number is 1-based into kMaxTextLengths, so text 3 uses entry 2; a number outside the table
    // makes at() throw std::out_of_range.
    return utf8Prefix(text, CTCPMessage::kMaxTextLengths.at(static_cast<std::size_t>(number - 1)));
}

// The longest host title in a measurement's header (a host name has at most
// 64 bytes on Linux); the rest of the header is below 200 bytes.
constexpr std::size_t kMaxHostTitle = 1024;

// The sample rate truncated toward zero, kept within int.
int truncatedRate(float rate)
{
    // NaN and infinities give 0. The limits are compared as double so that the cast below cannot
    // overflow: 44100.9 gives 44100, -3.7 gives -3 and 1e12 gives INT_MAX.
    if (!std::isfinite(rate))
        return 0;
    const double value = std::trunc(static_cast<double>(rate));
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

// The sockets and the browse that the clients of one engine share (one per
// zero-configuration service and router), and the clients attached to them.
struct CDatasharing::Engine {
    // What the router's handlers reach; cleared before the engine goes.
    struct Gate {
        // Router lambdas hold the Gate by shared_ptr, so it outlives the engine. A handler holds
        // this mutex while it calls in, so the engine's destructor waits for it before clearing
        // the pointer.
        std::mutex mutex;
        // Null once the engine is being destroyed; handlers then return -1 or do nothing.
        Engine* engine = nullptr;
    };

    // The key of this engine in the registry.
    NBonjour::IBonjour* bonjour = nullptr;
    CTCPConnectionManager* router = nullptr;
    // Bound once by the first client; later clients use its port.
    std::shared_ptr<CTCPServer> server;
    std::shared_ptr<Gate> gate;

    // Held while a client is called, so that a detached client is never
    // called again.
    std::mutex mutex;
    std::vector<CDatasharing*> clients;  // attach order
    std::map<std::string, NBonjour::Service> services;  // the latest of each, to replay

    // Set only after browse() was called, so the destructor stops a browse only if one was
    // started.
    bool browsing = false;

    // Also for an engine whose server could not be made (nothing browsed,
    // no gate yet).
    ~Engine()
    {
        // The browse is stopped first, because its listener holds a raw pointer to this engine.
        if (browsing)
            bonjour->stopBrowse(kServiceType, kDomain);
        if (gate) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->engine = nullptr;
        }
        // Released last, after no handler can reach the engine any more.
        server.reset();
    }

    // The last event of each service name is cached so that a client attaching later can be
    // replayed. New names are cached only below kMaxServices, while known names are always
    // refreshed; every client is told either way. Event 2 drops the name from the cache.
    void onService(NBonjour::Service service)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (service.event == 2)
            services.erase(service.name);
        else if (services.size() < NBonjour::CMacBonjour::kMaxServices || services.count(service.name))
            services[service.name] = service;
        for (CDatasharing* client : clients)
            client->onServiceFound(service);
    }

    // The address belongs to a peer that a client knows.
    bool announced(const std::string& address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (CDatasharing* client : clients)
            if (!client->findServerByAddress(address).nameid.empty())
                return true;
        return false;
    }

    // Only the most recently attached client gets incoming messages; with none attached the router
    // gets -1. The client's return value goes back to the router.
    int onMessage(const CTCPMessage& message, const std::shared_ptr<CTCPConnection>& connection)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (clients.empty())
            return -1;
        return clients.back()->receive(message, connection->remoteAddress());
    }

    // Every attached client is told, because each may have held or shown messages from that
    // address.
    void onEnded(const std::shared_ptr<CTCPConnection>& connection)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (CDatasharing* client : clients)
            client->connectionEnded(connection->remoteAddress());
    }

    // The replay runs under the same mutex as onService, so no live event falls between the replay
    // and the client's addition, and none is delivered twice.
    void attach(CDatasharing* client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        clients.push_back(client);
        for (const auto& entry : services)
            client->onServiceFound(entry.second);
    }

    // After this returns, no engine callback reaches the client, since all of them hold this
    // mutex.
    void detach(CDatasharing* client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    }
};

namespace {

// One browse per zero-configuration service and type, so one engine each.
using EngineKey = NBonjour::IBonjour*;

// Guards the registry and engine creation and teardown, so that two clients on one service never
// bind two servers.
std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Weak pointers, so an engine is destroyed with its last client and a later client builds a fresh
// one.
std::map<EngineKey, std::weak_ptr<CDatasharing::Engine>>& registry()
{
    static std::map<EngineKey, std::weak_ptr<CDatasharing::Engine>> engines;
    return engines;
}

}  // namespace

// Delegates with default Options.
CDatasharing::CDatasharing(const std::string& name, const std::string& classroom)
    : CDatasharing(name, classroom, Options())
{
}

// Missing options are filled from the singletons and the shared log before the engine is looked
// up.
CDatasharing::CDatasharing(const std::string& name, const std::string& classroom, Options options)
    : m_options(std::move(options)), m_name(name), m_classroom(classroom)
{
    if (!m_options.bonjour)
        m_options.bonjour = &NBonjour::CMacBonjour::getInstance();
    if (!m_options.router)
        m_options.router = &CTCPConnectionManager::getInstance();
    if (!m_options.server.log && m_options.log)
        m_options.server.log = m_options.log;
    // A zero per-sender byte share becomes the larger of a quarter of the whole store and the kept
    // size of one largest message, so one sender can always hold at least one message of maximal
    // size. With maxHeldBytes 40000 and a largest kept message of 15000, the share is 15000.
    if (m_options.maxHeldBytesPerSender == 0)
        m_options.maxHeldBytesPerSender =
            std::max(m_options.maxHeldBytes / 4, CTCPMessage::largestKeptBytes(m_options.server.maxBodyLength));

    {
        std::lock_guard<std::mutex> lock(registryMutex());
        const EngineKey key = m_options.bonjour;
        // Null when no engine exists for this service or the last one has expired.
        m_engine = registry()[key].lock();
        if (!m_engine) {
            auto engine = std::make_shared<Engine>();
            engine->bonjour = m_options.bonjour;
            engine->router = m_options.router;
            // Throws when the port cannot be bound; nothing is browsed or
            // announced yet.
            engine->server = std::make_shared<CTCPServer>(m_options.port, *m_options.router, m_options.server);
            engine->gate = std::make_shared<Engine::Gate>();
            engine->gate->engine = engine.get();
            // One handler serves both message kinds; it and the end handler and announced check
            // all go through the gate, never the engine directly.
            auto handler = std::make_shared<CTCPConnectionManager::Handler>(
                [gate = engine->gate](CTCPMessage message, std::shared_ptr<CTCPConnection> connection) {
                    std::lock_guard<std::mutex> lock(gate->mutex);
                    return gate->engine ? gate->engine->onMessage(message, connection) : -1;
                });
            m_options.router->registerHandler(kTCPMeasurement, handler);
            m_options.router->registerHandler(kTCPDiagram, handler);
            m_options.router->setEndHandler(std::make_shared<CTCPConnectionManager::EndHandler>(
                [gate = engine->gate](const std::string&, const std::shared_ptr<CTCPConnection>& connection) {
                    std::lock_guard<std::mutex> lock(gate->mutex);
                    if (gate->engine)
                        gate->engine->onEnded(connection);
                }));
            // Announced peers are never locked out by unannounced senders.
            m_options.router->setAnnouncedCheck([gate = engine->gate](const std::string& name) {
                std::lock_guard<std::mutex> lock(gate->mutex);
                return gate->engine && gate->engine->announced(name);
            });
            // The engine stops the browse before it goes, so the listener
            // never outlives it.
            Engine* raw = engine.get();
            m_options.bonjour->browse(kServiceType, kDomain, "",
                                      [raw](NBonjour::Service service) { raw->onService(std::move(service)); });
            engine->browsing = true;
            // Stored weakly, so the clients' shared pointers alone keep the engine alive.
            registry()[key] = engine;
            m_engine = std::move(engine);
        }
        // A later client uses the engine's router and server as they are.
        m_options.router = m_engine->router;
    }

    // Announces the shared engine port with the TXT keys that onServiceFound reads on other
    // instances; an empty name means the announcement failed and nothing is unregistered later.
    const std::string registered = m_options.bonjour->registerService(
        kServiceType, kDomain, "", port(),
        {{"ver", kVersion}, {"name", m_name}, {"class", m_classroom}, {"kind", kDeviceKind}});
    if (registered.empty())
        log("data sharing: this instance could not be announced");
    {
        // Set before attach, so the replay and every live event compare against it and this
        // instance never lists itself as a peer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registeredName = registered;
    }
    // Started before attach, so sendFiles and browse events arriving right after construction find
    // the thread running.
    m_sender = std::thread([this] { senderLoop(); });
    m_engine->attach(this);
}

// The client is detached first so that no callback runs while its state is torn down.
CDatasharing::~CDatasharing()
{
    // No browse event, received message or send result reaches the client
    // once these return.
    m_engine->detach(this);
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_stopSending = true;
        // Queued jobs are dropped unsent; sendFiles refuses new ones from now on.
        m_sends.clear();
        // A send under way fails at once instead of running to its time-out.
        if (m_activeConnection)
            m_activeConnection->close();
    }
    // Wakes senderLoop, which returns on m_stopSending; sendMessages also checks it before each
    // peer.
    m_sendChanged.notify_all();
    m_sender.join();
    // Only after the sender thread has ended, so no send runs while the instance is being
    // withdrawn.
    if (!m_registeredName.empty())
        m_options.bonjour->unregisterService(m_registeredName);
    // The last client's engine stops its browse and server here; under the
    // registry's mutex, so that a new client waits until the port is free.
    std::lock_guard<std::mutex> lock(registryMutex());
    m_engine.reset();
}

// The engine's port, so every client sharing an engine reports the same one.
int CDatasharing::port() const
{
    return m_engine->server->port();
}

// Falls back to standard output when no log function was given.
void CDatasharing::log(const std::string& text) const
{
    if (m_options.log)
        m_options.log(text);
    else
        std::cout << text << std::endl;
}

// A non-null listener gets a forced report of every tracked peer; peers marked Removed are
// reported once more and then erased. m_notifying is recursive, so a listener called during the
// report may call back into these methods on the same thread.
void CDatasharing::setListener(NDatasharing::IListener* listener)
{
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listener = listener;
    }
    if (listener)
        report(collectReports(true));
}

void CDatasharing::setSendResultListener(std::function<void(const SendResult&)> listener)
{
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendResultListener = std::move(listener);
}

// A name already present keeps its first listener and nothing is reported. Otherwise every tracked
// peer is reported to all listeners; an entry under this instance's own registered name is first
// marked Removed, so it goes out as removed and is then erased.
void CDatasharing::addListener(const std::string& name, std::function<void(Server)> listener)
{
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listeners.count(name))
            return;
        m_listeners[name] = std::move(listener);
        const auto self = m_peers.find(m_registeredName);
        if (!m_registeredName.empty() && self != m_peers.end())
            self->second.state = kRemoved;
    }
    report(collectReports(true));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peers.erase(m_registeredName);
}

// Services with an empty name are ignored. Event 2 marks a known peer Removed; event 1 needs name,
// ver and kind (class may be empty) and is skipped for this instance's own announcement; every
// other event is ignored. A new peer starts with empty fields, so its first announcement always
// counts as Updated.
void CDatasharing::onServiceFound(NBonjour::Service service)
{
    if (service.name.empty())
        return;
    const std::string name = txtValue(service.TXT, "name");
    const std::string ver = txtValue(service.TXT, "ver");
    const std::string classs = txtValue(service.TXT, "class");
    const std::string kind = txtValue(service.TXT, "kind");

    // Held across the change and its report, so another report cannot interleave between them.
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (service.event == 2) {
            const auto found = m_peers.find(service.name);
            if (found == m_peers.end())
                return;
            found->second.state = kRemoved;
        } else if (service.event == 1) {
            if (name.empty() || ver.empty() || kind.empty())
                return;
            if (service.name == m_registeredName)
                return;
            Server& peer = m_peers[service.name];
            // Reset on every announcement; a re-announcement with nothing changed stays Ignore and
            // notifies nobody.
            peer.state = kIgnore;
            const auto update = [&peer](auto& field, const auto& value) {
                if (field != value) {
                    field = value;
                    peer.state = kUpdated;
                }
            };
            update(peer.nameid, service.name);
            update(peer.name, name);
            update(peer.port, service.port);
            update(peer.ver, ver);
            update(peer.classs, classs);
            update(peer.kind, kind);
            // The addresses are not part of what is reported, but they
            // identify senders and are connected to: kept current always.
            peer.addresses = service.addresses;
            if (peer.state == kIgnore)
                return;
        } else {
            return;
        }
    }
    // Called after m_mutex is released, because collectReports takes it again.
    notifyListeners(false);
}

// Forced reports every peer, otherwise only Updated and Removed ones. For example, with A Updated,
// B Registered and C Removed, an unforced call reports A and C, sets A to Registered, erases C and
// leaves B alone. Removed peers are erased even when forced.
std::vector<Server> CDatasharing::collectReports(bool forced)
{
    std::vector<Server> reports;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Server& peer = it->second;
        if (forced || peer.state == kUpdated || peer.state == kRemoved) {
            reports.push_back(peer);
            if (peer.state == kRemoved) {
                it = m_peers.erase(it);
                continue;
            }
            peer.state = kRegistered;
        }
        ++it;
    }
    return reports;
}

// The listeners are copied under m_mutex and called outside it, so a listener can call methods
// that take m_mutex. Each server goes to every named listener, then to the IListener.
void CDatasharing::report(const std::vector<Server>& servers)
{
    // m_notifying is held: the listeners are not changed meanwhile.
    std::map<std::string, std::function<void(Server)>> listeners;
    NDatasharing::IListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listeners = m_listeners;
        listener = m_listener;
    }
    for (const Server& server : servers) {
        for (const auto& entry : listeners)
            if (entry.second)
                entry.second(server);
        if (listener)
            listener->onServerUpdate(server);
    }
}

void CDatasharing::notifyListeners(bool forced)
{
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    report(collectReports(forced));
}

// The flags are written as the texts "true" and "false"; port and addresses are not written.
boost::property_tree::ptree CDatasharing::serverToPtree(const Server& server)
{
    boost::property_tree::ptree tree;
    tree.put("nameid", server.nameid);
    tree.put("name", server.name);
    tree.put("ver", server.ver);
    tree.put("kind", server.kind);
    tree.put("classs", server.classs);
    tree.put("state", server.state);
    tree.put("blocked", server.blocked ? "true" : "false");
    tree.put("send", server.send ? "true" : "false");
    return tree;
}

// The address goes through plainAddress first, so an IPv4-mapped IPv6 form matches a stored IPv4
// one. The first peer in name order that lists it wins; with none, a default Server comes back,
// and callers test its empty nameid.
Server CDatasharing::findServerByAddress(const std::string& address) const
{
    const std::string text = plainAddress(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_peers) {
        const auto& addresses = entry.second.addresses;
        if (std::find(addresses.begin(), addresses.end(), text) != addresses.end())
            return entry.second;
    }
    return Server();
}

// Matched by nameid, and only the blocked flag is taken over; false for a peer not tracked.
bool CDatasharing::setBlocked(const Server& server)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_peers.find(server.nameid);
    if (found == m_peers.end())
        return false;
    found->second.blocked = server.blocked;
    return true;
}

// A copy, so callers can use it without holding m_mutex.
std::vector<Server> CDatasharing::peers() const
{
    std::vector<Server> list;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_peers)
        list.push_back(entry.second);
    return list;
}

// Returns the smallest free slot key, or -1 with the reason in why when it is non-null. The
// sender's own share is checked before the whole store, so a sender at its limit is told
// SenderShareFull even when the store is also full.
int CDatasharing::storeMessage(const CTCPMessage& message, const std::string& sender, NDatasharing::DropReason* why)
{
    const std::uint64_t bytes = message.keptBytes();
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const auto refuse = [why](NDatasharing::DropReason reason) {
        if (why)
            *why = reason;
        return -1;
    };
    const auto share = m_heldShares.find(sender);
    const int count = share == m_heldShares.end() ? 0 : share->second.count;
    const std::uint64_t taken = share == m_heldShares.end() ? 0 : share->second.bytes;
    // Written as a subtraction from the limit so that the addition cannot overflow; it relies on
    // taken never exceeding the share, which every accepted store keeps.
    if (count >= m_options.maxHeldPerSender || bytes > m_options.maxHeldBytesPerSender - taken)
        return refuse(NDatasharing::DropReason::SenderShareFull);
    // bytes is checked against the limit first, so the subtraction after it cannot wrap. With a
    // limit of 1000, 700 held and 400 new bytes, 700 > 600 gives StoreFull.
    if (m_held.size() >= static_cast<std::size_t>(kMaxHeldMessages) || bytes > m_options.maxHeldBytes ||
        m_heldBytes > m_options.maxHeldBytes - bytes)
        return refuse(NDatasharing::DropReason::StoreFull);
    // Keys freed by removeMessage are reused, so a key names a message only until it is removed.
    for (int key = 0; key < kMaxHeldMessages; ++key)
        if (m_held.emplace(key, HeldMessage{message, sender, bytes}).second) {
            SenderShare& own = m_heldShares[sender];
            ++own.count;
            own.bytes += bytes;
            m_heldBytes += bytes;
            return key;
        }
    return refuse(NDatasharing::DropReason::StoreFull);
}

// The message stays held; only removeMessage releases its slot and share.
int CDatasharing::getMessage(int key, CTCPMessage& out) const
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const auto found = m_held.find(key);
    if (found == m_held.end())
        return -1;
    out = found->second.message;
    return 0;
}

// -1 for an unknown key, including one already removed.
int CDatasharing::removeMessage(int key)
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const auto found = m_held.find(key);
    if (found == m_held.end())
        return -1;
    const auto share = m_heldShares.find(found->second.sender);
    if (share != m_heldShares.end()) {
        // Both counters are lowered with min, so they never go below zero, and a share whose count
        // reaches zero is erased so the map holds only senders with messages.
        share->second.bytes -= std::min(share->second.bytes, found->second.bytes);
        if (--share->second.count <= 0)
            m_heldShares.erase(share);
    }
    m_heldBytes -= std::min(m_heldBytes, found->second.bytes);
    m_held.erase(found);
    return 0;
}

std::size_t CDatasharing::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return m_held.size();
}

std::uint64_t CDatasharing::heldBytes() const
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return m_heldBytes;
}

// Returns 0 only when an announced, unblocked sender's message reached the listener; held, dropped
// and refused messages all give -1 back to the router.
int CDatasharing::receive(const CTCPMessage& message, const std::string& fromAddress)
{
    const int kind = message.kind();
    if (kind != kTCPMeasurement && kind != kTCPDiagram)
        return -1;
    const std::string address = plainAddress(fromAddress);
    if (kind == kTCPMeasurement) {
        // x values then y values, 32-bit floats each.
        const std::uint64_t size = message.payloadSize();
        // For example, 24 bytes (three pairs) pass, 20 bytes fail the multiple-of-8 test and 8
        // bytes (one pair) fail the minimum.
        if (size % 8 != 0 || size < 16 || size > m_options.maxDataSetBytes) {
            log("data sharing: a measurement from " + address + " with " + std::to_string(size) +
                " data bytes is no data set of whole sample pairs (at least 2) within the size cap; dropped");
            return -1;
        }
    }
    Server sender = findServerByAddress(address);
    const bool announced = !sender.nameid.empty();
    if (!announced)
        sender.addresses = {address};
    if (!announced || sender.blocked) {
        std::lock_guard<std::recursive_mutex> notifying(m_notifying);
        NDatasharing::IListener* listener = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            listener = m_listener;
        }
        // Held only for a listener that can hand it on: nobody could
        // release it otherwise, and it would keep its slot.
        if (!listener) {
            log("data sharing: a message from " + address + " is dropped; nobody takes held messages yet");
            return -1;
        }
        NDatasharing::DropReason why = NDatasharing::DropReason::StoreFull;
        // Shares are counted per nameid for announced (blocked) peers and per address otherwise.
        const int key = storeMessage(message, announced ? sender.nameid : address, &why);
        if (key < 0) {
            log(std::string("data sharing: a message from ") + address + " is dropped; the held messages reached a limit (" +
                NDatasharing::dropReasonName(why) + ")");
            listener->onMessageDropped(message, sender, why);
            return -1;
        }
        // The key is handed to the listener, which later reads it with getMessage and releases it
        // with removeMessage.
        listener->onMessageHeld(key, message, sender);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    NDatasharing::IListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listener = m_listener;
    }
    if (!listener)
        return -1;
    listener->onMessageReceived(message, sender);
    return 0;
}

// Every attached client is told of each ended connection; the listener gets the tracked peer or an
// address-only Server.
void CDatasharing::connectionEnded(const std::string& fromAddress)
{
    const std::string address = plainAddress(fromAddress);
    Server sender = findServerByAddress(address);
    if (sender.nameid.empty())
        sender.addresses = {address};
    std::lock_guard<std::recursive_mutex> notifying(m_notifying);
    NDatasharing::IListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listener = m_listener;
    }
    if (listener)
        listener->onSenderGone(sender);
}

// ---- Sending ----------------------------------------------------------------

std::string CDatasharing::hostTitle()
{
    // Zero-filled, so a name that exactly fills the buffer still gets a terminator below.
    char buffer[1024] = {};
    // Cleared so that a failure which sets no errno gives an empty title instead of an exception.
    errno = 0;
    if (gethostname(buffer, sizeof(buffer)) != 0) {
        if (errno != 0)
            throw std::system_error(errno, std::generic_category(), "gethostname");
        return {};
    }
    buffer[sizeof(buffer) - 1] = '\0';
    std::string name(buffer);
    // Only the last dot part is cut: "lab-pc.local" gives "lab-pc" and "a.b.c" gives "a.b", while
    // ".x" keeps its leading dot.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

// A negative y unit has no table entry, so the pool's own unit text is used. Each text is bounded
// by its constructor position (1, 2, 3 and 6), and the follow count is set later by buildMessages.
CTCPMessage CDatasharing::measurementMessage(database::DataPool& pool, const std::string& userName,
                                             const std::string& hostTitle)
{
    const int yUnit = pool.getYUnit();
    const std::string yUnitText = yUnit < 0 ? pool.getYUnitText() : unitToString(yUnit);
    const std::string header = "<sensor>" + std::to_string(pool.getSensorType()) + "</sensor><color>" +
                               pool.getColorString() + "</color><RateInHz>" +
                               std::to_string(truncatedRate(pool.getSampleRate())) + "</RateInHz><Title>" +
                               utf8Prefix(hostTitle, kMaxHostTitle) + "</Title><Device>" + kDeviceKind + "</Device>";
    CTCPMessage message(boundedText(yUnitText, 1), boundedText(getSensorTypeSymbol(yUnit), 2),
                        boundedText(pool.getName(), 3), static_cast<std::uint64_t>(pool.getCreationDate()),
                        kTCPMeasurement, boundedText(userName, 6), pool.getXUnit(), header, 0);
    // The block and its length together: a deferred block may load shorter
    // than the length known before.
    const std::string data = pool.getDataBlock();
    message.setPayload(data.data(), data.size());
    return message;
}

// The info tree is written as XML without indentation. largestRate goes into the x-unit position
// as text and covers only measurements built before this element in the batch.
CTCPMessage CDatasharing::diagramMessage(database::CVisualElement& element, int largestRate)
{
    // The whole element as the front end knows it: id, name, type, creator,
    // options and window position.
    std::ostringstream xml;
    boost::property_tree::write_xml(xml, element.getInfoTree(),
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    const std::string text = xml.str();
    CTCPMessage message("", "", boundedText(element.getElementName(), 3),
                        static_cast<std::uint64_t>(element.getCreationDate()), kTCPDiagram,
                        boundedText(element.getCreator(), 6), std::to_string(largestRate), "<sensor></sensor>", 0);
    message.setPayload(text.data(), text.size());
    return message;
}

// Ids whose file cannot be loaded, or whose type or class is neither kind, are skipped. Exceptions
// from loading or building propagate to sendFiles. For ids [pool at 50 Hz, diagram, pool at 100
// Hz], the diagram carries "50".
std::vector<CTCPMessage> CDatasharing::buildMessages(const std::vector<int>& ids) const
{
    FileLoader load = m_options.loadFile;
    if (!load)
        load = [](int id) { return SQLiteDatabase::getInstance().loadFile(id); };
    std::vector<CTCPMessage> batch;
    int largestRate = 0;
    for (const int id : ids) {
        std::unique_ptr<database::DBFile> file = load(id);
        if (!file)
            continue;
        if (file->getFileType() == kFileTypeVisualElement) {
            if (auto* element = dynamic_cast<database::CVisualElement*>(file.get()))
                batch.push_back(diagramMessage(*element, largestRate));
        } else if (file->getFileType() == kFileTypeDataPool) {
            if (auto* pool = dynamic_cast<database::DataPool*>(file.get())) {
                largestRate = std::max(largestRate, truncatedRate(pool->getSampleRate()));
                batch.push_back(measurementMessage(*pool, m_name, hostTitle()));
            }
        }
    }
    const auto count = static_cast<std::int32_t>(batch.size());
    // Each message carries how many follow it: with three messages the counts are 2, 1 and 0.
    for (std::int32_t i = 0; i < count; ++i)
        batch[static_cast<std::size_t>(i)].setFollowCount(count - 1 - i);
    return batch;
}

// Building happens on the caller's thread. True means queued, not delivered; the outcome comes
// later through the send result listener. The queue is capped at kMaxQueuedSends and closed once
// stopping.
bool CDatasharing::sendFiles(const std::vector<int>& ids, const std::vector<std::string>& names)
{
    std::vector<CTCPMessage> batch;
    try {
        batch = buildMessages(ids);
    } catch (const std::exception& e) {
        log(std::string("data sharing: the documents cannot be sent: ") + e.what());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_stopSending || m_sends.size() >= kMaxQueuedSends) {
            log("data sharing: too many sends are waiting; this one is refused");
            return false;
        }
        m_sends.emplace_back(std::move(batch), names);
    }
    m_sendChanged.notify_all();
    return true;
}

// Runs one job at a time, so batches reach peers in queued order; the result listener is copied
// under m_mutex and called under m_notifying, like the other listeners.
void CDatasharing::senderLoop()
{
    for (;;) {
        std::pair<std::vector<CTCPMessage>, std::vector<std::string>> job;
        {
            std::unique_lock<std::mutex> lock(m_sendMutex);
            m_sendChanged.wait(lock, [this] { return m_stopSending || !m_sends.empty(); });
            // Jobs still queued at stop are not sent.
            if (m_stopSending)
                return;
            job = std::move(m_sends.front());
            m_sends.pop_front();
        }
        const SendResult result = sendMessages(job.first, job.second);
        std::lock_guard<std::recursive_mutex> notifying(m_notifying);
        std::function<void(const SendResult&)> listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            listener = m_sendResultListener;
        }
        if (listener)
            listener(result);
    }
}

// Peers are handled in the order named; on stop the loop ends between peers, and the peers left
// get no entry. Only failing steps set an outcome, and only the first address of a peer is used.
SendResult CDatasharing::sendMessages(const std::vector<CTCPMessage>& batch, const std::vector<std::string>& names)
{
    SendResult result;
    result.messages = batch.size();
    for (const std::string& name : names) {
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            if (m_stopSending)
                break;
        }
        PeerSendResult peerResult;
        peerResult.name = name;
        Server peer;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_peers.find(name);
            if (found != m_peers.end()) {
                known = true;
                peer = found->second;
            }
        }
        if (!known) {
            peerResult.outcome = PeerSendResult::Outcome::UnknownPeer;
        } else if (peer.addresses.empty() || peer.addresses.front().empty()) {
            peerResult.outcome = PeerSendResult::Outcome::NoAddress;
        } else {
            const std::string& address = peer.addresses.front();
            CTCPConnectionManager& router = *m_options.router;
            // A connection that a peer has closed may still be listed.
            if (const auto stale = router.connection(address); stale && !stale->isOpen())
                router.removeConnection(address, stale.get());
            bool connected = false;
            // A port outside 1 to 65535 counts as ConnectFailed without any attempt.
            if (peer.port > 0 && peer.port <= 65535) {
                try {
                    connected = m_engine->server->connectToPeer(address, peer.port);
                } catch (const std::exception& e) {
                    log("data sharing: cannot connect to " + address + ": " + e.what());
                }
            }
            if (!connected) {
                peerResult.outcome = PeerSendResult::Outcome::ConnectFailed;
            } else {
                const auto connection = router.connection(address);
                {
                    std::lock_guard<std::mutex> lock(m_sendMutex);
                    // Recorded so that the destructor can close it; if stopping began before this
                    // point, it is closed here at once.
                    m_activeConnection = connection;
                    if (m_stopSending && connection)
                        connection->close();
                }
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    CTCPMessage copy = batch[i];
                    // Each copy carries how many messages follow it within this batch.
                    copy.setFollowCount(static_cast<std::int32_t>(batch.size() - 1 - i));
                    if (!router.sendMessage(address, copy)) {
                        peerResult.outcome = PeerSendResult::Outcome::SendFailed;
                        break;
                    }
                    ++peerResult.messagesSent;
                }
                if (connection && !batch.empty()) {
                    // The peer closes the connection once it has read the
                    // batch's last message; it resets it when it refused a
                    // message (one above its size cap, for one).
                    const bool written = peerResult.outcome == PeerSendResult::Outcome::Sent;
                    // After a failed write the wait uses a zero time-out, so only the present
                    // state is read. A reset marks Refused even over SendFailed; a connection
                    // still open after the time-out is only logged, and the outcome stays Sent.
                    const CTCPConnection::End end =
                        connection->waitEnded(written ? m_options.confirmTimeout : std::chrono::milliseconds(0));
                    if (end == CTCPConnection::End::PeerReset) {
                        peerResult.outcome = PeerSendResult::Outcome::Refused;
                        log("data sharing: " + name + " refused the documents");
                    } else if (written && end == CTCPConnection::End::Open) {
                        log("data sharing: " + name + " did not confirm the documents in time");
                    }
                    // Closed here too, so that the next batch connects afresh.
                    router.removeConnection(address, connection.get());
                }
                // Cleared so that the destructor does not close a connection that no send uses any
                // more.
                std::lock_guard<std::mutex> lock(m_sendMutex);
                m_activeConnection.reset();
            }
        }
        result.peers.push_back(peerResult);
    }
    return result;
}
