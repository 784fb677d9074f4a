#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/SampleStoreTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace mathcore;
using namespace mathcore::testing;

namespace {

std::vector<float> values(const float* array, std::uint32_t n)
{
    return array ? std::vector<float>(array, array + n) : std::vector<float>{};
}

// Rows (x = i, channel 0 = 10 i, channel 1 = 100 i) for i = 0 … n - 1.
void fillTwoChannels(MultiChannelDataBuffer& store, int n, bool timeBased = true)
{
    store.init(2, timeBased);
    for (int i = 0; i < n; ++i)
        appendRow(store, float(i), {10.0f * i, 100.0f * i});
}

std::uint32_t readEnd(const MultiChannelDataBuffer& store)
{
    return SampleStoreTestAccess::lastReadEnd(store);
}

std::uint32_t readCount(const MultiChannelDataBuffer& store)
{
    return SampleStoreTestAccess::lastReadCount(store);
}

}  // namespace

TEST(SampleReaders, ChannelSliceCopiesOrReferences)
{
    MultiChannelDataBuffer store;
    fillTwoChannels(store, 10);
    SingleChannelDataRange slice;

    store.getChannelSlice(5, 8, 1, slice, false, false);
    EXPECT_EQ(slice.count, 3u);
    EXPECT_EQ(slice.channel, 1);
    EXPECT_EQ(values(slice.x, 3), (std::vector<float>{5, 6, 7}));  // indexes
    EXPECT_EQ(values(slice.y, 3), (std::vector<float>{500, 600, 700}));

    store.getChannelSlice(2, 4, 0, slice, true, false);
    EXPECT_EQ(values(slice.x, 2), (std::vector<float>{2, 3}));
    EXPECT_EQ(values(slice.y, 2), (std::vector<float>{20, 30}));

    store.getChannelSlice(10, 4, 0, slice, true, false);
    EXPECT_EQ(slice.first, 10u);
    EXPECT_EQ(slice.end, 4u);
    EXPECT_EQ(slice.count, 0u);

    // By reference: writes go to the store.
    store.getChannelSlice(3, 5, 0, slice, false, true);
    ASSERT_EQ(slice.count, 2u);
    EXPECT_FLOAT_EQ(slice.x[0], 3.0f);
    slice.y[1] = -1.0f;
    EXPECT_FLOAT_EQ(store.getValue(4, 0), -1.0f);
    slice.x = slice.y = nullptr;

    // The end is cut to the held samples.
    store.getChannelSlice(8, 50, 0, slice, true, false);
    EXPECT_EQ(slice.end, 10u);
    EXPECT_EQ(values(slice.x, slice.count), (std::vector<float>{8, 9}));

    SingleChannelDataRange untouched;
    untouched.first = 77;
    store.getChannelSlice(0, 5, 2, untouched, true, false);  // no such channel
    store.getChannelSliceRef(0, 5, -1, untouched);
    EXPECT_EQ(untouched.first, 77u);
    EXPECT_EQ(untouched.x, nullptr);
}

TEST(SampleReaders, ChannelSliceRefDoesNotClear)
{
    MultiChannelDataBuffer store;
    fillTwoChannels(store, 10);
    SingleChannelDataRange slice;
    store.getChannelSliceRef(4, 7, 1, slice);
    EXPECT_EQ(slice.first, 4u);
    EXPECT_EQ(slice.end, 7u);
    EXPECT_EQ(slice.count, 3u);
    EXPECT_EQ(values(slice.y, 3), (std::vector<float>{400, 500, 600}));
    EXPECT_EQ(readEnd(store), 0u);  // no read mark
    store.getChannelSliceRef(6, 3, 1, slice);  // reversed bounds give no samples
    EXPECT_EQ(slice.count, 0u);
    slice.x = slice.y = nullptr;
}

TEST(SampleReaders, ChannelSliceSetsTheReadMark)
{
    MultiChannelDataBuffer store;
    fillPositions(store, 40, 120);
    SingleChannelDataRange slice;
    store.getChannelSlice(0, 100, 0, slice, true, false);
    EXPECT_EQ(readEnd(store), 140u);
    EXPECT_EQ(readCount(store), 100u);
    EXPECT_FLOAT_EQ(slice.x[0], 40.0f);
}

TEST(SampleReaders, NewDataReadersTakeAbsolutePositionsAfterTrims)
{
    MultiChannelDataBuffer store;
    fillPositions(store, 100, 200);  // total 300, positions 100 … 299 held

    MultiChannelDataRange range;
    std::uint32_t end = 500;
    store.getNewRange(0, end, range);
    EXPECT_EQ(end, 300u);
    EXPECT_EQ(range.first, 0u);
    EXPECT_EQ(range.count, 200u);
    EXPECT_EQ(range.channelCount, 1);
    EXPECT_FLOAT_EQ(range.x[0], 100.0f);
    EXPECT_FLOAT_EQ(range.y[0][199], 299.0f);
    EXPECT_EQ(readEnd(store), 0u);
    EXPECT_EQ(readCount(store), 200u);

    SingleChannelDataRange slice;
    end = 300;
    store.getNewChannelSlice(250, end, 0, slice, true);
    EXPECT_EQ(slice.first, 150u);
    EXPECT_EQ(values(slice.x, slice.count).front(), 250.0f);
    EXPECT_EQ(slice.count, 50u);
    EXPECT_EQ(readEnd(store), 150u);
    EXPECT_EQ(readCount(store), 50u);

    end = 103;
    auto rows = store.getNewDatasets(101, end);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_FLOAT_EQ((*rows)[0].x, 101.0f);
    EXPECT_EQ((*rows)[1].values, std::vector<float>{102.0f});
    EXPECT_EQ((*rows)[1].tag, 0);

    end = 400;
    EXPECT_TRUE(store.getNewDatasets(350, end)->empty());  // beyond the held samples
    EXPECT_EQ(end, 300u);
}

TEST(SampleReaders, NewDataReadersOnAnEmptyStoreReturnNothing)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    std::uint32_t end = 10;
    MultiChannelDataRange range;
    range.count = 4;
    store.getNewRange(5, end, range);
    EXPECT_EQ(range.count, 0u);
    EXPECT_TRUE(store.getNewDatasets(5, end)->empty());
    SingleChannelDataRange slice;
    slice.count = 3;
    store.getNewChannelSlice(5, end, 0, slice, true);
    EXPECT_EQ(slice.count, 0u);
    EXPECT_EQ(end, 10u);  // not written back
    EXPECT_EQ(readEnd(store), 0u);
    EXPECT_EQ(readCount(store), 0u);
}

TEST(SampleReaders, ReadersByTimeStartOneSampleEarlyAndSkipTheNewest)
{
    MultiChannelDataBuffer store;
    fillTwoChannels(store, 10);
    SingleChannelDataRange slice;
    store.getChannelSliceByTime(0, slice, 3.0f, 6.0f);
    EXPECT_EQ(values(slice.x, slice.count), (std::vector<float>{2, 3, 4, 5, 6}));
    EXPECT_EQ(readEnd(store), 5u);

    auto rows = store.getDatasetsByTime(3.0f, 6.0f);
    ASSERT_EQ(rows->size(), 6u);  // rows 2 … 7
    EXPECT_FLOAT_EQ(rows->front().x, 2.0f);
    EXPECT_EQ(rows->back().values, (std::vector<float>{70.0f, 700.0f}));
    EXPECT_EQ(readCount(store), 6u);

    store.getChannelSliceByTime(0, slice, 3.0f, 50.0f);  // to beyond the range
    EXPECT_EQ(values(slice.x, slice.count), (std::vector<float>{2, 3, 4, 5, 6, 7}));

    EXPECT_TRUE(store.getDatasetsByTime(6.0f, 3.0f)->empty());  // reversed interval
    store.getChannelSliceByTime(0, slice, 6.0f, 3.0f);
    EXPECT_EQ(slice.count, 0u);

    fillTwoChannels(store, 10, false);
    store.getChannelSliceByTime(1, slice, 3.0f, 6.0f);
    EXPECT_EQ(slice.count, 9u);  // 0 … 8
    EXPECT_EQ(store.getDatasetsByTime(3.0f, 6.0f)->size(), 10u);
}

TEST(SampleReaders, ReadersByTimeOnTinyStores)
{
    MultiChannelDataBuffer store;
    SingleChannelDataRange slice;
    slice.first = 9;
    store.init(1, true);
    store.getChannelSliceByTime(0, slice, 0.0f, 1.0f);
    EXPECT_EQ(slice.first, 9u);  // empty store: untouched
    EXPECT_TRUE(store.getDatasetsByTime(0.0f, 1.0f)->empty());

    // One sample is the newest one: neither reader returns it.
    appendRow(store, 5.0f, {5.0f});
    for (float from : {-1.0f, 4.5f, 5.0f, 9.0f}) {
        store.getChannelSliceByTime(0, slice, from, from + 1.0f);
        EXPECT_EQ(slice.count, 0u) << "from " << from;
        EXPECT_TRUE(store.getDatasetsByTime(from, from + 1.0f)->empty()) << "from " << from;
    }

    // Two samples: the slice stays empty, the rows hold the older sample.
    appendRow(store, 6.0f, {6.0f});
    store.getChannelSliceByTime(0, slice, 5.0f, 6.0f);
    EXPECT_EQ(slice.count, 0u);
    const auto rows = store.getDatasetsByTime(5.0f, 6.0f);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FLOAT_EQ(rows->front().x, 5.0f);
}

TEST(SampleReaders, WholeStoreReaders)
{
    MultiChannelDataBuffer store;
    store.init(3, true);
    EXPECT_TRUE(store.getAllDatasets().empty());
    const auto empty = store.getLastRow();
    EXPECT_EQ(empty.tag, -1);
    EXPECT_FLOAT_EQ(empty.x, -1.0f);
    EXPECT_TRUE(empty.values.empty());

    for (int i = 0; i < 5; ++i)
        appendRow(store, float(i), {float(i), 2.0f * i, 3.0f * i});
    store.appendValue(0, true, 5.0f, 99.0f);  // an uncounted row stays out
    const auto all = store.getAllDatasets();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[4].values, (std::vector<float>{4, 8, 12}));
    EXPECT_EQ(store.getAllDatasetsShared()->size(), 5u);
    EXPECT_EQ(store.getLastRow().values, (std::vector<float>{4, 8, 12}));

    MultiChannelDataRange range;
    store.getAllRef(range);
    EXPECT_EQ(range.first, 0u);
    EXPECT_EQ(range.end, 4u);
    EXPECT_EQ(range.count, 5u);
    EXPECT_EQ(range.channelCount, 3);
    EXPECT_FLOAT_EQ(range.y[2][4], 12.0f);
    range.y[1][0] = -7.0f;
    EXPECT_FLOAT_EQ(store.getValue(0, 1), -7.0f);
    range.x = nullptr;
    range.y = nullptr;
}

TEST(SampleReaders, CopyRangeCopiesAllOrListedChannels)
{
    MultiChannelDataBuffer store;
    fillTwoChannels(store, 10);
    MultiChannelDataRange range;
    store.copyRange(2, 5, range);
    EXPECT_EQ(range.count, 3u);
    EXPECT_EQ(range.channelCount, 2);
    EXPECT_EQ(values(range.x, 3), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(values(range.y[1], 3), (std::vector<float>{200, 300, 400}));

    store.copyRangeOfChannels(7, 40, range, {1, 5});
    EXPECT_EQ(range.end, 10u);  // cut to the held samples
    EXPECT_EQ(range.count, 3u);
    EXPECT_EQ(values(range.y[0], 3), (std::vector<float>{700, 800, 900}));
    EXPECT_TRUE(std::isnan(range.y[1][0]));  // a channel the store lacks

    store.copyRange(6, 2, range);  // the end is raised to the first index
    EXPECT_EQ(range.first, 6u);
    EXPECT_EQ(range.end, 6u);
    EXPECT_EQ(range.count, 0u);
}

TEST(SampleReaders, XYSliceTakesXFromTheXBufferChannel)
{
    DataSetDescriptor xFromChannel0(16, 5, 0, 0, -1, -1, -1, 1, 300);
    xFromChannel0.setXBufferIndex(0);
    DataSetDescriptor xFromTime(16, 5, 0, 0, -1, -1, -1, 1, 300);
    MultiChannelDataBuffer store;
    fillTwoChannels(store, 6);
    store.addDataSetDescriptor(&xFromChannel0);
    store.addDataSetDescriptor(&xFromTime);

    SingleChannelDataRange slice;
    store.getXYSlice(1, 4, 0, slice, true, false);
    EXPECT_EQ(slice.channel, 1);
    EXPECT_EQ(values(slice.x, slice.count), (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(values(slice.y, slice.count), (std::vector<float>{100, 200, 300}));

    store.getXYSlice(1, 3, 1, slice, true, false);
    EXPECT_EQ(slice.channel, 0);
    EXPECT_EQ(values(slice.x, slice.count), (std::vector<float>{1, 2}));
    EXPECT_EQ(values(slice.y, slice.count), (std::vector<float>{10, 20}));

    store.getXYSlice(4, 1, 0, slice, false, false);
    EXPECT_EQ(slice.end, 4u);
    EXPECT_EQ(slice.count, 0u);

    store.getXYSlice(2, 4, 0, slice, false, true);
    EXPECT_FLOAT_EQ(slice.x[0], 20.0f);
    EXPECT_FLOAT_EQ(slice.y[1], 300.0f);
    slice.x = slice.y = nullptr;

    slice.first = 42;
    store.getXYSlice(0, 4, 2, slice, true, false);  // no such descriptor
    xFromTime.setXBufferIndex(3);                   // a channel the store lacks
    store.getXYSlice(0, 4, 1, slice, true, false);
    EXPECT_EQ(slice.first, 42u);
}

TEST(SampleReaders, PointsByPositionIndexAndX)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    EXPECT_EQ(store.getValueAt(0, 1.0f), std::make_pair(-1.0f, 0.0f));

    fillPositions(store, 100, 50);
    using Point = std::pair<float, float>;
    EXPECT_EQ(store.getPoint(120, 0), Point(120.0f, 120.0f));
    EXPECT_EQ(store.getPoint(149, 0), Point(149.0f, 149.0f));
    for (int position : {0, 99, 150, -5})
        EXPECT_EQ(store.getPoint(position, 0), Point(0.0f, 0.0f)) << position;
    EXPECT_EQ(store.getPoint(120, 1), Point(0.0f, 0.0f));
    EXPECT_EQ(store.getPoint(120, -1), Point(0.0f, 0.0f));

    // The interpolated guess lands on 131, which is not below 130: kept.
    EXPECT_EQ(store.getValueAt(0, 130.0f), Point(131.0f, 131.0f));
    EXPECT_TRUE(std::isnan(store.getValueAt(3, 130.0f).second));

    EXPECT_FLOAT_EQ(store.getX(49), 149.0f);
    EXPECT_TRUE(std::isnan(store.getX(50)));
    EXPECT_TRUE(std::isnan(store.getValue(50, 0)));
    EXPECT_TRUE(std::isnan(store.getValue(0, 1)));
}

TEST(SampleReaders, SelectByValueRangeIsStrict)
{
    MultiChannelDataBuffer store;
    store.init(2, true);
    const float v[] = {1.0f, 2.0f, kNaN, 3.0f, 2.5f, 0.0f};
    for (int i = 0; i < 6; ++i)
        appendRow(store, float(i), {v[i], 10.0f * i});

    MultiChannelDataRange range;
    range.first = 17;
    store.selectByValueRange(0, range, 1.0f, 3.0f);
    EXPECT_EQ(range.count, 2u);
    EXPECT_EQ(range.end, 2u);
    EXPECT_EQ(range.first, 17u);
    EXPECT_EQ(range.channelCount, 2);
    EXPECT_EQ(values(range.y[0], 2), (std::vector<float>{2.0f, 2.5f}));
    EXPECT_EQ(values(range.y[1], 2), (std::vector<float>{10.0f, 40.0f}));
    EXPECT_EQ(values(range.x, 2), (std::vector<float>{1.0f, 4.0f}));

    store.selectByValueRange(9, range, 1.0f, 3.0f);
    EXPECT_EQ(range.count, 0u);
}

// A worker polls new samples by absolute position and enables trimming once
// per cycle while the recording thread appends pre-trigger values: every
// sample arrives exactly once, in order, and the store stays bounded.
TEST(SampleReaders, NewSamplesArriveOnceWhileTheStoreTrims)
{
    constexpr std::uint32_t kSamples = 200000;
    MultiChannelDataBuffer store;
    store.init(2, true);
    store.setPreTrigger(true, 100);
    // Halfway the recorder waits for the reader's first slice past the
    // pre-trigger samples, so that trimming has work however the threads run.
    std::mutex mutex;
    std::condition_variable changed;
    bool readerIn = false;
    const auto letRecorderOn = [&] {
        {
            std::lock_guard lock(mutex);
            readerIn = true;
        }
        changed.notify_all();
    };
    std::thread recorder([&] {
        for (std::uint32_t i = 0; i < kSamples; ++i) {
            if (i == kSamples / 2) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return readerIn; });
            }
            store.appendValue(0, false, float(i), float(i));
            store.appendValue(1, false, float(i), -float(i));
        }
    });

    std::uint32_t position = 0;
    bool inOrder = true;
    SingleChannelDataRange slice;
    while (position < kSamples && inOrder) {
        store.enableTrimming(0);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::uint32_t end = store.getTotalCount();
        store.getNewChannelSlice(position, end, 1, slice, true);
        for (std::uint32_t k = 0; k < slice.count && inOrder; ++k)
            inOrder = slice.x[k] == float(position + k) && slice.y[k] == -float(position + k);
        inOrder = inOrder && position + slice.count == end;
        position = end;
        if (position > 100)
            letRecorderOn();
    }
    letRecorderOn();
    recorder.join();
    EXPECT_TRUE(inOrder) << "at position " << position;
    EXPECT_EQ(position, kSamples);
    EXPECT_GT(SampleStoreTestAccess::trimmedOffset(store), 0u);
    EXPECT_LT(store.getCount(), kSamples);
}
