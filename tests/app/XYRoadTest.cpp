// XY displays through the running engine: one channel of a simulated
// interface against another while recording, the files a recording leaves,
// an x axis chosen during a recording, and two stored data sets paired by the
// x-axis command with their ranges.
#include "core/containers/DeviceContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::parseJson;
using testsupport::readUntil;
using testsupport::waitForDevice;
using testsupport::waitUntil;

namespace {

// Electricity unit: channel 0 a voltage of 5.56..6.16 V, channel 1 a current
// of 0.263..0.323 A (the simulated interface's waves).
constexpr int kSensor = 5;
// Bounds of the two simulated waves: every live and every stored pair must lie inside them, with
// voltage as x and current as y.
constexpr float kLowU = 5.56f, kHighU = 6.16f, kLowI = 0.263f, kHighI = 0.323f;
// The serial of the interface setup below; kChannelName joins "channel", the sensor 5 and this
// serial.
const std::string kSerial = "SIMXY";
const std::string kChannelName = "channel5SIMXY";
const std::string kPairName = "v51channel5SIMXY";  // y = channel 1 over x = channel 0

// The (x, y) pairs of a live XY push of the pair's filter; none for other pushes.
std::vector<std::pair<float, float>> pairsOf(const Frame& frame)
{
    // Stays empty unless the frame has code 65534 and its containerid is exactly kPairName,
    // written in the compact form without spaces around the colon.
    std::vector<std::pair<float, float>> pairs;
    if (frame.code != 65534 || frame.payload.find("\"containerid\":\"" + kPairName + "\"") == std::string::npos)
        return pairs;
    const auto tree = parseJson(frame.payload);
    // Each series under data holds a data array of two-element arrays whose first element is x and
    // second y, so two series of three points yield six pairs.
    for (const auto& [key, series] : tree.get_child("data"))
        for (const auto& [k, pair] : series.get_child("data")) {
            auto value = pair.begin();
            const float x = value->second.get_value<float>();
            const float y = (++value)->second.get_value<float>();
            pairs.emplace_back(x, y);
        }
    return pairs;
}

// Each test starts its own engine road, connects one tab and works in project "xy"; the session
// pointer lets tests inspect the engine's project and containers directly, next to the commands
// the tab sends.
class XYRoadTest : public ::testing::Test {
protected:
    // Opened once for the whole suite, before any test's SetUp starts the road.
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    // Runs in order: start the road, connect the tab and keep its session, wait for the simulated
    // serial, log in, open project "xy" (its id must be 0 or more) and set "hz" to 10; each step
    // asserts, so a failure stops before the test body runs.
    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
        ASSERT_TRUE(waitForDevice(tab, kSerial));
        ASSERT_TRUE(testsupport::logIn(tab, "xy tester"));
        ASSERT_GE(parseJson(request(9, R"({"projectid":"xy"})").payload).get<int>("project.id", -1), 0);
        ASSERT_EQ(request(31, R"({"hz":"10"})").code, 0);
    }
    void TearDown() override { road.stop(); }

    // Each call gets a fresh callback id r1, r2 and so on, so answers cannot be mixed up; with no
    // answer within 30 s the failure is recorded and an empty Frame is returned, so callers then
    // see its default code and payload.
    Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "r" + std::to_string(++m_requests), context, 30s);
        EXPECT_TRUE(frame) << "command " << type;
        return frame ? *frame : Frame{};
    }

    // A diagram of channels 0 and 1 of the unit; channel 0 marked as x axis when asked.
    int makeDiagram(bool xAxis)
    {
        // Only channel 0 gets "position":0, which marks it as the x axis; with xAxis false both
        // channels are plain.
        const std::string position = xAxis ? R"(,"position":0)" : "";
        const auto created = request(
            10, R"({"name":"xy","options":{"type":2,"positionIndex":{"index":0},"channels":[)"
                R"({"bindsensorid":5,"bindchannel":0,"duplicatedeviceindex":0)" + position + "},"
                R"({"bindsensorid":5,"bindchannel":1,"duplicatedeviceindex":0}]}})");
        // Gives -1 when the answer holds no id.
        return parseJson(created.payload).get<int>("id", -1);
    }
    std::string bindChannel(int diagram, int channel)
    {
        // Returns the answer text, the container name the binding produced, which the tests
        // compare with kChannelName or kPairName.
        return request(12, R"({"datatype":"channel","optid":")" + kSerial + R"(","channelfileid":)" +
                               std::to_string(channel) + R"(,"sensor":5,"duplicatedeviceindex":0,"visualdbid":)" +
                               std::to_string(diagram) + "}")
            .payload;
    }
    // Reads pushes until `count` XY pairs of the live filter arrived; every
    // pair must be (voltage, current).
    bool readPairs(std::size_t count, const std::function<void(const Frame&)>& also = {})
    {
        // Counts pairs across all frames until count is reached; also sees every frame first, even
        // frames without pairs, so callers can count other pushes on the same read.
        std::size_t seen = 0;
        return readUntil(tab, [&](const Frame& f) {
            if (also)
                also(f);
            for (const auto& [u, i] : pairsOf(f)) {
                EXPECT_GE(u, kLowU);
                EXPECT_LE(u, kHighU);
                EXPECT_GE(i, kLowI);
                EXPECT_LE(i, kHighI);
                ++seen;
            }
            return seen >= count;
        });
    }
    std::vector<std::shared_ptr<database::DataPool>> dataPools()
    {
        std::vector<std::shared_ptr<database::DataPool>> pools;
        // Keeps only the project files of the data-pool type that also cast to DataPool.
        for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
            if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
                pools.push_back(pool);
        return pools;
    }

    // Declared before road, so these are constructed before it and destroyed after it.
    testsupport::RoadSettings engine;
    // Sensor 5 and serial SIMXY, matching kSensor and kSerial.
    testsupport::SimulatedUsb simulated{sim::parseInterfaceSetups("Tarvo4 Cordo-Link|" + kSerial + "|5")};
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    // Counter behind the callback ids of request.
    int m_requests = 0;
};

}  // namespace

TEST_F(XYRoadTest, LivePairsWhileRecordingAndThreeStoredFilesAfterwards)
{
    // Channel 0 is the x axis, so binding channel 1 afterwards yields the pair kPairName instead
    // of another plain channel.
    const int diagram = makeDiagram(true);
    ASSERT_GE(diagram, 0);
    EXPECT_EQ(bindChannel(diagram, 0), kChannelName);
    EXPECT_EQ(bindChannel(diagram, 1), kPairName);

    // Start, at least ten live pairs inside the wave bounds, then stop; the files are looked at
    // only after the stop has answered.
    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(readPairs(10));
    ASSERT_EQ(request(15, "{}").code, 0);

    // x over time, y over time and y over x.
    std::shared_ptr<database::DataPool> xFile, yFile, xyFile;
    // A data set whose x sensor type is not 300 is the paired one; the two with 300 are told apart
    // by their channel index.
    for (const auto& pool : dataPools()) {
        if (pool->getXSensorType() != 300)
            xyFile = pool;
        else if (pool->getSensorChannelIndex() == 0)
            xFile = pool;
        else if (pool->getSensorChannelIndex() == 1)
            yFile = pool;
    }
    // Prints how many data sets exist when one of the three is missing.
    ASSERT_TRUE(xFile && yFile && xyFile) << dataPools().size() << " data sets";
    std::vector<float> x, y;
    // getSamples fills x and y and returns the count, so at least ten stored pairs are required.
    ASSERT_GE(xyFile->getSamples(x, y), 10u);
    for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_GE(x[k], kLowU);
        EXPECT_LE(x[k], kHighU);
        EXPECT_GE(y[k], kLowI);
        EXPECT_LE(y[k], kHighI);
    }
    // The paired file keeps its origin: x from channel 0 and y from channel 1 of sensor 5.
    EXPECT_EQ(xyFile->getXSensorType(), kSensor);
    EXPECT_EQ(xyFile->getSensorChannelIndex(), 1);
    EXPECT_EQ(xyFile->getXSensorChannelIndex(), 0);
    // Never more pairs than the y channel recorded.
    std::vector<float> times, currents;
    EXPECT_GE(yFile->getSamples(times, currents), x.size());

    // The diagram's x data set lists the y recording; the y data set names the x one.
    auto element = session->getProject().getVisualElementById(diagram);
    ASSERT_TRUE(element);
    // The diagram's data sets are looked up by the file ids found above.
    const auto& xSet = element->getDataset(xFile->getId());
    EXPECT_TRUE(xSet.onXAxis);
    EXPECT_TRUE(xSet.hasYAxisId(std::to_string(yFile->getId())));
    EXPECT_EQ(element->getDataset(yFile->getId()).xAxisIds, std::to_string(xFile->getId()));

    // The stored pairing opens again as an XY display of its own.
    const auto created = request(10, R"({"name":"again","options":{"type":2,"positionIndex":{"index":1}}})");
    const std::string again = std::to_string(parseJson(created.payload).get<int>("id", -1));
    const std::string id = std::to_string(xyFile->getId());
    // The pairing name repeats the id, so id 12 gives "v12dataset12".
    const std::string pairing = "v" + id + "dataset" + id;
    // Binding the pairing under this name answers the same name.
    EXPECT_EQ(request(12, R"({"datatype":"dataset","optid":")" + pairing + R"(","channelfileid":)" + id +
                              R"(,"sensor":-1,"visualdbid":)" + again + "}")
                  .payload,
              pairing);
    // Asks for x and y from 0 to 10 on 400 by 300; all voltages and currents lie inside that box.
    tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + again +
             R"(,"datafile":-1,"xmin":0,"xmax":10,"ymin":0,"ymax":10,"width":400,"height":300}})");
    std::string points;
    ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
        // Range answers are matched with spaces around the colon, unlike the live pushes that
        // pairsOf reads.
        if (f.code != 65534 || f.payload.find("\"containerid\" : \"" + pairing + "\"") == std::string::npos)
            return false;
        points = f.payload;
        return true;
    }));
    const auto shown = parseJson(points);
    // Every stored pair is shown, and the shown box lies within the wave bounds.
    EXPECT_EQ(shown.get<std::size_t>("dimension.count"), x.size()) << points;
    EXPECT_GE(shown.get<float>("dimension.minX"), kLowU) << points;
    EXPECT_LE(shown.get<float>("dimension.maxY"), kHighI) << points;
}

TEST_F(XYRoadTest, AnXAxisChosenDuringARecordingKeepsTheLiveStreamGoing)
{
    // No x axis yet, so both channels bind as plain channels and answer the same container name.
    const int diagram = makeDiagram(false);
    ASSERT_GE(diagram, 0);
    EXPECT_EQ(bindChannel(diagram, 0), kChannelName);
    EXPECT_EQ(bindChannel(diagram, 1), kChannelName);
    ASSERT_EQ(request(14, "{}").code, 0);
    // Live pushes of the plain channel, recognised by their compact containerid.
    auto isChannelFrame = [](const Frame& f) {
        return f.code == 65534 && f.payload.find("\"containerid\":\"" + kChannelName + "\"") != std::string::npos;
    };
    // The first such push shows that the recording runs before the x axis is chosen.
    ASSERT_TRUE(readUntil(tab, isChannelFrame));

    // Chooses channel 0 of the device as x axis during the recording, with isDataFile false; the
    // answer is empty.
    EXPECT_EQ(request(47, R"({"dbid":)" + std::to_string(diagram) + R"(,"xchannel":0,"xdeviceserial":")" + kSerial +
                              R"(","isDataFile":false})")
                  .payload,
              "");
    // The channel's container still reports state 1 after the choice.
    auto device = session->getMeasurementManager().getContainer(kChannelName, true);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getState(), 1);
    // Frames of the channel still come, and the new pair streams too.
    int channelFrames = 0;
    // Channel frames are counted while the pairs come in; if none came among them, one more must
    // arrive afterwards.
    EXPECT_TRUE(readPairs(10, [&](const Frame& f) { channelFrames += isChannelFrame(f) ? 1 : 0; }));
    EXPECT_TRUE(channelFrames > 0 || readUntil(tab, isChannelFrame));
    ASSERT_EQ(request(15, "{}").code, 0);
}

TEST_F(XYRoadTest, ADeviceBoundForNoElementPairsTheChannelsWaitingForIt)
{
    const int diagram = makeDiagram(true);
    ASSERT_GE(diagram, 0);
    // visualdbid -1 binds the device for no element, and the answer is still the channel name.
    EXPECT_EQ(request(12, R"({"datatype":"channel","optid":")" + kSerial +
                              R"(","channelfileid":0,"sensor":5,"duplicatedeviceindex":0,"visualdbid":-1})")
                  .payload,
              kChannelName);
    // This binding alone created the pair's filter for the diagram whose channel 0 is marked as x
    // axis.
    EXPECT_TRUE(dynamic_cast<core::CXAxisFilter*>(
        session->getMeasurementManager().getContainer(kPairName, true).get()));
    ASSERT_EQ(request(14, "{}").code, 0);
    EXPECT_TRUE(readPairs(10));
    ASSERT_EQ(request(15, "{}").code, 0);
}

TEST_F(XYRoadTest, TwoStoredDataSetsPairThroughTheXAxisCommand)
{
    // x values -1 … 1 and y values 0 … 5, both over the same times.
    auto stored = [&](const std::vector<float>& values) {
        // Each stored set has one value per 0.1 s at rate 10, so five values get times 0 to 0.4;
        // the project is saved after each set is added, and the returned id names the set in the
        // commands below.
        auto pool = std::make_shared<database::DataPool>();
        pool->setName("stored");
        pool->setSampleRate(10.0f);
        std::vector<float> times;
        for (std::size_t k = 0; k < values.size(); ++k)
            times.push_back(0.1f * static_cast<float>(k));
        pool->setSamples(times, values);
        session->getProject().addFile(pool);
        EXPECT_TRUE(SQLiteDatabase::getInstance().saveProject(session->getProject()));
        return std::to_string(pool->getId());
    };
    const std::string xId = stored({-1.0f, -0.5f, 0.0f, 0.5f, 1.0f});
    const std::string yId = stored({0.0f, 1.0f, 2.0f, 4.0f, 5.0f});
    // The diagram lists both data sets by id.
    const auto created = request(10, R"({"name":"stored","options":{"type":2,"positionIndex":{"index":1},)"
                                     R"("datafiles":[{"id":)" + xId + R"(},{"id":)" + yId + "}]}}");
    const std::string diagram = std::to_string(parseJson(created.payload).get<int>("id", -1));
    // Each set binds on its own and answers "dataset" followed by its id.
    for (const auto& id : {xId, yId})
        ASSERT_EQ(request(12, R"({"datatype":"dataset","optid":")" + id + R"(","channelfileid":)" + id +
                                  R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                      .payload,
                  "dataset" + id);

    // Pairs y over x with the x set's id as xchannel; both sets share times, rate and length, and
    // the answer's three flags report exactly that.
    const auto merged = parseJson(
        request(47, R"({"dbid":)" + diagram + R"(,"isDataFile":true,"merge":1,"xchannel":)" + xId + "}").payload);
    EXPECT_EQ(merged.get<std::string>("monotony"), "true");
    EXPECT_EQ(merged.get<std::string>("diffrentSamplerate"), "false");
    EXPECT_EQ(merged.get<std::string>("diffrentSize"), "false");
    ASSERT_EQ(merged.get_child("files").size(), 1u);
    // The single merged entry is named after the y set; its boundaries take x from the x set, -1
    // to 1, and y from the y set, 0 to 5.
    const auto& item = merged.get_child("files").front().second;
    const std::string pairName = "v" + yId + "dataset" + yId;
    EXPECT_EQ(item.get<std::string>("containerid"), pairName);
    EXPECT_EQ(item.get<std::string>("boundaries"), R"({"maxX": 1,"minX": -1,"maxY": 5,"minY": 0})");

    // Binding the y data set again answers the pair and only merges anew.
    EXPECT_EQ(request(12, R"({"datatype":"dataset","optid":")" + yId + R"(","channelfileid":)" + yId +
                              R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                  .payload,
              pairName);
    // Still two virtual channels, so the rebinding added no side.
    auto element = session->getProject().getVisualElementById(std::stoi(diagram));
    ASSERT_TRUE(element);
    EXPECT_EQ(element->getVirtualChannels().size(), 2u);
    // As a reopened project keeps them: the pairing's sides without their filter.
    auto filter = session->getMeasurementManager().getContainer(pairName, true);
    ASSERT_TRUE(dynamic_cast<core::CXAxisFilter*>(filter.get()));
    // Each side lets go of its container and the filter leaves the manager, so the bind below
    // finds no filter and has to build one again.
    for (auto& side : element->getVirtualChannels())
        side.container.reset();
    session->getMeasurementManager().removeContainer(filter);
    filter.reset();
    // The rebuilt pair gets the same name and no third side is added.
    EXPECT_EQ(request(12, R"({"datatype":"dataset","optid":")" + yId + R"(","channelfileid":)" + yId +
                              R"(,"sensor":-1,"visualdbid":)" + diagram + "}")
                  .payload,
              pairName);
    EXPECT_EQ(element->getVirtualChannels().size(), 2u);

    // The ranges: x of the x data set, y of the y data set, whole and for the y id.
    for (const std::string& fileIds : {std::string(), R"(,"fileid":[)" + yId + "]"}) {
        // Request 48 once without fileid and once for the y id; both the plain keys and those
        // under "full." must give the same box.
        const auto ranges = parseJson(request(48, R"({"dbid":)" + diagram + fileIds + "}").payload);
        SCOPED_TRACE("fileid " + fileIds);
        for (const char* prefix : {"", "full."}) {
            EXPECT_EQ(ranges.get<float>(std::string(prefix) + "minX"), -1.0f);
            EXPECT_EQ(ranges.get<float>(std::string(prefix) + "maxX"), 1.0f);
            EXPECT_EQ(ranges.get<float>(std::string(prefix) + "minY"), 0.0f);
            EXPECT_EQ(ranges.get<float>(std::string(prefix) + "maxY"), 5.0f);
        }
    }

    // The display's points: the pairs in x order.
    tab.send(R"({"type":0,"callbackId":"range","context":{"diagramid":)" + diagram +
             R"(,"datafile":-1,"xmin":-10,"xmax":10,"ymin":-10,"ymax":10,"width":400,"height":300}})");
    // The pairing's points for -10 to 10 on both axes.
    std::string points;
    ASSERT_TRUE(readUntil(tab, [&](const Frame& f) {
        if (f.code != 65534 || f.payload.find("\"containerid\" : \"" + pairName + "\"") == std::string::npos)
            return false;
        points = f.payload;
        return true;
    }));
    // x is already ascending, so x order keeps the stored order, from (-1, 0) to (1, 5).
    EXPECT_NE(points.find("[-1,0],[-0.5,1],[0,2],[0.5,4],[1,5]"), std::string::npos) << points;
    EXPECT_NE(points.find("\"dimension\":{\"maxX\":1,\"minX\":-1,\"maxY\":5,\"minY\":0,\"count\":5}"),
              std::string::npos)
        << points;
}
