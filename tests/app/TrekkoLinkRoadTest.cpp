// The data logger through the running engine: listed by the device list,
// its memory card checked, listed and a file loaded through the card command.
#include "core/Adapter.h"
#include "core/GlobalDevicesManager.h"
#include "core/SdCardAdapter.h"
#include "devices/tarvo4/USBDevicesManager.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"
#include "devices/tarvo4/platform/SimulatedTrekkoLink.h"
#include "database/DataPool.h"
#include "session/ZelDIMSessionInfo.h"
#include "tests/support/EngineRoad.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedRoadTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Frame;

namespace {

constexpr auto kCardTimeout = 30s;

class TrekkoLinkRoadTest : public testsupport::SimulatedRoadTest {
protected:
    void TearDown() override
    {
        SimulatedRoadTest::TearDown();
        sim::setCardInserted("TL01", true);
        sim::setCardSlow("TL01", false);
        sim::setCardCheckHook("TL01", nullptr);
    }

    // Plugs a logger of that product name and binds it to a diagram of the tab's session.
    bool plugAndBind(const std::string& productName, testsupport::WsClient& tab)
    {
        auto session = plugAndConnect({productName, "TL01", 33}, tab);
        return session && road.bindDiagram(*session, 33, "TL01", 9);
    }
    // The card command with that action and extra context keys.
    std::string cardContext(const std::string& action, const std::string& more = "")
    {
        return R"({"sensor":33,"serial":"TL01","action":")" + action + "\"" + more + "}";
    }
    // The card command loading that file, as a request with the callbackId.
    std::string loadRequest(const std::string& callbackId, const sim::CardFile& file, const std::string& bar)
    {
        return R"({"type":80,"callbackId":")" + callbackId + R"(","context":)" +
               cardContext("loadfiles", R"(,"files":[{"name":")" + file.name + R"(","size":)" +
                                            std::to_string(file.content.size()) + R"(,"id_progressbar":")" + bar +
                                            R"("}])") +
               "}";
    }
    int countWrites(int command) const
    {
        int n = 0;
        for (const auto& write : plugged->writes())
            n += write.command == command;
        return n;
    }
    // Requests other than the card checks that idle polling makes on its own.
    int countRequestsButCardChecks() const
    {
        return static_cast<int>(plugged->writes().size()) - countWrites(0x54);
    }
};

TEST_F(TrekkoLinkRoadTest, ListedThenCardListedAndAFileLoaded)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect({"Tarvo4 Trekko-Link", "TL01", 33}, tab);
    ASSERT_TRUE(session);

    // Command 7 lists the logger as a Trekko-Link with its own unit.
    const auto entry = testsupport::listedDevice(tab, "TL01");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get<int>("type"), 11);
    EXPECT_EQ(entry->get<int>("sensor"), 33);

    ASSERT_TRUE(road.bindDiagram(*session, 33, "TL01", 9));

    auto check = tab.request(80, "check", cardContext("checksdcard"), kCardTimeout);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->kind, 4);
    EXPECT_EQ(check->payload, "true");

    auto names = tab.request(80, "names", cardContext("loadfilenames"), kCardTimeout);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->kind, 2);
    const auto& card = sim::simulatedCardFiles();
    std::string expected = "[";
    for (const auto& file : card)
        expected += R"({"name":")" + file.name + R"(","size":)" + std::to_string(file.content.size()) + "},";
    expected.back() = ']';
    EXPECT_EQ(names->payload, expected);

    // The loaded file becomes data sets of the open project.
    ASSERT_GE(testsupport::openProject(tab, "playground"), 0);

    // The load, then the import, report progress under the bar's id before the reply.
    const int loadsBefore = countWrites(0x56);
    tab.send(loadRequest("load", card[0], "bar1"));
    std::vector<Frame> progress;
    std::optional<Frame> reply;
    ASSERT_TRUE(testsupport::readUntil(
        tab,
        [&](const Frame& f) {
            if (f.code == 30 && f.payload.find("bar1") != std::string::npos)
                progress.push_back(f);
            if (f.callbackId == "load")
                reply = f;
            return reply.has_value();
        },
        kCardTimeout));
    EXPECT_EQ(reply->kind, 5) << reply->payload;
    EXPECT_EQ(countWrites(0x56), loadsBefore + 1);
    std::vector<std::string> percents;
    for (const Frame& f : progress) {
        const auto at = f.payload.find("\"percent\":");
        percents.push_back(at == std::string::npos ? f.payload : f.payload.substr(at + 10, f.payload.find('.', at) - at - 10));
    }
    // The load counts against twice the size; the import reads the header, then all.
    ASSERT_GE(percents.size(), 4u);
    EXPECT_EQ(percents.front(), "0");
    EXPECT_NE(std::find(percents.begin(), percents.end(), "50"), percents.end());
    EXPECT_EQ(percents.back(), "100");

    // One data set per column, named after the file and the column, with the
    // rows at the table's 100 ms.
    bool accepting = true;
    std::lock_guard lock(session->getCommandMutex(accepting));
    std::map<std::string, std::vector<float>> sets;
    for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool)) {
        auto& pool = dynamic_cast<database::DataPool&>(*file);
        std::vector<float> x, y;
        pool.getSamples(x, y);
        ASSERT_EQ(x.size(), 5u) << pool.getName();
        EXPECT_FLOAT_EQ(x[4], 0.4f);
        EXPECT_FLOAT_EQ(pool.getSampleRate(), 10.0f);
        sets[pool.getName()] = y;
    }
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets["230125_ax"], (std::vector<float>{0.25f, 1.25f, 2.25f, 3.25f, 4.25f}));
    EXPECT_EQ(sets["230125_ay"], (std::vector<float>{0.5f, 1.5f, 2.5f, 0.5f, 1.5f}));
    EXPECT_EQ(sets["230125_az"], std::vector<float>(5, 9.81f));
}

TEST_F(TrekkoLinkRoadTest, RemovedCardAndOtherActionsGetTheDefaultReply)
{
    testsupport::WsClient tab;
    ASSERT_TRUE(plugAndBind("Tarvo4 Trekko-Link 2", tab));

    // Nothing is sent for actions the logger does not offer.
    const int requestsBefore = countRequestsButCardChecks();
    for (const char* action : {"settime", "setdate", "getOfflineExperiments", ""}) {
        auto reply = tab.request(80, "other", cardContext(action), kCardTimeout);
        ASSERT_TRUE(reply) << action;
        EXPECT_EQ(reply->kind, 5) << action;
        EXPECT_EQ(reply->payload, "") << action;
    }
    EXPECT_EQ(countRequestsButCardChecks(), requestsBefore);

    auto unknown = tab.request(80, "none", R"({"sensor":33,"serial":"OTHER","action":"checksdcard"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, 5);

    sim::setCardInserted("TL01", false);
    auto check = tab.request(80, "check", cardContext("checksdcard"), kCardTimeout);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->payload, "false");
    auto names = tab.request(80, "names", cardContext("loadfilenames"), kCardTimeout);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->kind, 5);
    EXPECT_EQ(names->payload, "");
}

TEST_F(TrekkoLinkRoadTest, ALoadHoldsNoCommandOfItsTabAndItsAbortEndsIt)
{
    testsupport::WsClient tab;
    ASSERT_TRUE(plugAndBind("Tarvo4 Trekko-Link", tab));

    // The slow card keeps the transfer going until something ends it.
    sim::setCardSlow("TL01", true);
    const auto& card = sim::simulatedCardFiles();
    tab.send(loadRequest("load", card[1], "bar2"));
    ASSERT_TRUE(testsupport::readUntil(
        tab, [](const Frame& f) { return f.code == 30 && f.payload.find("bar2") != std::string::npos; },
        kCardTimeout));

    // The tab's commands go on while the file loads; a second load is refused.
    auto check = tab.request(80, "check", cardContext("checksdcard"), kCardTimeout);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->callbackId, "check");
    tab.send(loadRequest("again", card[0], "bar3"));
    tab.send(R"({"type":80,"callbackId":"abort","context":)" + cardContext("abortloadfiles") + "}");
    std::vector<std::string> replies;
    std::optional<Frame> again;
    ASSERT_TRUE(testsupport::readUntil(
        tab,
        [&](const Frame& f) {
            if (f.callbackId == "again")
                again = f;
            if (!f.callbackId.empty())
                replies.push_back(f.callbackId);
            return f.callbackId == "load";
        },
        kCardTimeout));
    EXPECT_EQ(replies, (std::vector<std::string>{"again", "abort", "load"}));
    ASSERT_TRUE(again);
    EXPECT_NE(again->payload.find("still loading"), std::string::npos) << again->payload;
    EXPECT_EQ(countWrites(0x56), 1);
}

TEST_F(TrekkoLinkRoadTest, AnAbortBetweenTwoFilesEndsTheLoad)
{
    testsupport::WsClient tab;
    auto session = plugAndConnect({"Tarvo4 Trekko-Link", "TL01", 33}, tab);
    ASSERT_TRUE(session);
    ASSERT_TRUE(road.bindDiagram(*session, 33, "TL01", 9));
    ASSERT_GE(testsupport::openProject(tab, "playground"), 0);
    const auto devices = CGlobalDevicesManager::getInstance()->getDevices();
    ASSERT_EQ(devices.count("TL01"), 1u);
    const std::shared_ptr<core::CAdapter> adapter = devices.at("TL01")->getAdapter();
    auto* card = dynamic_cast<core::ISdCardAdapter*>(adapter.get());
    ASSERT_NE(card, nullptr);

    // The abort comes with the first card check after the first file is in:
    // the one that begins the second file, or an idle poll's before it.
    sim::setCardCheckHook("TL01", [card](int loadsServed) {
        if (loadsServed == 1)
            card->abortLoadFiles();
    });
    const auto& files = sim::simulatedCardFiles();
    const auto entry = [](const sim::CardFile& file, const std::string& bar) {
        return R"({"name":")" + file.name + R"(","size":)" + std::to_string(file.content.size()) +
               R"(,"id_progressbar":")" + bar + R"("})";
    };
    tab.send(R"({"type":80,"callbackId":"load","context":)" +
             cardContext("loadfiles", R"(,"files":[)" + entry(files[0], "bar1") + "," + entry(files[1], "bar2") + "," +
                                          entry(files[0], "bar3") + "]") +
             "}");
    std::vector<std::string> bars;
    std::optional<Frame> reply;
    ASSERT_TRUE(testsupport::readUntil(
        tab,
        [&](const Frame& f) {
            for (const char* bar : {"bar1", "bar2", "bar3"})
                if (f.code == 30 && f.payload.find(bar) != std::string::npos &&
                    std::find(bars.begin(), bars.end(), bar) == bars.end())
                    bars.push_back(bar);
            if (f.callbackId == "load")
                reply = f;
            return reply.has_value();
        },
        kCardTimeout));
    EXPECT_EQ(reply->kind, 5) << reply->payload;
    // Only the first file was asked for and imported.
    EXPECT_EQ(countWrites(0x56), 1);
    EXPECT_EQ(bars, std::vector<std::string>{"bar1"});
    bool accepting = true;
    std::lock_guard lock(session->getCommandMutex(accepting));
    std::vector<std::string> names;
    for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
        names.push_back(file->getName());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"230125_ax", "230125_ay", "230125_az"}));
}

}  // namespace
