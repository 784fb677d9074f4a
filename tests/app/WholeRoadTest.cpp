// The front end's main road against the engine executable with a simulated
// Tarvo4 interface: login, project, diagram, binding, a recording stored as a
// data set, its points read back, and everything still there after a restart.
#include "tests/support/EngineRoad.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::dataFileIds;
using testsupport::EngineProcess;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::openProject;
using testsupport::readUntil;
using testsupport::request;
using testsupport::TempDir;
using testsupport::visuals;
using testsupport::waitForDevice;
using testsupport::waitUntil;
using testsupport::writePort;
using testsupport::WsClient;

namespace {

// The middle field is the serial that waitForDevice waits for below, and the last field equals the
// sensor id 3 that the diagram and the binding use.
constexpr const char* kInterfaces = "Tarvo4 Cordo-Link|SIM0001|3";

}  // namespace

TEST(WholeRoad, MeasureStoreReadBackAndFindItAgainAfterARestart)
{
    // One temporary folder and one port serve both engine runs, so the restart below finds what
    // the first run stored there.
    TempDir dir;
    const auto port = testsupport::freePort();
    writePort(dir.path(), port);
    // Kept outside the first block so the checks after the restart can look for the same diagram
    // and data set.
    int diagramId = -1;
    int dataFileId = -1;
    {
        // The first engine and its tab live only inside this block and end with it.
        std::optional<EngineProcess> engine;
        WsClient tab;
        ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kInterfaces));
        // Sets "hz" to 10 before anything is recorded; the range check below expects x values 0.1
        // apart, one over this rate.
        request(tab, 31, R"({"hz":"10"})");
        ASSERT_TRUE(waitForDevice(tab, "SIM0001")) << engine->output();

        auto created = request(tab, 10, R"({"name":"live","options":{"type":2,"positionIndex":{"index":0},)"
                                        R"("channels":[{"bindsensorid":3,"bindchannel":0,"duplicatedeviceindex":0}]}})");
        diagramId = parseJson(created.payload).get<int>("id", -1);
        ASSERT_GE(diagramId, 0) << created.payload;

        // Sent without waiting for a single answer, since two frames matter here: the push with
        // code 23 naming lockdevice and the answer to callback "bind"; the flags accumulate, so
        // the two may come in either order.
        tab.send(R"({"type":12,"callbackId":"bind","context":{"datatype":"channel","optid":"SIM0001",)"
                 R"("channelfileid":0,"sensor":3,"duplicatedeviceindex":0,"visualdbid":)" +
                 std::to_string(diagramId) + "}}");
        bool lockPush = false;
        bool bound = false;
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            lockPush |= f.code == 23 && f.payload.find("lockdevice") != std::string::npos;
            // The answer joins "channel", the sensor id and the serial, as 3 and SIM0001 give
            // channel3SIM0001.
            bound |= f.callbackId == "bind" && f.payload == "channel3SIM0001";
            return lockPush && bound;
        })) << "lock push " << lockPush << ", bound " << bound;

        tab.send(R"({"type":14,"callbackId":"start","context":{}})");
        bool recording = false;
        int streamed = 0;  // samples the live frames say were recorded
        // Waits both for the status push "Recording" and for live frames of the bound channel
        // reporting at least 15 values; max keeps the highest count seen, so a later frame with a
        // lower count does not undo progress.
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
            // Polls the element list until the diagram lists a data file and keeps the first one;
            // until the recording is stored, dataFileId stays -1.
            const auto elements = visuals(tab);
            auto found = elements.find(diagramId);
            if (found != elements.end() && !dataFileIds(found->second).empty())
                dataFileId = dataFileIds(found->second).front();
            return dataFileId >= 0;
        });
        // On failure prints the answer to request 6 to show the state at that point.
        ASSERT_GE(dataFileId, 0) << request(tab, 6, "{}").payload;

        // Binds the stored set with its id as both optid and channelfileid and sensor -1; any
        // answer other than "-1" and "16" passes.
        auto boundSet = request(tab, 12, R"({"datatype":"dataset","optid":")" + std::to_string(dataFileId) +
                                             R"(","channelfileid":)" + std::to_string(dataFileId) +
                                             R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagramId) + "}");
        EXPECT_NE(boundSet.payload, "-1");
        EXPECT_NE(boundSet.payload, "16");

        // Asks for x from 0 to 100 on a width of 100000 with datafile -1, under callback "range".
        tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + std::to_string(diagramId) +
                 R"(,"datafile":-1,"xmin":0,"xmax":100,"width":100000,"windowpositions":{},)"
                 R"("c":{"params":{"index":0,"width":1,"height":1}}}})");
        std::string points;
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            // Only pushes of code 65534 that hold an "event" key and the diagram id are taken as
            // the answer.
            if (f.code != 65534 || f.payload.find("\"event\"") == std::string::npos ||
                f.payload.find(std::to_string(diagramId)) == std::string::npos)
                return false;
            points = f.payload;
            return true;
        })) << "no range frame";
        // The recorded points, each shown at this width: x from 0 a tenth of
        // a second apart, at the rate set.
        const auto frame = parseJson(points);
        EXPECT_EQ(frame.get<float>("dimension.minX"), 0.0f);
        EXPECT_GE(frame.get<int>("dimension.count"), 10) << points.substr(0, 400);
        std::vector<float> xs;
        // Each entry of data.data is a point whose first element is its x.
        for (const auto& [key, point] : frame.get_child("data.data"))
            xs.push_back(point.front().second.get_value<float>());
        // Every point counted in dimension.count must be present in data.data.
        ASSERT_EQ(xs.size(), frame.get<std::size_t>("dimension.count")) << points.substr(0, 400);
        EXPECT_EQ(xs.front(), 0.0f);
        for (std::size_t i = 1; i < xs.size(); ++i)
            EXPECT_NEAR(xs[i] - xs[i - 1], 0.1f, 1e-4f) << "point " << i;

        // Closing the only tab is expected to end the engine by itself, with exit code 0 within
        // kRoadTimeout.
        tab.close();
        EXPECT_EQ(engine->waitExit(testsupport::kRoadTimeout), 0) << engine->output();
    }

    // After a restart the project, its diagram and the data set are still there.
    std::optional<EngineProcess> engine;
    WsClient tab;
    // Restarts with the same folder, port and interfaces, so the project is loaded from what the
    // first run left.
    ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kInterfaces));
    const auto elements = visuals(tab);
    ASSERT_EQ(elements.count(diagramId), 1u);
    const auto files = dataFileIds(elements.at(diagramId));
    EXPECT_NE(std::find(files.begin(), files.end(), dataFileId), files.end());

    // Another user neither sees nor deletes it.
    WsClient other;
    // A second connection logs in as a different user and opens a project of the same name.
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(testsupport::logIn(other, "bob", "pw-bob"));
    ASSERT_GE(openProject(other, "playground"), 0);
    EXPECT_TRUE(visuals(other).empty());
    request(other, 13, R"({"projectid":"playground"})");
    // The first user's diagram is still listed after the other user's request 13.
    EXPECT_EQ(visuals(tab).count(diagramId), 1u);
    // The first user can also still open the project.
    EXPECT_EQ(openProject(tab, "playground") >= 0, true);
}
