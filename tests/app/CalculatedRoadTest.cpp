// A calculated channel against the engine executable with a simulated
// electricity interface: the formula U * I over its two channels is defined,
// bound to a diagram, streams while recording, is stored beside its sources,
// and is still there after a restart.
#include "tests/support/EngineRoad.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

using testsupport::dataFileIds;
using testsupport::EngineProcess;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::readUntil;
using testsupport::request;
using testsupport::TempDir;
using testsupport::visuals;
using testsupport::waitForDevice;
using testsupport::waitUntil;
using testsupport::WsClient;

namespace {

constexpr const char* kInterfaces = "Tarvo4 Cordo-Link|SIM0005|5";
constexpr const char* kCalculated = "calculatedchannel256p1";

constexpr const char* kPowerDescription =
    R"({"contextArray":[{"id":"p1","name":"Power","formula":"U * I","einheit":"W","symbol":"P",)"
    R"("aformula":["U","I"],"devices":[)"
    R"({"text":"U","sensor":5,"channel":0,"serial":"SIM0005","symbol":"U","duplicateIndex":0},)"
    R"({"text":"I","sensor":5,"channel":1,"serial":"SIM0005","symbol":"I","duplicateIndex":0}]}]})";

std::string bindContext(const std::string& datatype, int sensor, const std::string& optid, int channel, int visual)
{
    return R"({"datatype":")" + datatype + R"(","optid":")" + optid + R"(","channelfileid":)" +
           std::to_string(channel) + R"(,"sensor":)" + std::to_string(sensor) +
           R"(,"duplicatedeviceindex":0,"visualdbid":)" + std::to_string(visual) + "}";
}

// Records until the calculated channel has streamed a curve, then stops.
void recordWithCalculatedChannel(WsClient& tab)
{
    tab.send(R"({"type":14,"callbackId":"start","context":{}})");
    bool recording = false;
    int calculatedFrames = 0;
    ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
        recording |= f.code == 17 && f.payload == "Recording";
        if (f.code == 65534 && f.payload.find(kCalculated) != std::string::npos &&
            f.payload.find("\"data\"") != std::string::npos)
            ++calculatedFrames;
        return recording && calculatedFrames >= 3;
    })) << "recording " << recording << ", frames " << calculatedFrames;
    auto stop = request(tab, 15, "{}");
    EXPECT_EQ(stop.code, 0) << stop.payload;
}

using Series = std::map<float, float>;  // x -> value

// The stored points of every data set of the element, by data-set id.
std::map<int, Series> storedSeries(WsClient& tab, int elementId, const std::vector<int>& ids)
{
    for (int id : ids) {
        auto bound = request(tab, 12, bindContext("dataset", -1, std::to_string(id), id, elementId));
        EXPECT_EQ(bound.payload, "dataset" + std::to_string(id));
    }
    tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + std::to_string(elementId) +
             R"(,"datafile":-1,"xmin":0,"xmax":1000,"width":100000}})");
    std::map<int, Series> series;
    EXPECT_TRUE(readUntil(tab, [&](const Frame& f) {
        if (f.code != 65534 || f.payload.find("\"containerid\"") == std::string::npos)
            return false;
        const auto frame = parseJson(f.payload);
        const std::string container = frame.get<std::string>("containerid", "");
        if (container.rfind("dataset", 0) != 0)
            return false;
        Series& points = series[std::stoi(container.substr(7))];
        for (const auto& [key, point] : frame.get_child("data.data")) {
            std::vector<float> xy;
            for (const auto& [k, v] : point)
                xy.push_back(v.get_value<float>());
            if (xy.size() == 2)
                points[xy[0]] = xy[1];
        }
        return series.size() == ids.size();
    })) << "range frames of " << series.size() << " data sets";
    return series;
}

// Whether product holds u * v at every x it shares with both, for enough of its points.
bool isProductOf(const Series& product, const Series& u, const Series& v, int& compared)
{
    compared = 0;
    for (const auto& [x, value] : product) {
        auto a = u.find(x), b = v.find(x);
        if (a == u.end() || b == v.end())
            continue;
        const float expected = a->second * b->second;
        if (std::fabs(value - expected) > 1e-4f * std::max(1.0f, std::fabs(expected)))
            return false;
        ++compared;
    }
    return compared >= 10;
}

}  // namespace

TEST(CalculatedRoad, FormulaOverTwoChannelsStreamsRecordsAndSurvivesARestart)
{
    TempDir dir;
    const auto port = testsupport::freePort();
    testsupport::writePort(dir.path(), port);
    int diagramId = -1;
    std::vector<int> fileIds;
    {
        std::optional<EngineProcess> engine;
        WsClient tab;
        ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kInterfaces));
        request(tab, 31, R"({"hz":"10"})");
        ASSERT_TRUE(waitForDevice(tab, "SIM0005")) << engine->output();

        // A formula that does not compile is refused and changes nothing.
        auto refused = request(tab, 53, R"({"contextArray":[{"id":"p1","formula":"U * (I"}]})");
        EXPECT_EQ(refused.kind, 2) << refused.payload;
        auto defined = request(tab, 53, kPowerDescription);
        EXPECT_EQ(defined.kind, 5) << defined.payload;

        auto created = request(tab, 10,
                               R"({"name":"power","options":{"type":2,"positionIndex":{"index":0},"channels":[)"
                               R"({"bindsensorid":5,"bindchannel":0,"duplicatedeviceindex":0},)"
                               R"({"bindsensorid":5,"bindchannel":1,"duplicatedeviceindex":0},)"
                               R"({"bindsensorid":256,"bindchannel":0,"duplicatedeviceindex":0}]}})");
        diagramId = parseJson(created.payload).get<int>("id", -1);
        ASSERT_GE(diagramId, 0) << created.payload;
        for (int channel : {0, 1})
            EXPECT_EQ(request(tab, 12, bindContext("channel", 5, "SIM0005", channel, diagramId)).payload,
                      "channel5SIM0005");
        EXPECT_EQ(request(tab, 12, bindContext("calculatedchannel", 256, "p1", 0, diagramId)).payload, kCalculated);

        ASSERT_NO_FATAL_FAILURE(recordWithCalculatedChannel(tab));

        // Three data sets: U, I and the calculated one.
        waitUntil([&] {
            const auto elements = visuals(tab);
            auto found = elements.find(diagramId);
            fileIds = found == elements.end() ? std::vector<int>{} : dataFileIds(found->second);
            return fileIds.size() == 3;
        });
        ASSERT_EQ(fileIds.size(), 3u) << request(tab, 6, "{}").payload;
        auto series = storedSeries(tab, diagramId, fileIds);
        ASSERT_EQ(series.size(), 3u);
        // Exactly one of them is the product of the other two at the same times.
        int products = 0;
        for (int k = 0; k < 3; ++k) {
            int compared = 0;
            if (isProductOf(series[fileIds[k]], series[fileIds[(k + 1) % 3]], series[fileIds[(k + 2) % 3]],
                            compared))
                ++products;
        }
        EXPECT_EQ(products, 1);

        tab.close();
        EXPECT_EQ(engine->waitExit(testsupport::kRoadTimeout), 0) << engine->output();
    }

    // After a restart the data sets are shown again and the description still
    // builds the channel: it streams when a recording starts.
    std::optional<EngineProcess> engine;
    WsClient tab;
    ASSERT_NO_FATAL_FAILURE(testsupport::startAndOpen(engine, dir, port, tab, kInterfaces));
    const auto elements = visuals(tab);
    ASSERT_EQ(elements.count(diagramId), 1u);
    EXPECT_EQ(dataFileIds(elements.at(diagramId)), fileIds);
    request(tab, 31, R"({"hz":"10"})");
    ASSERT_TRUE(waitForDevice(tab, "SIM0005")) << engine->output();
    for (int channel : {0, 1})
        request(tab, 12, bindContext("channel", 5, "SIM0005", channel, diagramId));
    EXPECT_EQ(request(tab, 12, bindContext("calculatedchannel", 256, "p1", 0, diagramId)).payload, kCalculated);
    ASSERT_NO_FATAL_FAILURE(recordWithCalculatedChannel(tab)) << engine->output();
}
