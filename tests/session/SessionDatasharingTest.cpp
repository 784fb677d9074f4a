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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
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
