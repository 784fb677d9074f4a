// The front end's main road against the engine executable with a simulated
// Tarvo4 interface: login, project, diagram, binding, a recording stored as a
// data set, its points read back, and everything still there after a restart.
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using testsupport::EngineProcess;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::readUntil;
using testsupport::TempDir;
using testsupport::waitForDevice;
using testsupport::waitUntil;
using testsupport::writePort;
using testsupport::WsClient;

namespace {

constexpr const char* kInterfaces = "Tarvo4 Cordo-Link|SIM0001|3";

Frame request(WsClient& tab, int type, const std::string& context)
{
    static int next = 0;
    auto frame = tab.request(type, "r" + std::to_string(++next), context, 30s);
    EXPECT_TRUE(frame) << "command " << type;
    return frame ? *frame : Frame{};
}

int openProject(WsClient& tab, const std::string& externalId)
{
    auto reply = request(tab, 9, R"({"projectid":")" + externalId + R"("})");
    return parseJson(reply.payload).get<int>("project.id", -1);
}

// The visual elements of the open project: id -> its listed tree.
std::map<int, boost::property_tree::ptree> visuals(WsClient& tab)
{
    std::map<int, boost::property_tree::ptree> elements;
    auto reply = request(tab, 6, "{}");
    if (reply.payload == "visuals")
        return elements;
    const auto tree = parseJson(reply.payload);
    for (const auto& [key, entry] : tree.get_child("visuals"))
        elements[entry.get<int>("id")] = entry;
    return elements;
}

std::vector<int> dataFileIds(const boost::property_tree::ptree& element)
{
    std::vector<int> ids;
    if (auto files = element.get_child_optional("options.datafiles"))
        for (const auto& [key, file] : *files)
            ids.push_back(file.get<int>("id", -1));
    return ids;
}

// Starts the engine on the folder with the simulated interface, then connects
// the tab and logs it in as ann with the playground project open.
void startAndOpen(std::optional<EngineProcess>& engine, const TempDir& dir, std::uint16_t port, WsClient& tab)
{
    engine.emplace(dir.path(), std::map<std::string, std::string>{{"ONDARA_SIMULATED_INTERFACES", kInterfaces}});
    ASSERT_TRUE(engine->waitListening(port, testsupport::kRoadTimeout)) << engine->output();
    ASSERT_TRUE(tab.connect(port));
    ASSERT_TRUE(testsupport::logIn(tab, "ann", "pw-ann")) << engine->output();
    ASSERT_GE(openProject(tab, "playground"), 0);
}

}  // namespace

TEST(WholeRoad, MeasureStoreReadBackAndFindItAgainAfterARestart)
{
    TempDir dir;
    const auto port = testsupport::freePort();
    writePort(dir.path(), port);
    int diagramId = -1;
    int dataFileId = -1;
    {
        std::optional<EngineProcess> engine;
        WsClient tab;
        ASSERT_NO_FATAL_FAILURE(startAndOpen(engine, dir, port, tab));
        request(tab, 31, R"({"hz":"10"})");
        ASSERT_TRUE(waitForDevice(tab, "SIM0001")) << engine->output();

        auto created = request(tab, 10, R"({"name":"live","options":{"type":2,"positionIndex":{"index":0},)"
                                        R"("channels":[{"bindsensorid":3,"bindchannel":0,"duplicatedeviceindex":0}]}})");
        diagramId = parseJson(created.payload).get<int>("id", -1);
        ASSERT_GE(diagramId, 0) << created.payload;

        tab.send(R"({"type":12,"callbackId":"bind","context":{"datatype":"channel","optid":"SIM0001",)"
                 R"("channelfileid":0,"sensor":3,"duplicatedeviceindex":0,"visualdbid":)" +
                 std::to_string(diagramId) + "}}");
        bool lockPush = false;
        bool bound = false;
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            lockPush |= f.code == 23 && f.payload.find("lockdevice") != std::string::npos;
            bound |= f.callbackId == "bind" && f.payload == "channel3SIM0001";
            return lockPush && bound;
        })) << "lock push " << lockPush << ", bound " << bound;

        tab.send(R"({"type":14,"callbackId":"start","context":{}})");
        bool recording = false;
        int streamed = 0;  // samples the live frames say were recorded
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            recording |= f.code == 17 && f.payload == "Recording";
            if (f.code == 65534 && f.payload.find("channel3SIM0001") != std::string::npos)
                streamed = std::max(streamed, parseJson(f.payload).get<int>("values", 0));
            return recording && streamed >= 15;
        })) << "recording " << recording << ", samples " << streamed;
        auto stop = request(tab, 15, "{}");
        EXPECT_EQ(stop.code, 0) << stop.payload;

        // The recording became a data set bound to the diagram.
        waitUntil([&] {
            const auto elements = visuals(tab);
            auto found = elements.find(diagramId);
            if (found != elements.end() && !dataFileIds(found->second).empty())
                dataFileId = dataFileIds(found->second).front();
            return dataFileId >= 0;
        });
        ASSERT_GE(dataFileId, 0) << request(tab, 6, "{}").payload;

        auto boundSet = request(tab, 12, R"({"datatype":"dataset","optid":")" + std::to_string(dataFileId) +
                                             R"(","channelfileid":)" + std::to_string(dataFileId) +
                                             R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagramId) + "}");
        EXPECT_NE(boundSet.payload, "-1");
        EXPECT_NE(boundSet.payload, "16");

        tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + std::to_string(diagramId) +
                 R"(,"datafile":-1,"xmin":0,"xmax":100,"width":400,"windowpositions":{},)"
                 R"("c":{"params":{"index":0,"width":1,"height":1}}}})");
        std::string points;
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            if (f.code != 65534 || f.payload.find("\"event\"") == std::string::npos ||
                f.payload.find(std::to_string(diagramId)) == std::string::npos)
                return false;
            points = f.payload;
            return true;
        })) << "no range frame";
        // The recorded points, x from 0 upward at the rate set.
        const auto frame = parseJson(points);
        EXPECT_EQ(frame.get<float>("dimension.minX"), 0.0f);
        EXPECT_GE(frame.get<int>("dimension.count"), 10) << points.substr(0, 400);
        float previous = -1.0f;
        for (const auto& [key, point] : frame.get_child("data.data")) {
            const float x = point.front().second.get_value<float>();
            EXPECT_GE(x, previous);
            previous = x;
        }

        tab.close();
        EXPECT_EQ(engine->waitExit(15s), 0) << engine->output();
    }

    // After a restart the project, its diagram and the data set are still there.
    std::optional<EngineProcess> engine;
    WsClient tab;
    ASSERT_NO_FATAL_FAILURE(startAndOpen(engine, dir, port, tab));
    const auto elements = visuals(tab);
    ASSERT_EQ(elements.count(diagramId), 1u);
    const auto files = dataFileIds(elements.at(diagramId));
    EXPECT_NE(std::find(files.begin(), files.end(), dataFileId), files.end());

    // Another user neither sees nor deletes it.
    WsClient other;
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(testsupport::logIn(other, "bob", "pw-bob"));
    ASSERT_GE(openProject(other, "playground"), 0);
    EXPECT_TRUE(visuals(other).empty());
    request(other, 13, R"({"projectid":"playground"})");
    EXPECT_EQ(visuals(tab).count(diagramId), 1u);
    EXPECT_EQ(openProject(tab, "playground") >= 0, true);
}
