// Data sharing of a session against a bare client of another engine over
// loopback: imports, held messages and their release, and the session ending
// while messages arrive.
#include "common/UnitText.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "session/SessionDatasharing.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/DatasharingSetup.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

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
        own.use(session->datasharing());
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
