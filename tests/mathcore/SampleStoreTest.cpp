#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/SampleStoreTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

using namespace mathcore;
using namespace mathcore::testing;

namespace {

std::uint32_t trimmedOffset(const MultiChannelDataBuffer& store)
{
    return SampleStoreTestAccess::trimmedOffset(store);
}

}  // namespace

TEST(SampleStore, RowIsCountedWhenItsLastChannelArrives)
{
    MultiChannelDataBuffer store;
    store.init(3, true);
    EXPECT_TRUE(store.appendValue(0, true, 0.5f, 1.0f));
    EXPECT_TRUE(store.appendValue(1, true, 0.5f, 2.0f));
    EXPECT_EQ(store.getCount(), 0u);
    EXPECT_TRUE(store.appendValue(2, true, 0.5f, 3.0f));
    EXPECT_EQ(store.getCount(), 1u);
    EXPECT_EQ(store.getTotalCount(), 1u);

    const auto row = store.getLastRow();
    EXPECT_EQ(row.tag, 0);
    EXPECT_FLOAT_EQ(row.x, 0.5f);
    EXPECT_EQ(row.values, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(SampleStore, AppendsAreRefusedWithoutArraysOrOutsideTheChannels)
{
    MultiChannelDataBuffer store;
    EXPECT_FALSE(store.appendValue(0, true, 0.0f, 1.0f));  // before init
    EXPECT_EQ(store.getCount(), 0u);

    store.init(2, true);
    EXPECT_FALSE(store.appendValue(-1, true, 0.0f, 1.0f));
    EXPECT_FALSE(store.appendValue(2, true, 0.0f, 1.0f));
    EXPECT_EQ(store.getCount(), 0u);
    EXPECT_TRUE(appendRow(store, 0.0f, {1.0f, 2.0f}));

    store.reset();
    EXPECT_FALSE(store.appendValue(0, true, 0.0f, 1.0f));
}

TEST(SampleStore, MemoryIsTakenAsRowsArriveUpToTheHoldLimit)
{
    using Access = SampleStoreTestAccess;
    // A store grants 8 Mi rows at first and 4 Mi more per growth, and holds
    // at most 20,850,000 rows and one more complete row; none of it exists
    // in memory up front.
    MultiChannelDataBuffer standard;
    standard.init(1, true);
    EXPECT_EQ(Access::capacity(standard), 8388608u);
    EXPECT_LE(Access::materialised(standard), 65536u);  // nothing like 32 MiB per array up front
    EXPECT_EQ(Access::limits(standard).growthStep, 4194304u);
    EXPECT_EQ(Access::limits(standard).holdLimit, 20850000u);

    // The same rules on a store small enough to fill row by row: 8 rows,
    // 4 more per growth, at most 19 held, so that the last growth (to 20)
    // takes the complete row beyond the limit, as 8 Mi + 3 × 4 Mi does.
    MultiChannelDataBuffer store(MultiChannelDataBuffer::Limits{8, 4, 19});
    store.init(1, true);
    EXPECT_EQ(Access::capacity(store), 8u);
    std::uint32_t i = 0;
    for (; i <= 8; ++i)
        EXPECT_TRUE(store.appendValue(0, true, float(i), float(i)));
    EXPECT_EQ(Access::capacity(store), 12u);
    EXPECT_LE(Access::materialised(store), Access::capacity(store));

    for (; i < 19; ++i)
        EXPECT_TRUE(store.appendValue(0, true, float(i), float(i)));
    ASSERT_EQ(store.getCount(), 19u);
    EXPECT_TRUE(store.appendValue(0, true, 1e9f, 7.0f));  // one more complete row
    EXPECT_EQ(store.getCount(), 20u);
    EXPECT_FALSE(store.appendValue(0, false, 2e9f, 8.0f));
    EXPECT_EQ(store.getCount(), 20u);
    EXPECT_TRUE(store.isTriggered());  // a refused append changes nothing
    EXPECT_FLOAT_EQ(store.getLastRow().x, 1e9f);
    EXPECT_EQ(Access::capacity(store), 20u);
    EXPECT_LE(Access::materialised(store), Access::capacity(store));
}

TEST(SampleStore, ArraysGrowInBoundedStepsAndKeepTheirValuesWhenTheyMove)
{
    using Access = SampleStoreTestAccess;
    // However many rows arrive, the rows made to exist run at most one step
    // (4 Ki rows) ahead of the held ones: no doubling.
    MultiChannelDataBuffer standard;
    standard.init(1, true);
    for (int i = 0; i < 100000; ++i)
        standard.appendValue(0, true, float(i), float(i));
    ASSERT_EQ(standard.getCount(), 100000u);
    EXPECT_LE(Access::materialised(standard) - standard.getCount(), 4096u);

    // A store granted 1000 rows and 1000 more per growth outgrows its first
    // reservation many times over; the arrays then move, every value stays,
    // and arrays fetched again are the moved ones.
    constexpr std::uint32_t kRows = 50000;
    MultiChannelDataBuffer store(MultiChannelDataBuffer::Limits{1000, 1000, 100000});
    store.init(2, true);
    for (std::uint32_t i = 0; i < kRows; ++i)
        ASSERT_TRUE(appendRow(store, float(i), {float(2 * i), -float(i)}));
    EXPECT_EQ(Access::capacity(store), kRows);
    for (int channel = 0; channel < 2; ++channel) {
        SingleChannelDataRange slice;
        store.getChannelSlice(0, kRows, channel, slice, true, true);
        ASSERT_EQ(slice.count, kRows);
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < kRows; ++i)
            wrong += slice.x[i] != float(i) || slice.y[i] != (channel == 0 ? float(2 * i) : -float(i));
        EXPECT_EQ(wrong, 0u) << "channel " << channel;
        slice.x = slice.y = nullptr;  // by reference: the store's arrays
    }
}

TEST(SampleStore, TrimDropsReadSamplesBeyondThePreTriggerWindow)
{
    // preTrigger 50, 120 samples held, read up to trimmedOffset + 80.
    const struct {
        int chunk;
        std::uint32_t dropped;
    } cases[] = {
        {-1, 0},   // the initial chunk never trims
        {0, 30},   // all 30 read samples beyond the window
        {100, 30},
        {10, 10},
        {120, 0},  // a chunk not below the count never trims
    };
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        fillUntriggered(store, 50, 120);
        markRead(store, 80);
        store.enableTrimming(c.chunk);
        store.appendValue(0, false, 120.0f, 120.0f);

        EXPECT_EQ(trimmedOffset(store), c.dropped) << "chunk " << c.chunk;
        EXPECT_EQ(store.getCount(), 121u - c.dropped) << "chunk " << c.chunk;
        EXPECT_EQ(store.getTotalCount(), 121u);
        EXPECT_FLOAT_EQ(store.getX(0), float(c.dropped)) << "chunk " << c.chunk;
        EXPECT_FLOAT_EQ(store.getLastRow().x, 120.0f);
    }
}

TEST(SampleStore, OneEnablePermitsOneTrimAndTriggeredValuesNeverTrim)
{
    MultiChannelDataBuffer store;
    fillUntriggered(store, 10, 100);
    markRead(store, 60);
    store.enableTrimming(5);
    store.appendValue(0, false, 100.0f, 0.0f);
    EXPECT_EQ(trimmedOffset(store), 5u);
    markRead(store, 60);
    store.appendValue(0, false, 101.0f, 0.0f);
    EXPECT_EQ(trimmedOffset(store), 5u);  // not enabled again

    store.resumeTrimming();
    store.appendValue(0, true, 102.0f, 0.0f);
    EXPECT_EQ(trimmedOffset(store), 5u);  // triggered
    store.disableTrimming();
    store.appendValue(0, false, 103.0f, 0.0f);
    EXPECT_EQ(trimmedOffset(store), 5u);
    store.resumeTrimming();
    store.appendValue(0, false, 104.0f, 0.0f);
    EXPECT_EQ(trimmedOffset(store), 10u);  // chunk 5 kept
}

TEST(SampleStore, TrimKeepsTheValuesOfTheRowUnderConstruction)
{
    MultiChannelDataBuffer store;
    store.init(2, true);
    for (int i = 0; i < 10; ++i)
        appendRow(store, float(i), {100.0f + i, 200.0f + i}, false);
    markRead(store, 5);
    store.appendValue(0, false, 10.0f, 110.0f);
    store.enableTrimming(0);
    store.appendValue(1, false, 10.0f, 210.0f);  // trims before completing the row

    EXPECT_EQ(trimmedOffset(store), 5u);
    EXPECT_EQ(store.getCount(), 6u);
    const auto row = store.getLastRow();
    EXPECT_FLOAT_EQ(row.x, 10.0f);
    EXPECT_EQ(row.values, (std::vector<float>{110.0f, 210.0f}));
    EXPECT_FLOAT_EQ(store.getValue(0, 0), 105.0f);
}

TEST(SampleStore, TrimNeverDropsMoreThanIsHeldBeyondTheWindow)
{
    MultiChannelDataBuffer store;
    fillUntriggered(store, 10, 100);
    std::uint32_t end = 5000;
    store.getNewDatasets(4000, end);  // a read mark far beyond the appended samples
    store.enableTrimming(0);
    store.appendValue(0, false, 100.0f, 100.0f);

    EXPECT_EQ(trimmedOffset(store), 90u);
    EXPECT_EQ(store.getCount(), 11u);
    EXPECT_FLOAT_EQ(store.getX(0), 90.0f);
    EXPECT_FLOAT_EQ(store.getLastRow().x, 100.0f);
}

TEST(SampleStore, FirstTriggeredValueFixesTheStartTime)
{
    const struct {
        float time;
        std::int32_t startTime;
    } cases[] = {{12.7f, 12}, {-0.9f, 0}, {-3.5f, -3}, {kNaN, 0}, {1e20f, INT32_MAX}};
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        store.init(1, true);
        store.appendValue(0, false, 1.0f, 0.0f);  // pre-trigger values do not count
        store.appendValue(0, true, c.time, 0.0f);
        store.appendValue(0, true, 40.0f, 0.0f);
        EXPECT_EQ(SampleStoreTestAccess::startTime(store), c.startTime) << c.time;
    }
}

TEST(SampleStore, RebaseTimeShiftsHeldAndLaterSamplesOnce)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    store.setPreTrigger(true, 1);
    for (float t : {4.0f, 5.0f, 6.0f})
        store.appendValue(0, true, t, t);
    EXPECT_EQ(store.rebaseTime(5.0f), 2);
    EXPECT_FLOAT_EQ(store.getX(0), -1.0f);
    EXPECT_FLOAT_EQ(store.getX(1), 0.0f);
    EXPECT_FLOAT_EQ(store.getX(2), 1.0f);
    store.appendValue(0, true, 7.5f, 0.0f);
    EXPECT_FLOAT_EQ(store.getX(3), 2.5f);

    EXPECT_EQ(store.rebaseTime(1.0f), 0);
    EXPECT_FLOAT_EQ(store.getX(0), -1.0f);

    MultiChannelDataBuffer shortStore;
    shortStore.init(1, true);
    shortStore.setPreTrigger(true, 5);
    appendRow(shortStore, 1.0f, {0.0f});
    EXPECT_EQ(shortStore.rebaseTime(0.0f), -4);
}

TEST(SampleStore, ResetEmptiesTheStoreAndKeepsSettings)
{
    DataSetDescriptor descriptor(16, 5, 0, 0, -1, -1, -1, 1, 300);
    MultiChannelDataBuffer store;
    fillPositions(store, 20, 10);
    store.setPreTrigger(true, 7);
    store.addDataSetDescriptor(&descriptor);
    store.rebaseTime(3.0f);
    markRead(store, 5);

    store.reset();
    EXPECT_EQ(store.getCount(), 0u);
    EXPECT_EQ(store.getTotalCount(), 0u);
    EXPECT_EQ(trimmedOffset(store), 0u);
    EXPECT_EQ(SampleStoreTestAccess::lastReadEnd(store), 0u);
    EXPECT_EQ(store.getDataSetDescriptors().size(), 0u);
    EXPECT_EQ(store.getPreTrigger(), 7u);

    // A new recording counts positions from 0 and may rebase again.
    store.init(1, true);
    appendRow(store, 10.0f, {1.0f});
    appendRow(store, 11.0f, {2.0f});
    EXPECT_EQ(store.getTotalCount(), 2u);
    EXPECT_EQ(store.getPoint(1, 0), std::make_pair(11.0f, 2.0f));
    store.rebaseTime(10.0f);
    EXPECT_FLOAT_EQ(store.getX(1), 1.0f);
}

TEST(SampleStore, ResetThrowsWhileAnotherThreadHoldsTheStore)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    store.setPreTrigger(true, 3);
    appendRow(store, 1.0f, {1.0f});

    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(SampleStoreTestAccess::dataMutex(store));
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    try {
        store.reset();
        ADD_FAILURE() << "reset did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not lock dataMutex");
    }
    release.set_value();
    holder.join();

    EXPECT_EQ(store.getCount(), 1u);  // unchanged
    EXPECT_EQ(store.getPreTrigger(), 3u);
}

TEST(SampleStore, SamplesPerSecondAndPreTriggerInSeconds)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    EXPECT_FLOAT_EQ(store.getSamplesPerSecond(), 1.0f);
    appendRow(store, 2.0f, {0.0f});
    appendRow(store, 2.0f, {0.0f});
    EXPECT_FLOAT_EQ(store.getSamplesPerSecond(), 1.0f);

    store.init(1, true);
    for (int i = 0; i <= 10; ++i)
        appendRow(store, float(i) / 10.0f, {0.0f});
    EXPECT_FLOAT_EQ(store.getSamplesPerSecond(), 11.0f);
    store.setPreTrigger(false, 2);
    EXPECT_EQ(store.getPreTrigger(), 22u);
    store.setPreTrigger(true, 40);
    EXPECT_EQ(store.getPreTrigger(), 40u);
    store.setPreTrigger(false, -2);  // no negative window
    EXPECT_EQ(store.getPreTrigger(), 0u);
}

TEST(SampleStore, DescriptorList)
{
    DataSetDescriptor first(16, 5, 0, 0, -1, -1, -1, 1, 300);
    DataSetDescriptor second(11, 5, 1, 0, -1, -1, -1, 1, 300);
    MultiChannelDataBuffer store;
    store.init(1, true);
    store.addDataSetDescriptor(&first);
    store.addDataSetDescriptor(&second);

    EXPECT_EQ(store.getDataSetDescriptorList(1), &second);
    EXPECT_EQ(store.getDataSetDescriptors(), (std::vector<DataSetDescriptor*>{&first, &second}));
    EXPECT_EQ(store.getDescriptorCount(), 1);  // the smaller of channels and descriptors
    for (int index : {-1, 2}) {
        try {
            store.getDataSetDescriptorList(index);
            ADD_FAILURE() << "no exception for " << index;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "getDataSetDescriptorList() index out of range!");
        }
    }
}
