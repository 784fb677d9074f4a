/*
 * Tests the peer-sharing client CDatasharing from end to end. Each Node builds a client on a
 * simulated service-discovery backend that keeps its announcements as files in a shared temporary
 * folder, so two Nodes on one folder find each other as peers and exchange messages over real
 * loopback sockets. A Recorder is set as each client's listener and send-result listener. It
 * appends every callback under a mutex and wakes waiters, so a test blocks in waitUntil until the
 * expected report arrives or kWait passes. Other tests call onServiceFound, receive or
 * storeMessage directly to drive peer states and the held-message store without the network.
 */
#include "net/Datasharing.h"

#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "net/platform/SimulatedDnsSd.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using NDatasharing::PeerSendResult;
using NDatasharing::SendResult;
using NDatasharing::Server;

namespace {

using namespace std::chrono_literals;

// The bound of every wait for an event.
constexpr auto kWait = std::chrono::seconds(60);

// What a client told its listener, from any thread, with bounded waits.
class Recorder : public NDatasharing::IListener {
public:
    // One held message as reported: the key that getMessage and removeMessage take, the message
    // itself, and the sender as the client knew it.
    struct Held {
        int key;
        CTCPMessage message;
        Server sender;
    };
    struct Received {
        CTCPMessage message;
        Server sender;
    };
    // Keeps only text 3 of a dropped message, the document name that the measurement helper puts
    // there, which is enough to tell drops apart.
    struct Dropped {
        std::string name;  // text 3
        std::string from;  // name id, or the address of an unannounced sender
        NDatasharing::DropReason reason;
    };

    // Every callback goes through add, so the recorded change and the wake-up of waiters happen as
    // one step.
    void onServerUpdate(const Server& server) override { add([&] { m_updates.push_back(server); }); }
    void onMessageHeld(int key, const CTCPMessage& message, const Server& sender) override
    {
        add([&] { m_held.push_back({key, message, sender}); });
    }
    void onMessageReceived(const CTCPMessage& message, const Server& sender) override
    {
        add([&] { m_received.push_back({message, sender}); });
    }
    void onMessageDropped(const CTCPMessage& message, const Server& sender, NDatasharing::DropReason reason) override
    {
        // An unannounced sender has an empty name id, so its first address is recorded instead.
        // With neither, the empty name id is kept.
        const std::string from = sender.nameid.empty() && !sender.addresses.empty() ? sender.addresses[0] : sender.nameid;
        add([&] { m_dropped.push_back({message.text(3), from, reason}); });
    }
    // This is no listener override: Node forwards each send result here from
    // setSendResultListener, so results share the lock and the wake-ups.
    void onSendResult(const SendResult& result)
    {
        add([&] { m_results.push_back(result); });
    }

    // Waits until the condition holds over the recorder; false when it does
    // not within the bound.
    bool waitUntil(const std::function<bool(const Recorder&)>& condition)
    {
        // The condition runs with m_mutex held. It must therefore read the public vectors
        // directly; calling held(), results() or any other locking accessor would lock the same
        // std::mutex twice.
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for with a predicate checks the condition before sleeping and after each notify, so
        // an event recorded before the wait began still counts. It returns the predicate's last
        // value, which is false on time-out.
        return m_changed.wait_for(lock, kWait, [&] { return condition(*this); });
    }
    bool waitUpdate(const std::string& nameid, const std::string& state)
    {
        return waitUntil([&](const Recorder& r) { return r.countUpdates(nameid, state) > 0; });
    }
    // A peer is reported "Updated" when found, or "Registred" by the forced
    // report of setListener when it was found before.
    bool waitPeer(const std::string& nameid)
    {
        return waitUntil([&](const Recorder& r) {
            return r.countUpdates(nameid, "Updated") + r.countUpdates(nameid, "Registred") > 0;
        });
    }
    // Takes no lock because it is called from waitUntil conditions, which already hold m_mutex.
    // Each matching update adds the bool's 1 to the count.
    std::size_t countUpdates(const std::string& nameid, const std::string& state) const
    {
        std::size_t n = 0;
        for (const Server& server : m_updates)
            n += server.nameid == nameid && server.state == state;
        return n;
    }
    // Swapping the vector out empties it, so each call returns only the reports made since the
    // previous call. PeerStatesFollowAnnouncements uses this to tie reports to one step.
    std::vector<Server> takeUpdates()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Server> updates;
        updates.swap(m_updates);
        return updates;
    }
    // Returns a copy, so callers can inspect it after the lock is released while callbacks keep
    // arriving.
    std::vector<Held> held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::vector<Dropped> dropped()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }
    std::vector<SendResult> results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

    // Public only so that waitUntil conditions, which run under the lock, can read them. Anywhere
    // else use the locking accessors.
    std::vector<Server> m_updates;
    std::vector<Held> m_held;
    std::vector<Received> m_received;
    std::vector<Dropped> m_dropped;
    std::vector<SendResult> m_results;

private:
    // The change runs under the lock, but the notify comes after the lock is released, so woken
    // waiters do not at once block on the mutex again. The lambdas capture by reference, which
    // holds because add runs them before returning.
    template <class Change>
    void add(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Two random numbers in the name keep concurrent runs apart. Any two clients on one folder would
// see each other's announcements.
std::filesystem::path freshFolder()
{
    std::random_device random;
    const auto path = std::filesystem::temp_directory_path() /
                      ("ondara-dsclient-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path;
}

// One engine's side: its own simulated discovery over the shared folder,
// its own router, and a client on a free port.
struct Node {
    Node(const std::filesystem::path& folder, const std::string& name, const std::string& classroom,
         const std::function<void(CDatasharing::Options&)>& adjust = {})
    {
        dnssd::SimulatedOptions simulated;
        simulated.folder = folder;
        simulated.period = 5ms;
        simulated.log = [](const std::string&) {};
        std::string why;
        auto backend = dnssd::openSimulatedBackend(simulated, why);
        // EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a
        // constructor. The reason for a failed open is still printed.
        EXPECT_TRUE(backend) << why;
        bonjour = std::make_unique<NBonjour::CMacBonjour>(std::move(backend), [](const std::string&) {});
        CDatasharing::Options options;
        // Port 0 lets the system choose a free port, which tests read back through client->port().
        options.port = 0;
        options.bonjour = bonjour.get();
        options.router = &router;
        // The captured this must outlive the client, which the destructor ensures. Lines are
        // appended under logMutex so that any thread may log.
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.push_back(line);
        };
        // Hands the client its own clone, so documents keeps the original for later sends. An
        // unknown id yields nullptr, and that document produces no message: ids {1, 7, 2} with 7
        // absent give two messages.
        options.loadFile = [this](int id) -> std::unique_ptr<database::DBFile> {
            const auto found = documents.find(id);
            if (found == documents.end())
                return nullptr;
            return std::unique_ptr<database::DBFile>(found->second->clone());
        };
        // Runs after the defaults and before construction, so a test can override any option, such
        // as limits or time-outs.
        if (adjust)
            adjust(options);
        client = std::make_unique<CDatasharing>(name, classroom, options);
        client->setListener(&recorder);
        client->setSendResultListener([this](const SendResult& result) { recorder.onSendResult(result); });
    }
    // The client points at the bonjour object, the router and the recorder, so it must go first.
    // The explicit resets fix that order whatever order the members are declared in.
    ~Node()
    {
        client.reset();
        bonjour.reset();
    }

    std::unique_ptr<NBonjour::CMacBonjour> bonjour;
    CTCPConnectionManager router;
    Recorder recorder;
    std::map<int, std::unique_ptr<database::DBFile>> documents;  // set before sending
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::unique_ptr<CDatasharing> client;
};

// Builds an arrival (event 1) whose TXT keys fill the peer's name, ver, class and kind. The
// defaults describe a desktop peer "Ann", class 7a, version 0.0.1, on port 4321.
NBonjour::Service announcement(const std::string& instance, const std::string& address, const std::string& ver = "0.0.1",
                               const std::string& classroom = "7a", const std::string& kind = "Desktop/Laptop")
{
    NBonjour::Service service;
    service.name = instance;
    service.address = address;
    service.addresses = {address};
    service.port = 4321;
    service.TXT = {{"name", "Ann"}, {"ver", ver}, {"class", classroom}, {"kind", kind}};
    service.event = 1;
    return service;
}

// Carries only the instance name and event 2. The tests show the peer gone from peers() once this
// is handled.
NBonjour::Service removal(const std::string& instance)
{
    NBonjour::Service service;
    service.name = instance;
    service.event = 2;
    return service;
}

// Joins reports as "nameid:state" with single spaces, e.g. "p1:Updated p2:Registred", and gives ""
// for none, so a whole step's reports compare as one string.
std::string statesOf(const std::vector<Server>& updates)
{
    std::string out;
    for (const Server& server : updates)
        out += (out.empty() ? "" : " ") + server.nameid + ":" + server.state;
    return out;
}

// "(none)" means the client no longer lists that name id.
std::string peerState(const CDatasharing& client, const std::string& nameid)
{
    for (const Server& peer : client.peers())
        if (peer.nameid == nameid)
            return peer.state;
    return "(none)";
}

// Rewrites the registration file of the instance with another TXT record.
void rewriteRegistration(const std::filesystem::path& folder, const std::string& instance, const dnssd::TxtMap& txt)
{
    // Finds the instance's record among the .svc files and rewrites it through a ".new" file
    // renamed over the old one. A reader polling the folder sees either the old record or the new
    // one, never a half-written file.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".svc")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        dnssd::SimulatedRecord record;
        if (!dnssd::parseSimulatedRecord(text.str(), record) || record.name != instance)
            continue;
        // makeTxtRecord fails when the record would exceed kMaxRegisterTxtBytes, and the assertion
        // stops here rather than writing a truncated record.
        ASSERT_TRUE(dnssd::makeTxtRecord(txt, dnssd::kMaxRegisterTxtBytes, record.txt));
        const auto temporary = entry.path().string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary);
            out << dnssd::formatSimulatedRecord(record);
        }
        std::filesystem::rename(temporary, entry.path());
        return;
    }
    // Reached only when no .svc file parsed with that instance name.
    FAIL() << "no registration of " << instance;
}

// The client's announcement changes of one peer, in order: each step's
// reports and the state the peer then reads.
TEST(Datasharing, PeerStatesFollowAnnouncements)
{
    const auto folder = freshFolder();
    Node node(folder, "Ben", "7b");
    CDatasharing& client = *node.client;
    struct Step {
        const char* what;
        NBonjour::Service service;
        std::string reports;
        std::string stateAfter;  // of peer "p1"
    };
    // Traced: the first arrival reports Updated and leaves p1 Registred. An identical repeat, or
    // one with only a new address, reports nothing and leaves Ignore. A new ver or class reports
    // Updated again. An announcement with no kind, no name TXT, no instance name, or the client's
    // own name is passed over without touching p1, even with a new address or ver. A removal
    // reports once, and a second removal reports nothing.
    const std::vector<Step> steps = {
        {"found", announcement("p1", "10.0.0.1"), "p1:Updated", "Registred"},
        {"identical", announcement("p1", "10.0.0.1"), "", "Ignore"},
        {"address only", announcement("p1", "10.0.0.2"), "", "Ignore"},
        {"ver changed", announcement("p1", "10.0.0.2", "0.0.2"), "p1:Updated", "Registred"},
        {"class changed to empty", announcement("p1", "10.0.0.2", "0.0.2", ""), "p1:Updated", "Registred"},
        {"no kind", announcement("p1", "10.0.0.3", "0.0.3", "", ""), "", "Registred"},
        {"no name", [] {
             auto service = announcement("p1", "10.0.0.3", "0.0.3");
             service.TXT.erase("name");
             return service;
         }(), "", "Registred"},
        {"no instance name", announcement("", "10.0.0.3"), "", "Registred"},
        {"itself", announcement(client.registeredName(), "10.0.0.9"), "", "Registred"},
        {"removed", removal("p1"), "p1:Removed", "(none)"},
        {"removed again", removal("p1"), "", "(none)"},
    };
    // Cleared so the first step's comparison sees only what that step caused.
    node.recorder.takeUpdates();  // the forced report of setListener
    for (const Step& step : steps) {
        client.onServiceFound(step.service);
        const auto updates = node.recorder.takeUpdates();
        EXPECT_EQ(statesOf(updates), step.reports) << step.what;
        EXPECT_EQ(peerState(client, "p1"), step.stateAfter) << step.what;
        // step.what is a const char*, so it is wrapped in std::string to compare contents rather
        // than pointers.
        if (std::string(step.what) == "address only") {
            // Not reported, but the sender is known by its new address.
            EXPECT_EQ(client.findServerByAddress("10.0.0.2").nameid, "p1");
            EXPECT_EQ(client.findServerByAddress("10.0.0.1").nameid, "");
            // The IPv4-mapped IPv6 form of the new address resolves to the same peer.
            EXPECT_EQ(client.findServerByAddress("::ffff:10.0.0.2").nameid, "p1");
        }
        if (std::string(step.what) == "ver changed") {
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0].ver, "0.0.2");
        }
    }
    // A forced report tells every peer; an existing listener name changes nothing.
    client.onServiceFound(announcement("p2", "10.0.0.5"));
    // Clears p2's arrival report, so the next comparisons see only what addListener causes. p1 is
    // gone by now, so p2 is the only peer.
    node.recorder.takeUpdates();
    std::vector<Server> second;
    // A new listener name triggers a forced report of every peer to all listeners: the recorder
    // and the new callback each get "p2:Registred".
    client.addListener("2", [&](Server server) { second.push_back(server); });
    EXPECT_EQ(statesOf(node.recorder.takeUpdates()), "p2:Registred");
    EXPECT_EQ(statesOf(second), "p2:Registred");
    // If the client ever called this replacement, ADD_FAILURE would fail the test.
    client.addListener("2", [&](Server) { ADD_FAILURE() << "replaced listener called"; });
    EXPECT_TRUE(node.recorder.takeUpdates().empty());
    std::filesystem::remove_all(folder);
}

// Two clients over one simulated folder see each other come, change and go.
TEST(Datasharing, PeersFoundUpdatedAndRemovedOverSimulatedDiscovery)
{
    const auto folder = freshFolder();
    Node ann(folder, "Ann", "7a");
    auto ben = std::make_unique<Node>(folder, "Ben", "7b");
    const std::string benId = ben->client->registeredName();
    ASSERT_FALSE(benId.empty());
    // Discovery runs through the shared folder in the background, so the test waits for Ben to
    // appear instead of checking peers() at once.
    ASSERT_TRUE(ann.recorder.waitPeer(benId));
    Server seen;
    for (const Server& peer : ann.client->peers())
        if (peer.nameid == benId)
            seen = peer;
    EXPECT_EQ(seen.name, "Ben");
    EXPECT_EQ(seen.classs, "7b");
    EXPECT_EQ(seen.ver, "0.0.1");
    EXPECT_EQ(seen.kind, "Desktop/Laptop");
    // The port announced is the one Ben's client bound, and the simulated backend reports the
    // address as 127.0.0.1.
    EXPECT_EQ(seen.port, ben->client->port());
    EXPECT_EQ(seen.addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(seen.state, "Registred");
    // A client never lists its own registration among its peers.
    for (const Server& peer : ann.client->peers())
        EXPECT_NE(peer.nameid, ann.client->registeredName());

    rewriteRegistration(folder, benId, {{"ver", "0.0.2"}, {"name", "Ben"}, {"class", "7b"}, {"kind", "Desktop/Laptop"}});
    // The condition reads m_updates directly because it runs under the recorder's lock. It also
    // checks ver, so an earlier Updated for Ben's arrival does not satisfy it.
    ASSERT_TRUE(ann.recorder.waitUntil([&](const Recorder& r) {
        for (const Server& server : r.m_updates)
            if (server.nameid == benId && server.state == "Updated" && server.ver == "0.0.2")
                return true;
        return false;
    }));

    // Destroying Ben's node withdraws its announcement, which Ann reports as Removed.
    ben.reset();
    ASSERT_TRUE(ann.recorder.waitUpdate(benId, "Removed"));
    EXPECT_EQ(peerState(*ann.client, benId), "(none)");
    std::filesystem::remove_all(folder);
}

std::unique_ptr<database::DataPool> makePool(const std::string& name, float rate, const std::vector<float>& x,
                                             const std::vector<float>& y)
{
    auto pool = std::make_unique<database::DataPool>();
    pool->setFileType(6);
    pool->setName(name);
    pool->setSampleRate(rate);
    pool->setYUnit(11);
    pool->setXUnit(2);
    pool->setSensorType(42);
    pool->setColor("#80FF0010");
    pool->setCreationDate(std::time_t{1700000000});
    pool->setSamples(x, y);
    return pool;
}

void expectSameMessage(const CTCPMessage& got, const CTCPMessage& sent)
{
    // Compares all texts from 1 to kTextCount, then the payload.
    for (int i = 1; i <= CTCPMessage::kTextCount; ++i)
        EXPECT_EQ(got.text(i), sent.text(i)) << "text " << i;
    // The size is asserted first, so memcmp never reads past the end of a shorter payload.
    ASSERT_EQ(got.payloadSize(), sent.payloadSize());
    EXPECT_EQ(0, std::memcmp(got.payload(), sent.payload(), static_cast<std::size_t>(sent.payloadSize())));
    EXPECT_EQ(got.followCount(), sent.followCount());
}

// A stored block is read when the message is built; when it reads shorter
// than the length known before (the row changed meanwhile), the message
// carries the block as read.
TEST(Datasharing, AMeasurementCarriesItsBlockAsLoaded)
{
    auto pool = makePool("Run 1", 10.0f, {0.0f, 0.1f}, {1.0f, 2.0f});
    // The length known beforehand is 4000 bytes, but the loader yields 16, so the message must
    // carry 16 and not 4000. The block gets one extra zeroed byte for the closing NUL.
    pool->setDeferredData(4000, [](std::unique_ptr<char[]>& block, int& size) {
        size = 16;
        block.reset(new char[size + 1]());  // and the closing NUL
        return true;
    });
    const CTCPMessage message = CDatasharing::measurementMessage(*pool, "Ann", "host");
    EXPECT_EQ(message.payloadSize(), 16u);
}

// A measurement and a diagram sent from one client arrive at the other's
// listener as they were sent; peers that cannot be served are skipped and
// the others still served.
TEST(Datasharing, MeasurementAndDiagramArriveAsSent)
{
    const auto folder = freshFolder();
    Node ann(folder, "Ann", "7a");
    Node ben(folder, "Ben", "7b");
    const std::string annId = ann.client->registeredName();
    const std::string benId = ben.client->registeredName();
    // Both sides must know each other before sending; otherwise Ben would hold Ann's messages as
    // coming from an unannounced address.
    ASSERT_TRUE(ann.recorder.waitPeer(benId));
    ASSERT_TRUE(ben.recorder.waitPeer(annId));

    const std::vector<float> x = {0.0f, 0.01f, 0.02f};
    const std::vector<float> y = {1.5f, -2.25f, 3.0f};
    ann.documents[1] = makePool("Run 1", 99.9f, x, y);
    auto element = std::make_unique<database::CVisualElement>();
    element->setElementName("Diagram 1");
    element->setCreator("Ann");
    ann.documents[2] = std::move(element);

    // Id 7 has no document, so three ids give two messages, in the order the ids were given.
    const std::vector<CTCPMessage> sent = ann.client->buildMessages({1, 7, 2});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text(5), "measurement");
    EXPECT_EQ(sent[0].text(6), "Ann");
    EXPECT_NE(sent[0].text(8).find("<RateInHz>99</RateInHz>"), std::string::npos) << sent[0].text(8);
    EXPECT_EQ(sent[1].text(5), "diagram");
    EXPECT_EQ(sent[1].text(7), "99");
    EXPECT_EQ(sent[1].text(8), "<sensor></sensor>");

    // Peers that cannot be reached, around the one that can.
    ann.client->onServiceFound(announcement("no-address", ""));
    ann.client->onServiceFound(announcement("bad-address", "not-an-address"));
    ASSERT_TRUE(ann.client->sendFiles({1, 7, 2}, {"nobody", "no-address", "bad-address", benId}));
    // The result arrives through the send-result listener after sendFiles returns. One outcome is
    // listed per requested peer, in request order.
    ASSERT_TRUE(ann.recorder.waitUntil([](const Recorder& r) { return !r.m_results.empty(); }));
    const SendResult result = ann.recorder.results().at(0);
    EXPECT_EQ(result.messages, 2u);
    ASSERT_EQ(result.peers.size(), 4u);
    EXPECT_EQ(result.peers[0].outcome, PeerSendResult::Outcome::UnknownPeer);
    EXPECT_EQ(result.peers[1].outcome, PeerSendResult::Outcome::NoAddress);
    EXPECT_EQ(result.peers[2].outcome, PeerSendResult::Outcome::ConnectFailed);
    EXPECT_EQ(result.peers[3].outcome, PeerSendResult::Outcome::Sent);
    EXPECT_EQ(result.peers[3].messagesSent, 2u);
    // ok() is false because three of the four peers were not served, even though Ben got every
    // message.
    EXPECT_FALSE(result.ok());

    // Waits for at least two, then asserts exactly two, so a third message arriving would also
    // fail the test.
    ASSERT_TRUE(ben.recorder.waitUntil([](const Recorder& r) { return r.m_received.size() >= 2; }));
    const auto received = ben.recorder.received();
    ASSERT_EQ(received.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        expectSameMessage(received[i].message, sent[i]);
        EXPECT_EQ(received[i].sender.nameid, annId);
    }
    // The data set decodes to the samples sent.
    database::DataPool decoded;
    // Decoding the payload with DataPool::setData gives back the exact floats sent, so the samples
    // are not converted or rounded in transit.
    decoded.setData(received[0].message.payload(), static_cast<int>(received[0].message.payloadSize()));
    std::vector<float> gotX, gotY;
    decoded.getSamples(gotX, gotY);
    EXPECT_EQ(gotX, x);
    EXPECT_EQ(gotY, y);
    // Ann was announced, so nothing from her is held.
    EXPECT_TRUE(ben.recorder.held().empty());

    // A second batch to the same peer goes over a new connection.
    ASSERT_TRUE(ann.client->sendFiles({1}, {benId}));
    ASSERT_TRUE(ann.recorder.waitUntil([](const Recorder& r) { return r.m_results.size() >= 2; }));
    EXPECT_TRUE(ann.recorder.results().at(1).ok());
    ASSERT_TRUE(ben.recorder.waitUntil([](const Recorder& r) { return r.m_received.size() >= 3; }));
    // The third message received is the single document of the second batch.
    EXPECT_EQ(ben.recorder.received().at(2).message.followCount(), 0);
    std::filesystem::remove_all(folder);
}

// A measurement with payloadBytes bytes of 0x01 and its name in text 3. The payload size alone
// decides whether a data set is accepted.
CTCPMessage measurement(const std::string& name, std::size_t payloadBytes)
{
    CTCPMessage message("V", "U", name, std::uint64_t{1700000000}, kTCPMeasurement, "Ann", 2, "<sensor>1</sensor>", 0);
    std::string payload(payloadBytes, '\x01');
    message.setPayload(payload.data(), payload.size());
    return message;
}

// Sends the message from a plain server of its own on loopback, as an
// engine that announced nothing would.
void sendFromLoopback(int port, const CTCPMessage& message)
{
    CTCPConnectionManager router;
    CTCPServer sender(0, router, CTCPServer::Options{});
    ASSERT_TRUE(sender.connectToPeer("127.0.0.1", port));
    ASSERT_TRUE(router.sendMessage("127.0.0.1", message));
}

// Messages from an unannounced address or a blocked peer are held; data
// sets that are no whole pairs of at least 2 samples are dropped.
TEST(Datasharing, UnannouncedAndBlockedSendersAreHeld)
{
    const auto folder = freshFolder();
    Node ben(folder, "Ben", "7b");

    // Over a real socket from an address that no peer announced.
    const CTCPMessage sent = measurement("Run 1", 16);
    sendFromLoopback(ben.client->port(), sent);
    ASSERT_TRUE(ben.recorder.waitUntil([](const Recorder& r) { return !r.m_held.empty(); }));
    const auto held = ben.recorder.held().at(0);
    // The first held message takes key 0.
    EXPECT_EQ(held.key, 0);
    EXPECT_EQ(held.sender.nameid, "");
    EXPECT_EQ(held.sender.addresses, std::vector<std::string>{"127.0.0.1"});
    CTCPMessage kept;
    // getMessage returns 0 on success and fills kept with the held copy.
    ASSERT_EQ(ben.client->getMessage(0, kept), 0);
    expectSameMessage(kept, sent);
    EXPECT_TRUE(ben.recorder.received().empty());

    // A blocked peer's message is held; unblocked, it is handed over.
    ben.client->onServiceFound(announcement("p1", "10.0.0.1"));
    Server blocked;
    blocked.nameid = "p1";
    blocked.blocked = true;
    ASSERT_TRUE(ben.client->setBlocked(blocked));
    // receive returns -1 when the message is not handed to the listener. Here it is held, making
    // two with the loopback one.
    EXPECT_EQ(ben.client->receive(measurement("Run 2", 16), "10.0.0.1"), -1);
    EXPECT_EQ(ben.client->heldCount(), 2u);
    EXPECT_EQ(ben.recorder.held().at(1).sender.nameid, "p1");
    blocked.blocked = false;
    ASSERT_TRUE(ben.client->setBlocked(blocked));

    const struct {
        std::size_t bytes;
        int result;
    } dataSets[] = {{16, 0}, {24, 0}, {0, -1}, {8, -1}, {20, -1}, {15, -1}};
    for (const auto& dataSet : dataSets)
        EXPECT_EQ(ben.client->receive(measurement("Run", dataSet.bytes), "10.0.0.1"), dataSet.result)
            << dataSet.bytes << " bytes";
    // Only the two accepted data sets reached the listener, and the two held messages are still in
    // the store.
    EXPECT_EQ(ben.recorder.received().size(), 2u);
    EXPECT_EQ(ben.client->heldCount(), 2u);
    std::filesystem::remove_all(folder);
}

// A peer that takes a connection and never reads: the client's destruction
// ends the send under way instead of waiting for its time-out.
TEST(Datasharing, DestructionEndsASendToAStalledPeer)
{
    // A raw loopback listener on a system-chosen port, found with getsockname. The test accepts on
    // it but reads no further than the header, so the client's write blocks.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const auto folder = freshFolder();
    {
        Node ann(folder, "Ann", "7a", [](CDatasharing::Options& options) {
            // With an hour-long send time-out, the test would hang if destruction waited for the
            // send to time out instead of ending it.
            options.server.sendTimeout = std::chrono::hours(1);
        });
        // More than the socket buffers take.
        const std::vector<float> values(std::size_t{4} << 20, 1.0f);
        ann.documents[1] = makePool("Big", 10.0f, values, values);
        auto stalled = announcement("stalled", "127.0.0.1");
        stalled.port = ntohs(address.sin_port);
        ann.client->onServiceFound(stalled);
        ASSERT_TRUE(ann.client->sendFiles({1}, {"stalled"}));
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        // The message is being written: its header is here.
        char header[CTCPMessage::kHeaderSize];
        std::size_t have = 0;
        // Reads until the whole header has arrived, which shows the send is under way when the
        // client is destroyed.
        while (have < sizeof(header)) {
            pollfd data{accepted, POLLIN, 0};
            ASSERT_EQ(poll(&data, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
            const ssize_t n = recv(accepted, header + have, sizeof(header) - have, 0);
            ASSERT_GT(n, 0);
            have += static_cast<std::size_t>(n);
        }
        // The test passes simply by getting past this reset while the peer still reads nothing.
        ann.client.reset();
        close(accepted);
    }
    close(listener);
    std::filesystem::remove_all(folder);
}

// With 100 messages held (25 of each of four senders) the next is refused,
// at once, and the listener told.
TEST(Datasharing, HundredHeldRefuseTheNext)
{
    const auto folder = freshFolder();
    Node ben(folder, "Ben", "7b");
    CDatasharing& client = *ben.client;
    const auto sender = [](int i) { return "10.0.0." + std::to_string(i % 4); };
    for (int i = 0; i < CDatasharing::kMaxHeldMessages; ++i)
        ASSERT_EQ(client.storeMessage(measurement("m" + std::to_string(i), 16), sender(i)), i);
    // Set to another reason first, so the check shows that storeMessage wrote StoreFull.
    NDatasharing::DropReason why = NDatasharing::DropReason::ImportQueueFull;
    EXPECT_EQ(client.storeMessage(measurement("late", 16), "10.9.9.9", &why), -1);
    EXPECT_EQ(why, NDatasharing::DropReason::StoreFull);
    // receive on a full store drops the message and reports the drop rather than a hold.
    EXPECT_EQ(client.receive(measurement("late", 16), "10.9.9.9"), -1);
    EXPECT_TRUE(ben.recorder.held().empty());
    ASSERT_EQ(ben.recorder.dropped().size(), 1u);
    EXPECT_EQ(ben.recorder.dropped()[0].from, "10.9.9.9");
    EXPECT_EQ(ben.recorder.dropped()[0].reason, NDatasharing::DropReason::StoreFull);
    EXPECT_EQ(client.heldCount(), 100u);

    // A removed key is gone: removing it again, or getting it, returns -1.
    EXPECT_EQ(client.removeMessage(57), 0);
    EXPECT_EQ(client.removeMessage(57), -1);
    CTCPMessage out;
    EXPECT_EQ(client.getMessage(57, out), -1);
    // The next store reuses the freed key 57.
    EXPECT_EQ(client.storeMessage(measurement("again", 16), sender(57)), 57);
    ASSERT_EQ(client.getMessage(57, out), 0);
    EXPECT_EQ(out.text(3), "again");

    // Without a listener nobody could release it: not held.
    EXPECT_EQ(client.removeMessage(57), 0);
    client.setListener(nullptr);
    // 99 held after 57 was removed, and the unheard message does not make it 100.
    EXPECT_EQ(client.receive(measurement("unheard", 16), "10.9.9.9"), -1);
    EXPECT_EQ(client.heldCount(), 99u);
    std::filesystem::remove_all(folder);
}

// The held store is bounded in bytes as well as in count, and each sender
// (by name id, or address when unannounced) has a share of its own, so that
// one sender cannot take it from the others.
TEST(Datasharing, HeldStoreIsBoundedInBytesAndSharedBetweenSenders)
{
    using NDatasharing::DropReason;
    // each is what one 400-byte measurement counts in the store. The limits of 5.5 and 2.5 times
    // each let five messages fit in all and two per sender.
    const std::uint64_t each = measurement("m1", 400).keptBytes();
    const auto folder = freshFolder();
    Node ben(folder, "Ben", "7b", [each](CDatasharing::Options& options) {
        options.maxHeldBytes = 5 * each + each / 2;
        options.maxHeldBytesPerSender = 2 * each + each / 2;
    });
    CDatasharing& client = *ben.client;
    // p1 is blocked, so its messages are held and counted against its name id, not its address,
    // and drops from it are reported as "p1".
    ben.client->onServiceFound(announcement("p1", "10.0.0.9"));
    Server blocked;
    blocked.nameid = "p1";
    blocked.blocked = true;
    ASSERT_TRUE(client.setBlocked(blocked));

    const struct {
        const char* from;
        bool held;
        DropReason reason;
    } steps[] = {
        {"10.0.0.1", true, {}},  {"10.0.0.1", true, {}}, {"10.0.0.1", false, DropReason::SenderShareFull},
        {"10.0.0.9", true, {}},  {"10.0.0.9", true, {}}, {"10.0.0.9", false, DropReason::SenderShareFull},
        {"10.0.0.2", true, {}},  {"10.0.0.3", false, DropReason::StoreFull},
    };
    std::size_t held = 0;
    std::size_t dropped = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.from);
        // receive returns -1 whether the message is held or dropped, so the recorder's counts tell
        // which happened.
        EXPECT_EQ(client.receive(measurement("m1", 400), step.from), -1);
        held += step.held;
        dropped += !step.held;
        ASSERT_EQ(ben.recorder.held().size(), held);
        ASSERT_EQ(ben.recorder.dropped().size(), dropped);
        if (!step.held) {
            EXPECT_EQ(ben.recorder.dropped().back().reason, step.reason);
            EXPECT_EQ(ben.recorder.dropped().back().from, std::string(step.from) == "10.0.0.9" ? "p1" : step.from);
        }
    }
    EXPECT_EQ(client.heldCount(), 5u);
    EXPECT_EQ(client.heldBytes(), 5 * each);

    // A message larger than a sender's share is never held.
    EXPECT_EQ(client.storeMessage(measurement("big", 4 * 400), "10.0.0.4"), -1);
    // Released messages give their bytes back to the store and the sender.
    ASSERT_EQ(client.removeMessage(ben.recorder.held().at(0).key), 0);
    EXPECT_EQ(client.heldBytes(), 4 * each);
    EXPECT_GE(client.storeMessage(measurement("m2", 400), "10.0.0.1"), 0);
    EXPECT_EQ(client.storeMessage(measurement("m3", 400), "10.0.0.3"), -1);
    std::filesystem::remove_all(folder);
}

// A held copy keeps its texts besides the body they came in, and the store
// counts both: messages whose texts are most of their body fill it twice as
// fast as their body lengths say.
TEST(Datasharing, HeldCopiesCountTheirTextsAsWellAsTheirBody)
{
    // Texts of 4000 and 16000 bytes around a 16-byte payload, so the texts make up almost all of
    // the body.
    CTCPMessage wordy("V", "U", std::string(4000, 'n'), std::uint64_t{1700000000}, kTCPMeasurement, "Ann", 2,
                      std::string(16000, 'h'), 0);
    const std::string payload(16, '\x01');
    wordy.setPayload(payload.data(), payload.size());
    const std::uint64_t onTheWire = wordy.bodyLength() + CTCPMessage::kHeaderSize;
    const auto folder = freshFolder();
    // The per-sender share is ten copies, so only the store's three-copy bound can refuse these
    // messages.
    Node ben(folder, "Ben", "7b", [onTheWire](CDatasharing::Options& options) {
        options.maxHeldBytes = 3 * onTheWire;
        options.maxHeldBytesPerSender = 10 * onTheWire;
    });
    // Only the first is held. Because its texts are counted besides its body, one copy costs at
    // least about twice its body, so a second copy would pass three times the wire size.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ben.client->receive(wordy, "10.0.0.1"), -1);
    EXPECT_EQ(ben.client->heldCount(), 1u);
    EXPECT_GE(ben.client->heldBytes(), 2 * wordy.bodyLength() - payload.size());
    ASSERT_EQ(ben.recorder.dropped().size(), 2u);
    EXPECT_EQ(ben.recorder.dropped()[0].reason, NDatasharing::DropReason::StoreFull);
    std::filesystem::remove_all(folder);
}

// The texts this engine builds stay far below what every engine accepts, and
// longer names are cut to the bounds (on a character's boundary) rather than
// sent for the peer to refuse.
TEST(Datasharing, OwnMessagesFitTheTextBounds)
{
    // The longest the front end gives: names and units of 256 bytes.
    const std::string longest(256, 'n');
    // Unit -1 makes the measurement use the unit text, so a long unit string also goes into a
    // text.
    auto pool = makePool(longest, 123456.0f, {0.0f, 0.1f}, {1.0f, 2.0f});
    pool->setYUnit(-1);
    pool->setYUnitText(longest);
    database::CVisualElement element;
    element.setElementName(longest);
    element.setCreator(longest);
    const CTCPMessage own[] = {CDatasharing::measurementMessage(*pool, longest, CDatasharing::hostTitle()),
                               CDatasharing::diagramMessage(element, 123456)};
    // Each text must be at most a quarter of its bound, not merely within it.
    for (const CTCPMessage& message : own)
        for (int i = 1; i <= CTCPMessage::kTextCount; ++i)
            EXPECT_LE(4 * message.text(i).size(), CTCPMessage::kMaxTextLengths.at(static_cast<std::size_t>(i - 1)))
                << message.text(5) << " text " << i << ": " << message.text(i);

    // Each appended sequence is three bytes, so euros has 12000 bytes.
    std::string euros;
    for (int i = 0; i < 4000; ++i)
        euros += "\xE2\x82\xAC";
    pool->setName(euros);
    pool->setYUnitText(euros);
    element.setElementName(euros);
    element.setCreator(euros);
    // The host title is 5000 bytes, well over a text's bound.
    CTCPMessage cut[] = {CDatasharing::measurementMessage(*pool, euros, std::string(5000, 'h')),
                         CDatasharing::diagramMessage(element, 0)};
    for (CTCPMessage& message : cut) {
        SCOPED_TRACE(message.text(5));
        // 4095 bytes is 1365 whole three-byte sequences, so the cut ends on a character boundary.
        EXPECT_EQ(message.text(3), euros.substr(0, 4095));
        EXPECT_EQ(message.text(6), euros.substr(0, 4095));
        // Feeding the wire form back through a reader shows the cut message parses completely,
        // with every byte consumed.
        CTCPMessageReader reader;
        const std::string wire = message.wire();
        CTCPMessageReader::Status status;
        EXPECT_EQ(reader.feed(wire.data(), wire.size(), status), wire.size());
        EXPECT_EQ(status, CTCPMessageReader::Status::Complete) << reader.error();
    }
    // 1023 bytes is 341 whole sequences.
    EXPECT_EQ(cut[0].text(1), euros.substr(0, 1023));
}

// While unannounced connections fill the engine's table, an announced peer
// still gets its documents through.
TEST(Datasharing, AnnouncedPeerGetsInWhileUnannouncedOnesFillTheTable)
{
    const auto folder = freshFolder();
    Node ann(folder, "Ann", "7a");
    Node ben(folder, "Ben", "7b");
    const std::string benId = ben.client->registeredName();
    ASSERT_TRUE(ann.recorder.waitPeer(benId));
    ASSERT_TRUE(ben.recorder.waitPeer(ann.client->registeredName()));
    // With one connection allowed on Ben's router, the squatter alone fills the table.
    ben.router.setMaxConnections(1);

    const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ben.client->port()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(squatter, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Sends only after the squatter holds the one slot, so Ann's connection must make room.
    ASSERT_TRUE(testsupport::waitUntil([&] { return ben.router.connectionCount() == 1; }, kWait));

    ann.documents[1] = makePool("Run 1", 10.0f, {0.0f, 0.1f}, {1.0f, 2.0f});
    ASSERT_TRUE(ann.client->sendFiles({1}, {benId}));
    ASSERT_TRUE(ben.recorder.waitUntil([](const Recorder& r) { return !r.m_received.empty(); }));
    ASSERT_TRUE(ann.recorder.waitUntil([](const Recorder& r) { return !r.m_results.empty(); }));
    EXPECT_TRUE(ann.recorder.results().at(0).ok());
    // The squatter was closed to make room.
    pollfd closed{squatter, POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    char byte;
    EXPECT_LE(::recv(squatter, &byte, 1, 0), 0);
    ::close(squatter);
    std::filesystem::remove_all(folder);
}

// The clients of one engine share its server: a second one does not fail to
// bind, and the server lives until the last one goes.
TEST(Datasharing, ClientsOfOneEngineShareOneServer)
{
    const auto folder = freshFolder();
    Node first(folder, "Ann", "7a");
    CDatasharing::Options options;
    options.port = first.client->port();  // taken already: shared, not bound again
    options.bonjour = first.bonjour.get();
    options.router = &first.router;
    options.log = [](const std::string&) {};
    // Same engine, router and discovery as the first client, so both sit behind one server.
    auto second = std::make_unique<CDatasharing>("Ann", "7a", options);
    EXPECT_EQ(second->port(), first.client->port());
    Recorder secondRecorder;
    second->setListener(&secondRecorder);

    // The client made last receives.
    second->onServiceFound(announcement("p1", "127.0.0.1"));
    sendFromLoopback(first.client->port(), measurement("to second", 16));
    ASSERT_TRUE(secondRecorder.waitUntil([](const Recorder& r) { return !r.m_received.empty(); }));

    // Gone, it hands receiving back to the first.
    second.reset();
    // The first client's peer list has no p1, so it needs the announcement too before the message
    // counts as received.
    first.client->onServiceFound(announcement("p1", "127.0.0.1"));
    sendFromLoopback(first.client->port(), measurement("to first", 16));
    ASSERT_TRUE(first.recorder.waitUntil([](const Recorder& r) { return !r.m_received.empty(); }));
    EXPECT_EQ(first.recorder.received().at(0).message.text(3), "to first");
    std::filesystem::remove_all(folder);
}

TEST(Datasharing, ServerTreeRoundTrip)
{
    Server server;
    server.nameid = "id";
    server.name = "Ann";
    server.ver = "0.0.1";
    server.kind = "Desktop/Laptop";
    server.classs = "7a";
    server.state = "Updated";
    server.blocked = true;
    server.port = 1234;
    // Keys come in a fixed order, and send appears although the test never set it.
    const auto tree = CDatasharing::serverToPtree(server);
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"nameid", "name", "ver", "kind", "classs", "state", "blocked", "send"}));
    EXPECT_EQ(tree.get<std::string>("blocked"), "true");
    // The tree has no port or addresses, so the rebuilt server has port -1 and no addresses.
    const Server back("id", tree);
    EXPECT_EQ(back.name, "Ann");
    EXPECT_EQ(back.classs, "7a");
    EXPECT_TRUE(back.blocked);
    EXPECT_TRUE(back.send);
    EXPECT_EQ(back.port, -1);
    EXPECT_TRUE(back.addresses.empty());
}

// A port that cannot be bound: the constructor throws and leaves nothing
// behind, so that a later client of the same discovery starts.
TEST(Datasharing, PortInUseThrowsAndALaterClientStarts)
{
    // Listening on a system-chosen port of every address, so binding that port again must fail.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const auto folder = freshFolder();
    Node node(folder, "Ben", "7b");
    const auto options = [&](int port) {
        CDatasharing::Options options;
        options.port = port;
        options.bonjour = node.bonjour.get();
        options.router = &node.router;
        options.log = [](const std::string&) {};
        return options;
    };
    // The node's engine is in use: a client of another discovery makes its own.
    dnssd::SimulatedOptions simulated;
    simulated.folder = folder;
    simulated.log = [](const std::string&) {};
    std::string why;
    NBonjour::CMacBonjour other(dnssd::openSimulatedBackend(simulated, why), [](const std::string&) {});
    CTCPConnectionManager otherRouter;
    auto taken = options(ntohs(address.sin_port));
    taken.bonjour = &other;
    taken.router = &otherRouter;
    EXPECT_THROW(CDatasharing("Ann", "7a", taken), std::exception);
    auto free = options(0);
    free.bonjour = &other;
    free.router = &otherRouter;
    // This client starts on the same discovery, so the failed construction left nothing behind
    // that blocks it.
    CDatasharing later("Ann", "7a", free);
    EXPECT_GT(later.port(), 0);
    ::close(blocker);
    std::filesystem::remove_all(folder);
}

}  // namespace
