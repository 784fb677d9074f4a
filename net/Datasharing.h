#pragma once

#include "net/Bonjour.h"
#include "net/TCPConnectionManager.h"
#include "net/TCPMessage.h"
#include "net/TCPServer.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace database {
class DBFile;
class DataPool;
class CVisualElement;
}  // namespace database

namespace NDatasharing {

// The record of one peer: another instance that announces itself.
struct Server {
    Server() = default;
    // nameid as given; name, ver, kind, classs and state from the tree's
    // children of those names (empty when missing), port -1 when missing,
    // blocked and send false when missing; no addresses.
    Server(const std::string& nameId, const boost::property_tree::ptree& tree);

    std::string nameid;  // the peer's instance name, its key among the peers
    std::string name;    // the peer's TXT name
    std::int32_t port = -1;
    std::string ver;
    std::string classs = "none";
    std::string kind;
    std::string state;  // "Updated", "Ignore", "Removed" or "Registred"
    std::vector<std::string> addresses;  // the first one is connected to
    bool blocked = false;  // messages from the peer are held
    bool send = true;      // carried for the front end only
};

// Why a received message was dropped: a limit was reached.
enum class DropReason {
    StoreFull,        // the held store's total count or bytes
    SenderShareFull,  // the sender's share of the held store
    ImportQueueFull,  // the owner's queue of messages waiting for import
};
// "store-full", "sender-share-full", "import-queue-full".
const char* dropReasonName(DropReason reason);

// What a client reports to its owner (a session).
class IListener {
public:
    virtual ~IListener() = default;
    // A peer appeared, changed or went (its state says which).
    virtual void onServerUpdate(const Server& server) = 0;
    // A message from a blocked or unannounced sender is held under the key
    // (for an unannounced sender the record has no nameid and its address
    // as the only entry of addresses).
    virtual void onMessageHeld(int key, const CTCPMessage& message, const Server& sender) = 0;
    // A message that would have been held is dropped because a limit of the
    // store was reached (sender as for onMessageHeld).
    virtual void onMessageDropped(const CTCPMessage& message, const Server& sender, DropReason reason)
    {
        (void)message;
        (void)sender;
        (void)reason;
    }
    // A checked measurement or a diagram from an announced, unblocked peer.
    virtual void onMessageReceived(const CTCPMessage& message, const Server& sender) = 0;
    // A connection from the sender (as for onMessageHeld) has ended, after
    // its last message was handed over; a batch it left unfinished gets no
    // more messages on it.
    virtual void onSenderGone(const Server& sender) { (void)sender; }
};

// What one batch sent to one peer came to.
struct PeerSendResult {
    std::string name;  // the peer's nameid as asked for
    // Refused: the peer reset the connection before it had taken the whole
    // batch (a message above its size cap, for one).
    enum class Outcome { Sent, UnknownPeer, NoAddress, ConnectFailed, SendFailed, Refused } outcome = Outcome::Sent;
    std::size_t messagesSent = 0;
};
// "unknown-peer", "no-address", "unreachable", "send-failed", "refused"
// ("" for Sent).
const char* outcomeName(PeerSendResult::Outcome outcome);
struct SendResult {
    std::size_t messages = 0;  // messages in the batch
    std::vector<PeerSendResult> peers;
    // Every asked peer took the whole batch.
    bool ok() const;
};

}  // namespace NDatasharing

// The data-sharing client of one session: announces this instance
// ("_zelvo._tcp." with TXT ver, name, class and kind), keeps the peers that
// announce themselves, hands received messages to its listener or holds
// them, and sends documents to peers.
//
// The clients of one zero-configuration service (of one engine) share one
// TCP server, router and browse: the first client makes them with its
// options, the last one releases them. A received message goes to the
// client made most recently.
//
// Listener calls run on the zero-configuration thread (peer updates), the
// server's I/O thread (received messages, ended connections), the client's
// sender thread (send results) or the caller of addListener; the destructor
// waits for a call under way, so a listener must not wait for the thread
// that destroys its client, nor destroy the client itself.
class CDatasharing {
public:
    using LogSink = std::function<void(const std::string&)>;
    using FileLoader = std::function<std::unique_ptr<database::DBFile>(int id)>;

    static constexpr const char* kServiceType = "_zelvo._tcp.";
    static constexpr const char* kDomain = "local.";
    static constexpr const char* kVersion = "0.0.1";
    static constexpr const char* kDeviceKind = "Desktop/Laptop";
    static constexpr int kDefaultPort = 1234;
    static constexpr int kMaxHeldMessages = 100;
    static constexpr std::uint64_t kDefaultMaxHeldBytes = std::uint64_t{256} << 20;
    static constexpr std::size_t kMaxQueuedSends = 8;

    struct Options {
        // Port of the engine's server when this client makes it (0: a free
        // port); the announcement carries the port listened on.
        int port = kDefaultPort;
        // The process-wide ones when null.
        NBonjour::IBonjour* bonjour = nullptr;
        CTCPConnectionManager* router = nullptr;
        CTCPServer::Options server;
        // Largest data set accepted in a received measurement.
        std::uint64_t maxDataSetBytes = CTCPMessage::kDefaultMaxBodyLength;
        // Bounds of the held store (a message counts what its copy keeps,
        // CTCPMessage::keptBytes): in all, and for each sender (an announced
        // peer by its name id, any other sender by its address). The
        // per-sender bytes are a quarter of maxHeldBytes when 0, but at least
        // what the largest message the server takes keeps.
        std::uint64_t maxHeldBytes = kDefaultMaxHeldBytes;
        std::uint64_t maxHeldBytesPerSender = 0;
        int maxHeldPerSender = kMaxHeldMessages / 4;
        // How long a send waits, after the batch's last message, for the peer
        // to close the connection and so confirm that it took the batch.
        std::chrono::milliseconds confirmTimeout{std::chrono::seconds(10)};
        // Loads a document for sendFiles; the store's when empty.
        FileLoader loadFile;
        // Where errors are told; standard output when empty.
        LogSink log;
    };

    // Throws when the engine's server cannot be made; nothing stays
    // announced or browsed then.
    CDatasharing(const std::string& name, const std::string& classroom);
    CDatasharing(const std::string& name, const std::string& classroom, Options options);
    ~CDatasharing();
    CDatasharing(const CDatasharing&) = delete;
    CDatasharing& operator=(const CDatasharing&) = delete;

    // The listener of the owner; one at a time, replaced by a later call
    // (nullptr: none). Every peer is reported to it (see addListener).
    void setListener(NDatasharing::IListener* listener);
    // Adds a peer-update listener under the name (an existing name changes
    // nothing) and reports every peer to every listener.
    void addListener(const std::string& name, std::function<void(NDatasharing::Server)> listener);

    // Browse callback: updates the peers and reports the changed ones.
    void onServiceFound(NBonjour::Service service);
    // Reports the peers in state "Updated" or "Removed" (every peer when
    // forced); removed ones are erased, the others read "Registred".
    void notifyListeners(bool forced);

    static boost::property_tree::ptree serverToPtree(const NDatasharing::Server& server);
    // The first peer (in key order) listing the address (dotted decimal for
    // IPv4; an IPv4-mapped IPv6 text counts as its IPv4 text); a default
    // record when none does.
    NDatasharing::Server findServerByAddress(const std::string& address) const;
    // Sets only the blocked flag of the peer stored under server.nameid.
    bool setBlocked(const NDatasharing::Server& server);
    std::vector<NDatasharing::Server> peers() const;

    // Held messages: keys 0 to 99, the lowest free one taken. -1 when the
    // message is not kept: 100 are held, or it would take the store past its
    // bytes or the sender past its share (why says which).
    int storeMessage(const CTCPMessage& message, const std::string& sender = std::string(),
                     NDatasharing::DropReason* why = nullptr);
    int getMessage(int key, CTCPMessage& out) const;
    int removeMessage(int key);
    std::size_t heldCount() const;
    std::uint64_t heldBytes() const;

    // A received message, as the router hands it over: a measurement must
    // hold a whole number of x/y float pairs, at least 2 and at most
    // maxDataSetBytes; from a blocked or unannounced sender it is held and
    // told to the listener (dropped while there is none), or, when a limit of
    // the store is reached, dropped and told as dropped.
    // Answers 0 when handed to the listener, -1 when held or dropped.
    int receive(const CTCPMessage& message, const std::string& fromAddress);
    // A connection from the address has ended: the listener hears of the
    // sender.
    void connectionEnded(const std::string& fromAddress);

    // The batch for the documents: one "measurement" per data pool (file
    // type 6) and one "diagram" per visual element (file type 9), in the
    // order of the ids; missing ids and other types give nothing. Follow
    // counts run from n - 1 down to 0.
    std::vector<CTCPMessage> buildMessages(const std::vector<int>& ids) const;
    // Builds the batch now and sends it on the client's sender thread to
    // every named peer; the listener hears the result. False when the batch
    // cannot be built or too many sends wait.
    bool sendFiles(const std::vector<int>& ids, const std::vector<std::string>& names);
    // Sends the batch to every named peer on the calling thread; each
    // connect and write is bounded by the server's time-outs, and the wait
    // for the peer's confirmation by confirmTimeout. A peer that is unknown,
    // has no address, fails or refuses is skipped; the others are served.
    NDatasharing::SendResult sendMessages(const std::vector<CTCPMessage>& batch,
                                          const std::vector<std::string>& names);
    // Called with each finished sendFiles result (on the sender thread).
    void setSendResultListener(std::function<void(const NDatasharing::SendResult&)> listener);

    static CTCPMessage measurementMessage(database::DataPool& pool, const std::string& userName,
                                          const std::string& hostTitle);
    // Its payload is the element's info tree (id, name, type, creator,
    // options, window positions) as XML.
    static CTCPMessage diagramMessage(database::CVisualElement& element, int largestRate);
    // This computer's host name without its last dot-extension.
    static std::string hostTitle();

    const std::string& registeredName() const { return m_registeredName; }
    const std::string& name() const { return m_name; }
    // The port of the engine's server.
    int port() const;

    struct Engine;

private:
    void log(const std::string& text) const;
    void report(const std::vector<NDatasharing::Server>& servers);
    std::vector<NDatasharing::Server> collectReports(bool forced);
    void senderLoop();

    Options m_options;
    const std::string m_name;
    const std::string m_classroom;
    std::string m_registeredName;

    mutable std::mutex m_mutex;  // peers, listeners, listener
    std::map<std::string, std::function<void(NDatasharing::Server)>> m_listeners;
    std::map<std::string, NDatasharing::Server> m_peers;
    NDatasharing::IListener* m_listener = nullptr;
    std::function<void(const NDatasharing::SendResult&)> m_sendResultListener;
    std::recursive_mutex m_notifying;  // one notification at a time

    struct HeldMessage {
        CTCPMessage message;
        std::string sender;
        std::uint64_t bytes = 0;
    };
    struct SenderShare {
        int count = 0;
        std::uint64_t bytes = 0;
    };
    mutable std::mutex m_heldMutex;
    std::map<int, HeldMessage> m_held;
    std::map<std::string, SenderShare> m_heldShares;
    std::uint64_t m_heldBytes = 0;

    std::mutex m_sendMutex;
    std::condition_variable m_sendChanged;
    std::deque<std::pair<std::vector<CTCPMessage>, std::vector<std::string>>> m_sends;
    bool m_stopSending = false;
    std::shared_ptr<CTCPConnection> m_activeConnection;  // being sent on
    std::thread m_sender;

    std::shared_ptr<Engine> m_engine;
};
