/*
 * Tests for the metadata, colour, sample data, clone and info-tree behaviour of the data pool, and
 * for the multi-channel buffer that writes and reads a pool's sample block. Metadata travels as a
 * JSON text or property tree and is compared against golden fixtures; sample blocks are compared
 * byte for byte against a binary fixture. Colour names resolve through the configuration, so an
 * anonymous namespace points the app-support environment variable at a temporary folder before any
 * test runs. Most tests start from a fresh pool and check both the getters and the modified flag.
 */
#include "database/DataPool.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include "common/TextHelpers.h"
#include "tests/database/Fixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Colour names come from the configuration; keep it in a folder of the test's
// own, set before anything asks for the configuration.
testsupport::TempDir& appSupport()
{
    // A function-local static is created on first call and kept until the program ends, so the
    // folder outlives every test that reads the configuration.
    static testsupport::TempDir folder;
    return folder;
}
// The lambda runs during static initialisation, before main and so before any test asks for the
// configuration; the last argument 1 to setenv overwrites any value already set.
const bool kAppSupportSet = [] {
    setenv("ONDARA_APP_SUPPORT", appSupport().path().c_str(), 1);
    return true;
}();

using database::DataPool;

}  // namespace

TEST(DataPool, DefaultMetaMatchesGolden)
{
    DataPool pool;
    EXPECT_EQ(pool.getFileType(), -1);
    EXPECT_EQ(pool.getVersionString(), "0.0.7");
    EXPECT_EQ(pool.getMetaData(), readDatabaseFixture("datapool_default_meta.json"));
    EXPECT_EQ(pool.getMetaTree().front().first, "version");
    EXPECT_FALSE(pool.isModified());
}

TEST(DataPool, StoredMetaRoundTrips)
{
    const std::string stored = readDatabaseFixture("datapool_full_meta.json");
    DataPool pool;
    pool.setMetaData(stored);
    EXPECT_EQ(pool.getSensorType(), 12);
    EXPECT_EQ(pool.getSensorMode(), 1);
    EXPECT_EQ(pool.getSensorChannelIndex(), 2);
    // A y unit written as text reads back as the numeric unit -1, with the text kept separately.
    EXPECT_EQ(pool.getYUnit(), -1);
    EXPECT_EQ(pool.getYUnitText(), "m");
    EXPECT_EQ(pool.getXUnit(), 5);
    EXPECT_EQ(pool.getXSensorType(), 300);
    EXPECT_EQ(pool.getStrYSensorType(), "Weg/Strecke");
    EXPECT_FLOAT_EQ(pool.getSampleRate(), 0.1f);
    // The quotes and angle brackets have to survive both the JSON text and the XML form checked
    // below.
    EXPECT_EQ(pool.getAuthor(), "Anna \"A\" <Physik>");
    EXPECT_EQ(pool.getColorString(), "#FFFF0000");
    EXPECT_EQ(pool.getXBufferIndex(), 2);
    EXPECT_EQ(pool.getYBufferIndex(), 3);
    EXPECT_EQ(pool.getDeviceId(), "TK-0042");
    EXPECT_FLOAT_EQ(pool.getTriggerTime(), 1.5f);

    // The text written out equals the fixture exactly, so key order and number formatting have to
    // match it too.
    EXPECT_EQ(pool.getMetaData(), stored);
    EXPECT_EQ(pool.getMetaDataXML(), readDatabaseFixture("datapool_full_meta.xml"));

    DataPool reloaded;
    reloaded.setMetaData(pool.getMetaData());
    EXPECT_EQ(reloaded.getMetaData(), stored);
}

// With a y unit text set, the tree holds the text under "yunit" in place of the number; the x unit
// has no text and is written as its number.
TEST(DataPool, UnitTexts)
{
    DataPool pool;
    pool.setYUnit(0);
    pool.setYUnitText("m");
    pool.setXUnit(7);
    const auto tree = pool.getMetaTree();
    EXPECT_EQ(tree.get<std::string>("yunit"), "m");
    EXPECT_EQ(tree.get<std::string>("xunit"), "7");

    DataPool reloaded;
    reloaded.setMetaTree(tree);
    EXPECT_EQ(reloaded.getYUnit(), -1);
    EXPECT_EQ(reloaded.getYUnitText(), "m");
    EXPECT_EQ(reloaded.getXUnit(), 7);
    EXPECT_EQ(reloaded.getMetaTree().get<std::string>("yunit"), "m");
}

TEST(DataPool, ColourTexts)
{
    // Each case pairs an input text with the expected packed value, red in the top byte and alpha
    // in the lowest (for example "rgba(12,34,56,1)" gives 0x0C, 0x22, 0x38, 0xFF), and with the
    // "color" text written to the meta tree.
    struct Case {
        const char* text;
        std::uint32_t packed;
        const char* metaText;
    } cases[] = {
        {"#FF0000", 0xFF0000FFu, "rgba(255,0,0,1)"},
        {"#80FF0000", 0xFF000080u, "rgba(255,0,0,0)"},
        {"#12345", 0x123405FFu, "rgba(18,52,5,1)"},
        {"rgba(12,34,56,1)", 0x0C2238FFu, "rgba(12,34,56,1)"},
        {"rgba( 1, 2, 3, 0)", 0x01020300u, "rgba(1,2,3,0)"},
        {"rgb(1,2,3)", 0u, "rgba(0,0,0,0)"},
        {"rgba(1,2,3)", 0u, "rgba(0,0,0,0)"},
        {"rgba(1,2,3,1", 0u, "rgba(0,0,0,0)"},
        {"rgba()", 0u, "rgba(0,0,0,0)"},
        {"red", 0xFF0000FFu, "rgba(255,0,0,1)"},
        {"", 0x000000FFu, "rgba(0,0,0,1)"},
        {"no such colour", 0u, "rgba(0,0,0,0)"},
    };
    // Unreadable texts still return true but give a packed 0; the meta text writes alpha 1 only
    // for a packed alpha of 0xFF, so "#80FF0000" becomes "rgba(255,0,0,0)".
    for (const auto& c : cases) {
        DataPool pool;
        // Starting from a different colour shows that each packed 0 comes from the case text and
        // not from a default.
        pool.setColor("#01020304");  // something else first
        EXPECT_TRUE(pool.setColor(c.text)) << c.text;
        EXPECT_EQ(pool.getColor(), c.packed) << c.text;
        EXPECT_EQ(pool.getMetaTree().get<std::string>("color"), c.metaText) << c.text;
    }

    DataPool pool;
    EXPECT_TRUE(pool.setColor("#FF0000"));
    // The colour string form puts alpha first: packed 0xFF0000FF reads as "#FFFF0000".
    EXPECT_EQ(pool.getColorString(), "#FFFF0000");
    // A "#" text too short for its pairs is refused and changes nothing.
    EXPECT_FALSE(pool.setColor("#FF0"));
    EXPECT_EQ(pool.getColorString(), "#FFFF0000");

    // Alpha other than 255 is stored as transparent.
    pool.setColor("#80FF0000");
    DataPool reloaded;
    reloaded.setMetaTree(pool.getMetaTree());
    // On reload the packed alpha 0x80 has gone to zero, so the string form starts "#00".
    EXPECT_EQ(reloaded.getColorString(), "#00FF0000");
}

// The modified flag is raised only when a setter changes the stored value.
TEST(DataPool, SettersMarkOnlyChanges)
{
    DataPool pool;
    pool.setColor("#FF0000");
    EXPECT_TRUE(pool.isModified());
    pool.setModified(false);
    // The rgba text packs to the same value as "#FF0000", so nothing is marked.
    pool.setColor("rgba(255,0,0,1)");
    EXPECT_FALSE(pool.isModified());

    pool.setSampleRate(0.0f);
    // Neither a zero sample rate nor a NaN trigger time counts as a change on a fresh pool, so NaN
    // over NaN compares as unchanged.
    pool.setTriggerTime(std::nanf(""));
    EXPECT_FALSE(pool.isModified());
    pool.setSampleRate(50.0f);
    EXPECT_TRUE(pool.isModified());
    pool.setModified(false);
    pool.setDeviceId("TK-1");
    EXPECT_TRUE(pool.isModified());
}

TEST(DataPool, MetaVersions)
{
    // The legacy format describes the y unit under "unit" and always has time as x.
    DataPool legacy;
    legacy.setMetaData(readDatabaseFixture("datapool_meta_0.0.2.json"));
    EXPECT_EQ(legacy.getSensorType(), 7);
    EXPECT_EQ(legacy.getYUnit(), -1);
    EXPECT_EQ(legacy.getYUnitText(), "V");
    EXPECT_EQ(legacy.getXUnit(), 5);
    EXPECT_EQ(legacy.getXSensorType(), 300);
    EXPECT_EQ(legacy.getXSensorMode(), 0);
    EXPECT_EQ(legacy.getXSensorChannelIndex(), 0);
    EXPECT_FLOAT_EQ(legacy.getSampleRate(), 10.0f);
    EXPECT_EQ(legacy.getColorString(), "#FFFF0000");
    // Reading the legacy tree upgrades it: the tree written back carries the current version.
    EXPECT_EQ(legacy.getMetaTree().get<std::string>("version"), "0.0.7");

    // Each row says which later keys a tree of that version may overwrite: author from 0.0.4,
    // buffer indexes from 0.0.5, device id from 0.0.6 and trigger time from 0.0.7; "0.0.10" and an
    // empty version take none of them, while "0.1.0" takes all.
    struct Case {
        const char* version;
        bool author, bufferIndexes, deviceId, trigger;
    } cases[] = {
        {"0.0.3", false, false, false, false}, {"0.0.4", true, false, false, false},
        {"0.0.5", true, true, false, false},   {"0.0.6", true, true, true, false},
        {"0.0.7", true, true, true, true},     {"0.0.10", false, false, false, false},
        {"", false, false, false, false},      {"0.1.0", true, true, true, true},
    };
    for (const auto& c : cases) {
        DataPool pool;
        // Preset values make a skipped key visible, because it still reads "before" or 11 or 9.
        pool.setAuthor("before");
        pool.setXBufferIndex(11);
        pool.setDeviceId("before");
        pool.setTriggerTime(9.0f);
        pool.setMetaTree(testsupport::parseJson(std::string(R"({"version":")") + c.version +
                                                R"(","author":"after","xbufferindex":"4","deviceID":"after","triggered":"1.5"})"));
        EXPECT_EQ(pool.getAuthor(), c.author ? "after" : "before") << c.version;
        EXPECT_EQ(pool.getXBufferIndex(), c.bufferIndexes ? 4 : 11) << c.version;
        EXPECT_EQ(pool.getDeviceId(), c.deviceId ? "after" : "before") << c.version;
        EXPECT_FLOAT_EQ(pool.getTriggerTime(), c.trigger ? 1.5f : 9.0f) << c.version;
    }
}

// Keys missing from a valid tree read as -1, empty text or NaN, and unknown keys are ignored.
TEST(DataPool, MissingKeysReadAsDefaults)
{
    DataPool pool;
    pool.setMetaData(R"({"version":"0.0.7","extra":{"ignored":"1"}})");
    EXPECT_EQ(pool.getSensorType(), -1);
    EXPECT_EQ(pool.getSensorMode(), -1);
    EXPECT_EQ(pool.getYUnitText(), "");
    EXPECT_TRUE(std::isnan(pool.getSampleRate()));
    EXPECT_TRUE(std::isnan(pool.getTriggerTime()));
    EXPECT_EQ(pool.getColorString(), "#FF000000");  // "black" from the configuration

    DataPool untouched;
    // A parse failure throws and leaves the pool exactly as it was, still equal to the default
    // golden text.
    EXPECT_THROW(untouched.setMetaData("{not json"), boost::property_tree::json_parser_error);
    EXPECT_EQ(untouched.getMetaData(), readDatabaseFixture("datapool_default_meta.json"));
}

// Three x and three y floats of 4 bytes each make the 24-byte block, compared byte for byte
// against the fixture.
TEST(DataPool, SeriesAreLittleEndian)
{
    const std::string golden = readDatabaseFixture("datapool_3samples.bin");
    DataPool pool;
    pool.setSamples(std::vector<float>{0.0f, 0.5f, 1.0f}, std::vector<float>{1.5f, -2.0f, 3.25f});
    EXPECT_TRUE(pool.isModified());
    EXPECT_EQ(pool.getDataLength(), 24);
    EXPECT_EQ(pool.getSampleCount(), 3u);

    // getData hands out a new[] buffer of the length plus one byte that the caller owns, so it is
    // held in a unique_ptr to an array.
    std::unique_ptr<const char[]> copy(pool.getData());
    EXPECT_EQ(std::string(copy.get(), 24), golden);
    // The byte after the data is a terminating zero.
    EXPECT_EQ(copy[24], '\0');

    DataPool loaded;
    loaded.setDataLength(static_cast<int>(golden.size()));
    loaded.setData(golden.data(), static_cast<int>(golden.size()));
    std::vector<float> x, y;
    EXPECT_EQ(loaded.getSamples(x, y), 3u);
    EXPECT_EQ(x, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(y, (std::vector<float>{1.5f, -2.0f, 3.25f}));

    // Each call hands out a new copy.
    std::unique_ptr<const char[]> again(pool.getData());
    EXPECT_NE(again.get(), copy.get());

    // Series of unequal length are refused with invalid_argument.
    EXPECT_THROW(pool.setSamples(std::vector<float>{1.0f}, std::vector<float>{}), std::invalid_argument);
}

// A recording stopped before its first value is stored with an empty block.
TEST(DataPool, AnEmptyBlockSummarizesAsNoSamples)
{
    // A one-byte array gives summarizeBlock a valid pointer while the length 0 says the block is
    // empty.
    const char block[1] = {'\0'};
    const auto summary = DataPool::summarizeBlock(block, 0);
    EXPECT_EQ(summary.count, 0u);
}

// Without a stored block, getData throws invalid_argument with this exact message; the delete[]
// only frees a buffer if one were returned.
TEST(DataPool, DataWithoutBlockThrows)
{
    DataPool pool;
    try {
        delete[] pool.getData();
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Datapool source nullptr");
    }
    std::vector<float> x{1.0f}, y{1.0f};
    // getSamples returns 0 and leaves x emptied, not holding its earlier value.
    EXPECT_EQ(pool.getSamples(x, y), 0u);
    EXPECT_TRUE(x.empty());
}

// The clone is a separate pool object of file type 6 whatever the source's type (4 here),
// unmarked, with the same id, metadata and samples.
TEST(DataPool, CloneIsAFullCopyOfType6)
{
    DataPool pool;
    pool.setFileType(4);
    pool.setMetaData(readDatabaseFixture("datapool_full_meta.json"));
    pool.setSamples(std::vector<float>{1.0f, 2.0f}, std::vector<float>{3.0f, 4.0f});
    pool.setId(8);

    std::unique_ptr<database::DBFile> clone(pool.clone());
    auto* copy = dynamic_cast<DataPool*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getFileType(), 6);
    EXPECT_FALSE(copy->isModified());
    EXPECT_EQ(copy->getId(), 8);
    EXPECT_EQ(copy->getMetaData(), pool.getMetaData());
    EXPECT_EQ(copy->getDeviceId(), "TK-0042");
    std::vector<float> x, y;
    copy->getSamples(x, y);
    EXPECT_EQ(x, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(y, (std::vector<float>{3.0f, 4.0f}));
}

// The info tree holds version and author at the top, plus a "data" subtree with id, name,
// formatted creation date and author.
TEST(DataPool, InfoTree)
{
    DataPool pool;
    pool.setId(12);
    pool.setName("Messung/1");
    pool.setAuthor("Anna");
    pool.setCreationDate(std::time_t{1700000000});
    const auto info = pool.getInfoTree();
    EXPECT_EQ(info.get<std::string>("version"), "0.0.7");
    EXPECT_EQ(info.get<std::string>("author"), "Anna");
    EXPECT_EQ(info.get<std::string>("data.fileid"), "12");
    EXPECT_EQ(info.get<std::string>("data.filename"), "Messung/1");
    EXPECT_EQ(info.get<std::string>("data.creationdate"), timeToString(1700000000));
    EXPECT_EQ(info.get<std::string>("data.author"), "Anna");
    EXPECT_EQ(pool.getInfoTreeCopy(), info);
}

// Loading a pool with no block throws invalid_argument, as getData does.
TEST(DataPool, SampleStoreWritesAndLoadsItsBlock)
{
    database::DataPool empty;
    mathcore::MultiChannelDataBuffer store;
    EXPECT_THROW(store.loadFromFile(empty), std::invalid_argument);

    // One channel is set up, then three points with y equal to twice x are appended.
    store.init(1, true);
    for (float t : {0.0f, 0.5f, 1.0f})
        store.appendValue(0, true, t, 2.0f * t);
    database::DataPool pool;
    store.writeChannelToFile(0, pool);
    // Three x/y float pairs give 24 bytes, and writing the block marks the pool modified.
    EXPECT_EQ(pool.getDataSize(), 24u);
    EXPECT_TRUE(pool.isModified());

    mathcore::MultiChannelDataBuffer loaded;
    loaded.loadFromFile(pool);
    ASSERT_EQ(loaded.getCount(), 3u);
    EXPECT_FLOAT_EQ(loaded.getX(2), 1.0f);
    // Index 2 is the last point: x 1.0 and y 2.0.
    EXPECT_FLOAT_EQ(loaded.getValue(2, 0), 2.0f);
}
