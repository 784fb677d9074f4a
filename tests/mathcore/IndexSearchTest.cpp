#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/SampleStoreTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace mathcore;
using namespace mathcore::testing;

namespace {

using IndexPair = std::pair<std::uint32_t, std::uint32_t>;

// A one-channel time-based store with the given x values (value = x).
void fill(MultiChannelDataBuffer& store, const std::vector<float>& xs, bool timeBased = true)
{
    store.init(1, timeBased);
    for (float x : xs)
        appendRow(store, x, {x});
}

// An XY store: channel 0 holds x, channel 1 the values; the descriptor names channel 0 as x.
struct XYStore {
    explicit XYStore(const std::vector<float>& xs, const std::vector<float>& values)
    {
        descriptor.setXBufferIndex(0);
        store.init(2, false);
        store.addDataSetDescriptor(&descriptor);
        for (std::size_t i = 0; i < xs.size(); ++i)
            appendRow(store, float(i), {xs[i], values[i]});
    }
    DataSetDescriptor descriptor{16, 5, 0, 0, -1, -1, -1, 1, 300};
    MultiChannelDataBuffer store;
};

void expectBoundaries(const DataBoundaries& b, float minX, float maxX, float minY, float maxY, std::uint32_t count)
{
    EXPECT_FLOAT_EQ(b.minX, minX);
    EXPECT_FLOAT_EQ(b.maxX, maxX);
    EXPECT_FLOAT_EQ(b.minY, minY);
    EXPECT_FLOAT_EQ(b.maxY, maxY);
    EXPECT_EQ(b.count, count);
}

}  // namespace

// findIndexRange(v, v) shows both searches: (downward, upward).
TEST(IndexSearch, FindIndexByX)
{
    const std::vector<float> ramp{0, 1, 2, 3, 4};
    const struct {
        std::vector<float> xs;
        float value;
        IndexPair expected;
    } cases[] = {
        {ramp, 1.5f, {1, 2}},      // guess 2: upward keeps it, downward walks to 1
        {ramp, 3.0f, {3, 4}},      // equal to the second-newest: guess 5 limited to 4
        {ramp, 2.0f, {2, 3}},      // guess 3: only the downward search corrects
        {ramp, 10.0f, {4, 4}},     // after the range
        {ramp, -1.0f, {0, 0}},     // before the range
        {ramp, kNaN, {0, 0}},
        {ramp, kInf, {4, 4}},
        {ramp, -kInf, {0, 0}},
        {{}, 1.0f, {0, 0}},        // empty
        {{7}, 7.0f, {0, 0}},       // one sample
        {{0, 1}, 5.0f, {0, 0}},    // two samples: always 0
        {{5, 5, 5, 5, 9}, 5.0f, {4, 4}},  // equal x values: span below epsilon
        {{5, 5, 5, 5, 9}, 4.0f, {0, 0}},
        {{0, 2, 2, 2, 2, 4}, 2.0f, {4, 5}},  // upward keeps the guess though index 1 qualifies
        {{kNaN, 1, 2, 3, 4}, 2.0f, {0, 0}},  // NaN first x: the guess falls to 0
    };
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        fill(store, c.xs);
        EXPECT_EQ(store.findIndexRange(c.value, c.value), c.expected)
            << "value " << c.value << " over " << c.xs.size() << " samples";
    }
}

// Far from the interpolated guess: x bunched at one end, runs of equal x,
// x out of order and a NaN inside. Ordered x is searched by halving, the
// rest walked; both give the indexes of the walk from the guess.
TEST(IndexSearch, FindIndexFarFromTheGuess)
{
    std::vector<float> bunched;  // 0 … 9, then 1000 and 1001
    for (int i = 0; i < 10; ++i)
        bunched.push_back(float(i));
    bunched.insert(bunched.end(), {1000.0f, 1001.0f});
    std::vector<float> flatStart(1000, 0.0f);  // 1000 samples at 0, then 1 … 999
    for (int i = 1; i < 1000; ++i)
        flatStart.push_back(float(i));
    std::vector<float> runs;  // five each of 0, 1, 2, then 10 and 11
    for (float v : {0.0f, 1.0f, 2.0f})
        runs.insert(runs.end(), 5, v);
    runs.insert(runs.end(), {10.0f, 11.0f});
    const std::vector<float> unordered{0, 5, 1, 6, 2, 7, 3, 8, 9};
    const struct {
        std::vector<float> xs;
        float from, to;
        IndexPair expected;
    } cases[] = {
        {bunched, 5.5f, 5.5f, {0, 6}},        // guess 0: downward keeps it, upward reaches 6
        {bunched, 500.0f, 500.0f, {6, 10}},   // guess 6: upward reaches the first x above
        {bunched, 1000.0f, 1000.0f, {10, 11}},
        {bunched, 9.0f, 9.0f, {0, 9}},
        {flatStart, 500.5f, 500.5f, {1002, 1500}},  // guess 1002 (x 3): upward 498 samples on
        {flatStart, 0.5f, 0.5f, {1, 1000}},
        {flatStart, 0.0f, 0.0f, {0, 0}},
        {runs, 1.0f, 1.0f, {1, 5}},     // the first of the equal x values upward
        {runs, 0.75f, 1.25f, {1, 10}},  // downward keeps guess 1, upward passes the run of 1
        {runs, 1.75f, 2.25f, {2, 15}},
        {unordered, 6.5f, 6.5f, {6, 7}},  // downward walks from guess 7 to the first x not above
        {unordered, 1.5f, 1.5f, {0, 1}},
        {{0, 1, kNaN, 3, 4, 5, 6}, 3.5f, 3.5f, {3, 4}},
        {{0, 1, kNaN, 3, 4, 5, 6}, 1.5f, 1.5f, {2, 2}},  // the guess lands on the NaN
        {{5, 6, 7}, 4.75f, 5.25f, {0, 1}},
        {{5, 6, 7}, 7.5f, 8.5f, {2, 2}},  // after the data
        {{5, 6, 7}, 3.5f, 4.5f, {0, 0}},  // before the data
    };
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        fill(store, c.xs);
        EXPECT_EQ(store.findIndexRange(c.from, c.to), c.expected)
            << c.from << " … " << c.to << " over " << c.xs.size() << " samples";
    }
}

// The search follows changes of x: a store that loses its order is walked again.
TEST(IndexSearch, FindIndexAfterTheOrderChanges)
{
    MultiChannelDataBuffer store;
    fill(store, {0, 5, 6, 7, 8, 9, 10, 20, 30});
    EXPECT_EQ(store.findIndexRange(4.0f, 4.0f), IndexPair(0, 1));
    for (float x : {1.0f, 40.0f, 50.0f})
        appendRow(store, x, {x});
    // Guess 7 (x 20); upward the walk stops at x 30, before the 1 that breaks the order.
    EXPECT_EQ(store.findIndexRange(25.0f, 25.0f), IndexPair(7, 8));
}

TEST(IndexSearch, FindIndexRangeOrdersAndIgnoresXWhenNotTimeBased)
{
    MultiChannelDataBuffer store;
    fill(store, {0, 1, 2, 3, 4});
    EXPECT_EQ(store.findIndexRange(3.0f, 1.0f), IndexPair(1, 3));
    EXPECT_EQ(store.findIndexRange(0.5f, 2.5f), IndexPair(0, 4));

    fill(store, {0, 1, 2, 3, 4}, false);
    EXPECT_EQ(store.findIndexRange(1.0f, 2.0f), IndexPair(0, 4));
    EXPECT_EQ(store.getValueAt(0, 1.5f), std::make_pair(2.0f, 2.0f));  // still searched by x
}

TEST(IndexSearch, FindRangeInChannelUsesTheSegmentsOfTheXChannel)
{
    XYStore xy({0, 10, 20, 30}, {1, 2, 3, 4});
    using Pair = std::pair<std::int32_t, std::int32_t>;
    EXPECT_EQ(xy.store.findRangeInChannel(15.0f, 25.0f, 0), Pair(1, 2));
    EXPECT_EQ(xy.store.findRangeInChannel(-5.0f, 25.0f, 0), Pair(0, 2));
    EXPECT_EQ(xy.store.findRangeInChannel(15.0f, 99.0f, 0), Pair(1, 3));
    EXPECT_EQ(xy.store.findRangeInChannel(10.0f, 20.0f, 0), Pair(1, 2));
    EXPECT_EQ(xy.store.findRangeInChannel(15.0f, 25.0f, 7), Pair(0, 3));  // no such channel

    // A descending x channel is not searched.
    XYStore descending({30, 20, 10, 0}, {1, 2, 3, 4});
    EXPECT_EQ(descending.store.findRangeInChannel(15.0f, 25.0f, 0), Pair(0, 3));

    MultiChannelDataBuffer store;
    fill(store, {0, 1, 2, 3, 4});
    EXPECT_EQ(store.findRangeInChannel(3.0f, 1.0f, -1), Pair(1, 3));
    store.reset();
    EXPECT_EQ(store.findRangeInChannel(15.0f, 25.0f, 0), Pair(-1, -1));
}

TEST(IndexSearch, XAscendingSkipsPairsWithNaN)
{
    const struct {
        std::vector<float> values;
        bool ascending;
    } cases[] = {
        {{1, 2, kNaN, 0.5f}, true}, {{1, 3, 2}, false}, {{}, true}, {{2, 2, 2}, true}, {{kNaN, 5, 1}, false},
    };
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        fill(store, c.values);
        EXPECT_EQ(store.isXAscending(0), c.ascending) << c.values.size() << " values";
    }

    // The first descriptor's x-buffer channel wins over the argument.
    XYStore xy({1, 3, 2}, {1, 2, 3});
    EXPECT_FALSE(xy.store.isXAscending(1));
    xy.descriptor.setXBufferIndex(1);
    EXPECT_TRUE(xy.store.isXAscending(0));
    xy.descriptor.setXBufferIndex(5);  // a channel the store lacks
    EXPECT_FALSE(xy.store.isXAscending(0));
}

TEST(IndexSearch, SampleRateSinceAnAbsolutePosition)
{
    MultiChannelDataBuffer store;
    EXPECT_FLOAT_EQ(store.getSampleRateSince(0), 1.0f);
    std::vector<float> tenths;
    for (int i = 0; i <= 10; ++i)
        tenths.push_back(float(i) / 10.0f);
    fill(store, tenths);
    EXPECT_FLOAT_EQ(store.getSampleRateSince(0), 11.0f);
    EXPECT_FLOAT_EQ(store.getSampleRateSince(5), 12.0f);  // 6 samples over 0.5 s
    EXPECT_FLOAT_EQ(store.getSampleRateSince(11), 1.0f);  // nothing held from there

    // After a trim the positions stay absolute: samples 100 … 149 are held, x = position.
    fillPositions(store, 100, 50);
    EXPECT_FLOAT_EQ(store.getSampleRateSince(120), 30.0f / 29.0f);
    EXPECT_FLOAT_EQ(store.getSampleRateSince(0), 50.0f / 49.0f);
    EXPECT_FLOAT_EQ(store.getSampleRateSince(99), 1.0f);   // trimmed away
    EXPECT_FLOAT_EQ(store.getSampleRateSince(150), 1.0f);  // not yet appended
}

TEST(IndexSearch, BoundariesSkipNaN)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    expectBoundaries(store.getBoundaries(false), 0.0f, 0.01f, 0.0f, 0.01f, 0);

    for (float x : {0.0f, 1.0f, 2.0f})
        appendRow(store, x, {kNaN});
    expectBoundaries(store.getBoundaries(false), 0.0f, 2.0f, 0.0f, 0.0f, 3);

    store.init(1, true);
    const float xs[] = {kNaN, -1.0f, 4.0f, kNaN, 2.0f};
    const float ys[] = {3.0f, kNaN, -2.0f, 7.0f, kNaN};
    for (int i = 0; i < 5; ++i)
        appendRow(store, xs[i], {ys[i]});
    expectBoundaries(store.getBoundaries(false), -1.0f, 4.0f, -2.0f, 7.0f, 5);
}

TEST(IndexSearch, BoundaryCacheServesUntilRecomputed)
{
    MultiChannelDataBuffer store;
    fill(store, {1, 2, 3});
    expectBoundaries(store.getBoundaries(true), 1.0f, 3.0f, 1.0f, 3.0f, 3);  // nothing cached yet
    appendRow(store, 10.0f, {-5.0f});
    expectBoundaries(store.getBoundaries(true), 1.0f, 3.0f, 1.0f, 3.0f, 3);
    expectBoundaries(store.getBoundaries(false), 1.0f, 10.0f, -5.0f, 3.0f, 4);
    expectBoundaries(store.getBoundaries(true), 1.0f, 10.0f, -5.0f, 3.0f, 4);
}

TEST(IndexSearch, PairBoundaries)
{
    XYStore xy({kNaN, 4, -2, 8}, {kNaN, 1, kNaN, 3});
    expectBoundaries(xy.store.getPairBoundaries(0, 1), -2.0f, 8.0f, 1.0f, 3.0f, 4);
    expectBoundaries(xy.store.getBoundaries(true), -2.0f, 8.0f, 1.0f, 3.0f, 4);  // cached

    expectBoundaries(xy.store.getPairBoundaries(-1, 1), 0.0f, 0.01f, 0.0f, 0.01f, 4);
    expectBoundaries(xy.store.getPairBoundaries(0, 2), 0.0f, 0.01f, 0.0f, 0.01f, 4);

    XYStore noValues({1, 5}, {kNaN, kNaN});
    expectBoundaries(noValues.store.getPairBoundaries(0, 1), 1.0f, 5.0f, 5.0f, 5.0f, 2);
}

TEST(IndexSearch, FindSegmentIndexInASlice)
{
    MultiChannelDataRange range;
    EXPECT_EQ(range.findSegmentIndex(1.0f), -1);

    range.x = new float[3]{1.0f, 2.0f, 3.0f};
    range.count = 3;
    const struct {
        float value;
        int expected;
    } plain[] = {{2.5f, 1}, {1.0f, 0}, {3.0f, 2}, {3.5f, -1}, {0.5f, -1}, {kNaN, -1}};
    for (const auto& c : plain)
        EXPECT_EQ(range.findSegmentIndex(c.value), c.expected) << c.value;

    // Plot order 1, 2, 3 over x stored as 1, 3, 2.
    range.x[1] = 3.0f;
    range.x[2] = 2.0f;
    range.order = std::make_unique<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 2, 1});
    EXPECT_EQ(range.findSegmentIndex(2.5f), 2);
    EXPECT_EQ(range.findSegmentIndex(1.5f), 0);
    EXPECT_EQ(range.findSegmentIndex(3.0f), -1);
    range.order->assign({0, 7, 2, 1});  // an entry outside the slice is skipped
    EXPECT_EQ(range.findSegmentIndex(2.5f), 2);
    range.order->assign({0});
    EXPECT_EQ(range.findSegmentIndex(1.0f), -1);
}
