/*
 * Tests the scope element. It keeps channel and data-file bindings plus zoom band, legend position
 * and an x-axis flag, and turns them into a stored JSON block, a front-end info tree, an XML tree
 * and an export text. Most tests start from frontendScope(), then call setData() with option trees
 * that merge into the bindings by sensor, channel and duplicate index, or by file id. The cases
 * pin when setData() marks the document, what each form shows or hides, how toXml() filters by
 * file ids and serials, and that restoring and storing from two threads both finish.
 */
#include "database/Oszi.h"

#include "tests/database/ElementFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

namespace {

using database::COszi;
using database::CVisualElement;
using namespace databasetest;

// A scope as the front end creates it from the options fixture.
std::unique_ptr<COszi> frontendScope()
{
    // Id 41 and a meta naming the scope are fixed here, while the options come from the fixture,
    // so each test sees only the changes it makes itself.
    return databasetest::frontendElement<COszi>(
        41, R"({"name":"S1","type":"5","creator":"me","positionIndex":{"index":"1"}})",
        "oszi_frontend_options.json");
}

}  // namespace

TEST(Oszi, DefaultForms)
{
    COszi scope;
    EXPECT_EQ(scope.getFileType(), 9);
    // A default scope writes the default fixture text without being marked, shows zoom band 0 and
    // empty lists, and has the x-axis flag set.
    EXPECT_EQ(dataText(scope), readDatabaseFixture("oszi_default_options.json"));
    EXPECT_FALSE(scope.isModified());
    const pt::ptree info = scope.getInfoTree();
    EXPECT_FALSE(info.get_child_optional("options.legend")) << "a legend at -1/-1 is not placed";
    EXPECT_EQ(info.get<std::string>("options.zoomBand"), "0");
    EXPECT_TRUE(info.get_child("options.channels").empty());
    EXPECT_TRUE(info.get_child("options.datafiles").empty());
    EXPECT_FLOAT_EQ(scope.getZoomBand(), 0.0f);
    EXPECT_TRUE(scope.getXAxisFlag());
}

TEST(Oszi, FrontendOptionsGiveFixedForms)
{
    auto scope = frontendScope();
    const auto& channels = scope->getChannels();
    ASSERT_EQ(channels.size(), 2u);
    // The fixture's first channel gives serial A1 with range -3, its second lies on the x axis,
    // and its one data file is file 9.
    EXPECT_EQ(channels[0].serial, "A1");
    EXPECT_EQ(channels[0].range, -3);
    EXPECT_EQ(channels[0].unitText, "\xC2\xB0" "C");
    EXPECT_EQ(channels[0].unit, 7);
    EXPECT_EQ(channels[0].axis.unit, 7);
    EXPECT_EQ(channels[0].channelMode, 1);
    EXPECT_EQ(channels[0].lineType, "dots");
    EXPECT_FALSE(channels[0].onXAxis);
    EXPECT_TRUE(channels[1].onXAxis);
    ASSERT_EQ(scope->getDatasets().size(), 1u);
    const auto& dataset = scope->getDatasets()[0];
    EXPECT_EQ(dataset.fileId, 9);
    EXPECT_EQ(dataset.fileName, "messung1.csv");
    EXPECT_EQ(dataset.axis.label, "Messung 1");
    EXPECT_EQ(dataset.axis.unit, 3);
    EXPECT_EQ(dataset.axis.unitText, "mV");
    EXPECT_EQ(dataset.mergeMode, 2);
    EXPECT_FLOAT_EQ(scope->getLegendX(), 0.5f);
    // The fixture's zoom band 20 and legend x 0.5 are read, and its x-axis flag is off.
    EXPECT_FLOAT_EQ(scope->getZoomBand(), 20.0f);
    EXPECT_FALSE(scope->getXAxisFlag());

    // Range -3 is stored as it is and shown to the front end as 0; the label
    // is escaped in the XML texts.
    expectGoldenForms(*scope, "oszi", [&] { return scope->toXml(); });
    EXPECT_FALSE(scope->isModified()) << "the forms change nothing";
}

TEST(Oszi, FrontendFormsCarryNoIndexKey)
{
    auto scope = frontendScope();
    // None of the four forms carries options.xaxis.index, not even the export filtered to file 9
    // and serial A1.
    EXPECT_FALSE(scope->getInfoTree().get_child_optional("options.xaxis.index"));
    EXPECT_FALSE(scope->getXmlTree().get_child_optional("options.xaxis.index"));
    EXPECT_FALSE(xmlTree(scope->toXml()).get_child_optional("options.xaxis.index"));
    EXPECT_FALSE(xmlTree(scope->toXml({9}, {"A1"})).get_child_optional("options.xaxis.index"));

    scope->setData(parseJson(R"({"options":{}})"));
    EXPECT_TRUE(scope->getXAxisFlag()) << "a tree without the key shows x values again";
}

TEST(Oszi, StoreLoadStoreKeepsTheText)
{
    auto scope = frontendScope();
    const std::string stored = dataText(*scope);

    COszi restored;
    // Reading stored text marks the scope, unlike frontendScope(), yet writing it again gives the
    // identical text.
    restored.setData(stored);
    EXPECT_TRUE(restored.isModified());
    EXPECT_EQ(dataText(restored), stored);
    EXPECT_FALSE(restored.getXAxisFlag());
    EXPECT_FLOAT_EQ(restored.getZoomBand(), 20.0f);
    EXPECT_FLOAT_EQ(restored.getLegendY(), 0.25f);

    const auto& channel = restored.getChannels()[0];
    EXPECT_EQ(channel.serial, "A1");
    EXPECT_EQ(channel.channelMode, 1);
    EXPECT_EQ(channel.unitText, "\xC2\xB0" "C");
    EXPECT_EQ(channel.lineType, "dots");
    // The label keeps its quotes, angle brackets and ampersand as plain characters after the round
    // trip.
    EXPECT_EQ(channel.axis.label, "Temperatur \"innen\" <1> & mehr");
    EXPECT_EQ(channel.axis.quantity, "T");
    EXPECT_FLOAT_EQ(channel.axis.min, -10.0f);
    EXPECT_TRUE(restored.getChannels()[1].onXAxis);
    const auto& dataset = restored.getDatasets()[0];
    EXPECT_EQ(dataset.fileName, "messung1.csv");
    EXPECT_EQ(dataset.axis.label, "Messung 1");
    EXPECT_EQ(dataset.axis.unit, 3);
    EXPECT_EQ(dataset.axis.unitText, "mV");
    // Axis ids stay text: data file 9 keeps y axis "1" and x axis "2".
    EXPECT_EQ(dataset.yAxisIds, "1");
    EXPECT_EQ(dataset.xAxisIds, "2");
    EXPECT_EQ(dataset.mergeMode, 2);

    // Reading the stored text again over the restored scope changes no binding.
    restored.setData(stored);
    EXPECT_EQ(dataText(restored), stored);
    // Each entry matches an existing binding, so two channels remain instead of four.
    ASSERT_EQ(restored.getChannels().size(), 2u);
}

TEST(Oszi, LegendAndZoomBandReading)
{
    COszi scope;
    // Zoom band and legend given as text are read as floats.
    scope.setData(parseJson(R"({"options":{"zoomBand":"5","legend":{"x":"1","y":"2"}}})"));
    EXPECT_FLOAT_EQ(scope.getZoomBand(), 5.0f);

    // No zoom band keeps the old one; no legend leaves both coordinates NaN,
    // which the front end gets as "nan".
    scope.setData(parseJson(R"({"options":{}})"));
    EXPECT_FLOAT_EQ(scope.getZoomBand(), 5.0f);
    EXPECT_TRUE(std::isnan(scope.getLegendX()));
    EXPECT_TRUE(std::isnan(scope.getLegendY()));
    pt::ptree info = scope.getInfoTree();
    EXPECT_EQ(info.get<std::string>("options.legend.x"), "nan");
    EXPECT_EQ(info.get<std::string>("options.legend.y"), "nan");

    // Either coordinate at -1 means not placed, in both front-end trees.
    for (const char* legend : {R"({"x":"3","y":"-1"})", R"({"x":"-1","y":"3"})"}) {
        scope.setData(parseJson(std::string(R"({"options":{"legend":)") + legend + "}}"));
        EXPECT_FALSE(scope.getInfoTree().get_child_optional("options.legend")) << legend;
        EXPECT_FALSE(scope.getXmlTree().get_child_optional("options.legend")) << legend;
        EXPECT_TRUE(xmlTree(scope.toXml()).get_child_optional("options.legend")) << "the export always has it";
    }
    // The XML tree leaves the zoom band out here, while the export keeps it.
    EXPECT_FALSE(scope.getXmlTree().get_child_optional("options.zoomBand"));
}

TEST(Oszi, ChannelEntryComparison)
{
    // Builds one full channel entry for sensor 1, channel 0, duplicate 0 with a chosen range; the
    // extra text appends keys after visMax.
    const auto channelEntry = [](const std::string& range, const std::string& extra) {
        return R"({"bindsensorid":"1","bindchannel":"0","duplicatedeviceindex":"0","range":")" + range +
               R"(","color":"c","width":"1","mode":"0","points":"line","channelmode":"0","position":"1",)"
               R"("name":"n","visMin":"0","visMax":"1")" +
               extra + "}";
    };
    const auto options = [](const std::string& entries) {
        return parseJson(R"({"options":{"channels":[)" + entries + "]}}");
    };
    COszi scope;
    // The first read creates the binding with quantity Q and unit text V. The mark is then
    // cleared, so the next reads show whether they change anything.
    scope.setData(options(channelEntry("2", R"(,"messgroesse":"Q","bindchannelunitstring":"V")")));
    scope.setModified(false);

    // Equal in every compared value: nothing changes, not even unit text or quantity.
    scope.setData(options(channelEntry("2", R"(,"messgroesse":"other","bindchannelunitstring":"mV")")));
    EXPECT_EQ(scope.getChannels()[0].axis.quantity, "Q");
    EXPECT_EQ(scope.getChannels()[0].unitText, "V");
    EXPECT_FALSE(scope.isModified());

    // A differing range takes unit text and quantity each from its own key.
    scope.setData(options(channelEntry("3", R"(,"messgroesse":"other","bindchannelunitstring":"mV")")));
    EXPECT_EQ(scope.getChannels()[0].range, 3);
    EXPECT_EQ(scope.getChannels()[0].axis.quantity, "other");
    EXPECT_EQ(scope.getChannels()[0].unitText, "mV");
    EXPECT_TRUE(scope.isModified());

    // A virtual channel of the same triple follows an unchanged entry too.
    CVisualElement::VEVirtualChannel virtualChannel;
    // The triple 1/0/0 matches the channel entry, so the virtual channel takes colour c, range 3
    // and mode 0 from it.
    virtualChannel.sensorId = 1;
    virtualChannel.channel = 0;
    virtualChannel.duplicateIndex = 0;
    scope.addVirtualChannel(virtualChannel);
    scope.setData(options(channelEntry("3", R"(,"messgroesse":"other","bindchannelunitstring":"mV")")));
    EXPECT_EQ(scope.getVirtualChannels()[0].color, "c");
    EXPECT_EQ(scope.getVirtualChannels()[0].range, 3);
    EXPECT_EQ(scope.getVirtualChannels()[0].sourceMode, 0);

    // Without "visMin" the entry never equals its binding.
    const std::string noMin = R"({"bindsensorid":"1","bindchannel":"0","duplicatedeviceindex":"0"})";
    // This entry has only the triple; reading it a second time still marks the scope.
    scope.setData(options(noMin));
    scope.setModified(false);
    scope.setData(options(noMin));
    EXPECT_TRUE(scope.isModified());

    // Two entries of one triple: the second updates the binding the first made.
    COszi fresh;
    // Both entries share 1/0/0, so only one binding exists, and it holds range 4 from the later
    // entry.
    fresh.setData(options(channelEntry("1", "") + "," + channelEntry("4", "")));
    ASSERT_EQ(fresh.getChannels().size(), 1u);
    EXPECT_EQ(fresh.getChannels()[0].range, 4);
}

TEST(Oszi, ChannelBindingsAreMergedAndRemoved)
{
    auto scope = frontendScope();
    // The fixture's second channel is 12/2/1; its sentIndex shows below whether that binding
    // object survives the merge.
    scope->getChannels()[1].sentIndex = 17;

    // 12/2/1 changes colour (its serial stays), 12/1/0 disappears, 13/1/0 is new.
    scope->setData(parseJson(R"({"options":{"channels":[
        {"bindsensorid":"12","bindchannel":"2","duplicatedeviceindex":"1","bindserial":"ZZ","color":"red"},
        {"bindsensorid":"13","bindchannel":"1","duplicatedeviceindex":"0","bindserial":"B2"}]}})"));
    EXPECT_TRUE(scope->isModified());
    const auto& channels = scope->getChannels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].color, "red");
    // The entry's serial ZZ is not taken: the kept binding stays B7 and moves to the front once
    // 12/1/0 is dropped, with the new 13/1/0 after it.
    EXPECT_EQ(channels[0].serial, "B7");
    EXPECT_EQ(channels[0].sentIndex, 17) << "updated in place";
    EXPECT_EQ(channels[1].serial, "B2");
    EXPECT_TRUE(scope->getDatasets().empty()) << "a tree without data files removes them";

    // An empty list removes the last channel binding and marks the document.
    scope->setModified(false);
    // An empty string in place of the array counts as an empty list.
    scope->setData(parseJson(R"({"options":{"channels":""}})"));
    EXPECT_TRUE(scope->getChannels().empty());
    EXPECT_TRUE(scope->isModified());
}

TEST(Oszi, DataFileEntries)
{
    struct Case {
        const char* entry;
        int fileId;
        const char* fileName;
        const char* label;
    };
    // A bindchannel of 7 replaces id 9 as the file id, while -1 leaves the id in force. The file
    // name comes from filename, else from name, and only name sets the axis label.
    const Case cases[] = {
        {R"({"bindchannel":"7","id":"9"})", 7, "", ""},
        {R"({"id":"9"})", 9, "", ""},
        {R"({"bindchannel":"-1","id":"9","name":"","filename":"B"})", 9, "B", ""},
        {R"({"id":"9","name":"A"})", 9, "A", "A"},
    };
    for (const auto& c : cases) {
        COszi scope;
        scope.setData(parseJson(std::string(R"({"options":{"datafiles":[)") + c.entry + "]}}"));
        ASSERT_EQ(scope.getDatasets().size(), 1u) << c.entry;
        EXPECT_EQ(scope.getDatasets()[0].fileId, c.fileId) << c.entry;
        EXPECT_EQ(scope.getDatasets()[0].fileName, c.fileName) << c.entry;
        EXPECT_EQ(scope.getDatasets()[0].axis.label, c.label) << c.entry;
    }
}

TEST(Oszi, DataFileBindingsAreMerged)
{
    auto scope = frontendScope();
    CVisualElement::VEVirtualChannel fromFile;
    // Sensor id 9 ties this virtual channel to data file 9, so the merge below updates it.
    fromFile.sensorId = 9;
    scope->addVirtualChannel(fromFile);
    scope->setModified(false);

    // An existing binding keeps its axis ids for empty ones and its merge
    // mode; its virtual channel takes the entry's merge mode. A new binding
    // takes the merge mode.
    scope->setData(parseJson(R"({"options":{"datafiles":[
        {"id":"9","color":"c","name":"Messung 1","filename":"messung1.csv","yaxisid":"","xaxisid":"5",
         "mergemode":"7"},
        {"id":"4","mergemode":"3","yaxisid":"","xaxisid":""}]}})"));
    EXPECT_TRUE(scope->isModified());
    const auto& datasets = scope->getDatasets();
    ASSERT_EQ(datasets.size(), 2u);
    EXPECT_EQ(datasets[0].color, "c");
    // The empty yaxisid keeps the earlier "1" while xaxisid 5 replaces "2", and the merge mode
    // stays 2 although the entry says 7.
    EXPECT_EQ(datasets[0].yAxisIds, "1");
    EXPECT_EQ(datasets[0].xAxisIds, "5");
    EXPECT_EQ(datasets[0].mergeMode, 2);
    EXPECT_EQ(datasets[1].fileId, 4);
    EXPECT_EQ(datasets[1].mergeMode, 3);
    ASSERT_EQ(scope->getVirtualChannels().size(), 1u) << "no virtual channel is added";
    EXPECT_EQ(scope->getVirtualChannels()[0].color, "c");
    EXPECT_EQ(scope->getVirtualChannels()[0].mergeMode, 7);

    // A matching entry marks the document even when nothing differs.
    const std::string stored = dataText(*scope);
    scope->setModified(false);
    // Unlike an unchanged channel entry, a data-file entry equal to its binding still marks the
    // scope.
    scope->setData(parseJson(stored));
    EXPECT_TRUE(scope->isModified());
    EXPECT_EQ(dataText(*scope), stored);
}

TEST(Oszi, FilteredExport)
{
    auto scope = frontendScope();
    // A copy of the A1 channel with serial a1 and sensor 14 checks that serial filtering tells
    // letter case apart.
    CVisualElement::VEChannel lower = scope->getChannels()[0];
    lower.serial = "a1";
    lower.sensorId = 14;
    scope->addChannel(lower);

    // Empty filter lists give no channels and no data files, yet keep scalar options such as the
    // zoom band 20.
    const pt::ptree none = xmlTree(scope->toXml({}, {}));
    EXPECT_TRUE(none.get_child("options.channels").empty());
    EXPECT_TRUE(none.get_child("options.datafiles").empty());
    EXPECT_EQ(none.get<std::string>("options.zoomBand"), "20");

    // File id 3 matches no binding, so only file 9 is exported, and only the A1 channel of sensor
    // 12 passes the serial list.
    const pt::ptree some = xmlTree(scope->toXml({9, 3}, {"A1"}));
    const auto& channels = some.get_child("options.channels");
    ASSERT_EQ(channels.count("channel"), 1u) << "case-sensitive serial match";
    EXPECT_EQ(channels.get<int>("channel.bindsensorid"), 12);
    EXPECT_EQ(some.get_child("options.datafiles").count("datafile"), 1u);
    EXPECT_EQ(scope->toXml({9}, {"A1", "B7", "a1"}), scope->toXml()) << "everything listed gives the whole text";
}

TEST(Oszi, LiveDataGetters)
{
    COszi scope;
    scope.setData(parseJson(R"({"options":{"xaxis":{"min":"2","max":"12"},"zoomBand":"5"}})"));
    CVisualElement& element = scope;
    // The x span is max minus min, 12 - 2 = 10. The calls go through the base-class reference, so
    // the scope's overrides answer.
    EXPECT_FLOAT_EQ(element.getXSpan(), 10.0f);
    EXPECT_FLOAT_EQ(element.getZoomBand(), 5.0f);
    EXPECT_FLOAT_EQ(element.getTimeWindow(), 5.0f) << "the time base is the zoom band";
    EXPECT_TRUE(element.getXAxisFlag());
}

TEST(Oszi, CopiesAndConversion)
{
    auto scope = frontendScope();
    scope->setData(parseJson(R"({"options":{"zoomBand":"5","legend":{"x":"1","y":"2"},
        "channels":[{"bindsensorid":"3","bindchannel":"1","duplicatedeviceindex":"0","bindserial":"S"}]}})"));

    std::unique_ptr<database::DBFile> copy(scope->clone());
    // setData() above marked the scope, yet the clone starts unmarked with the same zoom band,
    // legend and channel.
    auto& copied = dynamic_cast<COszi&>(*copy);
    EXPECT_FALSE(copied.isModified());
    EXPECT_FLOAT_EQ(copied.getZoomBand(), 5.0f);
    EXPECT_FLOAT_EQ(copied.getLegendY(), 2.0f);
    EXPECT_EQ(parseJson(dataText(copied)).get<std::string>("options.zoomBand"), "5");
    ASSERT_EQ(copied.getChannels().size(), 1u);
    EXPECT_EQ(copied.getChannels()[0].serial, "S");
    // Clearing the copy's channels leaves the source with its one channel, so the two lists are
    // not shared.
    copied.getChannels().clear();
    EXPECT_EQ(scope->getChannels().size(), 1u) << "the copy is independent";

    // The import converts a plain element it read into a scope.
    CVisualElement plain;
    plain.setType(database::kElementScope);
    CVisualElement::VEChannel channel;
    channel.sensorId = 8;
    plain.addChannel(channel);
    // Converting keeps the plain element's type and channels and gives the scope's own defaults:
    // legend x -1 and zoom band 0.
    COszi converted(plain);
    EXPECT_EQ(converted.getFileType(), 9);
    EXPECT_EQ(converted.getType(), database::kElementScope);
    ASSERT_EQ(converted.getChannels().size(), 1u);
    EXPECT_EQ(converted.getChannels()[0].sensorId, 8);
    EXPECT_FLOAT_EQ(converted.getLegendX(), -1.0f);
    EXPECT_FLOAT_EQ(converted.getZoomBand(), 0.0f);
}

TEST(Oszi, ChannelWithoutChannelNumberDoesNotEndReading)
{
    // The shared check skips the entry lacking bindchannel and still finds the later channel and
    // the data file.
    expectChannelWithoutNumberDoesNotEndReading<COszi>();
}

// Restoring takes the document lock before the element lock; storing the
// block must never wait for the document lock while holding the other.
TEST(Oszi, RestoringWhileStoringDoesNotDeadlock)
{
    auto scope = frontendScope();
    const std::string stored = dataText(*scope);
    // Two hundred restores run against two hundred rounds of storing and reading on this thread;
    // locks taken in the wrong order would hang here rather than fail.
    std::thread restorer([&] {
        for (int i = 0; i < 200; ++i)
            scope->setData(stored);
    });
    for (int i = 0; i < 200; ++i) {
        dataText(*scope);
        scope->getInfoTree();
        scope->getTimeWindow();
    }
    restorer.join();
    // Every restore writes the same text, so the final block equals it.
    EXPECT_EQ(dataText(*scope), stored);
}
