// Analyses through the running engine: a recording of a simulated interface
// analysed by every kind of the analysis command, the feature catalogue, and
// the spectrum mode of an oscilloscope with its results pushed.
#include "core/containers/DeviceContainer.h"
#include "database/DataPool.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/store/TestDatabase.h"
#include "tests/support/EngineRoad.h"
#include "tests/support/RoadServer.h"
#include "tests/support/RoadSupport.h"
#include "tests/support/SimulatedUsb.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WsClient.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using testsupport::Frame;
using testsupport::parseJson;

namespace {

// Electricity unit: channel 0 a voltage wave of 200 samples a period.
constexpr int kSensor = 5;
const std::string kSerial = "SIMAN";
// The container name that binding this channel must report; record and the spectrum test compare
// replies against it.
const std::string kChannelName = "channel5SIMAN";
// A text message of this exact form is counted by analyse; every other text message is ignored.
const std::string kClosingFrame = "<error><code>7</code></error>";

// The reply of an analysis and what the tab was sent before it.
struct Analysis {
    Frame reply;
    // This is filled from the reply's "answere" child only when the reply code is -1; otherwise it
    // stays empty.
    ptree answer;
    std::vector<std::string> notices;  // kind-5 code-7 pushes
    // The number of closing text frames that arrived before the reply.
    int closingFrames = 0;
};

// Each test starts a fresh engine and tab and waits for the simulated interface. It then logs in
// and opens the project "analyses", so every element and data set a test makes lands in that
// project. The database is opened once for the whole suite.
class AnalysisRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(teststore::openProcessDatabase()); }

    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        session = road.connect(tab);
        ASSERT_TRUE(session);
        ASSERT_TRUE(testsupport::waitForDevice(tab, kSerial));
        ASSERT_TRUE(testsupport::logIn(tab, "analysis tester"));
        // Command 9 opens the project; a missing project.id reads as -1 and fails the setup.
        ASSERT_GE(parseJson(request(9, R"({"projectid":"analyses"})").payload).get<int>("project.id", -1), 0);
    }
    void TearDown() override { road.stop(); }

    // Callback ids run "r1", "r2" and so on from a counter that analyse also uses, so no two
    // requests share one. A missing reply fails the expectation and returns an empty Frame,
    // letting the test go on to report further checks.
    Frame request(int type, const std::string& context)
    {
        auto frame = tab.request(type, "r" + std::to_string(++m_requests), context, 30s);
        EXPECT_TRUE(frame) << "command " << type;
        return frame ? *frame : Frame{};
    }
    // Command 26 on the element; reads until its reply.
    Analysis analyse(int element, int kind, const std::string& parameters)
    {
        // parameters are pasted inside the context and must start with a comma. For element 3,
        // kind 2 and the parameters ,"fileIDs":[7], the context becomes
        // {"visualID":3,"mathFunctionID":2,"fileIDs":[7]}.
        const std::string callback = "a" + std::to_string(++m_requests);
        tab.send(R"({"type":26,"callbackId":")" + callback + R"(","context":{"visualID":)" + std::to_string(element) +
                 R"(,"mathFunctionID":)" + std::to_string(kind) + parameters + "}}");
        Analysis result;
        EXPECT_TRUE(testsupport::readMessagesUntil(tab, [&](const testsupport::WsMessage& message) {
            // Text messages never end the read; they only count toward closingFrames.
            if (!message.binary) {
                result.closingFrames += message.payload == kClosingFrame;
                return false;
            }
            const auto frame = testsupport::frameOf(message);
            // The reply is the frame carrying this call's callback id. Kind-5 code-7 frames that
            // arrive first are kept as notices, and other frames are passed over.
            if (frame && frame->callbackId == callback) {
                result.reply = *frame;
                return true;
            }
            if (frame && frame->kind == 5 && frame->code == 7)
                result.notices.push_back(frame->payload);
            return false;
        })) << "kind " << kind;
        // Error replies carry no answer, so only a code of -1 is parsed.
        if (result.reply.code == -1)
            result.answer = parseJson(result.reply.payload).get_child("answere", ptree());
        return result;
    }
    // Command 10 creates an element named "e" plus its type at position 0, with options appended
    // inside the options object. It returns the new id, or -1 when the reply has none.
    int makeElement(int type, const std::string& options)
    {
        const auto created = request(10, R"({"name":"e)" + std::to_string(type) + R"(","options":{"type":)" +
                                             std::to_string(type) + R"(,"positionIndex":{"index":0})" + options + "}}");
        return parseJson(created.payload).get<int>("id", -1);
    }
    // Command 12 binds channel file 0 of sensor 5 on the simulated serial to the element; the
    // reply payload is the container name.
    std::string bindChannel(int element)
    {
        return request(12, R"({"datatype":"channel","optid":")" + kSerial +
                               R"(","channelfileid":0,"sensor":5,"duplicatedeviceindex":0,"visualdbid":)" +
                               std::to_string(element) + "}")
            .payload;
    }
    // Records channel 0 of the unit at 10 Hz into the diagram until it holds
    // `count` samples; the recorded data set, bound again for the diagram.
    std::shared_ptr<database::DataPool> record(int diagram, unsigned count)
    {
        EXPECT_EQ(bindChannel(diagram), kChannelName);
        // The rate is set before the start, so the recording runs at 10 Hz.
        EXPECT_EQ(request(31, R"({"hz":"10"})").code, 0);
        auto container = session->getMeasurementManager().getContainer(kChannelName, true);
        EXPECT_TRUE(container);
        if (!container)
            return nullptr;
        // The sequence is start (14), wait until the container holds count samples, then stop
        // (15). Stopping is what gives the project a data set to find.
        EXPECT_EQ(request(14, "{}").code, 0);
        EXPECT_TRUE(testsupport::waitUntil([&] { return container->getCount() >= count; }));
        EXPECT_EQ(request(15, "{}").code, 0);
        std::shared_ptr<database::DataPool> recorded;
        // The last data pool the project lists is taken as the recording.
        for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
            if (auto pool = std::dynamic_pointer_cast<database::DataPool>(file))
                recorded = pool;
        if (!recorded)
            return nullptr;
        const std::string id = std::to_string(recorded->getId());
        // Binding the data set to the diagram answers "dataset" followed by its id, the form the
        // analyses address it by.
        EXPECT_EQ(request(12, R"({"datatype":"dataset","optid":")" + id + R"(","channelfileid":)" + id +
                                  R"(,"sensor":-1,"visualdbid":)" + std::to_string(diagram) + "}")
                      .payload,
                  "dataset" + id);
        return recorded;
    }
    // The names of the project's data sets.
    std::vector<std::string> dataSetNames()
    {
        std::vector<std::string> names;
        for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
            names.push_back(file->getName());
        return names;
    }
    bool hasDataSet(const std::string& name)
    {
        const auto names = dataSetNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    testsupport::RoadSettings engine;
    // The simulated interface is built from one setup text. It carries the same serial that SetUp
    // waits for and the sensor number 5 that the bindings use.
    testsupport::SimulatedUsb simulated{sim::parseInterfaceSetups("Tarvo4 Cordo-Link|" + kSerial + "|5")};
    testsupport::RoadServer road;
    testsupport::WsClient tab;
    std::shared_ptr<CZelDIMSessionInfo> session;

private:
    // This counter is shared by request and analyse.
    int m_requests = 0;
};

}  // namespace

TEST_F(AnalysisRoadTest, ARecordingThroughEveryAnalysisKind)
{
    const int diagram = makeElement(2, R"(,"channels":[{"bindsensorid":5,"bindchannel":0,"duplicatedeviceindex":0}])");
    ASSERT_GE(diagram, 0);
    const auto recorded = record(diagram, 30);
    ASSERT_TRUE(recorded);
    std::vector<float> x, y;
    // With 30 or more samples, n below is at least 29, so every index used further down exists.
    ASSERT_GE(recorded->getSamples(x, y), 30u);
    const std::string id = std::to_string(recorded->getId());
    // From the first sample up to the newest, which the interval leaves out.
    const std::size_t n = x.size() - 1;
    const std::string ids = R"(,"fileIDs":[)" + id + "]";
    const std::string interval = ids + R"(,"from":{"first":)" + std::to_string(x[0]) + R"(,"second":0})";

    // The expected values cover samples 0 to n-1. With 31 samples, n is 30: the trapezoid adds 29
    // intervals and the mean averages 30 values.
    double trapezoid = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        trapezoid += 0.5 * (y[i] + y[i - 1]) * (x[i] - x[i - 1]);
    const double mean = std::accumulate(y.begin(), y.begin() + n, 0.0) / n;

    // Kind 1 is the integral. Its reply is of kind 2, comes after exactly one closing frame, and
    // holds one entry for the recording, matched to a relative 1e-4.
    auto integral = analyse(diagram, 1, interval);
    EXPECT_EQ(integral.reply.kind, 2);
    EXPECT_EQ(integral.closingFrames, 1);
    ASSERT_EQ(integral.answer.get_child("integral").size(), 1u);
    EXPECT_EQ(integral.answer.get_child("integral").front().second.get<std::string>("id"), id);
    EXPECT_NEAR(integral.answer.get_child("integral").front().second.get<double>("value"), trapezoid,
                1e-4 * std::abs(trapezoid));
    EXPECT_NEAR(analyse(diagram, 2, interval).answer.get<double>("average.value"), mean, 1e-4 * std::abs(mean));
    // The slope is taken between the interval's first and last samples. The absolute 1e-5 term
    // keeps the check meaningful when the slope is near zero.
    const double slope = (y[n - 1] - y[0]) / (x[n - 1] - x[0]);
    EXPECT_NEAR(analyse(diagram, 3, interval + R"(,"maxx":100,"maxy":100,"minx":-100,"miny":-100)")
                    .answer.get_child("average")
                    .front()
                    .second.get<double>("value.m"),
                slope, 1e-3 * std::abs(slope) + 1e-5);
    // Curve and peak analyses are checked only for the presence of their answer key.
    EXPECT_EQ(analyse(diagram, 6, interval + R"(,"tol":1)").answer.count("curveanalysis"), 1u);
    EXPECT_EQ(analyse(diagram, 7, interval + R"(,"tol":1)").answer.count("peakanalysis"), 1u);
    const auto equivalent = analyse(diagram, 8, interval + R"(,"a2pkt":0)").answer.get_child("equivalent");
    ASSERT_EQ(equivalent.size(), 1u);
    EXPECT_EQ(equivalent.front().second.get<std::string>("id"), id);
    // Kind 10 answers with one blood-pressure entry and announces one new data set.
    const auto pressure = analyse(diagram, 10, interval);
    EXPECT_EQ(pressure.answer.get_child("bloodPressure").size(), 1u);
    EXPECT_EQ(pressure.notices, (std::vector<std::string>{"newDataSet"}));

    // Smoothing into a copy, then a ramp over the copy.
    const auto smoothing = analyse(diagram, 0, interval + R"(,"tol":1,"newFile":true)");
    EXPECT_TRUE(smoothing.answer.empty());
    EXPECT_EQ(smoothing.notices, (std::vector<std::string>{"CalcMathFunction"}));
    ASSERT_TRUE(hasDataSet(recorded->getName() + " smooth"));
    int smoothId = -1;
    for (const auto& file : session->getProject().getFilesByType(database::kFileDataPool))
        if (file->getName() == recorded->getName() + " smooth")
            smoothId = file->getId();
    // Kind 9 runs on the smoothed copy with a 0 to 10 range. The expected dropVolume is 10 divided
    // by the sample count, for example 10/31 ≈ 0.3226 for 31 samples.
    const auto fill = analyse(diagram, 9, R"(,"fileIDs":[)" + std::to_string(smoothId) + R"(],"min":0,"max":10)");
    EXPECT_NEAR(fill.answer.get<double>("dropVolume"), 10.0 / x.size(), 1e-5);
    std::vector<float> filledX, filled;
    // The copy is read back from the database itself. It must keep all samples and end at the
    // range maximum of 10.
    auto stored = SQLiteDatabase::getInstance().loadFile(smoothId);
    ASSERT_TRUE(dynamic_cast<database::DataPool*>(stored.get()));
    ASSERT_EQ(dynamic_cast<database::DataPool&>(*stored).getSamples(filledX, filled), x.size());
    EXPECT_NEAR(filled.back(), 10.0f, 1e-4f);

    // A straight line through the recording, fitted on a copy.
    const auto fit = analyse(diagram, 4, ids + R"(,"iteration":2000,"error":1e-6,"index":0,"formula":{"sFormula":"a*x+b"})");
    EXPECT_EQ(fit.answer.count("a") + fit.answer.count("b"), 2u) << fit.reply.payload;
    EXPECT_EQ(fit.notices, (std::vector<std::string>{"CalcMathFunction"}));
    EXPECT_TRUE(hasDataSet(recorded->getName() + " fitting"));

    // The spectrum comes as a new diagram.
    const std::size_t elements = testsupport::visuals(tab).size();
    const auto spectrum = analyse(diagram, 5, interval);
    EXPECT_EQ(spectrum.notices, (std::vector<std::string>{"newDataSet"}));
    EXPECT_EQ(testsupport::visuals(tab).size(), elements + 1);
    EXPECT_TRUE(hasDataSet("Amplitude"));
}

TEST_F(AnalysisRoadTest, RequestsTheEngineDoesNotRun)
{
    const int diagram = makeElement(2, "");
    ASSERT_GE(diagram, 0);
    // The list holds kMaxAnalysisIds + 1 ids, one more than the engine takes.
    std::string many = R"(,"fileIDs":[1)";
    for (std::size_t i = 0; i < CZelDIMSessionInfo::kMaxAnalysisIds; ++i)
        many += ",1";
    many += "]";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"visualID":)" + std::to_string(diagram) + "}", "no kind"},
        {R"({"mathFunctionID":2})", "no element"},
        {R"({"visualID":987654,"mathFunctionID":2})", "an element of no project"},
        {R"({"visualID":)" + std::to_string(diagram) + R"(,"mathFunctionID":2)" + many + "}", "too many data sets"},
        {R"({"visualID":)" + std::to_string(diagram) + R"(,"mathFunctionID":4,"formula":{"sFormula":"a*x"}})",
         "a fit without limit"},
    };
    // Every refused context answers kind 2, code 12 and the text "Error Calculating Function",
    // whatever the reason.
    for (const auto& [context, what] : refused) {
        const auto reply = request(26, context);
        EXPECT_EQ(reply.kind, 2) << what;
        EXPECT_EQ(reply.code, 12) << what;
        EXPECT_NE(reply.payload.find("Error Calculating Function"), std::string::npos) << what;
    }
    // An analysis the engine does not know answers empty.
    const auto unknown = analyse(diagram, 12, "");
    EXPECT_EQ(unknown.reply.code, -1);
    EXPECT_TRUE(unknown.answer.empty());
    EXPECT_EQ(unknown.closingFrames, 1);
}

TEST_F(AnalysisRoadTest, FeatureCatalogueForLoggedInTabs)
{
    const auto first = request(5, "{}");
    EXPECT_EQ(first.kind, 5);
    EXPECT_EQ(first.code, -1);
    // A second request must give the same text byte for byte.
    EXPECT_EQ(request(5, "{}").payload, first.payload);
    const std::string& text = first.payload;
    EXPECT_EQ(text.rfind(R"(<?xml version="1.0" encoding="UTF-8" ?>)", 0), 0u);
    // The catalogue comes as one line: an XML declaration at offset 0 and no line breaks.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);

    std::istringstream in(text);
    ptree xml;
    boost::property_tree::read_xml(in, xml);
    // Categories and items in document order: id, value, show and the item count.
    std::vector<std::string> categories;
    std::vector<std::string> items;
    for (const auto& [key, category] : xml.get_child("functions")) {
        if (key != "category")
            continue;
        const std::string name = category.get<std::string>("<xmlattr>.id");
        std::size_t count = 0;
        for (const auto& [itemKey, item] : category) {
            if (itemKey != "item")
                continue;
            ++count;
            std::string attributes;
            // Each item becomes its attributes in document order, as "name=value " with a trailing
            // space.
            for (const auto& [attribute, value] : item.get_child("<xmlattr>"))
                attributes += attribute + "=" + value.data() + " ";
            items.push_back(attributes);
        }
        categories.push_back(name + " " + category.get<std::string>("<xmlattr>.name") + " " +
                             category.get<std::string>("<xmlattr>.value") +
                             category.get<std::string>("<xmlattr>.show") + " " + std::to_string(count));
    }
    // Each category string is id, name, then value and show joined, then the item count. So "ct1
    // Mathematische Funktionen 11 9" means value 1, show 1 and nine items. The counts add up to
    // 28, which puts items 13 and 14 first in ct7, item 20 first in ct5 and item 27 last in ct6.
    EXPECT_EQ(categories, (std::vector<std::string>{"ct1 Mathematische Funktionen 11 9", "ct2 Data Sharing 01 0",
                                                    "ct3 Messen 11 4", "ct7 Diagram Tools 11 2", "ct4 Mouse Tools 11 5",
                                                    "ct5 Devices 11 6", "ct6 FlightSimulator 00 2"}));
    ASSERT_EQ(items.size(), 28u);
    EXPECT_EQ(items[0], "id=mt1 name=Smoothing value=1 show=1 ");
    EXPECT_EQ(items[4], "id=mt5 name=Durchschnitt value=1 show=0 script=diagram/Average.js class=Average ");
    EXPECT_EQ(items[10], "id=me2 name=Abtastrate value=0 show=1 max= min= ");
    EXPECT_EQ(items[13], "id=dt1 name=Fit View value=1 show=1 script=diagram/FitView.js class=FitView ");
    EXPECT_EQ(items[14], "id=dt1 name=Draw Line value=1 show=1 script=diagram/DrawLine.js class=DrawLine ");
    EXPECT_EQ(items[20], "id=dev1 name=Virtual Channels value=1 show=0 script=diagram/VirtualChannel.js "
                         "class=VirtualChannel ");
    EXPECT_EQ(items[25], "id=dev6 name=VQ 4.0 Prime value=0 show=0 ");
    EXPECT_EQ(items[27], "id=fs2 name=City value=1 show=1 ");

    testsupport::WsClient stranger;
    ASSERT_TRUE(road.connect(stranger));
    // A tab that never logged in is refused with code 1.
    const auto refused = stranger.request(5, "s", "{}", 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 1);
}

TEST_F(AnalysisRoadTest, OscilloscopeInSpectrumModePushesItsResults)
{
    // Windows of half a second at 1 kHz: 2.5 periods of the 5 Hz wave.
    const int scope =
        makeElement(5, R"(,"zoomBand":500,"channels":[{"bindsensorid":5,"bindchannel":0,"duplicatedeviceindex":0}])");
    ASSERT_GE(scope, 0);
    EXPECT_EQ(bindChannel(scope), kChannelName);
    // At 1000 Hz the zoomBand of 500 gives the half-second windows.
    EXPECT_EQ(request(31, R"({"hz":"1000"})").code, 0);
    // The oscilloscope's trigger: channel 0 rising through the middle of the wave.
    EXPECT_EQ(request(27, R"({"triggernumber":"1"})").code, 0);
    // The reply to command 28 is not checked; only commands 27 and 30 must answer code 0.
    request(28, R"({"triggernumber":"1"})");
    EXPECT_EQ(request(30, R"({"triggernumber":"1","sensorid":"5","serial":")" + kSerial +
                              R"(","listen":"true","command":"true","triggertype":"2","channel":"0",)"
                              R"("triggerslope_start":"1","value_start":"5.86"})")
                  .code,
              0);

    // Stored data sets have no live spectrum and are passed over.
    const auto on = analyse(scope, 11, R"(,"containerID":[")" + kChannelName + R"(","dataset1"],"needed":true)");
    EXPECT_EQ(on.reply.code, -1);
    EXPECT_TRUE(on.answer.empty()) << on.reply.payload;
    EXPECT_EQ(on.closingFrames, 0);

    ASSERT_EQ(request(14, "{}").code, 0);
    std::string results;
    // Frames with code 36 carry the results. The last one read is kept, and the read ends at the
    // first such frame of kind 6.
    EXPECT_TRUE(testsupport::readUntil(tab, [&](const Frame& frame) {
        if (frame.code != 36)
            return false;
        results = frame.payload;
        return frame.kind == 6;
    }));
    EXPECT_EQ(request(15, "{}").code, 0);
    ASSERT_FALSE(results.empty());
    const auto tree = parseJson(results);
    EXPECT_EQ(tree.get<std::string>("containerid"), kChannelName);
    EXPECT_EQ(tree.get<int>("channel"), 0);
    // Within one line of the spectrum: 1000 Hz over the 256 values transformed.
    EXPECT_NEAR(tree.get<double>("frequency"), 5.0, 1000.0 / 256) << results;
    EXPECT_FALSE(tree.get_child("spectrum").empty()) << results;

    // With needed false and only the live container listed, the spectrum is switched off again and
    // answers empty.
    const auto off = analyse(scope, 11, R"(,"containerID":[")" + kChannelName + R"("],"needed":false)");
    EXPECT_TRUE(off.answer.empty());
}
