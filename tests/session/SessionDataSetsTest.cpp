// Diagrams and tables made from stored data sets of the open project.
#include "core/containers/DataContainer.h"
#include "core/containers/XAxisFilter.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/Table.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "tests/support/SessionFixture.h"
#include "tests/support/SessionLogin.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Tests how the session turns stored data pools of the open project into diagrams and tables.
// makeDiagram, makeTable and their ForDataSets forms return the new element or null, bind each
// data set to a container named dataset plus its id, and fill each slot's axis from the pool's
// unit, sensor name and value range. An XY pool, here with x sensor type 256 and buffer indices,
// also gets a filter container named v<id>dataset<id> and a pairing slot. The second argument,
// noSave, decides whether the element joins the project and text is sent. Ids that are not data
// sets of this project are skipped.
constexpr int kTimeAxis = 300;

// Defaults give a time-axis pool with y unit 8 and colour #FF102030, so most tests list only name,
// x and y.
struct DataSetValues {
    std::string name;
    std::vector<float> x;
    std::vector<float> y;
    int xSensorType = kTimeAxis;
    int yUnit = 8;
    std::string ySensorName;
    std::string color = "#FF102030";
};

class SessionDataSetsTest : public testsupport::TabSessionTest {
protected:
    void SetUp() override
    {
        TabSessionTest::SetUp();
        testsupport::logInSession(*session, "tabulator");
        ASSERT_TRUE(db().saveProject(project()));
    }

    static SQLiteDatabase& db() { return SQLiteDatabase::getInstance(); }
    database::DBProjectFile& project() { return session->getProject(); }

    std::shared_ptr<database::DataPool> addDataSet(const DataSetValues& values)
    {
        auto pool = std::make_shared<database::DataPool>();
        pool->setName(values.name);
        pool->setFileType(database::kFileDataPool);
        pool->setXSensorType(values.xSensorType);
        // Every pool gets x unit 5, which the diagram's x axis reports.
        pool->setXUnit(5);
        pool->setYUnit(values.yUnit);
        pool->setYUnitText("unit text");
        pool->setStrYSensorType(values.ySensorName);
        pool->setColor(values.color);
        pool->setSamples(values.x, values.y);
        project().addFile(pool);
        // EXPECT because the function returns a pointer; the pool's id is set by this save.
        EXPECT_TRUE(db().saveProject(project()));
        return pool;
    }

    // Counts visual elements stored in the project, which shows whether noSave kept an element
    // out.
    std::size_t elementCount() { return project().getFilesByType(database::kFileVisualElement).size(); }
    std::shared_ptr<core::CContainer> container(const std::string& name)
    {
        // Returns null when no container has the name, which the skipped-id test relies on.
        return session->getMeasurementManager().findContainer(name, true, false);
    }
};

}  // namespace

TEST_F(SessionDataSetsTest, DiagramBindsEveryDataSetToItsContainer)
{
    const auto first = addDataSet({"first", {0, 1, 2}, {5, -1, 3}, kTimeAxis, 8, "Temperatur"});
    const auto second = addDataSet({"second", {0.5f, 1.5f}, {7, 9}, kTimeAxis, 12, ""});
    // false for noSave, so the diagram is stored in the project and text is sent.
    const auto diagram = session->makeDiagramForDataSets({first->getId(), second->getId()}, false);
    ASSERT_TRUE(diagram);

    // The element takes the first data set's name.
    EXPECT_EQ(diagram->getElementName(), "first");
    EXPECT_EQ(diagram->getName(), "first");
    EXPECT_EQ(diagram->getType(), database::kElementDiagram);
    EXPECT_TRUE(diagram->isShared());
    EXPECT_GE(diagram->getId(), 0);
    EXPECT_FALSE(diagram->isModified());
    EXPECT_EQ(project().getVisualElementById(diagram->getId()), diagram);
    EXPECT_TRUE(diagram->getVirtualChannels().empty());

    const auto& bindings = diagram->getDatasets();
    ASSERT_EQ(bindings.size(), 2u);
    const auto& a = bindings[0];
    EXPECT_EQ(a.fileId, first->getId());
    EXPECT_EQ(a.container, container("dataset" + std::to_string(first->getId())));
    ASSERT_TRUE(a.container);
    EXPECT_EQ(a.axis.label, "Temperatur");
    EXPECT_EQ(a.axis.unit, 8);
    EXPECT_EQ(a.axis.unitText, "unit text");
    EXPECT_EQ(a.axis.quantity, "T");  // the quantity symbol of unit 8
    // y of 5, -1, 3 gives min -1 and max 5.
    EXPECT_FLOAT_EQ(a.axis.min, -1);
    EXPECT_FLOAT_EQ(a.axis.max, 5);
    EXPECT_EQ(a.axis.decimals, 6);
    EXPECT_EQ(a.color, "#FF102030");
    EXPECT_EQ(a.width, 2);
    EXPECT_EQ(a.fileName, "first");
    // Without a sensor name the axis is named after the unit.
    EXPECT_EQ(bindings[1].axis.label, "A");
    EXPECT_EQ(bindings[1].axis.quantity, "I");
    // The second set's y of 7, 9 gives min 7.
    EXPECT_FLOAT_EQ(bindings[1].axis.min, 7);
    // The x axis is the last data set's.
    const auto xAxis = diagram->getXAxis();
    // x of 0.5 and 1.5 comes from the second set, not the first set's 0 to 2.
    EXPECT_FLOAT_EQ(xAxis.min, 0.5f);
    EXPECT_FLOAT_EQ(xAxis.max, 1.5f);
    EXPECT_EQ(xAxis.quantity, "t");
    EXPECT_EQ(xAxis.unit, 5);
    EXPECT_EQ(xAxis.label, "");
    EXPECT_EQ(xAxis.decimals, 6);

    // Sent here with noSave false; the XY test with noSave true expects it absent.
    EXPECT_TRUE(sentText("<error><code>7</code></error>"));

    // A second diagram of the same data set shares its container.
    const auto again = session->makeDiagram(first->getId(), false);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->getDatasets().size(), 1u);
    EXPECT_EQ(again->getDatasets()[0].container, a.container);
    // Both diagrams are now in the project.
    EXPECT_EQ(elementCount(), 2u);
}

TEST_F(SessionDataSetsTest, AnXYDataSetIsShownThroughItsFilter)
{
    const auto time = addDataSet({"time", {0, 1, 2}, {5, 6, 7}});
    // An XY file: y over x; the filter pairs channel 0 (x) with channel 1 (y).
    DataSetValues xyValues{"xy", {1, 2, 4}, {10, 30, 20}, 256, 8, "U"};
    const auto xy = addDataSet(xyValues);
    // The buffer indices change after the first save, so the pool is saved again before the
    // diagram reads it.
    xy->setXBufferIndex(0);
    xy->setYBufferIndex(1);
    xy->setStrXSensorType("Spannung");
    ASSERT_TRUE(db().saveFile(xy));

    // true for noSave: the diagram is made and bound but not added to the project.
    const auto diagram = session->makeDiagramForDataSets({time->getId(), xy->getId()}, true);
    ASSERT_TRUE(diagram);
    // Filter name: v, id, dataset, id, e.g. v9dataset9 for pool 9.
    const std::string filterName = "v" + std::to_string(xy->getId()) + "dataset" + std::to_string(xy->getId());
    const auto filter = std::dynamic_pointer_cast<core::CXAxisFilter>(container(filterName));
    ASSERT_TRUE(filter);
    // Count 3 matches the three x values 1, 2, 4.
    EXPECT_EQ(filter->getCount(), 3u);
    ASSERT_EQ(filter->getVisualElements().size(), 1u);
    EXPECT_EQ(filter->getVisualElements()[0], diagram.get());
    // A calculated x axis brings its name along.
    EXPECT_EQ(filter->getDataSetDescriptorList(0)->getXName(), "Spannung");

    ASSERT_EQ(diagram->getVirtualChannels().size(), 1u);
    const auto& pairing = diagram->getVirtualChannels()[0];
    EXPECT_EQ(pairing.container, filter);
    EXPECT_EQ(pairing.key, filterName);
    EXPECT_EQ(pairing.mergeMode, 128);
    EXPECT_FALSE(pairing.onXAxis);
    // Ids and file name are the first listed data set's.
    EXPECT_EQ(pairing.sensorId, time->getId());
    EXPECT_EQ(pairing.xAxisIds, std::to_string(time->getId()));
    EXPECT_EQ(pairing.yAxisIds, std::to_string(time->getId()));
    EXPECT_EQ(pairing.serial, "time");
    // The range comes from the xy pool's y of 10, 30, 20.
    EXPECT_FLOAT_EQ(pairing.axis.min, 10);
    EXPECT_FLOAT_EQ(pairing.axis.max, 30);
    EXPECT_EQ(pairing.axis.label, "U");

    // Both data sets are bound as well; the diagram was stored for the pairing.
    ASSERT_EQ(diagram->getDatasets().size(), 2u);
    EXPECT_EQ(diagram->getDatasets()[1].fileId, xy->getId());
    EXPECT_GE(diagram->getId(), 0);
    // With noSave the caller adds it: the project and the tab are untouched.
    EXPECT_EQ(elementCount(), 0u);
    EXPECT_FALSE(sentText("<error><code>7</code></error>"));

    // The filter is made once; a second diagram only binds the data sets.
    const auto again = session->makeDiagram(xy->getId(), true);
    ASSERT_TRUE(again);
    // The same pointer, so the filter was not built again.
    EXPECT_EQ(container(filterName), filter);
    EXPECT_TRUE(again->getVirtualChannels().empty());
}

TEST_F(SessionDataSetsTest, TableShowsTheDataSetsAndTellsTheTab)
{
    const auto first = addDataSet({"one", {0, 1}, {2, 4}});
    const auto second = addDataSet({"two", {0, 1}, {3, 1}});
    // A table for both sets, stored like the diagram.
    const auto table = session->makeTableForDataSets({first->getId(), second->getId()}, false);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->getElementName(), "one");
    EXPECT_EQ(table->getType(), database::kElementTable);
    EXPECT_GE(table->getId(), 0);
    EXPECT_EQ(project().getVisualElementById(table->getId()), table);
    ASSERT_EQ(table->getDatasets().size(), 2u);
    EXPECT_EQ(table->getDatasets()[1].container, container("dataset" + std::to_string(second->getId())));
    EXPECT_TRUE(pushed(7, "newDataSet"));
    EXPECT_EQ(pushes().back().kind, 5);
    // The element is stored with its bindings.
    auto stored = db().loadFile(table->getId(), session->getUserId());
    auto* storedTable = dynamic_cast<database::CTable*>(stored.get());
    ASSERT_TRUE(storedTable);
    EXPECT_EQ(storedTable->getDatasets().size(), 2u);
}

TEST_F(SessionDataSetsTest, IdsThatNameNoDataSetAreSkipped)
{
    const auto pool = addDataSet({"kept", {0, 1}, {1, 2}});
    auto diagram = std::make_shared<database::CDiagram>();
    project().addFile(diagram);
    auto outside = std::make_shared<database::DataPool>();
    outside->setFileType(database::kFileDataPool);
    ASSERT_TRUE(db().saveFile(*outside));
    ASSERT_TRUE(db().saveProject(project()));
    // A missing id, -1, a diagram and a pool saved outside the project: none of them is a data set
    // of this project.
    const std::vector<int> unknown{987654, -1, diagram->getId(), outside->getId()};
    const std::size_t sentBefore = endpoint.sent().size();

    for (const int id : unknown) {
        EXPECT_FALSE(session->makeDiagram(id, false)) << id;
        EXPECT_FALSE(session->makeTable(id, false)) << id;
    }
    EXPECT_FALSE(session->makeDiagramForDataSets({}, false));
    EXPECT_FALSE(session->makeTableForDataSets(unknown, false));
    // Only the diagram added above; nothing was made.
    EXPECT_EQ(elementCount(), 1u);
    EXPECT_EQ(endpoint.sent().size(), sentBefore);

    // Unknown ids around a data set: only the data set is shown.
    std::vector<int> mixed = unknown;
    // The pool goes in at index 2, between -1 and the diagram.
    mixed.insert(mixed.begin() + 2, pool->getId());
    for (const auto& element : std::vector<std::shared_ptr<database::CVisualElement>>{
             session->makeDiagramForDataSets(mixed, false), session->makeTableForDataSets(mixed, false)}) {
        ASSERT_TRUE(element);
        EXPECT_EQ(element->getElementName(), "kept");
        ASSERT_EQ(element->getDatasets().size(), 1u);
        EXPECT_EQ(element->getDatasets()[0].fileId, pool->getId());
    }
    // The pool outside the project never got a container.
    EXPECT_FALSE(container("dataset" + std::to_string(outside->getId())));
}
