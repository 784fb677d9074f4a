// A Quivo temperature sensor through the engine executable, on the simulated
// Quivo USB bus its environment asks for: recorded at the sensor's highest
// rate, stored as a data set, read back, and still there after a restart.
#include "tests/support/EngineRoad.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using testsupport::EngineProcess;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::readUntil;
using testsupport::request;
using testsupport::TempDir;

namespace {

const std::string kSerial = "0A1B2C3D4E5F";
// Fields are split by '|' as in the Bluetooth setups; 10001 is the sensor type bound below.
const std::string kSensors = "Quivo USB|" + kSerial + "|10001";
// The name command 12 must return: "channel", then the sensor type, then the serial, joined
// without separators.
const std::string kContainer = "channel10001" + kSerial;

// The diagram's stored points: the range frame the engine pushes for it.
boost::property_tree::ptree storedPoints(testsupport::WsClient& tab, int diagramId)
{
    // Asks for the range x 0 to 1000 at width 400, with datafile -1.
    tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + std::to_string(diagramId) +
             R"(,"datafile":-1,"xmin":0,"xmax":1000,"width":400,"windowpositions":{},)"
             R"("c":{"params":{"index":0,"width":1,"height":1}}}})");
    std::string points;
    // Waits for a code 65534 frame that holds an "event" key and the diagram id. If none comes, an
    // empty tree is returned, so later get calls fall back to their defaults.
    EXPECT_TRUE(readUntil(tab, [&](const Frame& f) {
        if (f.code != 65534 || f.payload.find("\"event\"") == std::string::npos ||
            f.payload.find(std::to_string(diagramId)) == std::string::npos)
            return false;
        points = f.payload;
        return true;
    })) << "no range frame";
    return points.empty() ? boost::property_tree::ptree{} : parseJson(points);
}

}  // namespace

TEST(QuivoEngineRoad, RecordedAtItsHighestRateStoredAndReadBackAfterARestart)
{
    // Both engine runs use the same directory and port.
    TempDir dir;
    const auto port = testsupport::freePort();
    testsupport::writePort(dir.path(), port);
    // Kept outside the first block so the second run can compare against them; -1 means not yet
    // found.
    int diagramId = -1;
    int dataFileId = -1;
    int count = 0;
    {
        // The first engine run lives in this block and must exit before the second one starts.
        std::optional<EngineProcess> engine;
        testsupport::WsClient tab;
        ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kSensors));
        ASSERT_TRUE(testsupport::waitForDevice(tab, kSerial)) << engine->output();
        // Command 7 lists it from the last scan.
        EXPECT_NE(request(tab, 7, "{}").payload.find(kSerial), std::string::npos);

        auto created = request(tab, 10, R"({"name":"quivo","options":{"type":2,"positionIndex":{"index":0},)"
                                        R"("channels":[{"bindsensorid":10001,"bindchannel":0,)"
                                        R"("duplicatedeviceindex":0}]}})");
        // -1 if the reply carries no id.
        diagramId = parseJson(created.payload).get<int>("id", -1);
        ASSERT_GE(diagramId, 0) << created.payload;
        EXPECT_EQ(request(tab, 12, R"({"datatype":"channel","optid":")" + kSerial +
                                       R"(","channelfileid":0,"sensor":10001,"duplicatedeviceindex":0,)"
                                       R"("visualdbid":)" + std::to_string(diagramId) + "}")
                      .payload,
                  kContainer);
        // 10 Hz: the temperature sensor's highest rate.
        ASSERT_EQ(request(tab, 31, R"({"hz":"10"})").code, 0);

        tab.send(R"({"type":14,"callbackId":"start","context":{}})");
        int streamed = 0;
        // Tracks the largest "values" count among code 65534 frames that name the container, until
        // it reaches 15.
        ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
            if (f.code == 65534 && f.payload.find(kContainer) != std::string::npos)
                streamed = std::max(streamed, parseJson(f.payload).get<int>("values", 0));
            return streamed >= 15;
        })) << "samples " << streamed << "\n" << engine->output();
        EXPECT_EQ(request(tab, 15, "{}").code, 0);

        // The result of waitUntil is not asserted; dataFileId is checked right after.
        testsupport::waitUntil([&] {
            const auto elements = testsupport::visuals(tab);
            auto found = elements.find(diagramId);
            if (found != elements.end() && !testsupport::dataFileIds(found->second).empty())
                dataFileId = testsupport::dataFileIds(found->second).front();
            return dataFileId >= 0;
        });
        ASSERT_GE(dataFileId, 0);
        // Binding the stored data set to the diagram must not answer "-1".
        EXPECT_NE(request(tab, 12, R"({"datatype":"dataset","optid":")" + std::to_string(dataFileId) +
                                       R"(","channelfileid":)" + std::to_string(dataFileId) +
                                       R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagramId) + "}")
                      .payload,
                  "-1");
        const auto points = storedPoints(tab, diagramId);
        // Kept to compare with the count read after the restart.
        count = points.get<int>("dimension.count", 0);
        EXPECT_GE(count, 15);
        // 22.5 ± 1.5 °C and a small ripple.
        EXPECT_GE(points.get<float>("dimension.minY", -1e30f), 20.9f);
        EXPECT_LE(points.get<float>("dimension.maxY", 1e30f), 24.1f);

        tab.close();
        // Once the tab is closed, the engine must exit with code 0 within 30 s.
        EXPECT_EQ(engine->waitExit(30s), 0) << engine->output();
    }

    std::optional<EngineProcess> engine;
    testsupport::WsClient tab;
    // Second run, with the same directory, port and sensors.
    ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kSensors));
    const auto elements = testsupport::visuals(tab);
    ASSERT_EQ(elements.count(diagramId), 1u);
    const auto files = testsupport::dataFileIds(elements.at(diagramId));
    // The data file found in the first run must still be among the diagram's files.
    ASSERT_NE(std::find(files.begin(), files.end(), dataFileId), files.end());
    ASSERT_NE(request(tab, 12, R"({"datatype":"dataset","optid":")" + std::to_string(dataFileId) +
                                   R"(","channelfileid":)" + std::to_string(dataFileId) +
                                   R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagramId) + "}")
                  .payload,
              "-1");
    // The stored point count must equal the count read before the restart.
    EXPECT_EQ(storedPoints(tab, diagramId).get<int>("dimension.count", 0), count);
    tab.close();
    EXPECT_EQ(engine->waitExit(30s), 0) << engine->output();
}
