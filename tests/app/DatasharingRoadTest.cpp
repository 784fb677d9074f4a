// Data sharing between two engine processes on one machine: each with its own
// application folder and sharing port, both announcing themselves in one
// simulated DNS-SD folder. Tabs switch sharing on, find the other engine,
// send measurements and diagrams, block the other engine and release or
// drop what it sent; hostile raw peers neither stall nor swell the engine.
#include "tests/support/DatasharingWire.h"
#include "tests/support/PushTab.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SqlQuery.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using testsupport::EngineProcess;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::TempDir;
using testsupport::WsMessage;

namespace {

constexpr auto kWait = testsupport::kRoadTimeout;

std::optional<ptree> jsonOf(const std::string& text)
{
    try {
        return parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A tab of these tests.
class Tab : public testsupport::PushTab {
public:
    Tab() : PushTab(kWait) {}
    Frame request(int type, const std::string& context)
    {
        auto reply = PushTab::request(type, context);
        EXPECT_TRUE(reply) << "no reply to command " << type;
        return reply.value_or(Frame{});
    }
    ptree tree(int type, const std::string& context)
    {
        const Frame reply = request(type, context);
        return jsonOf(reply.payload).value_or(ptree{});
    }
};

// A text push of that name ("callID" given), as a tree.
std::optional<ptree> textPush(const WsMessage& message, const std::string& name)
{
    if (message.binary)
        return std::nullopt;
    auto tree = jsonOf(message.payload);
    if (!tree || tree->get("name", "") != name)
        return std::nullopt;
    return tree;
}

// The peer-update push about the engine whose user has that name.
std::function<bool(const WsMessage&)> peerUpdate(const std::string& userName)
{
    return [userName](const WsMessage& message) {
        auto tree = textPush(message, "broadCastDatasharingUpdate");
        return tree && tree->get("callID", "") == "28" && tree->get("context.name", "") == userName &&
               tree->get("context.state", "") != "Removed";
    };
}

// The held-message push of the document of that name.
std::function<bool(const WsMessage&)> heldNotice(const std::string& document)
{
    return [document](const WsMessage& message) {
        auto tree = textPush(message, "datasharingfromblocked");
        return tree && tree->get("nameofmessage", "") == document;
    };
}

bool anyHeldNotice(const WsMessage& message)
{
    return textPush(message, "datasharingfromblocked").has_value();
}

bool receivedNotice(const WsMessage& message)
{
    auto frame = testsupport::frameOf(message);
    return frame && frame->kind == 2 && frame->code == 29;
}

int receivedCount(const WsMessage& message)
{
    auto frame = testsupport::frameOf(message);
    auto tree = frame ? jsonOf(frame->payload) : std::nullopt;
    return tree ? tree->get("measurementReceived", -1) : -1;
}

// The data sets of the open project as command 1 lists them, by id.
std::map<int, ptree> dataSets(Tab& tab)
{
    std::map<int, ptree> sets;
    const ptree list = tab.tree(1, "{}");
    if (auto entries = list.get_child_optional("datapool"))
        for (const auto& [key, entry] : *entries)
            if (!entry.empty())
                sets[entry.get("data.fileid", -1)] = entry;
    return sets;
}

int idNamed(const std::map<int, ptree>& sets, const std::string& name)
{
    for (const auto& [id, entry] : sets)
        if (entry.get("data.filename", "") == name)
            return id;
    return -1;
}

// The stored samples of a data set, as the engine's database holds them.
std::string storedSamples(const std::filesystem::path& folder, int id)
{
    const auto rows = testsupport::query(folder / "Ondara.db", "select file from files where id=" + std::to_string(id));
    return rows.size() == 1 ? rows[0].at(0) : std::string("(none)");
}

// Connects a plain TCP socket from the local address to 127.0.0.1:port; -1
// when refused.
int connectFrom(const char* from, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // A send that the engine never takes gives up instead of blocking.
    timeval bound{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kWait).count()), 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool accepts(std::uint16_t port)
{
    const int fd = connectFrom("127.0.0.1", port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A raw peer that does not follow the protocol.
class RawPeer {
public:
    RawPeer(const char* from, std::uint16_t port) : m_fd(connectFrom(from, port)) {}
    ~RawPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool ok() const { return m_fd >= 0; }
    void send(const std::string& bytes)
    {
        for (std::size_t at = 0; m_fd >= 0 && at < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
        }
    }
    // True when the engine closes the connection within the bound.
    bool waitClosed()
    {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
                return false;
            char buffer[4096];
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }
    // True when the connection is still open and nothing has come on it.
    bool open()
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    int m_fd = -1;
};

using testsupport::datasharingHeader;

// A whole message of the kind's name with an empty payload.
std::string message(const std::string& kind, std::int32_t follow)
{
    const std::vector<std::string> texts = {"", "", "x", "", kind, "", "", ""};
    std::vector<std::uint32_t> lengths;
    std::string body;
    for (const auto& text : texts) {
        lengths.push_back(static_cast<std::uint32_t>(text.size()));
        body += text;
    }
    return datasharingHeader(body.size(), lengths, follow) + body;
}

// A measurement of two samples named by text 3.
std::string measurement(const std::string& name, std::int32_t follow)
{
    const std::vector<std::string> texts = {"V", "", name, "", "measurement", "", "", ""};
    std::vector<std::uint32_t> lengths;
    std::string body;
    for (const auto& text : texts) {
        lengths.push_back(static_cast<std::uint32_t>(text.size()));
        body += text;
    }
    body += std::string(16, '\0');
    return datasharingHeader(body.size(), lengths, follow) + body;
}

// One engine process with its own folder, ports and a logged-in tab with a
// project open.
struct Engine {
    TempDir dir;
    std::uint16_t port = testsupport::freePort();
    std::uint16_t sharingPort = testsupport::freePort();
    std::optional<EngineProcess> process;
    Tab tab;

    void start(const std::filesystem::path& dnssd)
    {
        std::ofstream ini(dir.path() / "zeldim.ini");
        ini << "[Communication]\nwebSocketPort=" << port << "\n[Datasharing]\nport=" << sharingPort
            << "\nmaxFileSize=64\n";
        ini.close();
        process.emplace(dir.path(), std::map<std::string, std::string>{{"ONDARA_SIMULATED_DNSSD", dnssd.string()}});
    }
    void open(const std::string& user)
    {
        ASSERT_TRUE(process->waitListening(port, kWait)) << process->output();
        ASSERT_TRUE(tab.connect(port));
        ASSERT_TRUE(tab.logIn(user)) << process->output();
        ASSERT_GE(tab.tree(9, R"({"projectid":"shared"})").get("project.id", -1), 0);
    }
    // Switches sharing; the "answere" text.
    std::string share(bool on) { return tab.tree(65, on ? R"({"on":true})" : R"({"on":false})").get("answere", ""); }
    // The name id the other engine, whose user has that name, goes by.
    std::string findPeer(const std::string& userName)
    {
        auto update = tab.take(peerUpdate(userName));
        return update ? textPush(*update, "broadCastDatasharingUpdate")->get("context.nameid", "") : "";
    }
    // Sends the documents to the peer; the command's boolean reply.
    std::string send(const std::vector<int>& ids, const std::string& peer)
    {
        std::string list;
        for (const int id : ids)
            list += (list.empty() ? "" : ",") + std::to_string(id);
        return tab.request(67, R"({"ids":[)" + list + R"(],"names":[")" + peer + R"("]})").payload;
    }
};

class DatasharingRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        a.start(dnssd.path());
        b.start(dnssd.path());
        ASSERT_NO_FATAL_FAILURE(a.open("ann"));
        ASSERT_NO_FATAL_FAILURE(b.open("ben"));

        // Two data sets made in A from a column text: Pendulum (3 samples)
        // and Spring (4).
        ptree import;
        const auto texts = [](const std::string& text) {
            ptree array;
            array.push_back({"", ptree(text)});
            return array;
        };
        const std::string csv =
            testsupport::readFile(std::string(ONDARA_TEST_DATA_DIR) + "/exchange/two-data-sets.csv");
        import.add_child("data", texts(csv));
        import.add_child("name", texts("measured.csv"));
        import.add_child("size", texts(std::to_string(csv.size())));
        import.add_child("path", texts("C:/fakepath/measured.csv"));
        ASSERT_EQ(a.tab.tree(78, testsupport::jsonText(import, false)).get("answere", ""), "true");
        sent = dataSets(a.tab);
        pendulum = idNamed(sent, "Pendulum");
        spring = idNamed(sent, "Spring");
        ASSERT_GE(pendulum, 0);
        ASSERT_GE(spring, 0);

        ASSERT_EQ(a.share(true), "true");
        ASSERT_EQ(b.share(true), "true");
        annId = b.findPeer("ann");
        ASSERT_FALSE(annId.empty()) << b.process->output();
        benId = a.findPeer("ben");
        ASSERT_FALSE(benId.empty()) << a.process->output();
    }
    void TearDown() override
    {
        // The engines end cleanly once their tabs close, sharing or not.
        a.tab.close();
        b.tab.close();
        for (Engine* engine : {&a, &b})
            if (engine->process && !HasFailure())
                EXPECT_EQ(engine->process->waitExit(kWait), 0) << engine->process->output();
    }

    TempDir dnssd;
    Engine a;
    Engine b;
    std::string annId;  // A as B knows it
    std::string benId;  // B as A knows it
    std::map<int, ptree> sent;  // A's data sets
    int pendulum = -1;
    int spring = -1;
};

TEST_F(DatasharingRoad, MeasurementsArriveHeldOnesAreReleasedOrDroppedAndSharingSwitchesOff)
{
    EXPECT_EQ(a.share(true), "false");  // on already

    // A batch of both data sets arrives as equal data sets, with one notice.
    ASSERT_EQ(a.send({pendulum, spring}, benId), "true");
    auto notice = b.tab.take(receivedNotice);
    ASSERT_TRUE(notice) << b.process->output();
    EXPECT_EQ(receivedCount(*notice), 2);
    auto got = dataSets(b.tab);
    ASSERT_EQ(got.size(), 2u);
    for (const int id : {pendulum, spring}) {
        const ptree& mine = sent.at(id);
        const std::string name = mine.get("data.filename", "");
        SCOPED_TRACE(name);
        const int theirs = idNamed(got, name);
        ASSERT_GE(theirs, 0);
        EXPECT_EQ(got.at(theirs).get("yunit", ""), mine.get("yunit", "?"));
        EXPECT_EQ(got.at(theirs).get("xunit", ""), mine.get("xunit", "?"));
        EXPECT_EQ(got.at(theirs).get("data.creationdate", ""), mine.get("data.creationdate", "?"));
        EXPECT_EQ(storedSamples(b.dir.path(), theirs), storedSamples(a.dir.path(), id));
    }

    // A diagram from an unblocked peer is ignored; the measurement after it
    // in the same batch is imported.
    const auto diagramReply = a.tab.request(1, R"({"function":"makeDiagramm","c":{"params":{"id":)" +
                                                   std::to_string(pendulum) + "}}}");
    ASSERT_NE(diagramReply.payload, "");
    const ptree visuals = a.tab.tree(6, "{}");
    int diagram = -1;
    if (auto list = visuals.get_child_optional("visuals"))
        for (const auto& [key, entry] : *list)
            diagram = std::max(diagram, entry.get("id", -1));
    ASSERT_GE(diagram, 0) << diagramReply.payload;
    ASSERT_EQ(a.send({diagram, pendulum}, benId), "true");
    notice = b.tab.take(receivedNotice);
    ASSERT_TRUE(notice);
    EXPECT_EQ(receivedCount(*notice), 1);
    EXPECT_EQ(dataSets(b.tab).size(), 3u);
    EXPECT_FALSE(b.tab.seen(anyHeldNotice));

    // B blocks A: what A sends is held and told, not imported.
    ASSERT_EQ(b.tab.request(66, R"({"servers":{")" + annId + R"(":{"blocked":"true"}}})").payload, "true");
    ASSERT_EQ(a.send({pendulum}, benId), "true");
    auto held = b.tab.take(heldNotice("Pendulum"));
    ASSERT_TRUE(held) << b.process->output();
    ptree heldTree = *textPush(*held, "datasharingfromblocked");
    EXPECT_EQ(heldTree.get("callID", ""), "31");
    EXPECT_EQ(heldTree.get("context.nameid", ""), annId);
    EXPECT_EQ(heldTree.get("context.name", ""), "ann");
    const std::string firstKey = heldTree.get("savedmessage", "");
    ASSERT_FALSE(firstKey.empty());
    EXPECT_EQ(dataSets(b.tab).size(), 3u);

    // Released unblocked, it is imported.
    const auto release = [&](bool blocked, const std::string& key) {
        const Frame reply = b.tab.request(68, std::string(R"({"blocked":)") + (blocked ? "true" : "false") +
                                                  R"(,"number":)" + key + R"(,"nameid":")" + annId + "\"}");
        EXPECT_EQ(reply.kind, 5);
        EXPECT_EQ(reply.payload, "");
    };
    release(false, firstKey);
    notice = b.tab.take(receivedNotice);
    ASSERT_TRUE(notice);
    EXPECT_EQ(receivedCount(*notice), 1);
    got = dataSets(b.tab);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(storedSamples(b.dir.path(), got.rbegin()->first), storedSamples(a.dir.path(), pendulum));

    // Released blocked, it is dropped: a later release finds nothing.
    ASSERT_EQ(a.send({spring}, benId), "true");
    held = b.tab.take(heldNotice("Spring"));
    ASSERT_TRUE(held);
    const std::string secondKey = textPush(*held, "datasharingfromblocked")->get("savedmessage", "");
    ASSERT_FALSE(secondKey.empty());
    release(true, secondKey);
    release(false, secondKey);
    EXPECT_EQ(dataSets(b.tab).size(), 4u);

    // A diagram from a blocked peer is held.
    ASSERT_EQ(a.send({diagram}, benId), "true");
    held = b.tab.take(anyHeldNotice);
    ASSERT_TRUE(held);
    const std::string diagramKey = textPush(*held, "datasharingfromblocked")->get("savedmessage", "");
    ASSERT_FALSE(diagramKey.empty());
    release(true, diagramKey);
    EXPECT_EQ(dataSets(b.tab).size(), 4u);
    EXPECT_FALSE(b.tab.seen(receivedNotice));

    // Open connections: one tab each, two once B has a second.
    EXPECT_EQ(a.tab.tree(69, R"({"action":"askforsessions"})").get("answere.numberofsessions", ""), "1");
    EXPECT_EQ(b.tab.tree(69, R"({"action":"askforsessions"})").get("answere.numberofsessions", ""), "1");
    {
        Tab second;
        ASSERT_TRUE(second.connect(b.port));
        ASSERT_TRUE(second.logIn("ben"));
        EXPECT_EQ(second.tree(69, R"({"action":"askforsessions"})").get("answere.numberofsessions", ""), "2");
        second.close();
    }
    // This computer's addresses: "[" then "<address>:0;" for each, then "]".
    const Frame addresses = b.tab.request(57, "{}");
    EXPECT_EQ(addresses.kind, 2);
    const std::string& text = addresses.payload;
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), ']');
    std::stringstream entries(text.substr(1, text.size() - 2));
    for (std::string entry; std::getline(entries, entry, ';');)
        EXPECT_TRUE(entry.size() > 2 && entry.compare(entry.size() - 2, 2, ":0") == 0) << text;

    // Sharing off closes B's sharing port; on again, it listens again.
    ASSERT_TRUE(accepts(b.sharingPort));
    EXPECT_EQ(b.share(false), "false");
    EXPECT_FALSE(accepts(b.sharingPort));
    EXPECT_EQ(b.share(true), "true");
    EXPECT_TRUE(testsupport::waitUntil([&] { return accepts(b.sharingPort); }, kWait, 10ms));
}

// A name of 60 MB is refused with its header, before its bytes arrive; a
// batch whose sender closes before its last message is still told to the
// tab.
TEST_F(DatasharingRoad, AnOverlongNameIsRefusedAndACutBatchIsTold)
{
    RawPeer longName("127.0.0.20", b.sharingPort);
    ASSERT_TRUE(longName.ok());
    const std::uint32_t sixtyMegabytes = 60u << 20;
    longName.send(datasharingHeader(sixtyMegabytes + 27, {0, 0, sixtyMegabytes, 0, 11}, 0) +
                  std::string(4096, '\x01'));
    EXPECT_TRUE(longName.waitClosed());
    {
        RawPeer cut("127.0.0.21", b.sharingPort);
        ASSERT_TRUE(cut.ok());
        cut.send(measurement("Cut 1", 5) + measurement("Cut 2", 4));
    }
    ASSERT_TRUE(b.tab.take(heldNotice("Cut 2"))) << b.process->output();
    EXPECT_EQ(b.tab.request(17, "{}").code, 0);
}

TEST_F(DatasharingRoad, HostilePeersNeitherStallNorSwellTheEngine)
{
    const long before = testsupport::residentKb(b.process->pid());
    ASSERT_GT(before, 0);

    // From addresses of their own, so that A's connections from 127.0.0.1
    // are not taken for a second connection of theirs.
    RawPeer huge("127.0.0.2", b.sharingPort);
    huge.send(datasharingHeader(std::uint64_t{1} << 62, {}, 0));
    RawPeer endless("127.0.0.3", b.sharingPort);
    endless.send(datasharingHeader(0, {}, 0x7FFFFFFF));
    RawPeer garbage("127.0.0.4", b.sharingPort);
    garbage.send("GET / HTTP/1.1\r\nHost: engine\r\n\r\n" + std::string(64, '\xFF'));
    // Valid messages whose follow count never counts down.
    RawPeer repeating("127.0.0.5", b.sharingPort);
    std::string same;
    for (int i = 0; i < 40; ++i)
        same += message("picture", 4090);
    repeating.send(same);
    // Peers that announce a large body, send a little of it and stall: the
    // body must grow with what arrives, not with what is announced.
    std::vector<std::unique_ptr<RawPeer>> slow;
    for (int i = 0; i < 8; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i);
        slow.push_back(std::make_unique<RawPeer>(from.c_str(), b.sharingPort));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send(datasharingHeader(std::uint64_t{48} << 20, {1, 1, 1, 1, 11}, 0) + "abcdmeasurement" +
                          std::string(1000, '\x01'));
    }
    for (RawPeer* peer : {&huge, &endless, &garbage, &repeating})
        EXPECT_TRUE(peer->waitClosed());

    // The engine still answers its tab, and A still gets through.
    EXPECT_EQ(b.tab.request(17, "{}").code, 0);
    ASSERT_EQ(a.send({pendulum}, benId), "true");
    const auto notice = b.tab.take(receivedNotice);
    ASSERT_TRUE(notice) << b.process->output();
    EXPECT_EQ(receivedCount(*notice), 1);
    EXPECT_EQ(dataSets(b.tab).size(), 1u);
    for (const auto& peer : slow)
        EXPECT_TRUE(peer->open());
    EXPECT_FALSE(b.tab.seen(anyHeldNotice));

    const long after = testsupport::residentKb(b.process->pid());
    EXPECT_LT(after, before + 64 * 1024) << "before " << before << " kB, after " << after << " kB";
}

}  // namespace
