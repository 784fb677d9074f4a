// Data sharing of a session against a bare client of another engine over
// loopback: imports, held messages and their release, and the session ending
// while messages arrive.
#include "common/UnitText.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/VisualElement.h"
#include "session/SessionDatasharing.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/DatasharingSetup.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using NDatasharing::Server;
using boost::property_tree::ptree;

constexpr auto kWait = std::chrono::seconds(60);

std::unique_ptr<database::DataPool> makePool(const std::string& name, const std::vector<float>& x,
                                             const std::vector<float>& y)
{
    auto pool = std::make_unique<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName(name);
    pool->setSampleRate(100.0f);
    pool->setYUnit(11);
    pool->setXUnit(2);
    pool->setSensorType(42);
    pool->setColor("#80FF0010");
    pool->setCreationDate(std::time_t{1700000000});
    pool->setSamples(x, y);
    return pool;
}

ptree parse(const std::string& text)
{
    ptree tree;
    std::istringstream in(text);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
    }
    return tree;
}

class SessionDatasharingTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        testsupport::logInSession(*session, "sharer");
        ASSERT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
        session->datasharing().setOptionsAdjuster([this](CDatasharing::Options& options) {
            own.adjust(options);
            adjustOwn(options);
        });
        ASSERT_TRUE(command([&] { return session->enableDatasharing(true); }));
        peer = std::make_unique<CDatasharing>("Ann", "7a", other.options());
        sessionName = session->datasharing().client()->registeredName();
        peerName = peer->registeredName();
        ASSERT_FALSE(sessionName.empty());
        ASSERT_FALSE(peerName.empty());
        // Each side knows the other: the session has told its tab.
        ASSERT_TRUE(waitUntil([&] { return noticeCount("broadCastDatasharingUpdate", peerName) > 0; }));
        ASSERT_TRUE(waitUntil([&] {
            for (const Server& server : peer->peers())
                if (server.nameid == sessionName)
                    return true;
            return false;
        }));
        initialFiles = dataSetCount();
    }
    void TearDown() override
    {
        peer.reset();
        TabSessionTest::TearDown();
    }

    // Options of the session's own client beyond the test engine's.
    virtual void adjustOwn(CDatasharing::Options&) {}

    template <class Work>
    auto command(Work work) -> decltype(work())
    {
        decltype(work()) result{};
        EXPECT_TRUE(session->runAsCommand([&] { result = work(); }));
        return result;
    }
    bool waitUntil(const std::function<bool()>& condition)
    {
        return testsupport::waitUntil(condition, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    }

    // The batch as the peer sends it: measurements named by the texts, a
    // diagram where the text is "diagram".
    std::vector<CTCPMessage> batch(const std::vector<std::string>& names)
    {
        std::vector<CTCPMessage> messages;
        for (const auto& name : names) {
            if (name == "diagram") {
                database::CVisualElement element;
                element.setElementName("Diagram");
                messages.push_back(CDatasharing::diagramMessage(element, 0));
            } else {
                auto pool = makePool(name, {0.0f, 0.01f, 0.02f}, {1.5f, -2.25f, 3.0f});
                messages.push_back(CDatasharing::measurementMessage(*pool, "Ann", "host"));
            }
        }
        for (std::size_t i = 0; i < messages.size(); ++i)
            messages[i].setFollowCount(static_cast<std::int32_t>(messages.size() - 1 - i));
        return messages;
    }
    void send(const std::vector<std::string>& names)
    {
        const auto result = peer->sendMessages(batch(names), {sessionName});
        ASSERT_TRUE(result.ok());
    }
    void block(bool blocked)
    {
        Server server;
        server.nameid = peerName;
        server.blocked = blocked;
        EXPECT_EQ(command([&] { return session->setSharingServer(server); }), 1);
    }
    void release(bool blocked, const std::string& nameid)
    {
        ptree request;
        request.put("blocked", blocked);
        request.put("nameid", nameid);
        session->runAsCommand([&] { session->releaseHeldMessages(request); });
    }

    // Text notices of that name whose text holds the part.
    std::vector<ptree> notices(const std::string& name, const std::string& part = "")
    {
        std::vector<ptree> found;
        for (const auto& text : texts())
            if (text.find(part) != std::string::npos) {
                ptree tree = parse(text);
                if (tree.get("name", "") == name)
                    found.push_back(tree);
            }
        return found;
    }
    std::size_t noticeCount(const std::string& name, const std::string& part = "")
    {
        return notices(name, part).size();
    }
    // The code-29 pushes' counts.
    std::vector<std::string> receivedCounts()
    {
        std::vector<std::string> counts;
        for (const auto& frame : pushes())
            if (frame.code == 29 && frame.kind == 2)
                counts.push_back(parse(frame.payload).get("measurementReceived", "?"));
        return counts;
    }
    std::vector<std::shared_ptr<database::DataPool>> dataSets()
    {
        std::vector<std::shared_ptr<database::DataPool>> pools;
        session->runAsCommand([&] {
            for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
                if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
                    pools.push_back(pool);
        });
        return pools;
    }
    std::size_t dataSetCount() { return dataSets().size(); }
    std::vector<std::string> importedNames()
    {
        std::vector<std::string> names;
        const auto pools = dataSets();
        for (std::size_t i = initialFiles; i < pools.size(); ++i)
            names.push_back(pools[i]->getName());
        return names;
    }
    std::size_t heldInStore()
    {
        return command([&] { return session->datasharing().client()->heldCount(); });
    }

    testsupport::TempDir folder;
    testsupport::SimulatedSharing own{folder.path()};
    testsupport::SimulatedSharing other{folder.path()};
    std::unique_ptr<CDatasharing> peer;
    std::string sessionName;
    std::string peerName;
    std::size_t initialFiles = 0;
};

}  // namespace

TEST_F(SessionDatasharingTest, BatchFromAnUnblockedSenderBecomesDataSets)
{
    send({"Run 1", "Run 2", "Run 3"});
    ASSERT_TRUE(waitUntil([&] { return !receivedCounts().empty(); }));
    EXPECT_EQ(receivedCounts(), std::vector<std::string>{"3"});
    EXPECT_EQ(importedNames(), (std::vector<std::string>{"Run 1", "Run 2", "Run 3"}));

    const auto pools = dataSets();
    const auto sent = batch({"Run 1"}).front();
    for (std::size_t i = initialFiles; i < pools.size(); ++i) {
        const auto& pool = pools[i];
        EXPECT_TRUE(session->getMeasurementManager().findContainer(core::CDataContainer::nameFor(pool->getId()), true,
                                                                   false))
            << pool->getName();
        EXPECT_TRUE(SQLiteDatabase::getInstance().loadFile(pool->getId())) << "stored at once";
        EXPECT_EQ(pool->getProjectId(), session->getProject().getId());
        EXPECT_EQ(pool->getXSensorType(), 257);
        EXPECT_EQ(pool->getSensorType(), 42);
        EXPECT_EQ(pool->getStrYSensorType(), "42");
        // The units travel as texts.
        EXPECT_EQ(pool->getXUnit(), unitFromString(unitToString(2)));
        EXPECT_EQ(pool->getYUnit(), unitFromString(unitToString(11)));
        EXPECT_EQ(pool->getColorString(), "#80FF0010");
        EXPECT_EQ(pool->getAuthor(), "Ann");
        EXPECT_EQ(pool->getCreationDate(), CSessionDatasharing::getMessageTime(sent));
        EXPECT_NEAR(pool->getSampleRate(), 100.0f, 0.01f);
        std::vector<float> x, y;
        ASSERT_EQ(pool->getSamples(x, y), 3u);
        EXPECT_EQ(y, (std::vector<float>{1.5f, -2.25f, 3.0f}));
    }
    EXPECT_EQ(heldInStore(), 0u);
}

TEST_F(SessionDatasharingTest, HeldBatchIsReleasedInTheOrderItCame)
{
    block(true);
    send({"Held 1", "Held 2", "Held 3"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") > 0; }));
    const auto held = notices("datasharingfromblocked");
    ASSERT_EQ(held.size(), 1u);
    const auto keys = session->datasharing().heldKeys();
    ASSERT_EQ(keys.count(peerName), 1u);
    ASSERT_EQ(keys.at(peerName).size(), 3u);
    EXPECT_EQ(held[0].get("savedmessage", ""), std::to_string(keys.at(peerName).back()));
    EXPECT_EQ(held[0].get("nameofmessage", ""), "Held 3");
    EXPECT_EQ(held[0].get("callID", ""), "31");
    EXPECT_EQ(held[0].get("context.nameid", ""), peerName);
    EXPECT_EQ(held[0].get("context.blocked", ""), "true");
    EXPECT_EQ(heldInStore(), 3u);
    EXPECT_TRUE(importedNames().empty());

    // Another sender's name releases nothing.
    release(false, "someone else");
    EXPECT_EQ(heldInStore(), 3u);

    release(false, peerName);
    EXPECT_EQ(importedNames(), (std::vector<std::string>{"Held 1", "Held 2", "Held 3"}));
    EXPECT_EQ(receivedCounts(), std::vector<std::string>{"3"});
    EXPECT_EQ(heldInStore(), 0u);
    EXPECT_TRUE(session->datasharing().heldKeys().empty());
}

TEST_F(SessionDatasharingTest, ReleaseOfABlockedSenderDropsItsMessages)
{
    block(true);
    // The diagram's key, which ends the batch, is held too.
    send({"Dropped", "diagram"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") > 0; }));
    EXPECT_EQ(notices("datasharingfromblocked")[0].get("nameofmessage", ""), "Diagram");
    EXPECT_EQ(heldInStore(), 2u);

    release(true, peerName);
    EXPECT_EQ(heldInStore(), 0u);
    EXPECT_TRUE(session->datasharing().heldKeys().empty());
    EXPECT_TRUE(importedNames().empty());

    // A held diagram is dropped by the release of an unblocked sender too.
    send({"Imported", "diagram"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") > 1; }));
    block(false);
    release(false, peerName);
    EXPECT_EQ(importedNames(), std::vector<std::string>{"Imported"});
    // The diagram ended the batch.
    EXPECT_EQ(receivedCounts(), std::vector<std::string>{"1"});
    EXPECT_EQ(heldInStore(), 0u);
}

TEST_F(SessionDatasharingTest, DiagramFromAnUnblockedSenderChangesNothing)
{
    // The measurement after the diagram shows when both have been handled.
    send({"diagram", "After"});
    ASSERT_TRUE(waitUntil([&] { return !receivedCounts().empty(); }));
    EXPECT_EQ(receivedCounts(), std::vector<std::string>{"1"});
    EXPECT_EQ(importedNames(), std::vector<std::string>{"After"});
    EXPECT_EQ(heldInStore(), 0u);
    EXPECT_EQ(noticeCount("datasharingfromblocked"), 0u);
}

TEST_F(SessionDatasharingTest, SwitchingOnTwiceMakesOneClient)
{
    CDatasharing* first = session->datasharing().client();
    EXPECT_FALSE(command([&] { return session->enableDatasharing(true); }));
    EXPECT_EQ(session->datasharing().client(), first);
    EXPECT_FALSE(command([&] { return session->enableDatasharing(false); }));
    EXPECT_EQ(session->datasharing().client(), nullptr);
    EXPECT_FALSE(command([&] { return session->enableDatasharing(false); }));
    // Off: nothing to act on.
    EXPECT_EQ(command([&] { return session->setSharingServer(Server()); }), -1);
    EXPECT_FALSE(command([&] { return session->shareDataFiles({1}, {peerName}); }));
    // The port was given back: sharing starts again.
    EXPECT_TRUE(command([&] { return session->enableDatasharing(true); }));
}

TEST_F(SessionDatasharingTest, ImportWithoutProjectOrSamplesIsDropped)
{
    auto tooShort = batch({"Short"}).front();
    const float one[2] = {0.0f, 1.0f};
    tooShort.setPayload(one, sizeof one);
    CTCPMessage badHeader = batch({"No sensor"}).front();
    badHeader = CTCPMessage(badHeader.text(1), badHeader.text(2), badHeader.text(3), badHeader.text(4),
                            badHeader.text(5), badHeader.text(6), badHeader.text(7), "<sensor>abc</sensor>");
    const auto good = batch({"Good"}).front();
    badHeader.setPayload(good.payload(), static_cast<std::size_t>(good.payloadSize()));
    EXPECT_EQ(command([&] { return session->measurementReceived(tooShort); }), -1);
    EXPECT_EQ(command([&] { return session->measurementReceived(badHeader); }), 0);
    const auto pools = dataSets();
    ASSERT_EQ(pools.size(), initialFiles + 1);
    EXPECT_EQ(pools.back()->getSensorType(), 0);

    session->runAsCommand([&] { session->getProject() = database::DBProjectFile(); });
    EXPECT_EQ(command([&] { return session->measurementReceived(good); }), -1);
}

// A measurement the store refuses is not left in the open project unsaved.
TEST_F(SessionDatasharingTest, AnImportTheStoreRefusesLeavesTheProjectAsItWas)
{
    const auto good = batch({"Good"}).front();
    auto& db = SQLiteDatabase::getInstance();
    const std::size_t before = dataSetCount();
    db.setBusyTimeout(std::chrono::milliseconds(20));
    {
        teststore::OutsideLock lock(db.getPath(), teststore::OutsideLock::kWriting);
        ASSERT_TRUE(lock.held());
        session->runAsCommand([&] { EXPECT_THROW(session->measurementReceived(good), std::runtime_error); });
    }
    db.setBusyTimeout(SQLiteDatabase::kBusyTimeout);
    EXPECT_EQ(dataSetCount(), before);
    EXPECT_EQ(command([&] { return session->measurementReceived(good); }), 0);
    EXPECT_EQ(dataSetCount(), before + 1);
}

// The session ends while a peer keeps sending: its destructor ends the
// client and the import thread without waiting on either side.
TEST_F(SessionDatasharingTest, SessionEndsWhileMessagesArrive)
{
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < 500 && !stop; ++i) {
            if (!peer->sendMessages(batch({"Stream a", "Stream b"}), {sessionName}).ok())
                return;
            ++sent;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return !receivedCounts().empty(); }));
    sessions.take(handle);
    session.reset();
    stop = true;
    sender.join();
    EXPECT_GT(sent.load(), 0);
}

namespace {

// The session's client holds at most two messages of one sender.
class SessionDatasharingLimitsTest : public SessionDatasharingTest {
protected:
    void adjustOwn(CDatasharing::Options& options) override { options.maxHeldPerSender = 2; }
};

// What the peer's client receives.
class Inbox : public NDatasharing::IListener {
public:
    void onServerUpdate(const Server&) override {}
    void onMessageHeld(int, const CTCPMessage&, const Server&) override {}
    void onMessageReceived(const CTCPMessage& message, const Server&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    std::vector<CTCPMessage> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<CTCPMessage> m_messages;
};

// A loopback port where nothing listens any more.
std::uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A measurement of two samples named by text 3, on the wire.
std::string wireOf(const std::string& name, std::int32_t follow)
{
    CTCPMessage message("V", "U", name, std::uint64_t{1700000000}, kTCPMeasurement, "Ann", 2, "<sensor>1</sensor>",
                        follow);
    const float samples[] = {0.0f, 0.01f, 1.0f, 2.0f};
    message.setPayload(samples, sizeof samples);
    return message.wire();
}

// Sends the bytes to the port from a loopback address that no engine
// announced, ends the sending side and waits until the engine has closed
// the connection (so it has handled everything sent).
bool sendRaw(const char* from, std::uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    bool closed = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
                break;
            char buffer[256];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                closed = true;
                break;
            }
        }
    }
    ::close(fd);
    return closed;
}

}  // namespace

// Held messages are told even when the batch's last one does not fit; drops
// are told at once and with their batch's end.
TEST_F(SessionDatasharingLimitsTest, TheTabLearnsWhatIsHeldAndWhatIsDropped)
{
    block(true);
    send({"Held 1", "Held 2", "Dropped 3", "Dropped 4"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingdropped") >= 2; }));
    const auto held = notices("datasharingfromblocked");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].get("nameofmessage", ""), "Held 2");
    const auto keys = session->datasharing().heldKeys();
    ASSERT_EQ(keys.count(peerName), 1u);
    ASSERT_EQ(keys.at(peerName).size(), 2u);
    EXPECT_EQ(held[0].get("savedmessage", ""), std::to_string(keys.at(peerName).back()));
    auto dropped = notices("datasharingdropped");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].get("nameofmessage", ""), "Dropped 3");
    EXPECT_EQ(dropped[1].get("nameofmessage", ""), "Dropped 4");
    for (const auto& notice : dropped) {
        EXPECT_EQ(notice.get("callID", ""), "32");
        EXPECT_EQ(notice.get("dropped", ""), "1");
        EXPECT_EQ(notice.get("reason", ""), "sender-share-full");
        EXPECT_EQ(notice.get("context.nameid", ""), peerName);
    }
    EXPECT_EQ(heldInStore(), 2u);

    // While the share is full, a batch dropped whole is told: its first drop
    // at once, the others with its end.
    send({"Late 1", "Late 2", "Late 3"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingdropped") >= 4; }));
    dropped = notices("datasharingdropped");
    ASSERT_EQ(dropped.size(), 4u);
    EXPECT_EQ(dropped[2].get("nameofmessage", ""), "Late 1");
    EXPECT_EQ(dropped[2].get("dropped", ""), "1");
    EXPECT_EQ(dropped[3].get("nameofmessage", ""), "Late 3");
    EXPECT_EQ(dropped[3].get("dropped", ""), "2");
    EXPECT_EQ(noticeCount("datasharingfromblocked"), 1u);

    // Released, the sender's share is free again.
    release(true, peerName);
    EXPECT_EQ(heldInStore(), 0u);
    send({"Held again"});
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") >= 2; }));
    EXPECT_EQ(notices("datasharingfromblocked").back().get("nameofmessage", ""), "Held again");
    EXPECT_EQ(noticeCount("datasharingdropped"), 4u);
}

// A sender whose connection ends before its batch's last message: the tab
// still learns what was held and what was dropped of it.
TEST_F(SessionDatasharingLimitsTest, ACutBatchIsToldWhenItsConnectionEnds)
{
    const std::uint16_t port = static_cast<std::uint16_t>(session->datasharing().client()->port());
    ASSERT_TRUE(sendRaw("127.0.0.5", port, wireOf("Cut 1", 5) + wireOf("Cut 2", 4)));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") >= 1; }));
    const auto held = notices("datasharingfromblocked");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].get("nameofmessage", ""), "Cut 2");
    EXPECT_EQ(held[0].get("context.nameid", "?"), "");
    const auto keys = session->datasharing().heldKeys();
    ASSERT_EQ(keys.count(""), 1u);
    ASSERT_EQ(keys.at("").size(), 2u);
    EXPECT_EQ(held[0].get("savedmessage", ""), std::to_string(keys.at("").back()));

    // The first drop is told at once (with what was held before it), the
    // later ones when the connection ends.
    release(true, "");
    ASSERT_TRUE(sendRaw("127.0.0.5", port,
                        wireOf("Held 1", 9) + wireOf("Held 2", 8) + wireOf("Dropped 3", 7) + wireOf("Dropped 4", 6)));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingdropped") >= 2; }));
    const auto dropped = notices("datasharingdropped");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].get("nameofmessage", ""), "Dropped 3");
    EXPECT_EQ(dropped[1].get("nameofmessage", ""), "Dropped 4");
    EXPECT_EQ(dropped[1].get("dropped", ""), "1");
    EXPECT_EQ(dropped[1].get("reason", ""), "sender-share-full");
    EXPECT_EQ(notices("datasharingfromblocked").back().get("nameofmessage", ""), "Held 2");

    // A batch that ends in order is told once, not again when its
    // connection ends; the next sender's notice comes after that end.
    release(true, "");
    const std::size_t before = noticeCount("datasharingfromblocked");
    ASSERT_TRUE(sendRaw("127.0.0.5", port, wireOf("Whole 1", 1) + wireOf("Whole 2", 0)));
    ASSERT_TRUE(sendRaw("127.0.0.6", port, wireOf("Other", 0)));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") >= before + 2; }));
    const auto all = notices("datasharingfromblocked");
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].get("nameofmessage", ""), "Whole 2");
    EXPECT_EQ(all[before + 1].get("nameofmessage", ""), "Other");
    EXPECT_EQ(noticeCount("datasharingdropped"), 2u);
}

// Pushes 31 and 32 carry a name cut on a character's boundary, however long
// the sender made it, and stay valid JSON with control characters in it.
TEST_F(SessionDatasharingLimitsTest, NoticesCarryNamesCutShort)
{
    // At the bound of text 3: two control bytes, three-byte characters, "ab".
    std::string longName = "\x01\x01";
    for (int i = 0; i < 1364; ++i)
        longName += "\xE2\x82\xAC";
    longName += "ab";
    ASSERT_EQ(longName.size(), CTCPMessage::kMaxTextLengths[2]);
    const std::string cut = longName.substr(0, 2 + 84 * 3);

    const std::uint16_t port = static_cast<std::uint16_t>(session->datasharing().client()->port());
    ASSERT_TRUE(sendRaw("127.0.0.7", port, wireOf("Held 1", 2) + wireOf(longName, 1) + wireOf(longName, 0)));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingdropped") >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingfromblocked") >= 1; }));
    EXPECT_EQ(notices("datasharingfromblocked").at(0).get("nameofmessage", ""), cut);
    EXPECT_EQ(notices("datasharingdropped").at(0).get("nameofmessage", ""), cut);
    for (const auto& text : texts())
        EXPECT_LT(text.size(), std::size_t{4096});
}

// The queue of measurements waiting for their import counts what their
// copies keep: the body and the texts split out of it.
TEST_F(SessionDatasharingTest, ImportQueueCountsTheTextsItKeeps)
{
    // The import waits while the test holds the command mutex.
    std::promise<void> holding;
    std::promise<void> done;
    std::thread holder([&] {
        session->runAsCommand([&] {
            holding.set_value();
            done.get_future().wait();
        });
    });
    holding.get_future().wait();
    const std::vector<CTCPMessage> sent = batch({"Queued 1", "Queued 2", "Queued 3"});
    const auto result = peer->sendMessages(sent, {sessionName});
    const bool queued = waitUntil([&] { return session->datasharing().importQueueUse().messages == 2; });
    const auto use = session->datasharing().importQueueUse();
    done.set_value();
    holder.join();
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(queued);
    std::uint64_t kept = sent[1].bodyLength();
    for (int i = 1; i <= CTCPMessage::kTextCount; ++i)
        kept += sent[1].text(i).size();
    EXPECT_GE(use.bytes, 2 * kept);
    EXPECT_LE(use.bytes, 2 * (kept + 1024));
    ASSERT_TRUE(waitUntil([&] { return importedNames().size() == 3; }));
    EXPECT_EQ(session->datasharing().importQueueUse().bytes, 0u);
}

namespace {

// The session's client must write each message whole within 300 ms.
class SessionDatasharingDeadlineTest : public SessionDatasharingTest {
protected:
    void adjustOwn(CDatasharing::Options& options) override
    {
        options.server.writeTimeout = std::chrono::milliseconds(300);
        options.server.writeBytesPerSecond = 0;
    }
};

// A peer on loopback that takes a connection and reads 1 KB at a time,
// pausing between reads, until the connection ends.
class SlowReader {
public:
    SlowReader()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~SlowReader()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }
    std::uint64_t bytesRead() const { return m_read; }
    bool ended() const { return m_ended; }

private:
    // Polls in short steps so that the destructor is never kept waiting.
    bool readable(int fd)
    {
        while (!m_stop) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0)
                return true;
        }
        return false;
    }
    void run()
    {
        if (!readable(m_listener))
            return;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        char buffer[1024];
        while (readable(fd)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_ended = true;
                break;
            }
            m_read += static_cast<std::uint64_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<std::uint64_t> m_read{0};
    std::thread m_thread;
};

}  // namespace

// A peer that keeps reading, a little at a time, still misses the deadline
// for a message to be written whole: the send fails, the connection is
// closed before the peer read it all, and the tab learns it was not sent.
TEST_F(SessionDatasharingDeadlineTest, APeerThatReadsSlowlyIsNotReached)
{
    // 16 MB of samples, far more than the socket buffers hold.
    const std::vector<float> values(std::size_t{2} << 20, 1.0f);
    std::shared_ptr<database::DataPool> pool = makePool("Large", values, values);
    ASSERT_TRUE(command([&] {
        session->getProject().addFile(pool);
        return SQLiteDatabase::getInstance().saveProject(session->getProject());
    }));
    SlowReader slow;
    NBonjour::Service announced;
    announced.name = "slow";
    announced.address = "127.0.0.1";
    announced.addresses = {"127.0.0.1"};
    announced.port = slow.port();
    announced.TXT = {{"name", "Eve"}, {"ver", "0.0.1"}, {"class", "7e"}, {"kind", "Desktop/Laptop"}};
    announced.event = 1;
    session->runAsCommand([&] { session->datasharing().client()->onServiceFound(announced); });

    ASSERT_TRUE(command([&] { return session->shareDataFiles({pool->getId()}, {"slow"}); }));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingnotsent") > 0; }));
    const ptree notSent = notices("datasharingnotsent").at(0);
    const ptree& entry = notSent.get_child("peers").begin()->second;
    EXPECT_EQ(entry.get("nameid", ""), "slow");
    EXPECT_EQ(entry.get("reason", ""), "send-failed");
    EXPECT_EQ(entry.get("sent", ""), "0");
    ASSERT_TRUE(waitUntil([&] { return slow.ended(); }));
    EXPECT_LT(slow.bytesRead(), 2 * values.size() * sizeof(float));
    bool missed = false;
    for (const auto& line : own.log())
        missed = missed || line.find("not written whole in time") != std::string::npos;
    EXPECT_TRUE(missed);
}

// A data set and a diagram shared with three peers: the one that takes them
// gets the diagram whole (options and window position); the tab learns that
// a peer that refuses the size and one that has gone did not get them.
TEST_F(SessionDatasharingTest, SharedDocumentsArriveOrTheTabLearnsWhichPeersMissedThem)
{
    std::shared_ptr<database::DataPool> pool = makePool("Shared", {0.0f, 0.01f, 0.02f}, {1.0f, 2.0f, 3.0f});
    auto diagram = std::make_shared<database::CDiagram>();
    diagram->setType(database::kElementDiagram);
    diagram->setElementName("Shared diagram");
    diagram->setCreator("sharer");
    database::WindowPosition position;
    position.index = 3;
    position.width = 2;
    position.height = 4;
    position.maximized = true;
    diagram->setWindowPosition(position);
    ASSERT_TRUE(command([&] {
        session->getProject().addFile(pool);
        session->getProject().addFile(diagram);
        return SQLiteDatabase::getInstance().saveProject(session->getProject());
    }));
    Inbox inbox;
    peer->setListener(&inbox);
    struct Unhook {
        CDatasharing& client;
        ~Unhook() { client.setListener(nullptr); }
    } unhook{*peer};

    // A peer whose bodies may hold 64 bytes at most.
    testsupport::SimulatedSharing third{folder.path()};
    CDatasharing::Options small = third.options();
    small.server.maxBodyLength = 64;
    CDatasharing refuser("Cy", "7c", small);
    const std::string refuserName = refuser.registeredName();
    ASSERT_TRUE(waitUntil([&] { return noticeCount("broadCastDatasharingUpdate", refuserName) > 0; }));
    // A peer still listed whose engine has gone.
    NBonjour::Service gone;
    gone.name = "gone";
    gone.address = "127.0.0.1";
    gone.addresses = {"127.0.0.1"};
    gone.port = closedPort();
    gone.TXT = {{"name", "Dee"}, {"ver", "0.0.1"}, {"class", "7d"}, {"kind", "Desktop/Laptop"}};
    gone.event = 1;
    session->runAsCommand([&] { session->datasharing().client()->onServiceFound(gone); });

    ASSERT_TRUE(command([&] {
        return session->shareDataFiles({pool->getId(), diagram->getId()}, {peerName, refuserName, "gone"});
    }));
    ASSERT_TRUE(waitUntil([&] { return noticeCount("datasharingnotsent") > 0; }));
    const ptree notSent = notices("datasharingnotsent").at(0);
    EXPECT_EQ(notSent.get("callID", ""), "33");
    EXPECT_EQ(notSent.get("messages", ""), "2");
    std::map<std::string, std::string> reasons;
    for (const auto& [key, entry] : notSent.get_child("peers", ptree()))
        reasons[entry.get("nameid", "")] = entry.get("reason", "");
    // The refusing peer resets the connection: seen as a refusal, or as a
    // failed write when the reset comes while the message is still going out.
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons["gone"], "unreachable");
    EXPECT_TRUE(reasons[refuserName] == "refused" || reasons[refuserName] == "send-failed") << reasons[refuserName];

    ASSERT_TRUE(waitUntil([&] { return inbox.received().size() >= 2; }));
    const CTCPMessage shared = inbox.received().at(1);
    ASSERT_EQ(shared.text(5), "diagram");
    ptree tree;
    std::istringstream xml(std::string(shared.payload(), static_cast<std::size_t>(shared.payloadSize())));
    ASSERT_NO_THROW(boost::property_tree::read_xml(xml, tree)) << xml.str();
    EXPECT_EQ(tree.get("id", -1), diagram->getId());
    EXPECT_EQ(tree.get("name", ""), "Shared diagram");
    EXPECT_EQ(tree.get("creator", ""), "sharer");
    EXPECT_EQ(tree.get("windowpositions.index", ""), "3");
    EXPECT_EQ(tree.get("windowpositions.width", ""), "2");
    EXPECT_EQ(tree.get("windowpositions.height", ""), "4");
    EXPECT_EQ(tree.get("windowpositions.maximized", ""), "true");
    EXPECT_TRUE(tree.get_child_optional("options.xaxis.index")) << xml.str();
    EXPECT_TRUE(tree.get_child_optional("options.channels")) << xml.str();
    EXPECT_TRUE(tree.get_child_optional("options.datafiles")) << xml.str();
}
