/*
 * Tests MultiChannelDataBuffer's ordered operations: sorted insertion with trimming and a hold
 * limit, point edits and removal, overwriting a run of rows, merging and assigning pairs of
 * ranges, sorting with duplicate merge, truncation at the first decrease, and selection inside a
 * rectangle. Each test builds a fresh store through init plus appendRow, through assign, or
 * through XYStore, and then applies one operation. It reads the store back row by row through
 * getAllDatasets and compares each column with NaN-aware equality. Table-driven cases name
 * themselves with SCOPED_TRACE, and internal counters such as the trimmed offset and capacity are
 * read through SampleStoreTestAccess.
 */
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/SampleStoreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace mathcore;
using namespace mathcore::testing;
using ::testing::NanSensitiveFloatEq;
using ::testing::Pointwise;

namespace {

using Floats = std::vector<float>;

// The held x values (channel -1) or one channel's values, row by row.
Floats column(MultiChannelDataBuffer& store, int channel)
{
    // Rows come from getAllDatasets in store order, and at() throws on a row that lacks the
    // channel, so a short row fails the test instead of reading past its values.
    Floats values;
    for (const auto& row : store.getAllDatasets())
        values.push_back(channel < 0 ? row.x : row.values.at(std::size_t(channel)));
    return values;
}

void expectColumn(MultiChannelDataBuffer& store, int channel, const Floats& expected)
{
    // NanSensitiveFloatEq counts NaN as equal to NaN, so unfilled cells can be expected as kNaN.
    // Pointwise also requires equal lengths, so an extra or missing row fails.
    EXPECT_THAT(column(store, channel), Pointwise(NanSensitiveFloatEq(), expected)) << "channel " << channel;
}

// A range that owns copies of x and of each channel.
MultiChannelDataRange makeRange(const Floats& xs, const std::vector<Floats>& channels)
{
    MultiChannelDataRange range;
    // count and end are both the number of samples, so the whole copy lies inside the range.
    range.count = range.end = std::uint32_t(xs.size());
    range.x = new float[xs.size()];
    std::copy(xs.begin(), xs.end(), range.x);
    range.channelCount = std::int32_t(channels.size());
    // y holds one pointer per channel, each to its own buffer of xs.size() floats, so every
    // channel passed here has as many values as xs.
    range.y = new float*[channels.size()];
    for (std::size_t c = 0; c < channels.size(); ++c) {
        range.y[c] = new float[xs.size()];
        std::copy(channels[c].begin(), channels[c].end(), range.y[c]);
    }
    return range;
}

// An XY store of times 0, 1, … whose first descriptor names xChannel as x.
struct XYStore {
    // The store's x column is the times 0, 1, 2, …, and the x values go into the channel the
    // descriptor names. For xChannel 1 the channels are swapped: xs {2, 1} with values {10, 20}
    // gives channel 0 {10, 20} and channel 1 {2, 1}.
    XYStore(int xChannel, const Floats& xs, const Floats& values)
    {
        descriptor.setXBufferIndex(xChannel);
        Floats times(xs.size());
        for (std::size_t i = 0; i < times.size(); ++i)
            times[i] = float(i);
        std::vector<Floats> channels{xs, values};
        if (xChannel == 1)
            std::swap(channels[0], channels[1]);
        // The store keeps &descriptor. The descriptor is declared before the store, so it is
        // constructed first and destroyed after it.
        store.assign(times, channels, {&descriptor});
    }
    DataSetDescriptor descriptor;
    MultiChannelDataBuffer store;
};

// nextafter towards 2v + 1 steps one float upwards whenever v > -1. For example, above(1.0f) is 1
// + 2^-23 and above(0.5f) is 0.5 + 2^-24, which the tests use to place x values one unit in the
// last place apart.
float above(float v, int steps = 1)
{
    for (int i = 0; i < steps; ++i)
        v = std::nextafter(v, 2.0f * v + 1.0f);
    return v;
}

}  // namespace

TEST(OrderedOperations, InsertValueSortedKeepsXAscending)
{
    // Rows x 1, 2, 4, 5 with channel 0 = 10x and channel 1 = 100x.
    const struct {
        std::string name;
        bool nanAt4;  // channel 1 of the row at x 4 is NaN
        int channel;
        float x;
        float value;
        // The value insertValueSorted is expected to return.
        bool result;
        Floats xs, ch0, ch1;
    } cases[] = {
        {"insert takes the following row's other channel", false, 0, 3, 30, true,
         {1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}, {100, 200, 400, 400, 500}},
        {"a NaN following row takes the preceding value too", true, 0, 3, 30, true,
         {1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}, {100, 200, 200, 200, 500}},
        {"insert while the channel holds a NaN reports false", true, 1, 3, 7, false,
         {1, 2, 3, 4, 5}, {10, 20, 40, 40, 50}, {100, 200, 7, kNaN, 500}},
        {"equal x overwrites", false, 1, 4, 7, true, {1, 2, 4, 5}, {10, 20, 40, 50}, {100, 200, 7, 500}},
        {"equal to the oldest x overwrites", false, 1, 1, 7, true, {1, 2, 4, 5}, {10, 20, 40, 50}, {7, 200, 400, 500}},
        {"between the two oldest inserts", false, 1, 1.5f, 7, true,
         {1, 1.5f, 2, 4, 5}, {10, 20, 20, 40, 50}, {100, 7, 200, 400, 500}},
        {"below the oldest stores nothing", false, 0, 0.5f, 7, true, {1, 2, 4, 5}, {10, 20, 40, 50}, {100, 200, 400, 500}},
        {"NaN x overwrites the newest", false, 0, kNaN, 7, true, {1, 2, 4, 5}, {10, 20, 40, 7}, {100, 200, 400, 500}},
        {"later x appends with NaN elsewhere", false, 0, 6, 60, true,
         {1, 2, 4, 5, 6}, {10, 20, 40, 50, 60}, {100, 200, 400, 500, kNaN}},
    };
    // Every case starts from rows x 1, 2, 4, 5. The expected columns show what a new row's other
    // channel receives: inserting 30 at x 3 on channel 0 copies 400 from the following row into
    // channel 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelDataBuffer store;
        store.init(2, true);
        for (float x : {1.0f, 2.0f, 4.0f, 5.0f})
            appendRow(store, x, {10 * x, c.nanAt4 && x == 4 ? kNaN : 100 * x});

        // getTotalCount is compared with the held row count, since nothing is trimmed in these
        // cases.
        EXPECT_EQ(store.insertValueSorted(c.channel, true, c.x, c.value), c.result);
        expectColumn(store, -1, c.xs);
        expectColumn(store, 0, c.ch0);
        expectColumn(store, 1, c.ch1);
        EXPECT_EQ(store.getTotalCount(), c.xs.size());
    }
}

TEST(OrderedOperations, InsertValueSortedOnEmptyAndOneSampleStores)
{
    MultiChannelDataBuffer store;
    // A store that was never initialised rejects the insert.
    EXPECT_FALSE(store.insertValueSorted(0, true, 1.0f, 1.0f));  // no arrays
    store.init(2, true);
    // Channel 2 does not exist in a two-channel store, so the call fails and no row is added.
    EXPECT_FALSE(store.insertValueSorted(2, true, 1.0f, 1.0f));
    EXPECT_EQ(store.getCount(), 0u);

    // The first insert creates the row at x 2, and channel 0 of that row stays NaN.
    EXPECT_TRUE(store.insertValueSorted(1, true, 2.0f, 20.0f));
    expectColumn(store, -1, {2});
    expectColumn(store, 0, {kNaN});
    // Reports success although x 1 lies below the only row and nothing is stored, as the x column
    // {2} that follows confirms.
    EXPECT_TRUE(store.insertValueSorted(0, true, 1.0f, 10.0f));  // below the single row
    // An equal x overwrites channel 0 only, and channel 1 keeps its 20.
    EXPECT_TRUE(store.insertValueSorted(0, true, 2.0f, 21.0f));
    expectColumn(store, -1, {2});
    expectColumn(store, 0, {21});
    expectColumn(store, 1, {20});
}

TEST(OrderedOperations, InsertValueSortedTrimsByItsOwnRule)
{
    const struct {
        std::uint32_t preTrigger, held, read;
        int chunk;
        std::uint32_t dropped;
    } cases[] = {
        {50, 120, 80, -1, 30},  // all avail, where appendValue never trims
        {50, 120, 80, 0, 30},
        {50, 120, 80, 10, 10},
        {50, 120, 80, 60, 60},  // a chunk up to twice the avail
        {50, 120, 80, 61, 0},
        {0, 10, 10, 15, 10},    // a chunk beyond the held samples drops what is held
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk));
        MultiChannelDataBuffer store;
        store.init(2, true);
        store.setPreTrigger(true, int(c.preTrigger));
        // Rows get x = i in both channels, so after a trim the oldest held x equals the number of
        // rows dropped.
        for (std::uint32_t i = 0; i < c.held; ++i) {
            store.insertValueSorted(0, false, float(i), float(i));
            store.insertValueSorted(1, false, float(i), 1000.0f + i);
        }
        markRead(store, c.read);
        store.enableTrimming(c.chunk);
        const float next = float(c.held);
        // The two new rows are inserted into channel 0 only. That is why their channel 1 is
        // checked to be NaN rather than a value carried over from a dropped row.
        store.insertValueSorted(0, false, next, next);
        store.insertValueSorted(0, false, next + 1, next + 1);

        EXPECT_EQ(SampleStoreTestAccess::trimmedOffset(store), c.dropped);
        // For example, 120 held + 2 new - 30 dropped leaves 92 rows, while getTotalCount still
        // counts all 122 rows ever added.
        const std::uint32_t n = c.held + 2 - c.dropped;
        ASSERT_EQ(store.getCount(), n);
        EXPECT_EQ(store.getTotalCount(), c.held + 2);
        EXPECT_FLOAT_EQ(store.getX(0), float(c.dropped));
        // The rows appended after the trim hold no values of dropped rows.
        EXPECT_TRUE(std::isnan(store.getValue(n - 2, 1)));
        EXPECT_TRUE(std::isnan(store.getValue(n - 1, 1)));

        // One enable permits one trim, even one that dropped nothing.
        markRead(store, n);
        // All rows are marked read before this insert, so a second trim would be possible if the
        // earlier enable still applied.
        store.insertValueSorted(0, false, next + 2, next + 2);
        EXPECT_EQ(SampleStoreTestAccess::trimmedOffset(store), c.dropped);
    }
}

TEST(OrderedOperations, InsertValueSortedStopsAtTheHoldLimit)
{
    // A store of 8 rows, 4 more per growth and at most 19 held (the default
    // limits scaled down; see SampleStore.MemoryIsTakenAsRowsArriveUpToTheHoldLimit).
    MultiChannelDataBuffer store(MultiChannelDataBuffer::Limits{8, 4, 19});
    store.init(1, true);
    // Twenty consecutive floats from 1.0 give distinct ascending x values, so each insert appends
    // a new row.
    float x = 1.0f;  // consecutive floats: distinct and ascending
    // i runs from 0 through 19, so these are twenty inserts, and all of them succeed although the
    // third limit is 19.
    for (std::uint32_t i = 0; i <= 19; ++i, x = above(x))
        EXPECT_TRUE(store.insertValueSorted(0, true, x, 1.0f));
    ASSERT_EQ(store.getCount(), 20u);
    EXPECT_EQ(SampleStoreTestAccess::capacity(store), 20u);
    // The rows materialised never exceed the capacity.
    EXPECT_LE(SampleStoreTestAccess::materialised(store), SampleStoreTestAccess::capacity(store));

    // Once full, the store refuses both an append above every x and, on the next line, an
    // overwrite of an existing x.
    EXPECT_FALSE(store.insertValueSorted(0, true, 3e7f, 2.0f));
    EXPECT_FALSE(store.insertValueSorted(0, true, store.getX(5), 2.0f));  // no overwrite either
    EXPECT_EQ(store.getCount(), 20u);
    EXPECT_FLOAT_EQ(store.getValue(5, 0), 1.0f);
}

TEST(OrderedOperations, InsertValueSortedPairsTwoSourcesRunningTogether)
{
    // As the X-axis filter records: two threads deliver the same times into
    // one channel each while a reader polls the newest row.
    constexpr int kRows = 20000;  // beyond the first materialised step
    MultiChannelDataBuffer store;
    store.init(2, true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        // done is atomic, so the reader sees the flag that is set after both writers have joined,
        // and it polls during every write.
        while (!done) {
            store.getLastRow();
            std::this_thread::yield();
        }
    });
    auto source = [&](int channel, float sign) {
        for (int i = 0; i < kRows; ++i)
            store.insertValueSorted(channel, true, float(i) * 0.5f, sign * float(i));
    };
    std::thread first(source, 0, 1.0f);
    std::thread second(source, 1, -1.0f);
    first.join();
    second.join();
    done = true;
    reader.join();

    const auto rows = store.getAllDatasets();
    // Exactly kRows rows means each x from the two sources landed in one shared row rather than
    // two. Each row must pair i in channel 0 with -i in channel 1.
    ASSERT_EQ(rows.size(), std::size_t(kRows));
    int wrong = 0;
    for (int i = 0; i < kRows; ++i) {
        const auto& row = rows[std::size_t(i)];
        if (row.x != float(i) * 0.5f || row.values[0] != float(i) || row.values[1] != -float(i))
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(OrderedOperations, SetValueAtEditsOrInsertsOnePoint)
{
    const struct {
        std::string name;
        float x;
        bool result;
        int position;
        Floats xs, ch0, ch1;
    } cases[] = {
        {"insert between", 2, true, 1, {1, 2, 3}, {10, 7, 30}, {100, kNaN, 300}},
        {"overwrite", 3, true, 1, {1, 3}, {10, 7}, {100, 300}},
        {"append", 4, true, 2, {1, 3, 4}, {10, 30, 7}, {100, 300, kNaN}},
        {"below every x", 0.5f, true, 0, {1, 3}, {10, 30}, {100, 300}},
        {"NaN x", kNaN, true, 0, {1, 3}, {10, 30}, {100, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelDataBuffer store;
        store.init(2, true);
        appendRow(store, 1.0f, {10.0f, 100.0f});
        appendRow(store, 3.0f, {30.0f, 300.0f});
        // position starts at -1 so that each case shows the call writing it.
        int position = -1;
        EXPECT_EQ(store.setValueAt(position, 0, 7.0f, c.x), c.result);
        // The position is the row index that was written. It is 0 when x is below every row or is
        // NaN, and nothing changes in either case.
        EXPECT_EQ(position, c.position);
        expectColumn(store, -1, c.xs);
        expectColumn(store, 0, c.ch0);
        expectColumn(store, 1, c.ch1);
        EXPECT_EQ(store.getTotalCount(), 2u);  // edits are not appends
    }

    MultiChannelDataBuffer store;
    int position = -1;
    // An empty store without arrays still reports success with position 0, yet holds no row.
    EXPECT_TRUE(store.setValueAt(position, 0, 1.0f, 1.0f));  // empty, without arrays
    EXPECT_EQ(position, 0);
    EXPECT_EQ(store.getCount(), 0u);

    // A store built to its exact size grows for an insert.
    store.assign({1, 2}, {{10, 20}}, {});
    // The store assigned with one channel has no channel 1, so this edit fails.
    EXPECT_FALSE(store.setValueAt(position, 1, 1.0f, 3.0f));  // no such channel
    // Appending x 3 grows the exactly sized store to three rows and sets position 2.
    EXPECT_TRUE(store.setValueAt(position, 0, 30.0f, 3.0f));
    EXPECT_EQ(position, 2);
    expectColumn(store, 0, {10, 20, 30});
}

TEST(OrderedOperations, RemoveValueAtRemovesTheNewestRowWithThatX)
{
    MultiChannelDataBuffer store;
    store.init(2, true);
    appendRow(store, 1.0f, {10.0f, 100.0f});
    appendRow(store, 2.0f, {20.0f, 200.0f});
    appendRow(store, 2.0f, {21.0f, 210.0f});
    appendRow(store, 3.0f, {30.0f, 300.0f});

    int position = -1;
    // Of the two rows at x 2, the later one (21, 210) at index 2 is removed, and position reports
    // that index.
    EXPECT_TRUE(store.removeValueAt(position, 0, 2.0f));
    EXPECT_EQ(position, 2);
    expectColumn(store, -1, {1, 2, 3});
    expectColumn(store, 0, {10, 20, 30});
    expectColumn(store, 1, {100, 200, 300});
    // The total count stays 4 after the removal.
    EXPECT_EQ(store.getTotalCount(), 4u);

    // position is set to 99 to show that a miss leaves it untouched, even though the call still
    // returns true.
    position = 99;
    EXPECT_TRUE(store.removeValueAt(position, 0, 2.5f));
    EXPECT_EQ(position, 99);
    EXPECT_EQ(store.getCount(), 3u);
}

TEST(OrderedOperations, ReplaceValuesOverwritesARunOfRows)
{
    MultiChannelDataBuffer store;
    store.assign({1, 2, 3}, {{10, 20, 30}, {100, 200, 300}}, {});
    const Floats x = {5, 6, 7, 8}, values = {-1, -2, -3, -4};
    // From row 1 on, cut to the held rows; -1 names the x array.
    EXPECT_TRUE(store.replaceValues(1, 4, {{-1, x.data()}, {1, values.data()}}));
    expectColumn(store, -1, {1, 5, 6});
    expectColumn(store, 0, {10, 20, 30});
    expectColumn(store, 1, {100, -1, -2});
    // A channel without an array leaves every listed one alone.
    EXPECT_FALSE(store.replaceValues(0, 3, {{0, values.data()}, {2, values.data()}}));
    expectColumn(store, 0, {10, 20, 30});
    // Starting at row 3, which equals the count, succeeds and changes nothing.
    EXPECT_TRUE(store.replaceValues(3, 1, {{0, values.data()}}));
    EXPECT_EQ(store.getCount(), 3u);

    MultiChannelDataBuffer empty;
    // An empty store rejects any replacement.
    EXPECT_FALSE(empty.replaceValues(0, 1, {{0, values.data()}}));
}

TEST(OrderedOperations, MergePairOnCommonOrAllX)
{
    // Values of a are 10 + x, values of b are 100 + x unless given.
    const struct {
        std::string name;
        Floats ax, bx;
        bool interpolate;
        Floats xs, ch0, ch1;
    } cases[] = {
        {"same x", {0, 1, 2}, {0, 1, 2}, false, {0, 1, 2}, {10, 11, 12}, {100, 101, 102}},
        {"no common x", {0, 2}, {1, 3}, false, {}, {}, {}},
        {"interpolated, held at either end", {0, 2}, {1, 3}, true, {0, 1, 2, 3}, {10, 11, 12, 12}, {101, 101, 102, 103}},
        {"a runs on alone", {0, 1, 2, 3}, {1}, true, {0, 1, 2, 3}, {10, 11, 12, 13}, {101, 101, 101, 101}},
        {"b runs on alone", {1}, {0, 1, 2, 3}, true, {0, 1, 2, 3}, {11, 11, 11, 11}, {100, 101, 102, 103}},
        {"within the tolerance", {0.5f}, {above(0.5f)}, false, {0.5f}, {10.5f}, {100 + above(0.5f)}},
        {"a difference of the tolerance is not equal", {1}, {above(1.0f)}, false, {}, {}, {}},
        {"NaN x is skipped", {0, kNaN, 2}, {0, 1, 2}, false, {0, 2}, {10, 12}, {100, 102}},
        {"empty series", {0, 1}, {}, true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Floats av, bv;
        for (float x : c.ax)
            av.push_back(10 + x);
        for (float x : c.bx)
            bv.push_back(100 + x);
        // Each range has one channel: a holds 10 + x and b holds 100 + x.
        const auto a = makeRange(c.ax, {av});
        const auto b = makeRange(c.bx, {bv});
        MultiChannelDataBuffer store;
        // The store starts with three channels, a row and a descriptor, so the checks after the
        // merge show all three are replaced.
        store.init(3, true);
        appendRow(store, 9.0f, {1, 2, 3});
        DataSetDescriptor descriptor;
        store.addDataSetDescriptor(&descriptor);

        store.mergePair(a, b, 0, c.interpolate);
        expectColumn(store, -1, c.xs);
        expectColumn(store, 0, c.ch0);
        expectColumn(store, 1, c.ch1);
        EXPECT_EQ(store.getTotalCount(), c.xs.size());
        // After a merge, capacity equals the row count exactly, and no descriptors remain.
        EXPECT_EQ(SampleStoreTestAccess::capacity(store), c.xs.size());
        EXPECT_EQ(store.getDescriptorCount(), 0);
        EXPECT_EQ(store.getLastRow().values.size(), c.xs.empty() ? 0u : 2u);

        // The merged store takes further samples.
        EXPECT_TRUE(store.insertValueSorted(1, true, 50.0f, 5.0f));
        EXPECT_EQ(store.getCount(), c.xs.size() + 1);
    }
}

TEST(OrderedOperations, AssignPairAndAssign)
{
    const auto a = makeRange({1, 2, 3}, {{10, 20, 30}});
    const auto b = makeRange({1, 2}, {{0, 0}, {7, 8}});
    MultiChannelDataBuffer store;
    // b has two rows, so only two rows result. Channel 1 takes b's channel holding 7, 8, not the
    // zeros.
    store.assignPair(a, b, 5);  // never beyond the shorter series
    expectColumn(store, -1, {1, 2});
    expectColumn(store, 0, {10, 20});
    expectColumn(store, 1, {7, 8});
    EXPECT_EQ(store.getTotalCount(), 2u);

    DataSetDescriptor first;
    DataSetDescriptor second;
    // The one-value channel is padded with NaN up to the length of the x values.
    store.assign({1, 2, 3}, {{10, 20, 30}, {100}}, {&first, &second});  // a short channel
    expectColumn(store, -1, {1, 2, 3});
    expectColumn(store, 0, {10, 20, 30});
    expectColumn(store, 1, {100, kNaN, kNaN});
    EXPECT_EQ(store.getTotalCount(), 3u);
    EXPECT_EQ(store.getDataSetDescriptors(), (std::vector<DataSetDescriptor*>{&first, &second}));
    EXPECT_EQ(store.getDescriptorCount(), 2);

    // An empty assign clears both the rows and the descriptors.
    store.assign({}, {}, {});
    EXPECT_EQ(store.getCount(), 0u);
    EXPECT_EQ(store.getDescriptorCount(), 0);
}

TEST(OrderedOperations, SortAndMergeDuplicates)
{
    const float h = 0.5f;
    const struct {
        std::string name;
        int xChannel;
        Floats xs, values;
        Floats mergedXs, mergedValues, times;
    } cases[] = {
        {"x in channel 1", 1, {2, 1, 1, 3}, {10, 20, 40, 30}, {1, 2, 3}, {30, 10, 30}, {2, 0, 3}},
        {"x in channel 0", 0, {2, 1, 1, 3}, {10, 20, 40, 30}, {1, 2, 3}, {30, 10, 30}, {2, 0, 3}},
        {"a run may drift beyond the tolerance", 0, {1, above(1.0f), above(h, 3), above(h, 2), above(h), h},
         {5, 6, 4, 3, 2, 1}, {above(h, 3), 1, above(1.0f)}, {2.5f, 5, 6}, {2, 0, 1}},
        {"NaN sorts last", 0, {3, kNaN, 1}, {1, 2, 3}, {1, 3, kNaN}, {3, 1, 2}, {2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XYStore xy(c.xChannel, c.xs, c.values);
        // Each case expects success, a sorted store, and a total count equal to the merged row
        // count.
        EXPECT_TRUE(xy.store.sortAndMergeDuplicates());
        expectColumn(xy.store, c.xChannel, c.mergedXs);
        expectColumn(xy.store, c.xChannel == 0 ? 1 : 0, c.mergedValues);
        expectColumn(xy.store, -1, c.times);
        EXPECT_EQ(xy.store.getTotalCount(), c.mergedXs.size());
        EXPECT_TRUE(xy.store.isSorted());
    }

    // Without an x channel nothing changes.
    MultiChannelDataBuffer store;
    // An empty store, a store without descriptors, and one whose descriptor names no x channel all
    // return false.
    EXPECT_FALSE(store.sortAndMergeDuplicates());
    store.assign({0, 1}, {{2, 1}, {10, 20}}, {});
    EXPECT_FALSE(store.sortAndMergeDuplicates());
    DataSetDescriptor timeAxis;  // x-buffer index -1
    store.addDataSetDescriptor(&timeAxis);
    EXPECT_FALSE(store.sortAndMergeDuplicates());
    expectColumn(store, 0, {2, 1});
}

TEST(OrderedOperations, TruncateAtFirstDecrease)
{
    const struct {
        Floats xs;
        std::uint32_t left;
    } cases[] = {
        {{1, 2, 3, 2, 4}, 3},  // up to and including the row before the decrease
        {{3, 1}, 1},
        {{1, 2, 3}, 3},        // never decreasing: whole
        {{1, 2, 2, 3}, 4},     // equal values are no decrease
        {{1, 1, kNaN, 0}, 4},  // no comparison with a NaN decreases
        {{4, 5, 1, 2, 0}, 2},  // only the first decrease counts
        {{5}, 1},
    };
    for (const auto& c : cases) {
        // Each case is run with x in channel 0 and in channel 1, with zeros in the other channel.
        for (int xChannel : {0, 1}) {
            SCOPED_TRACE(::testing::PrintToString(c.xs) + " in channel " + std::to_string(xChannel));
            XYStore xy(xChannel, c.xs, Floats(c.xs.size(), 0.0f));
            // Returns true even when nothing is cut, and the held rows are the leading prefix of
            // the x values.
            EXPECT_TRUE(xy.store.truncateAtFirstDecrease());
            EXPECT_EQ(xy.store.getCount(), c.left);
            EXPECT_EQ(xy.store.getTotalCount(), c.left);
            expectColumn(xy.store, xChannel, Floats(c.xs.begin(), c.xs.begin() + c.left));
        }
    }

    MultiChannelDataBuffer store;
    // Without an x channel both calls fail and the two rows stay.
    EXPECT_FALSE(store.truncateAtFirstDecrease());
    store.assign({0, 1}, {{2, 1}}, {});
    EXPECT_FALSE(store.truncateAtFirstDecrease());  // no x channel
    EXPECT_EQ(store.getCount(), 2u);
}

TEST(OrderedOperations, SelectInRectangle)
{
    // Channel 0 against channel 1; times 0 … 6.
    const Floats ch0{0, 1, 9, 9, 2, 9, 3};
    // Channel 0 leaves the band [0, 3] at times 2, 3 and 5 with the value 9.
    const Floats ch1{0, 1, 1, 1, 1, 1, 1};
    const struct {
        std::string name;
        float min0, max0, from, maxPoints;
        Floats times;
    } cases[] = {
        {"each entry starts with the last row outside", 0, 3, -1, 100, {0, 1, 3, 4, 5, 6}},
        {"rows before from are skipped", 0, 3, 3.5f, 100, {4, 5, 6}},
        {"more than maxPoints stops", 0, 3, -1, 1, {0, 1}},
        {"at most three rows for maxPoints 1", 1, 3, 0.5f, 1, {1, 3, 4}},
        {"NaN bounds take the channel's extremes", kNaN, kNaN, -1, kNaN, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelDataBuffer store;
        store.assign({0, 1, 2, 3, 4, 5, 6}, {ch0, ch1}, {});
        // min1 and max1 are passed as NaN and come back as channel 1's extremes 0 and 1.
        float min0 = c.min0, max0 = c.max0, min1 = kNaN, max1 = kNaN;
        MultiChannelDataRange range;
        // Channel 1 is the first channel argument and channel 0 the second, so min1 and max1 bound
        // channel 1 and min0 and max0 bound channel 0.
        store.selectInRectangle(1, 0, min1, max1, min0, max0, c.from, c.maxPoints, range);

        EXPECT_FLOAT_EQ(min1, 0.0f);
        EXPECT_FLOAT_EQ(max1, 1.0f);
        if (std::isnan(c.min0)) {
            EXPECT_FLOAT_EQ(min0, 0.0f);
            EXPECT_FLOAT_EQ(max0, 9.0f);
        }
        ASSERT_EQ(range.count, c.times.size());
        EXPECT_EQ(range.end, range.count);
        ASSERT_EQ(range.channelCount, 2);
        for (std::uint32_t k = 0; k < range.count; ++k) {
            // A selected row's x is its time, so the expected time also indexes ch0 and ch1.
            const auto t = std::size_t(c.times[k]);
            EXPECT_FLOAT_EQ(range.x[k], c.times[k]);
            EXPECT_FLOAT_EQ(range.y[0][k], ch0[t]);
            EXPECT_FLOAT_EQ(range.y[1][k], ch1[t]);
        }
    }

    // Only two-channel stores are selected from; the range stays as it was.
    MultiChannelDataBuffer store;
    store.assign({0, 1}, {{0, 1}}, {});
    float lo = kNaN, hi = kNaN, lo2 = kNaN, hi2 = kNaN;
    auto range = makeRange({5}, {{6}});
    // With one channel, nothing is selected: the range keeps its single sample, and the bounds
    // stay NaN.
    store.selectInRectangle(0, 0, lo, hi, lo2, hi2, -1, 100, range);
    EXPECT_EQ(range.count, 1u);
    EXPECT_TRUE(std::isnan(lo));
}
