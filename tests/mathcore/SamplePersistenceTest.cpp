#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/SampleStoreTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace mathcore {
namespace {

using testing::appendRow;

// A document that keeps what it is given, as the stored data sets do.
class FakeDocument : public ISampleDocument {
public:
    FakeDocument() = default;
    explicit FakeDocument(std::vector<float> payload) : payload(std::move(payload)), hasPayload(true) {}

    void setDataArrays(const float* x, const float* values, std::size_t bytes) override
    {
        ++writes;
        const std::size_t n = bytes / 4;
        payload.assign(x, x + n);
        payload.insert(payload.end(), values, values + n);
        hasPayload = true;
    }
    std::size_t getDataSize() override { return payload.size() * 4 + extraBytes; }
    std::size_t copyData(std::unique_ptr<float[]>& x, std::unique_ptr<float[]>& values) override
    {
        if (!hasPayload)
            throw std::invalid_argument("Datapool source nullptr");
        const std::size_t n = getDataSize() / 8;
        x.reset(new float[n]);
        values.reset(new float[n]);
        std::memcpy(x.get(), payload.data(), n * 4);
        std::memcpy(values.get(), payload.data() + n, n * 4);
        return n;
    }

    std::vector<float> xs() const { return {payload.begin(), payload.begin() + payload.size() / 2}; }
    std::vector<float> ys() const { return {payload.begin() + payload.size() / 2, payload.end()}; }

    std::vector<float> payload;
    bool hasPayload = false;
    std::size_t extraBytes = 0;
    int writes = 0;
};

// x -2 … 3 with values 10 × x, rebased so that no start time applies.
void fillAroundZero(MultiChannelDataBuffer& store, int preTrigger)
{
    store.init(2, true);
    store.setPreTrigger(true, preTrigger);
    for (float t : {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f})
        appendRow(store, t, {10.0f * t, -t}, t >= 0.0f);
}

TEST(SamplePersistence, WritersStartAtThePreTriggerWindowBeforeZero)
{
    const struct {
        int preTrigger;
        std::vector<float> x;
    } cases[] = {
        {2, {-1.0f, 0.0f, 1.0f, 2.0f, 3.0f}},
        {5, {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f}},
    };
    for (const auto& c : cases) {
        MultiChannelDataBuffer store;
        fillAroundZero(store, c.preTrigger);
        // The first triggered sample at 0 leaves no start time to subtract.
        FakeDocument one, pair;
        store.writeChannelToFile(0, one);
        EXPECT_EQ(one.xs(), c.x) << c.preTrigger;
        std::vector<float> values;
        for (float t : c.x)
            values.push_back(10.0f * t);
        EXPECT_EQ(one.ys(), values);

        store.writeChannelPairToFile(0, 1, pair);
        std::vector<float> negated;
        for (float t : c.x)
            negated.push_back(-t);
        EXPECT_EQ(pair.xs(), values);
        EXPECT_EQ(pair.ys(), negated);
    }
}

TEST(SamplePersistence, WrittenTimeIsRelativeToTheStartTime)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    for (float t : {12.0f, 12.5f, 13.0f})
        appendRow(store, t, {t});
    FakeDocument document;
    store.writeChannelToFile(0, document);
    EXPECT_EQ(document.xs(), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(document.ys(), (std::vector<float>{12.0f, 12.5f, 13.0f}));
    // The store itself keeps its times.
    EXPECT_FLOAT_EQ(store.getX(1), 12.5f);
}

TEST(SamplePersistence, RangeWriteKeepsTheIntervalWithinTheHeldSamples)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    for (int i = 0; i < 10; ++i)
        appendRow(store, float(i), {float(i)});
    const struct {
        float from, to;
        std::vector<float> x;
    } cases[] = {
        {3.0f, 5.0f, {3.0f, 4.0f, 5.0f}},
        {3.5f, 5.5f, {4.0f, 5.0f}},
        {7.0f, 100.0f, {7.0f, 8.0f, 9.0f}},
        {6.0f, 2.0f, {}},
    };
    for (const auto& c : cases) {
        FakeDocument document;
        store.writeChannelRangeToFile(0, document, c.from, c.to);
        EXPECT_EQ(document.writes, 1);
        EXPECT_EQ(document.xs(), c.x) << c.from << " " << c.to;
        EXPECT_EQ(document.ys(), c.x);
    }
}

TEST(SamplePersistence, StoreWithoutArraysOrChannelWritesNothing)
{
    MultiChannelDataBuffer empty;
    FakeDocument document;
    empty.writeChannelToFile(0, document);
    empty.writeChannelRangeToFile(0, document, 0.0f, 1.0f);
    empty.writeChannelPairToFile(0, 1, document);
    MultiChannelDataBuffer one;
    one.init(1, true);
    one.writeChannelToFile(3, document);
    one.writeChannelPairToFile(0, 1, document);
    EXPECT_EQ(document.writes, 0);
}

TEST(SamplePersistence, LoadTakesWholeSamplesOfThePayload)
{
    const struct {
        std::size_t extraBytes;
        std::vector<float> payload;
        unsigned count;
    } cases[] = {
        {0, {0.0f, 1.0f, 2.0f, 5.0f, 6.0f, 7.0f}, 3},  // 24 bytes
        {4, {0.0f, 1.0f, 5.0f, 6.0f}, 2},             // 20 bytes: the remainder is lost
    };
    for (const auto& c : cases) {
        FakeDocument document(c.payload);
        document.extraBytes = c.extraBytes;
        MultiChannelDataBuffer store;
        store.init(3, true);
        appendRow(store, 9.0f, {1.0f, 2.0f, 3.0f});
        store.loadFromFile(document);
        ASSERT_EQ(store.getCount(), c.count);
        EXPECT_FLOAT_EQ(store.getX(1), 1.0f);
        EXPECT_FLOAT_EQ(store.getValue(1, 0), c.payload[c.count + 1]);
        EXPECT_TRUE(std::isnan(store.getValue(0, 1)));  // one channel only
        const auto bounds = store.getBoundaries(true);
        EXPECT_FLOAT_EQ(bounds.minY, c.payload[c.count]);
    }
}

TEST(SamplePersistence, PairLoadMakesATimeAxisAndMovesTheStoredX)
{
    FakeDocument document({10.0f, 11.0f, 12.0f, 1.0f, 2.0f, 3.0f});
    MultiChannelDataBuffer store;
    store.loadPairFromFile(document, 4.0f);
    ASSERT_EQ(store.getCount(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(store.getX(i), 0.25f * float(i));
        EXPECT_FLOAT_EQ(store.getValue(i, 0), 10.0f + float(i));
        EXPECT_FLOAT_EQ(store.getValue(i, 1), 1.0f + float(i));
    }
    const auto bounds = store.getBoundaries(true);
    EXPECT_FLOAT_EQ(bounds.maxX, 0.5f);
    EXPECT_FLOAT_EQ(bounds.maxY, 12.0f);

    // A written pair loads back as it was written.
    FakeDocument written;
    store.writeChannelPairToFile(0, 1, written);
    EXPECT_EQ(written.payload, document.payload);
}

TEST(SamplePersistence, LoadWithoutPayloadThrowsAndReleasesTheStore)
{
    FakeDocument document;
    MultiChannelDataBuffer store;
    EXPECT_THROW(store.loadFromFile(document), std::invalid_argument);
    EXPECT_THROW(store.loadPairFromFile(document, 1.0f), std::invalid_argument);
    EXPECT_EQ(store.getCount(), 0u);  // the store's lock is free again
}

TEST(SamplePersistence, TextExportForms)
{
    MultiChannelDataBuffer store;
    store.init(1, true);
    appendRow(store, 0.0f, {1.0f});
    appendRow(store, 0.5f, {2.0f});
    EXPECT_EQ(store.exportChannelText(0, true), "0;1;0.5;2;\n");
    EXPECT_EQ(store.exportChannelText(0, false), "0;0;1\n1;0.5;2\n");

    MultiChannelDataBuffer empty;
    empty.init(1, true);
    EXPECT_EQ(empty.exportChannelText(0, true), "\n");
    EXPECT_EQ(empty.exportChannelText(0, false), "");

    MultiChannelDataBuffer late;
    late.init(1, true);
    appendRow(late, 12.0f, {1.0f});
    appendRow(late, 12.25f, {0.1f});
    EXPECT_EQ(late.exportChannelText(0, false), "0;0;1\n1;0.25;0.100000001\n");
}

}  // namespace
}  // namespace mathcore
