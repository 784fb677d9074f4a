/*
 * Tests CTable by checking its stored JSON text, its info tree and its filtered XML export. It
 * covers a default table, a table built from frontend options, and merges made through setData.
 * frontendTable builds the starting table for most tests: one channel bound to serial "A1" and one
 * dataset with file id 7. The tests show that an options update changes matching bindings in
 * place, appends new ones and drops lists it leaves out. They also show that storing, loading and
 * storing again gives back the same text.
 */
#include "database/Table.h"

#include "tests/database/ElementFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using database::CTable;
using database::CVisualElement;
using namespace databasetest;

// Builds the shared fixture from a meta JSON string and the "table_frontend_options.json" options
// file, passing 32 through to frontendElement unchanged.
std::unique_ptr<CTable> frontendTable()
{
    return databasetest::frontendElement<CTable>(
        32, R"({"name":"T1","type":"3","creator":"me","positionIndex":{"index":"1","shown":"true"}})",
        "table_frontend_options.json");
}

}  // namespace

TEST(Table, DefaultForms)
{
    CTable table;
    // A default table still writes both option lists, as empty strings in the JSON text; the info
    // tree below holds them as empty children instead.
    const pt::ptree stored = parseJson(dataText(table));
    EXPECT_EQ(stored.get<std::string>("options.channels"), "");
    EXPECT_EQ(stored.get<std::string>("options.datafiles"), "");
    // Producing the data text for a fresh table does not set the modified flag.
    EXPECT_FALSE(table.isModified());
    const pt::ptree info = table.getInfoTree();
    EXPECT_TRUE(info.get_child("options.channels").empty());
    EXPECT_TRUE(info.get_child("options.datafiles").empty());
    EXPECT_FLOAT_EQ(table.getXSpan(), 0.0f);
    EXPECT_FLOAT_EQ(table.getZoomBand(), 0.1f);
    EXPECT_TRUE(table.getXAxisFlag());
    EXPECT_FLOAT_EQ(table.getTimeWindow(), 1.0f);
}

TEST(Table, FrontendOptionsGiveFixedForms)
{
    auto table = frontendTable();
    ASSERT_EQ(table->getChannels().size(), 1u);
    const auto& channel = table->getChannels()[0];
    EXPECT_EQ(channel.serial, "A1");
    EXPECT_EQ(channel.axis.decimals, 3) << "decimal places come from \"decimals\"";
    ASSERT_EQ(table->getDatasets().size(), 1u);
    // The message records that the file id is taken from "bindchannel", which is read before "id".
    EXPECT_EQ(table->getDatasets()[0].fileId, 7) << "\"bindchannel\" before \"id\"";
    EXPECT_EQ(table->getDatasets()[0].fileName, "messung.csv");

    // Passing file id 7 and serial "A1" lets the one dataset and the one channel through the
    // export filter, so the golden forms hold both bindings.
    expectGoldenForms(*table, "table", [&] { return table->toXml({7}, {"A1"}); });
    EXPECT_FALSE(table->isModified());
}

TEST(Table, StoreLoadStoreKeepsTheText)
{
    auto table = frontendTable();
    const std::string stored = dataText(*table);
    CTable restored;
    // Text written by one table and loaded into another must store back byte for byte.
    restored.setData(stored);
    EXPECT_EQ(dataText(restored), stored);
    EXPECT_EQ(restored.getChannels()[0].serial, "A1");
    EXPECT_EQ(restored.getChannels()[0].axis.decimals, 3);
    EXPECT_EQ(restored.getDatasets()[0].fileName, "messung.csv");

    std::unique_ptr<database::DBFile> copy(table->clone());
    EXPECT_EQ(dataText(dynamic_cast<CTable&>(*copy)), stored);
}

TEST(Table, OptionsUpdateMerge)
{
    auto table = frontendTable();
    // sentIndex is set before the copy is pushed, so both bindings carry 5 and the test can show
    // that the merge updates them in place.
    table->getChannels()[0].sentIndex = 5;
    table->getChannels().push_back(table->getChannels()[0]);  // two bindings of one triple

    // The first entry's triple 12/1/0 matches both existing bindings and gives them colour blue,
    // but not its serial or "yaxis.decimalplaces". The second entry, 13/0/0, is new and is
    // appended with serial B. The third repeats 13/0/0 and so updates that appended binding.
    // Dataset id 7 matches and takes colour x.
    table->setData(parseJson(R"({"options":{
        "channels":[{"bindsensorid":"12","bindchannel":"1","duplicatedeviceindex":"0","bindserial":"ZZ",
                     "color":"blue","yaxis":{"decimalplaces":"2"}},
                    {"bindsensorid":"13","bindchannel":"0","duplicatedeviceindex":"0","bindserial":"B"},
                    {"bindsensorid":"13","bindchannel":"0","duplicatedeviceindex":"0","color":"c"}],
        "datafiles":[{"id":"7","name":"other","color":"x"}]}})"));
    const auto& channels = table->getChannels();
    ASSERT_EQ(channels.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(channels[i].color, "blue");
        EXPECT_EQ(channels[i].serial, "A1") << "the serial stays";
        EXPECT_EQ(channels[i].axis.decimals, 6) << "\"yaxis.decimalplaces\" is not read";
        EXPECT_EQ(channels[i].sentIndex, 5) << "updated in place";
        // After the merge, range reads -1 on both updated bindings.
        EXPECT_EQ(channels[i].range, -1);
    }
    EXPECT_EQ(channels[2].serial, "B");
    EXPECT_EQ(channels[2].color, "c") << "the second entry of a triple updates the new binding";
    ASSERT_EQ(table->getDatasets().size(), 1u);
    EXPECT_EQ(table->getDatasets()[0].fileName, "messung.csv") << "kept on update";
    EXPECT_EQ(table->getDatasets()[0].color, "x");

    // Equal state still marks modified; missing lists remove.
    table->setModified(false);
    table->setData(
        parseJson(R"({"options":{"channels":[{"bindsensorid":"13","bindchannel":"0","duplicatedeviceindex":"0"}]}})"));
    // This update names only 13/0/0 and has no "datafiles", so both 12/1/0 bindings and the
    // dataset are removed.
    EXPECT_TRUE(table->isModified());
    EXPECT_EQ(table->getChannels().size(), 1u);
    EXPECT_TRUE(table->getDatasets().empty());
}

TEST(Table, ToleratesMissingAndExtraKeys)
{
    CTable table;
    // The pre-existing default channel is replaced: two entries in, two bindings out.
    table.addChannel(CVisualElement::VEChannel());
    // Unknown keys such as "x" and "extra" are ignored and setData still reports success; missing
    // values fall back to -1 for ids, NaN for axis.min and 6 for decimals.
    EXPECT_TRUE(table.setData(parseJson(R"({"x":"y","options":{"channels":[{"bindsensorid":"1","extra":"1"},{}],
        "datafiles":[{}]}})")));
    ASSERT_EQ(table.getChannels().size(), 2u) << "entries without a channel number are taken like others";
    EXPECT_EQ(table.getChannels()[0].channel, -1);
    EXPECT_TRUE(std::isnan(table.getChannels()[0].axis.min));
    EXPECT_EQ(table.getChannels()[1].sensorId, -1);
    ASSERT_EQ(table.getDatasets().size(), 1u);
    EXPECT_EQ(table.getDatasets()[0].fileId, -1);
    EXPECT_EQ(table.getDatasets()[0].axis.decimals, 6);
}

TEST(Table, FilteredExport)
{
    auto table = frontendTable();
    // An empty filter exports neither channels nor datasets.
    const pt::ptree none = xmlTree(table->toXml({}, {}));
    EXPECT_TRUE(none.get_child("options.channels").empty());
    EXPECT_TRUE(none.get_child("options.datafiles").empty());
    // Matching is exact and case sensitive: "a1" and "A" miss "A1", and file id 9 misses 7.
    const pt::ptree wrongCase = xmlTree(table->toXml({9}, {"a1", "A"}));
    EXPECT_TRUE(wrongCase.get_child("options.channels").empty());
    EXPECT_TRUE(wrongCase.get_child("options.datafiles").empty());
}
