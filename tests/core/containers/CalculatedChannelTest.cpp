/*
 * Tests for CCalculatedChannel, which evaluates a formula over variables bound to channels of
 * source containers. Each source gets one queue and a range callback. A first call with null rows
 * announces the channel order, and later calls deliver row batches that are evaluated only as far
 * as every queue reaches. A separate value path takes single polled or hold values per variable
 * through getStateCallback and sends results to the listener as frames. The fixture wires a
 * RecordingListener, a descriptor and visual elements. The tests cover the streaming thread and
 * stopping it, data files, hold values feeding tables and virtual bindings, and trigger windows
 * answered by scripted listeners.
 */
#include "core/containers/CalculatedChannel.h"

#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/RecordingListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <memory>
#include <string>
#include <vector>

namespace {

using core::CCalculatedChannel;
using core::ChannelSourceReference;

// Rows of a source: x and one array per channel.
mathcore::MultiChannelDataRange rowsOf(const std::vector<float>& x, const std::vector<std::vector<float>>& channels)
{
    // Each inner vector must hold exactly x.size() values, since every channel array is allocated
    // with x.size() slots and the whole vector is copied into it.
    mathcore::MultiChannelDataRange range;
    range.count = static_cast<std::uint32_t>(x.size());
    range.x = new float[x.size()];
    std::copy(x.begin(), x.end(), range.x);
    range.channelCount = static_cast<std::int32_t>(channels.size());
    range.y = new float*[channels.size()];
    for (std::size_t c = 0; c < channels.size(); ++c) {
        range.y[c] = new float[x.size()];
        std::copy(channels[c].begin(), channels[c].end(), range.y[c]);
    }
    return range;
}

// The sensor and serial are fixed; only the variable name and the source channel differ between
// bindings.
ChannelSourceReference reference(const std::string& variable, int channel)
{
    ChannelSourceReference r;
    r.text = variable;
    r.sensor = 3;
    r.channel = channel;
    r.serial = "S";
    return r;
}

mathcore::DataSetDescriptor calculatedDescriptor()
{
    // The file test below expects 256 as the sensor type and 300 as the x sensor type of the
    // created file, with "P" and "W" as sensor type text and unit text.
    mathcore::DataSetDescriptor d(0, 5, 1, 0, -1, 10.0f, -1, -1, 256, 300);
    d.setSensorTypeText("P");
    d.setName("W");
    return d;
}

// The binding's channel 4 is the key that value frames carry ({"4":...}) and the "channel":4 of
// curve frames. Its container holds the owner, so element and channel refer to each other until
// ElementKeeper clears it.
std::shared_ptr<database::CVisualElement> element(database::ElementType type, int id, CCalculatedChannel& channel,
                                                  const std::shared_ptr<CCalculatedChannel>& owner)
{
    auto e = std::make_shared<database::CVisualElement>();
    e->setType(type);
    e->setId(id);
    database::VEChannel binding;
    binding.sensorId = 256;
    binding.channel = 4;
    binding.serial = "p1";
    binding.container = owner;
    e->addChannel(binding);
    channel.addVisualElement(e);
    return e;
}

// Elements hold their channel through their bindings. They let go of it when
// the test ends, so that the channel never ends on its own streaming thread
// (which may still hold an element for a moment).
struct ElementKeeper {
    // The guard from lockBindings stays alive across the loop that clears every binding's
    // container pointer.
    ~ElementKeeper()
    {
        for (const auto& element : elements) {
            const auto bindings = element->lockBindings();
            for (auto& binding : element->getChannels())
                binding.container.reset();
        }
    }
    std::shared_ptr<database::CVisualElement> add(std::shared_ptr<database::CVisualElement> element)
    {
        elements.push_back(element);
        return element;
    }
    std::vector<std::shared_ptr<database::CVisualElement>> elements;
};

// A calculated channel "calculatedchannel256p1" over the sources the test wires.
class CalculatedChannelTest : public ::testing::Test {
protected:
    // The descriptor is what lets the channel record; without one, start leaves the state at 0, as
    // the test without a description shows.
    CalculatedChannelTest()
    {
        channel->setChannelId("p1");
        channel->setDataListener(&listener);
        channel->setDataSetDescriptor(calculatedDescriptor());
    }
    // stop comes before clearDataListener, so the streaming thread has ended before the listener
    // is detached.
    ~CalculatedChannelTest() override
    {
        channel->stop();
        channel->clearDataListener();
    }

    // Binds a variable to a channel of a source; the source's range callback when the source is new.
    CCalculatedChannel::RangeCallback bind(const std::string& source, const std::string& variable, int sourceChannel)
    {
        // addChannelBinding returns true only for a source not seen before, so a variable on a
        // known source yields no new callback.
        if (channel->addChannelBinding(source, reference(variable, sourceChannel), nullptr))
            return channel->createSourceQueue(source);
        return nullptr;
    }

    // Collects the first value of every stored row, which is the formula's result per row.
    std::vector<float> stored()
    {
        std::vector<float> values;
        for (const auto& row : channel->getAllDatasets())
            values.push_back(row.values.at(0));
        return values;
    }

    RecordingListener listener;
    std::shared_ptr<CCalculatedChannel> channel = std::make_shared<CCalculatedChannel>("calculatedchannel256p1");
    ElementKeeper shown;  // goes before the channel
};

}  // namespace

// Rows pair in arrival order: a's 100 with b's 1 gives 100 - 10 = 90, 200 with 2 gives 180, 300
// with 3 gives 270, and 400 with b's remaining 4 gives 360 while 500 waits.
TEST_F(CalculatedChannelTest, RowsOfTwoSourcesAreEvaluatedAsFarAsTheShorterQueueReaches)
{
    auto a = bind("channel3A", "a", 0);
    auto b = bind("channel3B", "b", 0);
    ASSERT_TRUE(a && b);
    channel->setFormula("a - 10 * b");
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    channel->start();
    // The null-row calls announce each source's channel order before any data arrives.
    a(nullptr, {0});
    b(nullptr, {0});

    struct Step {
        bool fromA;
        std::vector<float> values;
        std::vector<float> expectedStore;
    };
    const std::vector<Step> steps = {
        {true, {100, 200, 300}, {}},            // b has nothing yet
        {false, {1}, {90}},                     // one row pairs
        {false, {2, 3, 4}, {90, 180, 270}},     // a's surplus pairs now; b keeps one
        {true, {400, 500}, {90, 180, 270, 360}},  // one more pair, a keeps one
    };
    float x = 0.0f;
    for (const auto& step : steps) {
        std::vector<float> xs;
        for (std::size_t i = 0; i < step.values.size(); ++i)
            xs.push_back(x += 0.1f);
        auto rows = rowsOf(xs, {step.values});
        (step.fromA ? a : b)(&rows, {0});
        EXPECT_EQ(stored(), step.expectedStore);
    }
}

// The second variable on the same source is bound but returns false, and repeating it adds
// nothing, so both bindings share queue 0.
TEST_F(CalculatedChannelTest, TwoChannelsOfOneSourceShareOneQueueInTheAnnouncedOrder)
{
    EXPECT_TRUE(channel->addChannelBinding("channel3A", reference("u", 2), nullptr));
    EXPECT_FALSE(channel->addChannelBinding("channel3A", reference("i", 5), nullptr));
    EXPECT_FALSE(channel->addChannelBinding("channel3A", reference("i", 5), nullptr));  // known: nothing added
    auto rowsOfA = channel->createSourceQueue("channel3A");
    ASSERT_EQ(channel->getSources()->size(), 1u);
    const auto bindings = channel->getBindings();
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].queueIndex, 0);
    EXPECT_EQ(bindings[1].queueIndex, 0);

    channel->setFormula("u * i + u");
    auto table = shown.add(element(database::kElementTable, 7, *channel, channel));
    channel->start();
    // With the order announced as {5, 2}, the first array is channel 5 (i) and the second is
    // channel 2 (u): 3 * 10 + 10 = 40 and 4 * 20 + 20 = 100.
    rowsOfA(nullptr, {5, 2});  // the source delivers channel 5 before channel 2
    auto rows = rowsOf({0.1f, 0.2f}, {{3, 4}, {10, 20}});
    rowsOfA(&rows, {5, 2});
    EXPECT_EQ(stored(), (std::vector<float>{40, 100}));
}

// A value is evaluated only once every variable holds a value of the same record state. b's hold
// value does not pair with a's polled one, and the next polled b gives 2 + 100 * 5 = 502, sent to
// element 5 under key 4.
TEST_F(CalculatedChannelTest, ValuePathEvaluatesOnceEveryVariableHasAValueOfThatState)
{
    bind("time1", "a", 20);
    bind("time12", "b", 0);
    channel->setFormula("a + 100 * b");
    auto scale = shown.add(element(database::kElementDigitalScale, 5, *channel, channel));
    auto polledA = channel->getStateCallback("time1", 20);
    auto polledB = channel->getStateCallback("time12", 0);

    polledA(1.0f, core::RECORD_POLLED, 0.0f);
    polledA(2.0f, core::RECORD_POLLED, 0.0f);  // overwrites, evaluates nothing
    polledB(3.0f, core::RECORD_HOLD, 0.0f);    // another state
    EXPECT_TRUE(listener.snapshot().empty());
    polledB(5.0f, core::RECORD_POLLED, 0.0f);
    auto frames = listener.snapshot();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].container, "calculatedchannel256p1");
    EXPECT_EQ(frames[0].element, 5);
    EXPECT_EQ(frames[0].text, "{\"channelvalue\": {\"4\":502.000000}}");

    // "time1" with channel 20 and "time12" with channel 0 stay apart.
    polledA(7.0f, core::RECORD_POLLED, 0.0f);
    polledB(0.0f, core::RECORD_POLLED, 0.0f);
    frames = listener.snapshot();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].text, "{\"channelvalue\": {\"4\":7.000000}}");
}

// Two bound variables against three in the formula never complete a set, so no frame is sent.
TEST_F(CalculatedChannelTest, ValuePathNeedsAsManyValuesAsTheFormulaHasVariables)
{
    bind("time1", "a", 0);
    bind("time2", "b", 0);
    channel->setFormula("a * b * c");
    auto scale = shown.add(element(database::kElementAnalogScale, 5, *channel, channel));
    channel->getStateCallback("time1", 0)(1.0f, core::RECORD_POLLED, 0.0f);
    channel->getStateCallback("time2", 0)(1.0f, core::RECORD_POLLED, 0.0f);
    EXPECT_TRUE(listener.snapshot().empty());
}

// The compile error reaches the listener once with the formula text, and afterwards neither rows
// nor polled values produce output.
TEST_F(CalculatedChannelTest, AFormulaThatCannotBeCompiledIsReportedAndComputesNothing)
{
    auto a = bind("channel3A", "a", 0);
    channel->setFormula("(a + ");
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_NE(listener.errors[0].second.find("(a + "), std::string::npos) << listener.errors[0].second;
    EXPECT_FALSE(channel->hasFormula());

    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    channel->start();
    a(nullptr, {0});
    auto rows = rowsOf({0.1f}, {{1}});
    a(&rows, {0});
    EXPECT_TRUE(stored().empty());
    channel->getStateCallback("channel3A", 0)(1.0f, core::RECORD_POLLED, 0.0f);
    EXPECT_TRUE(listener.snapshot().empty());
}

// b is bound but the formula ignores it. Across two rounds of rows, exactly one error pair and one
// stop report are expected, and nothing is stored.
TEST_F(CalculatedChannelTest, ARecordedChannelThatNoVariableTakesIsReportedOnceAndNothingIsComputed)
{
    auto a = bind("channel3A", "a", 0);
    auto b = bind("channel3B", "b", 0);
    ASSERT_TRUE(a && b);
    channel->setFormula("a * 2");  // b is bound but not in the formula
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    channel->start();
    a(nullptr, {0});
    b(nullptr, {0});
    auto rowsOfA = rowsOf({0.1f, 0.2f}, {{1, 2}});
    a(&rowsOfA, {0});
    EXPECT_TRUE(listener.errors.empty());  // no row of b yet: nothing to evaluate
    for (int round = 0; round < 2; ++round) {
        auto rowsOfB = rowsOf({0.1f, 0.2f}, {{5, 6}});
        b(&rowsOfB, {0});
        auto more = rowsOf({0.3f}, {{3}});
        a(&more, {0});
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(listener.errors, (std::vector<std::pair<int, std::string>>{{-10, "Container nullptr"}}));
    EXPECT_EQ(listener.stopsReported(), 1);

    // With a formula that takes b the next recording computes.
    channel->stop();
    channel->setFormula("a * 2 + b");
    channel->start();
    a(nullptr, {0});
    b(nullptr, {0});
    auto rows = rowsOf({0.1f}, {{1}});
    a(&rows, {0});
    auto rowsOfB = rowsOf({0.1f}, {{5}});
    b(&rowsOfB, {0});
    EXPECT_EQ(stored(), (std::vector<float>{7}));
    EXPECT_EQ(listener.errors.size(), 1u);
}

// start is expected to move the state to 1 with a streaming thread, whose frames to element 7
// carry channel 4 and a hold mark.
TEST_F(CalculatedChannelTest, StreamingStreamsToTheDiagramAndStopEndsTheThread)
{
    auto a = bind("channel3A", "a", 0);
    channel->setFormula("2 * a");
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));

    channel->start();
    EXPECT_EQ(channel->getState(), 1);
    EXPECT_TRUE(channel->isStreaming());
    a(nullptr, {0});
    auto rows = rowsOf({0.1f, 0.2f, 0.3f}, {{1, 2, 3}});
    a(&rows, {0});
    EXPECT_TRUE(listener.waitFor([](const RecordingListener::Frame& f) {
        return f.element == 7 && f.text.find("\"channel\":4") != std::string::npos &&
               f.text.find("\"hold\":true") != std::string::npos;
    }));

    // After stop the state is 0, and the unchanged count of trigger queries after new rows shows
    // that no streaming round runs any more.
    channel->stop();
    EXPECT_EQ(channel->getState(), 0);
    EXPECT_FALSE(channel->isStreaming());
    // The thread has been joined: no round asks the listener any more.
    const int queries = listener.triggerQueries();
    auto more = rowsOf({0.4f, 0.5f}, {{4, 5}});
    a(&more, {0});
    EXPECT_EQ(listener.triggerQueries(), queries);

    // A second recording starts afresh with a thread of its own.
    channel->start();
    EXPECT_TRUE(channel->isStreaming());
    EXPECT_TRUE(listener.waitForTriggerQueries(queries + 1));
}

TEST_F(CalculatedChannelTest, TheRecordingBecomesOneFileAndTheChannelKeepsItsDescription)
{
    auto a = bind("channel3A", "a", 0);
    channel->setFormula("a + 1");
    channel->setRate(10.0f);
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    channel->start();
    a(nullptr, {0});
    auto rows = rowsOf({0.0f, 0.1f}, {{1, 2}});
    a(&rows, {0});
    // Stopping before createDataFiles turns the finished recording into exactly one file.
    channel->stop();

    std::vector<std::shared_ptr<database::DataPool>> files;
    channel->createDataFiles(files);
    ASSERT_EQ(files.size(), 1u);
    auto& file = *files[0];
    EXPECT_EQ(file.getSensorType(), 256);
    EXPECT_EQ(file.getXSensorType(), 300);
    EXPECT_EQ(file.getXUnit(), 4);  // milliseconds at 10 Hz
    EXPECT_EQ(file.getYUnitText(), "W");
    EXPECT_EQ(file.getStrYSensorType(), "P");
    EXPECT_EQ(file.getSampleCount(), 2u);
    // The store is empty after the file is made, but the descriptor list keeps the channel's
    // description.
    EXPECT_EQ(channel->getCount(), 0u);
    ASSERT_NE(channel->getDataSetDescriptorList(0), nullptr);
    EXPECT_EQ(channel->getDataSetDescriptorList(0)->getSensorType(), 256);
}

TEST_F(CalculatedChannelTest, HoldValuesGoToTablesAndFeedTheVirtualBindings)
{
    auto a = bind("channel3A", "a", 0);
    channel->setFormula("a * 2");
    auto table = shown.add(element(database::kElementTable, 7, *channel, channel));
    std::vector<std::uint32_t> fed;
    database::VEVirtualChannel pairing;
    pairing.sensorId = 256;
    pairing.serial = "another id";  // hold values reach it whatever its serial
    pairing.live = true;
    // The sink records the row count of every batch fed to the virtual binding.
    pairing.dataSink = [&fed](mathcore::MultiChannelDataRange& rows, int) { fed.push_back(rows.count); };
    table->addVirtualChannel(pairing);

    // Hold mode is state 2 and ends back at state 0 with stopHold.
    channel->startHold();
    EXPECT_EQ(channel->getState(), 2);
    a(nullptr, {0});
    channel->holdValue(1.5f);
    // The source stores its hold row, then hands over the hold value.
    auto row = rowsOf({1.5f}, {{4}});
    a(&row, {0});
    // The hold row x = 1.5, a = 4 gives 4 * 2 = 8, expected in the table frame and as one
    // single-row batch fed to the virtual binding.
    channel->getStateCallback("channel3A", 0)(4.0f, core::RECORD_HOLD, 1.5f);

    std::vector<std::string> texts;
    for (const auto& frame : listener.snapshot())
        if (frame.element == 7)
            texts.push_back(frame.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[{\"channel\":4,\"hold\":true,\"data\":[1,1.500000,8.000000]}]"),
              texts.end());
    EXPECT_EQ(fed, (std::vector<std::uint32_t>{1}));
    channel->stopHold();
    EXPECT_EQ(channel->getState(), 0);
}

// Without setDataSetDescriptor the channel never starts and creates no files.
TEST(CalculatedChannelWithoutDescription, NeitherRecordsNorStores)
{
    auto channel = std::make_shared<CCalculatedChannel>("calculatedchannel256x");
    ElementKeeper shown;
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    channel->start();
    EXPECT_EQ(channel->getState(), 0);
    EXPECT_FALSE(channel->isStreaming());
    std::vector<std::shared_ptr<database::DataPool>> files;
    channel->createDataFiles(files);
    EXPECT_TRUE(files.empty());
}

// A session that ends the recording from inside the streaming thread's trigger
// query, waiting for the stop it hands to another thread (as the session's
// trigger stop does).
class StoppingListener : public RecordingListener {
public:
    // Only the first query acts, through the atomic exchange. stop runs on another thread while
    // this streaming thread waits up to 30 s, and the promise records whether stop returned within
    // that time.
    int onTriggerStopped(mathcore::MultiChannelDataBuffer*, const std::string&, std::vector<int>&, float*, float*,
                         bool*) override
    {
        if (channel && !asked.exchange(true)) {
            auto stopping = std::async(std::launch::async, [this] { channel->stop(); });
            stopped.set_value(stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
        }
        return 0;
    }
    CCalculatedChannel* channel = nullptr;
    std::atomic<bool> asked{false};
    std::promise<bool> stopped;
};

// The 60 s bound keeps a stop that never returns from hanging the test.
TEST(CalculatedChannelStop, ReturnsWhileTheStreamingThreadWaitsForIt)
{
    StoppingListener listener;
    auto channel = std::make_shared<CCalculatedChannel>("calculatedchannel256p1");
    channel->setDataListener(&listener);
    channel->setDataSetDescriptor(calculatedDescriptor());
    ElementKeeper shown;
    auto diagram = shown.add(element(database::kElementDiagram, 7, *channel, channel));
    listener.channel = channel.get();
    auto stopped = listener.stopped.get_future();
    channel->start();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(channel->getState(), 0);
}

namespace {

// Answers trigger queries from a script, one answer per query, once the
// channel holds `ready` samples; nothing before or after the script.
class WindowListener : public RecordingListener {
public:
    // One scripted answer: the spectrum flag, the window start x and the window length.
    struct Answer {
        bool spectrum;
        float x;
        float length;
    };
    // Every query is counted. An answer is given only once the buffer holds at least ready samples
    // and script entries remain: it sets channel 0 and the window and returns 1. Any other query
    // returns 0.
    int onTriggerStopped(mathcore::MultiChannelDataBuffer* buffer, const std::string&, std::vector<int>& channels,
                         float* x, float* length, bool* spectrum) override
    {
        // The streaming thread calls this while the test thread reads progress, so both go through
        // the mutex.
        std::lock_guard lock(m_scriptMutex);
        ++m_queries;
        if (buffer->getTotalCount() < ready || m_next >= script.size())
            return 0;
        const Answer& answer = script[m_next++];
        channels = {0};
        *x = answer.x;
        *length = answer.length;
        *spectrum = answer.spectrum;
        return 1;
    }
    std::string progress()
    {
        std::lock_guard lock(m_scriptMutex);
        return std::to_string(m_queries) + " queries, " + std::to_string(m_next) + " answered";
    }
    std::vector<Answer> script;
    std::uint32_t ready = 0;

private:
    std::mutex m_scriptMutex;
    std::size_t m_queries = 0;
    std::size_t m_next = 0;
};

// Extracts every [x,y] number pair from a frame's text, in the order they appear.
std::vector<std::pair<float, float>> points(const std::string& frame)
{
    static const std::regex point(R"(\[([-+0-9.eE]+),([-+0-9.eE]+)\])");
    std::vector<std::pair<float, float>> result;
    for (auto it = std::sregex_iterator(frame.begin(), frame.end(), point); it != std::sregex_iterator(); ++it)
        result.emplace_back(std::stof((*it)[1]), std::stof((*it)[2]));
    return result;
}

}  // namespace

// The channel's store is not time-based: a window is the whole recording but
// its newest sample, whatever the window's start and length. One element
// answers one trigger query per streaming round.
TEST(CalculatedChannelTriggerWindows, AreSpectraInSpectrumModeAndShiftedToTheWindowStartOtherwise)
{
    WindowListener listener;
    auto channel = std::make_shared<CCalculatedChannel>("calculatedchannel256p1");
    channel->setChannelId("p1");
    channel->setDataListener(&listener);
    channel->setDataSetDescriptor(calculatedDescriptor());
    ElementKeeper shown;
    auto a = channel->addChannelBinding("channel3A", reference("a", 0), nullptr) ? channel->createSourceQueue("channel3A")
                                                                               : nullptr;
    ASSERT_TRUE(a);
    channel->setFormula("a");
    shown.add(element(database::kElementDiagram, 7, *channel, channel));
    // ready equal to the sample count makes the script start only after all 48 rows are stored.
    listener.ready = 48;
    listener.script = {{true, 0.0f, 2.0f}, {false, 1.0f, 0.5f}, {true, 0.0f, 0.5f}};

    channel->start();
    a(nullptr, {0});
    // 4 Hz sine sampled at 16 Hz for 3 s.
    std::vector<float> xs, ys;
    for (int k = 0; k < 48; ++k) {
        xs.push_back(static_cast<float>(k) / 16.0f);
        // A 4 Hz sine sampled at 16 Hz gives four samples per period.
        ys.push_back(std::sin(2.0f * static_cast<float>(M_PI) * 4.0f * xs.back()));
    }
    auto rows = rowsOf(xs, {ys});
    a(&rows, {0});
    ASSERT_EQ(channel->getAllDatasets().size(), 48u);

    // Window frames carry no hold mark; the plain curve frames of other rounds do.
    auto isWindow = [](const RecordingListener::Frame& f) { return f.text.find("\"hold\"") == std::string::npos; };
    // The listener is cleared right after stop, so no further frames arrive while the collected
    // windows are read.
    const bool three = listener.waitForCount(isWindow, 3);
    channel->stop();
    channel->clearDataListener();
    std::vector<std::string> windows;
    for (const auto& frame : listener.snapshot())
        if (isWindow(frame))
            windows.push_back(frame.text);
    ASSERT_TRUE(three) << listener.progress() << ", " << windows.size() << " window frames";

    // 47 samples: the spectrum of the first 46, 23 bins from 0 Hz.
    const auto spectrum = points(windows[0]);
    ASSERT_EQ(spectrum.size(), 23u);
    EXPECT_FLOAT_EQ(spectrum[0].first, 0.0f);
    const auto peak = std::max_element(spectrum.begin(), spectrum.end(),
                                       [](const auto& l, const auto& r) { return l.second < r.second; });
    // 46 samples at 16 Hz give a bin spacing of 16 / 46, about 0.35 Hz, so the peak must fall
    // within about one bin of 4 Hz.
    EXPECT_NEAR(peak->first, 4.0f, 0.4f);
    EXPECT_GT(peak->second, 10.0f);
    EXPECT_EQ(windows[2], windows[0]);  // a spectrum again after a plain window

    const auto plain = points(windows[1]);
    ASSERT_EQ(plain.size(), 47u);
    // The plain window's x values are shifted by the answer's start of 1.0: 0 becomes -1 and the
    // last, 46 / 16, becomes 46 / 16 - 1.
    EXPECT_FLOAT_EQ(plain.front().first, -1.0f);
    EXPECT_FLOAT_EQ(plain.back().first, 46.0f / 16.0f - 1.0f);
    // Only x is shifted; the values are the sine samples themselves.
    EXPECT_NEAR(plain[1].second, ys[1], 1e-5f);
}
