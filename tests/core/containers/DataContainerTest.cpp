/*
 * Tests the container that wraps a stored data pool, plus the virtual device container and the
 * measurement manager. The helpers at the top build pools and visual elements and flatten samples
 * or store rows into vectors so they can be compared. Each test builds a container from a pool,
 * edits or slices it, and checks the listener's frames, the samples written back to the pool, or
 * the JSON it returns. StoredPool mimics a pool loaded from a project: its block is deferred, and
 * it may carry a summary plus a part reader that counts store opens and bytes read. The last three
 * tests use these counters to show when a diagram window is read in ranges and when the series is
 * loaded whole.
 */
#include "core/containers/MeasurementManager.h"
#include "core/containers/DataContainer.h"
#include "core/containers/VirtualDeviceContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/core/containers/RecordingListener.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace {

// Builds a pool with the given id and samples; x and y pair up by index.
std::shared_ptr<database::DataPool> pool(int id, std::vector<float> x, std::vector<float> y)
{
    auto file = std::make_shared<database::DataPool>();
    file->setId(id);
    file->setSamples(x, y);
    return file;
}

// The element has only a type and an id and no channel bindings, so frames for it carry the
// element id.
std::shared_ptr<database::CVisualElement> element(database::ElementType type, int id)
{
    auto visual = std::make_shared<database::CVisualElement>();
    visual->setType(type);
    visual->setId(id);
    return visual;
}

// A diagram whose x axis counts samples.
std::shared_ptr<database::CVisualElement> indexDiagram(int id)
{
    auto diagram = std::make_shared<database::CDiagram>();
    boost::property_tree::ptree options;
    // This option is the only difference from a plain diagram element; the index-diagram frame and
    // slice checks below depend on it.
    options.put("options.xaxis.index", true);
    diagram->setData(options);
    diagram->setType(database::kElementDiagram);
    diagram->setId(id);
    return diagram;
}

// Reads the samples back out of the file and pairs them by index, so a test can check what an edit
// wrote into the file.
std::vector<std::pair<float, float>> samplesOf(database::DataPool& file)
{
    std::vector<float> x, y;
    file.getSamples(x, y);
    std::vector<std::pair<float, float>> rows;
    for (std::size_t i = 0; i < x.size(); ++i)
        rows.emplace_back(x[i], y[i]);
    return rows;
}

// The rows of the store: x and every channel.
std::vector<std::vector<float>> rowsOf(core::CContainer& container)
{
    std::vector<std::vector<float>> rows;
    for (const auto& row : container.getAllDatasets()) {
        // Column 0 is x and column k is channel k-1; the merge cases below index rows[r][k] in
        // this layout.
        std::vector<float> values{row.x};
        values.insert(values.end(), row.values.begin(), row.values.end());
        rows.push_back(values);
    }
    return rows;
}

boost::property_tree::ptree parse(const std::string& json)
{
    std::istringstream in(json);
    boost::property_tree::ptree tree;
    // read_json throws on malformed text, so a slice that is not valid JSON fails the test with an
    // exception.
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace

// Both a diagram element and a null pointer must make the constructor throw a C string. Any other
// exception type escapes the catch and fails the test, and so does a construction that succeeds.
TEST(DataContainer, RefusesAnythingButADataPool)
{
    auto notAPool = element(database::kElementDiagram, 1);
    for (const std::shared_ptr<database::DBFile>& file : {std::shared_ptr<database::DBFile>(notAPool),
                                                          std::shared_ptr<database::DBFile>()}) {
        try {
            core::CDataContainer container("dataset1", file);
            FAIL() << "constructed";
        } catch (const char* text) {
            EXPECT_STREQ(text, "cannot cast dbfile");
        }
    }
}

TEST(DataContainer, LoadsTheSeriesAndDescribesItFromTheFile)
{
    auto file = pool(42, {0, 1, 2}, {5, 6, 7});
    file->setSensorType(5);
    file->setXSensorType(300);
    file->setYUnit(11);
    file->setXUnit(4);
    file->setSensorChannelIndex(3);
    file->setSampleRate(250.0f);
    // nameFor(42) gives the name checked below, "dataset42".
    core::CDataContainer container(core::CDataContainer::nameFor(42), file);

    EXPECT_EQ(container.getName(), "dataset42");
    EXPECT_TRUE(core::CDataContainer::isDataContainer(&container));
    EXPECT_EQ(container.getCount(), 3u);
    auto* d = container.getDataSetDescriptorList(0);
    EXPECT_EQ(d->getSensorType(), 5);
    EXPECT_EQ(d->getXSensorType(), 300);
    EXPECT_EQ(d->getUnit(), 11);
    EXPECT_EQ(d->getXUnit(), 4);
    EXPECT_EQ(d->getSensorChannelIndex(), 3);
    EXPECT_EQ(d->getNameTextId(), 42);  // the file's id names the channel
    EXPECT_FLOAT_EQ(d->getSampleRate(), 250.0f);
    // The bounds span the three samples: x from 0 to 2 and y from 5 to 7.
    const auto b = container.getBoundaries();
    EXPECT_FLOAT_EQ(b.minX, 0.0f);
    EXPECT_FLOAT_EQ(b.maxX, 2.0f);
    EXPECT_FLOAT_EQ(b.minY, 5.0f);
    EXPECT_FLOAT_EQ(b.maxY, 7.0f);

    container.start();
    container.startHold();
    EXPECT_EQ(container.getState(), 0);  // never records
}

// x 1 already exists, so its y is overwritten and the count stays 3. The table gets one frame with
// channel 7, realsize 3 and a row of [row index, x, value]; x 1 is row 1.
TEST(DataContainer, SettingAnExistingXOverwritesAndTellsTheTable)
{
    auto file = pool(7, {0, 1, 2}, {10, 11, 12});
    core::CDataContainer container("dataset7", file);
    RecordingListener listener;
    container.setDataListener(&listener);
    auto table = element(database::kElementTable, 3);
    container.addVisualElement(table);

    // The arguments are channel, value, x, matching the insert at x 1.5 in the next test.
    ASSERT_TRUE(container.setValueAt(0, 99.5f, 1.0f));
    EXPECT_EQ(container.getCount(), 3u);
    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].element, 3);
    EXPECT_EQ(listener.frames[0].text,
              "{\"channel\": 7,\"realsize\":3, \"data\": [[1, 1.000000,99.500000]]}");
    const std::vector<std::pair<float, float>> written{{0, 10}, {1, 99.5f}, {2, 12}};
    EXPECT_EQ(samplesOf(*file), written);  // written back into the file
}

// x 1.5 is absent, so it is inserted between x 1 and x 2 as row 2 and the count becomes 4.
TEST(DataContainer, InsertingTellsAnIndexDiagramItsRowAndScopesAnEmptyFrame)
{
    auto file = pool(7, {0, 1, 2}, {10, 11, 12});
    core::CDataContainer container("dataset7", file);
    RecordingListener listener;
    container.setDataListener(&listener);
    auto diagram = indexDiagram(4);
    auto scope = element(database::kElementScope, 5);
    container.addVisualElement(diagram);
    container.addVisualElement(scope);

    ASSERT_TRUE(container.setValueAt(0, 3.0f, 1.5f));
    EXPECT_EQ(container.getCount(), 4u);
    ASSERT_EQ(listener.frames.size(), 2u);
    // The index diagram sees the row index, so its timestamp and index are both 2, not the x of
    // 1.5.
    EXPECT_EQ(listener.frames[0].text,
              "{\"channel\": 7, \"changevalue\": true,\"settime\": true,\"timestamp\": 2.000000,\"value\":3.000000,"
              "\"index\":2}");
    // The scope gets a frame with empty text.
    EXPECT_EQ(listener.frames[1].element, 5);
    EXPECT_EQ(listener.frames[1].text, "");
    const std::vector<std::pair<float, float>> written{{0, 10}, {1, 11}, {1.5f, 3}, {2, 12}};
    EXPECT_EQ(samplesOf(*file), written);

    // Removing x 1.5 restores three samples. Removing x 8, which is absent, still returns true.
    EXPECT_TRUE(container.removeValueAt(0, 1.5f));
    EXPECT_TRUE(container.removeValueAt(0, 8.0f));  // no such x: nothing changes
    EXPECT_EQ(samplesOf(*file).size(), 3u);
}

TEST(DataContainer, SettingIntoAnEmptyFileStoresAndReportsNothing)
{
    auto file = pool(7, {}, {});
    core::CDataContainer container("dataset7", file);
    RecordingListener listener;
    container.setDataListener(&listener);
    container.addVisualElement(element(database::kElementTable, 3));
    // With no samples in the file, setValueAt returns true but stores nothing and sends no frame.
    EXPECT_TRUE(container.setValueAt(0, 1.0f, 1.0f));
    EXPECT_TRUE(listener.frames.empty());
    EXPECT_EQ(container.getCount(), 0u);
}

TEST(DataContainer, MergesChannelsOnX)
{
    // Rows are the union of both x sets. Where a side has no sample at a row's x, it takes its
    // next sample, or its last once it has run out. An empty store gives NaN. Interleaved example:
    // at x 1 the store has none, so it takes its x 2 value of 12. At x 3 it has run out and keeps
    // 12.
    struct Case {
        const char* name;
        std::vector<float> storeX, incomingX;
        std::vector<std::vector<float>> rows;  // x, store value, incoming value
    };
    // Store values are 10 + x, incoming values 100 + x.
    const Case cases[] = {
        {"same x", {0, 1, 2}, {0, 1, 2}, {{0, 10, 100}, {1, 11, 101}, {2, 12, 102}}},
        {"incoming contains the store",
         {0, 2},
         {0, 1, 2},
         {{0, 10, 100}, {1, 12, 101}, {2, 12, 102}}},
        {"incoming ends first",
         {0, 1, 2},
         {0},
         {{0, 10, 100}, {1, 11, 100}, {2, 12, 100}}},
        {"interleaved", {0, 2}, {1, 3}, {{0, 10, 101}, {1, 12, 101}, {2, 12, 103}, {3, 12, 103}}},
        {"empty store", {}, {1, 2}, {{1, NAN, 101}, {2, NAN, 102}}},
    };
    for (const auto& c : cases) {
        std::vector<float> storeY, incomingY;
        for (float v : c.storeX)
            storeY.push_back(10 + v);
        for (float v : c.incomingX)
            incomingY.push_back(100 + v);
        core::CDataContainer container("dataset1", pool(1, c.storeX, storeY));
        core::CDataContainer source("dataset2", pool(2, c.incomingX, incomingY));
        // The no-op deleter stops the shared_ptr from deleting the stack object `source` when the
        // list is released.
        container.importChannels({nullptr, std::shared_ptr<core::CContainer>(&source, [](core::CContainer*) {})});

        const auto rows = rowsOf(container);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t k = 0; k < 3; ++k) {
                // NaN never compares equal, so NaN cells are checked with isnan.
                if (std::isnan(c.rows[r][k]))
                    EXPECT_TRUE(std::isnan(rows[r][k])) << c.name << " row " << r;
                else
                    EXPECT_FLOAT_EQ(rows[r][k], c.rows[r][k]) << c.name << " row " << r << " column " << k;
            }
        // The merged channel is descriptor 1, after the store's own descriptor 0, and takes its
        // name text id from the source file's id, 2.
        auto* merged = container.getDataSetDescriptorList(1);
        EXPECT_EQ(merged->getNameTextId(), 2) << c.name;
        EXPECT_EQ(merged->getSensorChannelIndex(), 1) << c.name;  // its position in the store
    }
}

TEST(DataContainer, TableSlicesListRowsBetweenTwoIndexes)
{
    core::CDataContainer container("dataset9", pool(9, {0, 0.5f, 1, 1.5f}, {1, 2, 3, 4}));
    auto table = element(database::kElementTable, 1);
    // Here from and to are row indexes and the end is exclusive: 1 to 3 gives rows 1 and 2, each
    // as [index, x, y].
    EXPECT_EQ(container.getDataSlice(0, table, 1, 3, NAN, NAN, 100),
              "{\"channel\":9,\"realsize\":4,\"data\":[[1,0.5,2],[2,1,3]]}");
    // NaN or out-of-range ends read up to the last row, which stays out.
    EXPECT_EQ(container.getDataSlice(0, table, NAN, NAN, NAN, NAN, 100),
              "{\"channel\":9,\"realsize\":4,\"data\":[[0,0,1],[1,0.5,2],[2,1,3]]}");
    // A reversed range gives an empty data array rather than an empty string.
    EXPECT_EQ(container.getDataSlice(0, table, 3, 1, NAN, NAN, 100), "{\"channel\":9,\"realsize\":4,\"data\":[]}");
    // Neither a plain element nor a null element gets a slice; both get an empty string.
    EXPECT_EQ(container.getDataSlice(0, element(database::kElementPlain, 2), 0, 1, 0, 0, 10), "");
    EXPECT_EQ(container.getDataSlice(0, nullptr, 0, 1, 0, 0, 10), "");
}

TEST(DataContainer, DiagramAndScopeSlicesCarryTheDimensionOfTheWholeSeries)
{
    core::CDataContainer container("dataset9", pool(9, {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}));
    auto framed = [](const std::string& slice) {
        // The slice is embedded as a JSON value, so it must parse as an object for the dimension
        // and data paths below.
        return parse("{\"containerid\":\"x\",\"data\":" + slice + "}");
    };

    // In mode 1 a diagram slices by x: from 1 to 3 here. The dimension still covers the whole
    // series: x 0 to 4, maxY 9, count 5.
    auto byX = framed(container.getDataSlice(1, element(database::kElementDiagram, 1), 1, 3, NAN, NAN, 1000));
    EXPECT_EQ(byX.get<std::string>("dimension.minX"), "0");
    EXPECT_EQ(byX.get<std::string>("dimension.maxX"), "4");
    EXPECT_EQ(byX.get<std::string>("dimension.maxY"), "9");
    EXPECT_EQ(byX.get<std::string>("dimension.count"), "5");
    const auto& window = byX.get_child("data.data");
    ASSERT_GE(window.size(), 3u);  // x 1 to 3 and the samples that bound them
    EXPECT_EQ(window.front().second.front().second.data(), "1");
    EXPECT_GE(std::stof(window.back().second.front().second.data()), 3.0f);
    auto whole = framed(container.getDataSlice(1, element(database::kElementDiagram, 1), 0, 4, NAN, NAN, 1000));
    EXPECT_EQ(whole.get_child("data.data").size(), 5u);  // the newest sample included

    // For an index diagram, from and to are row indexes clamped to the series. 2 to 99 gives rows
    // 2, 3 and 4, and maxX is the sample count.
    auto byIndex = framed(container.getDataSlice(1, indexDiagram(2), 2, 99, NAN, NAN, 1000));
    EXPECT_EQ(byIndex.get<std::string>("dimension.maxX"), "5");  // the sample count
    EXPECT_EQ(byIndex.get<std::string>("dimension.minX"), "0");
    EXPECT_EQ(byIndex.get_child("data.data").size(), 3u);  // rows 2 to 4
    EXPECT_EQ(byIndex.get_child("data.data").front().second.front().second.data(), "2");

    // A scope slice with NaN ends still carries the full count, 5.
    auto scope = framed(container.getDataSlice(0, element(database::kElementScope, 3), NAN, NAN, 0, 0, 100));
    EXPECT_EQ(scope.get<std::string>("dimension.count"), "5");
}

// The dimension is kept between slices and follows every edit of the series.
TEST(DataContainer, TheDimensionFollowsEdits)
{
    core::CDataContainer container("dataset9", pool(9, {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}));
    // Each call takes a fresh slice of x 1 to 2 and returns only its dimension object.
    auto dimension = [&container] {
        const std::string slice =
            container.getDataSlice(1, element(database::kElementDiagram, 1), 1, 2, NAN, NAN, 1000);
        return parse("{\"data\":" + slice + "}").get_child("dimension");
    };
    EXPECT_EQ(dimension().get<std::string>("maxY"), "9");
    // A second read gives the same dimension, so reading alone does not change the kept value.
    EXPECT_EQ(dimension().get<std::string>("maxY"), "9");

    ASSERT_TRUE(container.setValueAt(0, 42.0f, 2.0f));  // overwrites the value at x 2
    EXPECT_EQ(dimension().get<std::string>("maxY"), "42");
    // Adding x 7 with y -3 moves maxX to 7 and minY to -3, and raises the count to 6.
    ASSERT_TRUE(container.setValueAt(0, -3.0f, 7.0f));  // a new sample after the last
    EXPECT_EQ(dimension().get<std::string>("maxX"), "7");
    EXPECT_EQ(dimension().get<std::string>("minY"), "-3");
    EXPECT_EQ(dimension().get<std::string>("count"), "6");
    // Removing x 2, which held 42, leaves y values 5, 6, 8, 9 and -3, so maxY drops back to 9 and
    // the count to 5.
    container.removeValueAt(0, 2.0f);
    EXPECT_EQ(dimension().get<std::string>("maxY"), "9");
    EXPECT_EQ(dimension().get<std::string>("count"), "5");

    // A reload from a file that changed meanwhile.
    container.getDataPool()->setSamples(std::vector<float>{10, 20}, std::vector<float>{1, 2});
    // The reload replaces the series, so the dimension now starts at x 10 and counts 2.
    container.loadFromDataPool();
    EXPECT_EQ(dimension().get<std::string>("minX"), "10");
    EXPECT_EQ(dimension().get<std::string>("count"), "2");
}

// The pool's raw payload "abc" is sent as it is. The frame is addressed to the bound channel 4,
// not to the element id 8.
TEST(DataContainer, SendDataHandsThePayloadOncePerChannelBinding)
{
    auto file = std::make_shared<database::DataPool>();
    file->setData(std::string("abc"));
    core::CDataContainer container("dataset3", file);
    RecordingListener listener;
    container.sendData();  // no listener: nothing to do
    container.setDataListener(&listener);
    auto visual = element(database::kElementDiagram, 8);
    database::VEChannel binding;
    binding.channel = 4;
    visual->addChannel(binding);
    container.addVisualElement(visual);
    container.sendData();
    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].element, 4);
    EXPECT_EQ(listener.frames[0].text, "abc");
}

// A new container has time class 3 and no sources. The cases pin the boundaries: 1000 gives 4 but
// 1000.5 gives 3; 1e6 gives 3 but 1000001 gives 2; 2 gives 4; 1, 0 and NaN give 5.
TEST(VirtualDeviceContainer, RateGivesTheTimeClass)
{
    core::CVirtualDeviceContainer container("v");
    EXPECT_EQ(container.getTimeClass(), 3);
    EXPECT_EQ(container.getSources(), nullptr);
    const std::pair<float, int> cases[] = {{1000.0f, 4}, {1000.5f, 3}, {1.0f, 5},     {1000000.0f, 3},
                                           {1000001.0f, 2}, {2.0f, 4},  {NAN, 5},    {0.0f, 5}};
    for (const auto& [rate, timeClass] : cases) {
        container.setRate(rate);
        EXPECT_EQ(container.getTimeClass(), timeClass) << rate;
    }
    // This container returns a fixed text instead of a slice, whatever the arguments.
    EXPECT_EQ(container.getDataSlice(0, nullptr, 0, 0, 0, 0, 0),
              "CVirtualDeviceContainer::getDataSlice not implemented");
    RecordingListener listener;
    container.setDataListener(&listener);
    // With a listener set, sendData sends one fixed frame addressed to element -1.
    container.sendData();
    ASSERT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.frames[0].element, -1);
    EXPECT_EQ(listener.frames[0].text, "<xml>data</xml>");
}

TEST(VirtualDeviceContainer, EveryDescribedChannelBecomesADataFile)
{
    core::CVirtualDeviceContainer container("v");
    std::vector<std::shared_ptr<database::DataPool>> files;
    container.createDataFiles(files);
    // With no descriptors there are no files.
    EXPECT_TRUE(files.empty());  // no descriptors, no files

    // Going by the checks below, argument 0 becomes the y unit and argument 4 the id in the name.
    // Arguments 2 and 3 become the channel and x channel indexes, 5 the rate, 6 the mode, and 8
    // and 9 the sensor types. The descriptors are on the stack and outlive the store's use of them
    // here.
    mathcore::DataSetDescriptor first(16, 5, 2, 1, 77, 50.0f, 3, 0, 12, 300);
    mathcore::DataSetDescriptor second(11, 5, 4, 1, 78, 50.0f, 0, 0, 256, 300);
    auto& store = container.getStore();
    // The store gets shared x values 0, 1 and 2 and one value row per descriptor. Each file gets
    // its own row, as the check on files[1] shows.
    store.assign({0, 1, 2}, {{1, 2, 3}, {4, 5, 6}}, {&first, &second});
    container.createDataFiles(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->getName(), "/t{77}");
    EXPECT_EQ(files[0]->getFileType(), 6);
    EXPECT_EQ(files[0]->getYUnit(), 16);
    EXPECT_EQ(files[0]->getSensorChannelIndex(), 2);
    EXPECT_EQ(files[0]->getXSensorChannelIndex(), 1);
    EXPECT_EQ(files[0]->getSensorMode(), 3);
    EXPECT_EQ(files[0]->getSensorType(), 12);
    EXPECT_EQ(files[0]->getXSensorType(), 300);
    EXPECT_FLOAT_EQ(files[0]->getSampleRate(), 50.0f);
    const std::vector<std::pair<float, float>> secondRows{{0, 4}, {1, 5}, {2, 6}};
    EXPECT_EQ(samplesOf(*files[1]), secondRows);
    EXPECT_EQ(container.getCount(), 0u);  // the store is emptied
    EXPECT_EQ(store.getDescriptorCount(), 0);
}

TEST(DataContainer, TheManagerKeepsOneContainerPerNameAndRefusesOtherFiles)
{
    core::CMeasurementManager manager;
    // The same name twice: the second container replaces the first in both the lookup and the set.
    auto first = manager.createDataContainer("dataset7", pool(7, {0.0f, 1.0f}, {2.0f, 3.0f}));
    auto second = manager.createDataContainer("dataset7", pool(7, {0.0f}, {5.0f}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(manager.getContainer("dataset7", true), second);
    const auto set = manager.getDataContainerSet();
    EXPECT_EQ(set.count(second), 1u);
    EXPECT_EQ(set.count(first), 0u);
    // A non-pool element yields no container, and nothing is registered under its name.
    EXPECT_FALSE(manager.createDataContainer("dataset8", element(database::kElementDiagram, 8)));
    EXPECT_FALSE(manager.getContainer("dataset8", true));
}

namespace {

// A stored block held in memory, read in parts as the store reads it; counts
// the bytes read.
class MemoryParts : public database::BlockParts {
public:
    // Holds references to the bytes and the counter, so both must outlive the reader. StoredPool
    // owns both.
    MemoryParts(const std::vector<char>& bytes, std::size_t& read) : m_bytes(bytes), m_read(read) {}
    std::size_t size() const override { return m_bytes.size(); }
    bool read(std::size_t offset, std::size_t bytes, char* out) override
    {
        // The check is written as a subtraction so that offset plus bytes cannot overflow. An
        // offset at the end with zero bytes is accepted.
        if (offset > m_bytes.size() || bytes > m_bytes.size() - offset)
            return false;
        std::copy_n(m_bytes.data() + offset, bytes, out);
        // Only successful reads count toward the bytes read.
        m_read += bytes;
        return true;
    }

private:
    const std::vector<char>& m_bytes;
    std::size_t& m_read;
};

// A pool as a project loads it: its block unread, with the stored summary
// (when given) and a part reader over the stored bytes.
struct StoredPool {
    // Serializes the samples through a temporary pool. The block from getData is released here
    // with delete[] after it is copied into bytes.
    StoredPool(int id, const std::vector<float>& x, const std::vector<float>& y, bool withSummary)
    {
        database::DataPool source;
        source.setSamples(x, y);
        const char* block = source.getData();
        bytes.assign(block, block + source.getDataLength());
        delete[] block;
        file->setId(id);
        // The deferred loader copies bytes on demand. It captures this, so a StoredPool must stay
        // where it was built.
        file->setDeferredData(static_cast<int>(bytes.size()), [this](std::unique_ptr<char[]>& out, int& size) {
            out.reset(new char[bytes.size() + 1]);
            std::copy(bytes.begin(), bytes.end(), out.get());
            size = static_cast<int>(bytes.size());
            return true;
        });
        // With a summary, the pool holds the summary of x and y and a factory that opens a reader
        // over the same bytes. Each open increments opens, and each read adds to partBytes.
        if (withSummary)
            file->setStoredSeries(database::DataPool::summarize(x.data(), y.data(), x.size()), [this] {
                ++opens;
                return std::make_unique<MemoryParts>(bytes, partBytes);
            });
    }

    std::vector<char> bytes;
    std::size_t partBytes = 0;
    int opens = 0;
    // Initialized before the constructor body runs, which uses it.
    std::shared_ptr<database::DataPool> file = std::make_shared<database::DataPool>();
};

}  // namespace

// A stored series with its summary is bound without reading it: the diagram
// windows over x are read in ranges and equal those of the series loaded
// whole, at every position, until anything else loads it.
TEST(DataContainer, WindowsReadInRangesEqualThoseOfTheLoadedSeries)
{
    struct Series {
        const char* name;
        std::vector<float> x;
    };
    std::vector<Series> table;
    std::vector<float> even, uneven;
    // Builds 2000 samples: even steps of 0.001, and uneven steps that can repeat x.
    for (int i = 0; i < 2000; ++i) {
        even.push_back(0.001f * static_cast<float>(i));
        // Repeated and unevenly spaced x values, still in order.
        const float step = i % 7 == 0 ? 0.0f : (i % 5 == 0 ? 0.9f : 0.1f);
        uneven.push_back(i == 0 ? 0.0f : uneven.back() + step);
    }
    table.push_back({"even", even});
    table.push_back({"uneven", uneven});
    table.push_back({"three samples", {1.0f, 2.0f, 4.0f}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The windows include reversed ends, equal ends, NaN ends, huge ends and ranges wholly outside
    // the series.
    const std::vector<std::pair<float, float>> windows = {
        {0.5f, 0.75f}, {0.0f, 1.0f}, {-5.0f, 0.0f}, {-5.0f, -1.0f},   {1.999f, 3.0f}, {5000.0f, 6000.0f},
        {0.75f, 0.5f}, {0.3f, 0.3f}, {nan, 1.0f},   {0.2f, nan},      {-1e30f, 1e30f}, {100.0f, 250.5f},
        {1.5f, 3.5f},  {2.0f, 2.0f}, {70.0f, 72.35f}, {0.001f, 0.002f}, {399.9f, 1e9f},
    };
    auto diagram = element(database::kElementDiagram, 4);
    for (const auto& series : table) {
        std::vector<float> y;
        for (std::size_t i = 0; i < series.x.size(); ++i)
            y.push_back(i % 50 == 7 ? nan : std::sin(0.01f * static_cast<float>(i)));
        StoredPool stored(7, series.x, y, true);
        StoredPool old(7, series.x, y, false);  // saved before summaries were kept
        core::CDataContainer inRanges("dataset7", stored.file);
        core::CDataContainer loaded("dataset7", old.file);
        // Only the pool with a summary is bound to read in ranges.
        EXPECT_TRUE(inRanges.readsInRanges()) << series.name;
        EXPECT_FALSE(loaded.readsInRanges()) << series.name;
        EXPECT_TRUE(stored.file->hasDeferredData()) << series.name;
        // Both modes with a limit of 40 must give exactly the same string as the series loaded
        // whole.
        for (const auto& [from, to] : windows)
            for (int mode : {0, 1})
                EXPECT_EQ(inRanges.getDataSlice(mode, diagram, from, to, 0, 0, 40),
                          loaded.getDataSlice(mode, diagram, from, to, 0, 0, 40))
                    << series.name << " " << from << ".." << to << " mode " << mode;
        // After every window the series is still unloaded, and part reads did happen.
        EXPECT_TRUE(inRanges.readsInRanges()) << series.name;
        EXPECT_TRUE(stored.file->hasDeferredData()) << series.name;
        EXPECT_GT(stored.partBytes, 0u) << series.name;

        // Anything else loads the series first.
        auto tableElement = element(database::kElementTable, 5);
        // A table slice loads the series whole. Afterwards the container no longer reads in ranges
        // and holds every sample.
        EXPECT_EQ(inRanges.getDataSlice(0, tableElement, 0, 10, 0, 0, 0),
                  loaded.getDataSlice(0, tableElement, 0, 10, 0, 0, 0));
        EXPECT_FALSE(inRanges.readsInRanges()) << series.name;
        EXPECT_EQ(inRanges.getCount(), series.x.size());
        EXPECT_EQ(rowsOf(inRanges).size(), series.x.size());
        EXPECT_EQ(inRanges.getDataSlice(1, diagram, 0.5f, 0.75f, 0, 0, 40),
                  loaded.getDataSlice(1, diagram, 0.5f, 0.75f, 0, 0, 40));
    }
}

// Binding reads nothing of a stored series whose summary still holds; a
// changed block, an unreadable store or x out of order load it whole.
TEST(DataContainer, LoadsTheSeriesWholeWhenItsSummaryCannotServe)
{
    const std::vector<float> x{0, 1, 2, 3, 4}, y{5, 6, 7, 8, 9};
    auto diagram = element(database::kElementDiagram, 4);
    StoredPool reference(1, x, y, false);
    core::CDataContainer loaded("dataset1", reference.file);
    // The reference slice from a series loaded whole; the fallback below must equal it.
    const std::string expected = loaded.getDataSlice(1, diagram, 1, 3, 0, 0, 40);

    StoredPool changed(2, x, y, true);
    // setSamples drops the stored summary, so the container loads the series whole.
    changed.file->setSamples(std::vector<float>{0, 1}, std::vector<float>{1, 2});
    EXPECT_FALSE(changed.file->getStoredSummary());
    EXPECT_FALSE(core::CDataContainer("dataset2", changed.file).readsInRanges());

    // The x values are out of order, so the summary is not used despite being present.
    StoredPool unordered(3, {0, 2, 1, 3, 4}, y, true);
    EXPECT_FALSE(core::CDataContainer("dataset3", unordered.file).readsInRanges());

    // The store refuses the part reads: the window comes from the series loaded whole.
    StoredPool unreadable(4, x, y, true);
    // The factory returns a null reader. Binding still chooses range reads, the slice then falls
    // back to loading the series whole, and the range mode is dropped.
    unreadable.file->setStoredSeries(*unreadable.file->getStoredSummary(),
                                     [] { return std::unique_ptr<database::BlockParts>(); });
    core::CDataContainer fallback("dataset4", unreadable.file);
    EXPECT_TRUE(fallback.readsInRanges());
    EXPECT_EQ(fallback.getDataSlice(1, diagram, 1, 3, 0, 0, 40), expected);
    EXPECT_FALSE(fallback.readsInRanges());
}

// Scrolling near the window read last reads the store no more: the samples
// around a window stay with the container, and the windows read from them
// equal those of the series loaded whole. A window past them reads again;
// a changed block drops them.
TEST(DataContainer, ScrollingNearTheLastWindowReadsTheStoreNoMore)
{
    std::vector<float> x, y;
    // 20000 samples with x from 0 to 19.999.
    for (int i = 0; i < 20000; ++i) {
        x.push_back(0.001f * static_cast<float>(i));
        y.push_back(std::sin(0.01f * static_cast<float>(i)));
    }
    auto diagram = element(database::kElementDiagram, 4);
    StoredPool stored(7, x, y, true);
    StoredPool old(7, x, y, false);
    core::CDataContainer inRanges("dataset7", stored.file);
    core::CDataContainer loaded("dataset7", old.file);
    auto same = [&](float from, float to) {
        EXPECT_EQ(inRanges.getDataSlice(1, diagram, from, to, 0, 0, 800),
                  loaded.getDataSlice(1, diagram, from, to, 0, 0, 800))
            << from << ".." << to;
    };
    // The first window opens the store once and keeps the samples around it.
    same(4.0f, 5.0f);
    EXPECT_EQ(stored.opens, 1);
    const std::size_t bytes = stored.partBytes;
    // Windows starting anywhere from 2.2 to 6.0 are served from the kept samples: no new open and
    // no new bytes.
    for (float from : {4.25f, 4.5f, 5.0f, 3.0f, 2.2f, 6.0f, 4.4f})
        same(from, from + 1.0f);
    same(4.5f, 4.6f);
    EXPECT_EQ(stored.opens, 1);
    EXPECT_EQ(stored.partBytes, bytes);

    // x 12 to 13 lies past the kept samples, so the store is opened again.
    same(12.0f, 13.0f);
    EXPECT_EQ(stored.opens, 2);
    // The whole series is more than the container keeps: read each time.
    same(0.0f, 20.0f);
    same(0.0f, 20.0f);
    EXPECT_EQ(stored.opens, 4);
    // The kept samples are still those around 12 to 13, because the whole-series reads were not
    // kept. So 12.5 to 13.5 opens nothing.
    same(12.5f, 13.5f);
    EXPECT_EQ(stored.opens, 4);

    // Changing the block drops the kept samples and the range mode. The new four-sample series is
    // used without opening the store, as the unchanged count shows.
    stored.file->setSamples(std::vector<float>{0, 1, 2, 3}, std::vector<float>{1, 2, 3, 4});
    old.file->setSamples(std::vector<float>{0, 1, 2, 3}, std::vector<float>{1, 2, 3, 4});
    loaded.loadFromDataPool();
    same(12.5f, 13.5f);
    EXPECT_EQ(stored.opens, 4);
    EXPECT_FALSE(inRanges.readsInRanges());
}
