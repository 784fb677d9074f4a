/*
 * Tests for the diagram element's stored JSON text, its info tree and XML forms, and how reading
 * an options tree merges into the channel, data-file and virtual-channel bindings the diagram
 * already holds. A diagram is built from a front-end options fixture, written out, read back and
 * compared as text, so round trips must be exact. Merge tests change a binding in place and check
 * which fields an update keeps, overwrites or removes, and when the modified flag is raised. The
 * last tests cover the live-data getters, clone state and the export filtered by data-file ids and
 * channel serials.
 */
#include "database/Diagram.h"

#include "tests/database/ElementFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using database::CDiagram;
using database::CVisualElement;
using namespace databasetest;

// A diagram as the front end creates it from the options fixture.
std::unique_ptr<CDiagram> frontendDiagram()
{
    // The shared helper builds the element with id 31 and this header, then reads its options from
    // the named fixture.
    return databasetest::frontendElement<CDiagram>(
        31, R"({"name":"D1","type":"2","creator":"me","positionIndex":{"index":"2"}})",
        "diagram_frontend_options.json");
}

}  // namespace

TEST(Diagram, DefaultForms)
{
    CDiagram diagram;
    EXPECT_EQ(dataText(diagram), readDatabaseFixture("diagram_default_options.json"));
    EXPECT_FALSE(diagram.isModified());
    const pt::ptree info = diagram.getInfoTree();
    // A default legend position is NaN and is written into the info tree as the text "nan".
    EXPECT_EQ(info.get<std::string>("options.legend.x"), "nan");
    EXPECT_EQ(info.get<std::string>("options.xaxis.index"), "false");
    EXPECT_FALSE(info.get_child_optional("options.xaxis.id"));
    EXPECT_TRUE(info.get_child("options.virtualdatafiles").empty());
}

TEST(Diagram, FrontendOptionsGiveFixedForms)
{
    auto diagram = frontendDiagram();
    const auto& channels = diagram->getChannels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].serial, "A1");
    // The unit text is a UTF-8 degree sign followed by "C".
    EXPECT_EQ(channels[0].unitText, "\xC2\xB0" "C");
    EXPECT_EQ(channels[0].unit, 7);
    // The channel's unit is also copied to its axis.
    EXPECT_EQ(channels[0].axis.unit, 7);
    EXPECT_EQ(channels[0].channelMode, 1);
    EXPECT_TRUE(channels[1].onXAxis);
    ASSERT_EQ(diagram->getDatasets().size(), 1u);
    EXPECT_EQ(diagram->getDatasets()[0].fileName, "messung1.csv");
    EXPECT_EQ(diagram->getDatasets()[0].axis.label, "Messung 1");
    EXPECT_EQ(diagram->getDatasets()[0].mergeMode, 2);
    // Of the virtual-channel entries, the one with y axis 3 and x axis 4 is not taken.
    ASSERT_EQ(diagram->getVirtualChannels().size(), 1u) << "the entry with axis ids 3 and 4 is not taken";

    // expectGoldenForms compares each form with the fixtures named "diagram"; the lambda provides
    // the XML form.
    expectGoldenForms(*diagram, "diagram", [&] { return diagram->toXml(); });
    EXPECT_FALSE(diagram->isModified()) << "the forms change nothing";
}

TEST(Diagram, StoreLoadStoreKeepsTheText)
{
    auto diagram = frontendDiagram();
    const std::string stored = dataText(*diagram);

    CDiagram restored;
    restored.setData(stored);
    EXPECT_EQ(dataText(restored), stored);
    EXPECT_EQ(restored.getChannels()[0].serial, "A1");
    EXPECT_EQ(restored.getChannels()[0].channelMode, 1);
    EXPECT_EQ(restored.getDatasets()[0].fileName, "messung1.csv");
    EXPECT_EQ(restored.getDatasets()[0].mergeMode, 2);

    // Reading the stored text again over the restored diagram changes no binding.
    restored.setData(stored);
    EXPECT_EQ(dataText(restored), stored);
}

// A virtual channel is restored when it has a key, like "dataset5", or equal x and y axis ids; the
// entry with y 3 and x 4 is dropped, leaving 2.
TEST(Diagram, VirtualChannelsRestoredByKey)
{
    CDiagram diagram;
    CVisualElement::VEVirtualChannel fromFile;
    fromFile.sensorId = 5;
    fromFile.key = "dataset5";
    fromFile.yAxisIds = "1";
    fromFile.xAxisIds = "2";
    diagram.addVirtualChannel(fromFile);
    CVisualElement::VEVirtualChannel pairing;
    pairing.yAxisIds = "3";
    pairing.xAxisIds = "3";
    diagram.addVirtualChannel(pairing);
    CVisualElement::VEVirtualChannel hidden;
    hidden.yAxisIds = "3";
    hidden.xAxisIds = "4";
    diagram.addVirtualChannel(hidden);

    const std::string stored = dataText(diagram);
    CDiagram restored;
    restored.setData(stored);
    ASSERT_EQ(restored.getVirtualChannels().size(), 2u);
    EXPECT_EQ(restored.getVirtualChannels()[0].getKey(), "dataset5");
    EXPECT_EQ(restored.getVirtualChannels()[0].sensorId, 5);
    EXPECT_EQ(dataText(restored), stored);
}

TEST(Diagram, OptionsUpdateMerge)
{
    auto diagram = frontendDiagram();
    // Marking the first channel with a null container and the second with sentIndex 17 shows
    // whether an update changes the existing bindings or replaces them.
    diagram->getChannels()[0].container = nullptr;
    diagram->getChannels()[1].sentIndex = 17;

    // Channel 12/2 changes colour, 12/1 disappears, 13/1 is new; data file 9
    // stays with an empty "yaxisid", data file 4 is new. The virtual channel
    // comes back as the front end got it.
    diagram->setData(parseJson(R"({"options":{
        "channels":[
          {"bindsensorid":"12","bindchannel":"2","duplicatedeviceindex":"0","bindserial":"ZZ","color":"red",
           "range":"1","width":"3","mode":"0","points":"line","channelmode":"0","position":"0","name":"t",
           "visMin":"0","visMax":"10"},
          {"bindsensorid":"13","bindchannel":"1","duplicatedeviceindex":"0","bindserial":"B2"}],
        "datafiles":[
          {"bindchannel":"9","id":"4","name":"","filename":"","yaxisid":"","mergemode":"7","color":"c"},
          {"id":"4","name":"","filename":"B"}],
        "virtualdatafiles":[
          {"color":"white","yaxisid":"3","xaxisid":"3","name":"XY"}]}})"));
    // Channels match by sensor id, channel number and duplicate index; the data-file id comes from
    // "bindchannel" when present, otherwise from "id".
    EXPECT_TRUE(diagram->isModified());

    const auto& channels = diagram->getChannels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].channel, 2);
    EXPECT_EQ(channels[0].color, "red");
    EXPECT_EQ(channels[0].serial, "A1") << "the serial stays";
    // The binding that had index 1 is now first and still carries 17, so it was matched and
    // changed, not created anew.
    EXPECT_EQ(channels[0].sentIndex, 17) << "updated in place";
    EXPECT_EQ(channels[1].sensorId, 13);
    EXPECT_EQ(channels[1].serial, "B2");

    const auto& datasets = diagram->getDatasets();
    ASSERT_EQ(datasets.size(), 2u);
    EXPECT_EQ(datasets[0].fileId, 9);
    EXPECT_EQ(datasets[0].yAxisIds, "1") << "an empty yaxisid keeps the ids";
    EXPECT_EQ(datasets[0].mergeMode, 2) << "an existing binding keeps its merge mode";
    EXPECT_EQ(datasets[0].color, "c");
    EXPECT_EQ(datasets[1].fileId, 4);
    EXPECT_EQ(datasets[1].fileName, "B");
    EXPECT_EQ(datasets[1].axis.label, "");

    ASSERT_EQ(diagram->getVirtualChannels().size(), 1u) << "an update does not append the virtual channel again";
    EXPECT_EQ(diagram->getVirtualChannels()[0].color, "white");

    // A tree without lists removes channels and data files, keeps virtual channels.
    diagram->setModified(false);
    // "channels" given as an empty text in place of a list clears channels and data files, and the
    // removal marks the diagram.
    diagram->setData(parseJson(R"({"options":{"channels":""}})"));
    EXPECT_TRUE(diagram->getChannels().empty());
    EXPECT_TRUE(diagram->getDatasets().empty());
    EXPECT_EQ(diagram->getVirtualChannels().size(), 1u);
    EXPECT_TRUE(diagram->isModified());
}

TEST(Diagram, ChannelEntryComparison)
{
    // Builds a channel entry holding the compared keys, with the colour as the only part that
    // varies; the quantity "messgroesse" is appended outside it.
    const auto channelEntry = [](const std::string& color) {
        return R"({"bindsensorid":"1","bindchannel":"0","duplicatedeviceindex":"0","range":"2","color":")" + color +
               R"(","width":"1","mode":"0","points":"line","channelmode":"0","position":"1","name":"n",)"
               R"("visMin":"0","visMax":"1")";
    };
    const std::string entry = channelEntry("c");
    CDiagram diagram;
    diagram.setData(parseJson(R"({"options":{"channels":[)" + entry + R"(,"messgroesse":"Q"}]}})"));
    diagram.setModified(false);

    // Equal in every compared value: nothing changes, not even the quantity.
    diagram.setData(parseJson(R"({"options":{"channels":[)" + entry + R"(,"messgroesse":"other"}]}})"));
    EXPECT_EQ(diagram.getChannels()[0].axis.quantity, "Q");
    EXPECT_FALSE(diagram.isModified());

    // Two entries of one triple: one binding.
    diagram.setData(parseJson(R"({"options":{"channels":[)" + entry + "}," + channelEntry("d") + "}]}}"));
    ASSERT_EQ(diagram.getChannels().size(), 1u);
    EXPECT_EQ(diagram.getChannels()[0].color, "d");
    EXPECT_TRUE(diagram.isModified());
}

TEST(Diagram, ChannelWithoutChannelNumberDoesNotEndReading)
{
    expectChannelWithoutNumberDoesNotEndReading<CDiagram>();
}

// Unknown keys at any level are ignored and setData still returns true.
TEST(Diagram, ToleratesMissingAndExtraKeys)
{
    CDiagram diagram;
    EXPECT_TRUE(diagram.setData(parseJson(R"({"other":"1","options":{"extra":{"a":"b"},
        "datafiles":[{"bindchannel":"7","id":"9","extra":"x"}, {}],
        "virtualdatafiles":[{"id":"3"}, {"yaxisid":"","xaxisid":""}]}})")));
    ASSERT_EQ(diagram.getDatasets().size(), 2u);
    EXPECT_EQ(diagram.getDatasets()[0].fileId, 7);
    // An empty data-file entry gives file id -1 and a NaN axis minimum.
    EXPECT_EQ(diagram.getDatasets()[1].fileId, -1);
    EXPECT_TRUE(std::isnan(diagram.getDatasets()[1].axis.min));
    ASSERT_EQ(diagram.getVirtualChannels().size(), 1u);
    EXPECT_TRUE(std::isnan(diagram.getLegendX()));
}

TEST(Diagram, LiveDataGetters)
{
    CDiagram diagram;
    // Defaults before any options are read: span 0.01, flag set, window 1 and threshold 0.
    EXPECT_FLOAT_EQ(diagram.getXSpan(), 0.01f);
    EXPECT_TRUE(diagram.getXAxisFlag());
    EXPECT_FLOAT_EQ(diagram.getTimeWindow(), 1.0f);
    EXPECT_FLOAT_EQ(diagram.getStreamThreshold(), 0.0f);

    diagram.setData(
        parseJson(R"({"options":{"xaxis":{"min":"2","max":"12","index":"true"},"legend":{"x":"-1","y":"3"}}})"));
    CVisualElement& element = diagram;
    // The span is x max minus x min: 12 - 2 = 10.
    EXPECT_FLOAT_EQ(element.getXSpan(), 10.0f);
    // An x axis "index" of true clears the flag, while the stored text keeps "true".
    EXPECT_FALSE(element.getXAxisFlag());
    EXPECT_NE(dataText(diagram).find("\"index\": \"true\""), std::string::npos);
    const pt::ptree info = diagram.getInfoTree();
    // A legend x of -1 leaves the whole legend out of the info tree.
    EXPECT_FALSE(info.get_child_optional("options.legend")) << "a legend at -1 is not placed";

    std::unique_ptr<database::DBFile> copy(diagram.clone());
    auto& copied = dynamic_cast<CDiagram&>(*copy);
    // The clone starts with the flag set even though the source's flag is cleared, but it keeps
    // the legend and span.
    EXPECT_TRUE(copied.getXAxisFlag()) << "copies start with the flag set";
    EXPECT_FLOAT_EQ(copied.getLegendY(), 3.0f);
    EXPECT_FLOAT_EQ(copied.getXSpan(), 10.0f);

    diagram.setData(parseJson(R"({"options":{}})"));
    // Options without an x axis set the flag again.
    EXPECT_TRUE(diagram.getXAxisFlag());
}

// toXml takes a set of data-file ids and a set of channel serials; channels and data files are
// exported only when they match.
TEST(Diagram, FilteredExport)
{
    auto diagram = frontendDiagram();
    CVisualElement::VEChannel lower = diagram->getChannels()[0];
    lower.serial = "a1";
    diagram->addChannel(lower);
    CVisualElement::VEVirtualChannel fromFile;
    fromFile.key = "dataset9";
    diagram->addVirtualChannel(fromFile);

    const pt::ptree none = xmlTree(diagram->toXml({}, {}));
    EXPECT_TRUE(none.get_child("options.channels").empty());
    EXPECT_TRUE(none.get_child("options.datafiles").empty());
    // Virtual channels pass with both filters empty, so they bypass the filter.
    EXPECT_EQ(none.get_child("options.virtualdatafiles").size(), 1u) << "virtual channels are not filtered";

    const pt::ptree some = xmlTree(diagram->toXml({9}, {"A1"}));
    // The lowercase "a1" copy is not counted as a match for "A1".
    EXPECT_EQ(some.get_child("options.channels").count("channel"), 2u) << "case-sensitive serial match";
    for (const auto& channel : some.get_child("options.channels")) {
        // Exported channel entries carry "points" and no "symbol".
        EXPECT_TRUE(channel.second.get_child_optional("points"));
        EXPECT_FALSE(channel.second.get_child_optional("symbol"));
    }
    EXPECT_EQ(some.get_child("options.datafiles").count("datafile"), 1u);
}
