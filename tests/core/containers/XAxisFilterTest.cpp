/*
 * Exercises core::CXAxisFilter, which keeps time-ordered rows that pair an x source channel with a
 * y source channel, and the pair helpers around it. Samples reach the filter through per-channel
 * callbacks or through onXSourceRows and onYSourceRows. The tests read the store back with
 * copyAllData and compare rows with NaN counted as equal. They also watch frames arrive at a
 * RecordingListener and check merges, slices, boundaries and the DataPool files a recording
 * becomes. Live tests call start before feeding samples and stop at the end, and the hold test
 * pairs startHold with stopHold.
 */
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/RecordingListener.h"
#include "tests/support/RoadSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using Samples = std::vector<std::pair<float, float>>;

// Rows as a source hands them over: x and one channel at position `position`
// (the other positions NaN).
mathcore::MultiChannelDataRange sourceRows(const Samples& samples, int position = 0)
{
    mathcore::MultiChannelDataRange range;
    const auto n = static_cast<std::uint32_t>(samples.size());
    range.count = n;
    range.end = n;
    // There is one y array per position up to and including `position`, so position 2 gives three
    // arrays whose channels 0 and 1 hold only NaN; count and end both equal the sample count.
    range.channelCount = position + 1;
    range.x = new float[n];
    range.y = new float*[range.channelCount];
    for (int c = 0; c < range.channelCount; ++c)
        range.y[c] = new float[n];
    for (std::uint32_t i = 0; i < n; ++i) {
        range.x[i] = samples[i].first;
        for (int c = 0; c < range.channelCount; ++c)
            range.y[c][i] = c == position ? samples[i].second : NAN;
    }
    return range;
}

// The filter's rows as (x, channel 0, channel 1); NaN kept.
std::vector<std::vector<float>> rowsOf(core::CXAxisFilter& filter)
{
    mathcore::MultiChannelDataRange all;
    filter.copyAllData(all);
    std::vector<std::vector<float>> rows;
    for (std::uint32_t i = 0; i < all.count; ++i)
        rows.push_back({all.x[i], all.y[0][i], all.y[1][i]});
    return rows;
}

bool sameRows(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t c = 0; c < 3; ++c)
            if (!(a[i][c] == b[i][c] || (std::isnan(a[i][c]) && std::isnan(b[i][c]))))
                return false;
    return true;
}

std::shared_ptr<database::CVisualElement> element(database::ElementType type, int id)
{
    auto visual = std::make_shared<database::CVisualElement>();
    visual->setType(type);
    visual->setId(id);
    return visual;
}

// x = channel 0 of sensor 3, y = channel 1 of sensor 3.
mathcore::DataSetDescriptor liveDescriptor()
{
    mathcore::DataSetDescriptor d(12, 13, 1, 0, 7, 0, 0, 3, 3);
    d.setSampleRate(10.0f);
    // These two names come back in RecordingBecomesThreeFiles as the unit texts of the y-over-time
    // and x-over-time files.
    d.setName("force");
    d.setXName("distance");
    return d;
}

std::shared_ptr<core::CXAxisFilter> liveFilter(RecordingListener& listener)
{
    auto filter = std::make_shared<core::CXAxisFilter>("v31channel3SIM", liveDescriptor());
    // The listener is held by address, so every test declares it before the filter; locals are
    // destroyed in reverse order, which ends the filter first.
    filter->setDataListener(&listener);
    return filter;
}

}  // namespace

TEST(XAxisFilter, PairsSourceSamplesByTime)
{
    const float n = NAN;
    struct Case {
        const char* name;
        Samples x, y;
        std::vector<std::vector<float>> rows;
    } cases[] = {
        {"equal times form one row", {{1, 10}, {2, 11}}, {{1, 20}, {2, 21}}, {{1, 10, 20}, {2, 11, 21}}},
        {"a y sample between two x samples repeats a neighbouring x value",
         {{1, 10}, {2, 11}},
         {{1, 20}, {1.5f, 25}, {2, 21}},
         {{1, 10, 20}, {1.5f, 11, 25}, {2, 11, 21}}},
        {"a later sample appends a row", {{1, 10}}, {{2, 20}}, {{1, 10, n}, {2, n, 20}}},
    };
    // Each case gets its own listener and filter, so no rows carry over from one case to the next.
    for (const auto& c : cases) {
        RecordingListener listener;
        auto filter = liveFilter(listener);
        filter->start();
        // The x samples sit at position 2 and go to the channel-2 callback, while the y samples
        // use position 0.
        auto xRows = sourceRows(c.x, 2);
        auto yRows = sourceRows(c.y, 0);
        filter->getXSourceCallback(2)(xRows, 2);
        // Rows meet by time. In the second case the y sample at 1.5 has no x partner, and the
        // expected row fills x with 11, the value of the x sample at time 2.
        filter->getYSourceCallback(0)(yRows, 0);
        // In the third case times 1 and 2 never meet, so each row keeps NaN on the side that had
        // no sample.
        EXPECT_TRUE(sameRows(rowsOf(*filter), c.rows)) << c.name;
        // The channel passed to getXSourceCallback is reported back as the x source channel.
        EXPECT_EQ(filter->getXSourceChannel(), 2) << c.name;
        filter->stop();
    }
}

TEST(XAxisFilter, BufferIndexesFollowTheSourceChannels)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    // The returned function reads the current indexes each time it is called. It gives (0, 1)
    // before any callback is requested and (4, 2) after the callbacks are merely requested,
    // without ever being invoked.
    auto indexes = filter->getBufferIndexesFunction();
    EXPECT_EQ(indexes(), std::make_pair(0, 1));
    filter->getXSourceCallback(4);
    filter->getYSourceCallback(2);
    EXPECT_EQ(indexes(), std::make_pair(4, 2));
}

TEST(XAxisFilter, CallbacksOfAFilterThatHasGoneDoNothing)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    filter->start();
    auto sink = filter->getXSourceCallback(0);
    // Resetting drops the test's only handle to the filter, so the callback taken earlier must
    // cope with its filter being gone; the test passes if the call returns.
    filter.reset();
    auto rows = sourceRows({{1, 2}});
    sink(rows, 0);  // no crash, no use after free
    SUCCEED();
}

TEST(XAxisFilter, SendsLivePairsToEachDiagramOnceHalfASecondHasArrived)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    auto diagram = element(database::kElementDiagram, 5);
    auto second = element(database::kElementDiagram, 7);
    filter->addVisualElement(diagram);
    filter->addVisualElement(second);
    filter->start();
    Samples x, y;
    for (int i = 0; i < 10; ++i) {
        // Ten samples 0.1 s apart span one second at the descriptor's 10 Hz; y is twice x, so the
        // pairs run from (0, 0) to (9, 18).
        x.emplace_back(0.1f * i, static_cast<float>(i));
        y.emplace_back(0.1f * i, static_cast<float>(2 * i));
    }
    auto xRows = sourceRows(x);
    auto yRows = sourceRows(y);
    // The y rows arrive before the x rows, and pairing by time still yields the expected pairs.
    filter->getYSourceCallback(0)(yRows, 0);
    filter->getXSourceCallback(0)(xRows, 0);
    // Pairs (x value, y value): (9, 18) is the newest.
    // Every diagram keeps its own send position: the second is not left behind by the first.
    for (int id : {5, 7})
        ASSERT_TRUE(listener.waitFor([id](const RecordingListener::Frame& f) {
            return f.element == id && f.text.find("[9,18]") != std::string::npos;
        })) << id;
    const auto frames = listener.snapshot();
    ASSERT_FALSE(frames.empty());
    // The first frame names the container given to the constructor and is a JSON array. It is
    // flagged nothold after start rather than startHold, and it already carries the pair (1, 2)
    // from the second sample.
    EXPECT_EQ(frames.front().container, "v31channel3SIM");
    EXPECT_EQ(frames.front().text.front(), '[');
    EXPECT_NE(frames.front().text.find("\"nothold\":true"), std::string::npos);
    EXPECT_NE(frames.front().text.find("[1,2]"), std::string::npos);
    filter->stop();
    // stop has ended the buffer thread by the time it returns.
    EXPECT_TRUE(filter->bufferThreadEnded());
}

TEST(XAxisFilter, ATableEndsTheBufferThreadAtItsFirstRound)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    auto table = element(database::kElementTable, 6);
    filter->addVisualElement(table);
    filter->start();
    // With only a table attached, the buffer thread ends without a call to stop; waitUntil gives
    // it time to do so.
    EXPECT_TRUE(testsupport::waitUntil([&] { return filter->bufferThreadEnded(); }));
    filter->stop();
    EXPECT_TRUE(listener.snapshot().empty());
}

TEST(XAxisFilter, ValueEditOfAnUnknownChannelChangesNothing)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    auto diagram = element(database::kElementDiagram, 5);
    filter->addVisualElement(diagram);
    // startHold is used instead of start and the rows are fed straight in, so both sides get the
    // same rows: times 1 and 2 with values 10 and 11.
    filter->startHold();
    auto rows = sourceRows({{1, 10}, {2, 11}});
    filter->onXSourceRows(rows, 0);
    filter->onYSourceRows(rows, 0);
    const auto before = rowsOf(*filter);
    // This edit must leave the rows and the listener untouched.
    filter->setValueAt(0, 9, 99.0f, 1.0f);
    EXPECT_TRUE(sameRows(rowsOf(*filter), before));
    EXPECT_TRUE(listener.snapshot().empty());

    // Channel 1 is the y side: the y value at x = 2 changes and the diagram hears of it.
    filter->setValueAt(1, 1, 42.0f, 2.0f);
    const auto after = rowsOf(*filter);
    ASSERT_EQ(after.size(), 2u);
    // Row 1 is time 2, and column 2 is buffer channel 1, the y side.
    EXPECT_EQ(after[1][2], 42.0f);
    const auto frames = listener.snapshot();
    ASSERT_EQ(frames.size(), 1u);
    // find matches literal text, so the frame's spacing must match as written.
    EXPECT_NE(frames[0].text.find("\"channel\": 1, \"changevalue\": true"), std::string::npos) << frames[0].text;
    filter->stopHold();
}

TEST(XAxisFilter, DataSliceDerivesMissingIndexesFromTheFirstDescriptor)
{
    auto filter = std::make_shared<core::CXAxisFilter>("v5dataset5", mathcore::DataSetDescriptor());
    mathcore::MultiChannelDataRange xs = sourceRows({{0, -1}, {1, 0}, {2, 1}});
    mathcore::MultiChannelDataRange ys = sourceRows({{0, 0}, {1, 5}, {2, 3}});
    // The second slice is the x slice: x is buffer channel 1.
    ys.xChannel = -1;
    xs.xChannel = 0;
    mathcore::DataSetDescriptor d;
    // The qualified call runs the base class's mergeData, so the filter's own index marking is
    // skipped and the y index stays -1 until getDataSlice derives it.
    filter->CContainer::mergeData(ys, xs, d, 0);
    ASSERT_EQ(filter->getYBufferIndex(), -1);
    auto diagram = element(database::kElementDiagram, 3);
    const std::string slice = filter->getDataSlice(1, diagram, NAN, NAN, NAN, NAN, 100);
    EXPECT_EQ(filter->getXBufferIndex(), 1);
    EXPECT_EQ(filter->getYBufferIndex(), 0);
    // Pairs (x, y): x from buffer channel 1.
    EXPECT_NE(slice.find("[-1,0],[0,5],[1,3]"), std::string::npos) << slice;
    // The bounds run over the pairs: x from -1 to 1, y from 0 to 5, three pairs.
    EXPECT_NE(slice.find(",\"dimension\":{\"maxX\":1,\"minX\":-1,\"maxY\":5,\"minY\":0,\"count\":3}"),
              std::string::npos)
        << slice;
}

TEST(XAxisFilter, MergeMarksTheBufferIndexesByTheXSlice)
{
    auto filter = std::make_shared<core::CXAxisFilter>("v5dataset5", mathcore::DataSetDescriptor());
    auto xs = sourceRows({{0, -1}, {1, 1}});
    auto ys = sourceRows({{0, 0}, {1, 5}});
    xs.xChannel = 0;
    mathcore::DataSetDescriptor d;
    // The slice with xChannel 0 comes first, so buffer channel 0 becomes the x side and channel 1
    // the y side.
    filter->mergeData(xs, ys, d, 0);
    EXPECT_EQ(filter->getXBufferIndex(), 0);
    EXPECT_EQ(filter->getYBufferIndex(), 1);
    // Swapping the slices moves the x side to buffer channel 1, so a second merge marks the
    // indexes again.
    filter->mergeData(ys, xs, d, 0);
    EXPECT_EQ(filter->getXBufferIndex(), 1);
    EXPECT_EQ(filter->getYBufferIndex(), 0);
}

TEST(XAxisFilter, WritesPairBoundaries)
{
    std::ostringstream out;
    // The initializer order is minX, maxX, minY, maxY, count, as the expected text shows, while
    // the output writes maxX before minX and maxY before minY.
    mathcore::DataBoundaries b{-1.5f, 2.0f, 0.0f, 5.25f, 4};
    core::writePairBoundaries(out, b);
    // Whole numbers print without a decimal point, so 2.0f becomes 2.
    EXPECT_EQ(out.str(), "{\"maxX\":2,\"minX\":-1.5,\"maxY\":5.25,\"minY\":0,\"count\":4}");
    // JSON has no number for NaN.
    std::ostringstream gap;
    // INFINITY is written as null as well, not only NaN.
    core::writePairBoundaries(gap, {NAN, 2.0f, 0.0f, INFINITY, 1});
    EXPECT_EQ(gap.str(), "{\"maxX\":2,\"minX\":null,\"maxY\":null,\"minY\":0,\"count\":1}");
}

TEST(XAxisFilter, LoadsAStoredPairingWithDefaultIndexes)
{
    database::DataPool file;
    // A rate of 2 gives the three stored samples the times 0, 0.5 and 1 that the rows check at the
    // end.
    file.setSampleRate(2.0f);
    file.setSamples(std::vector<float>{-1, 0, 1}, std::vector<float>{0, 5, 3});
    // The file carries no x index, so the filter falls back to 1 for x and 0 for y.
    ASSERT_EQ(file.getXBufferIndex(), -1);
    auto filter = std::make_shared<core::CXAxisFilter>("v9dataset9", mathcore::DataSetDescriptor());
    // The filter keeps the file's address; the file is declared first, so it outlives the filter.
    filter->loadFromDataFile(file);
    EXPECT_EQ(filter->getXBufferIndex(), 1);
    EXPECT_EQ(filter->getYBufferIndex(), 0);
    EXPECT_EQ(filter->getDataFile(), &file);
    // Time at the file's rate; channel 0 the stored x, channel 1 the stored values.
    EXPECT_TRUE(sameRows(rowsOf(*filter), {{0, -1, 0}, {0.5f, 0, 5}, {1, 1, 3}}));
}

TEST(XAxisFilter, RecordingBecomesThreeFiles)
{
    RecordingListener listener;
    auto filter = liveFilter(listener);
    filter->setRate(10.0f);
    filter->start();
    auto xRows = sourceRows({{0, 1}, {0.1f, 2}, {0.2f, 3}});
    auto yRows = sourceRows({{0, 10}, {0.1f, 20}, {0.2f, 30}});
    // Both sides share the times 0, 0.1 and 0.2, so the store holds three full rows before stop.
    filter->onXSourceRows(xRows, 0);
    filter->onYSourceRows(yRows, 0);
    filter->stop();

    std::vector<std::shared_ptr<database::DataPool>> files;
    filter->createDataFiles(files);
    ASSERT_EQ(files.size(), 3u);
    // getSamples fills the time or x column and the value column of one file.
    auto samples = [](database::DataPool& file) {
        std::vector<float> x, y;
        file.getSamples(x, y);
        return std::make_pair(x, y);
    };
    const std::vector<float> times{0, 0.1f, 0.2f};
    // x over time: the x side's codes and texts, values of buffer channel 0.
    EXPECT_EQ(files[0]->getXSensorType(), 300);
    EXPECT_EQ(files[0]->getXUnit(), 4);  // ms at 10 Hz
    EXPECT_EQ(files[0]->getYUnit(), 13);
    EXPECT_EQ(files[0]->getSensorChannelIndex(), 0);
    EXPECT_EQ(files[0]->getYUnitText(), "distance");
    EXPECT_EQ(files[0]->getName(), "/t{7}");
    EXPECT_EQ(samples(*files[0]), std::make_pair(times, std::vector<float>{1, 2, 3}));
    // y over time.
    EXPECT_EQ(files[1]->getXSensorType(), 300);
    EXPECT_EQ(files[1]->getYUnit(), 12);
    EXPECT_EQ(files[1]->getSensorChannelIndex(), 1);
    EXPECT_EQ(files[1]->getYUnitText(), "force");
    EXPECT_EQ(samples(*files[1]), std::make_pair(times, std::vector<float>{10, 20, 30}));
    // y over x.
    EXPECT_EQ(files[2]->getXSensorType(), 3);
    // The pair file's x unit and unit text are those of the x-over-time file's value side: 13 and
    // "distance".
    EXPECT_EQ(files[2]->getXUnit(), 13);
    EXPECT_EQ(files[2]->getXUnitText(), "distance");
    EXPECT_EQ(files[2]->getXBufferIndex(), 0);
    EXPECT_EQ(files[2]->getYBufferIndex(), 1);
    // The y-over-x samples pair the x values 1, 2, 3 with the y values 10, 20, 30 because the rows
    // share their times.
    EXPECT_EQ(samples(*files[2]), std::make_pair(std::vector<float>{1, 2, 3}, std::vector<float>{10, 20, 30}));
    // The store is empty afterwards.
    EXPECT_EQ(filter->getCount(), 0u);
}

TEST(SingleChannelSlice, FromPairTakesTheTwoChannels)
{
    // Position 1 leaves channel 0 all NaN; it is then filled with 7 and 8, while channel 1 keeps 1
    // and 2.
    auto two = sourceRows({{0, 1}, {1, 2}}, 1);
    two.y[0][0] = 7;
    two.y[0][1] = 8;
    const auto slice = mathcore::SingleChannelDataRange::fromPair(two);
    ASSERT_EQ(slice.count, 2u);
    // fromPair reads channel 0 as x and channel 1 as y, so the second sample becomes (8, 2).
    EXPECT_EQ(slice.x[1], 8.0f);
    EXPECT_EQ(slice.y[1], 2.0f);
    const auto one = mathcore::SingleChannelDataRange::fromPair(sourceRows({{4, 5}}));
    // With one channel, the range's own x array supplies x and channel 0 supplies y.
    EXPECT_EQ(one.x[0], 4.0f);
    EXPECT_EQ(one.y[0], 5.0f);
    // Three channels, from position 2, are refused with runtime_error.
    EXPECT_THROW(mathcore::SingleChannelDataRange::fromPair(sourceRows({{4, 5}}, 2)), std::runtime_error);
}
