/*
 * Tests for the digital/analog scale element: its default options, the forms built from a
 * front-end options fixture, exact store/load round trips, and how reading options updates its
 * channel and single data-file bindings. A scale holds either channels or one data file: adding a
 * data file or reading data-file entries drops the channels and keeps only one source. Reading
 * updates matched channels in place without marking the element, never removes channels, and stops
 * at a channel entry with no channel number.
 */
#include "database/DigitalAnalogScale.h"

#include "tests/database/ElementFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using database::CDigitalAnalogScale;
using database::CVisualElement;
using namespace databasetest;

std::unique_ptr<CDigitalAnalogScale> frontendScale()
{
    // The shared helper builds the scale with id 33, this header and the options fixture.
    return databasetest::frontendElement<CDigitalAnalogScale>(
        33, R"({"name":"S1","type":"1","creator":"me","positionIndex":{"index":"0","shown":"true"}})",
        "scale_frontend_options.json");
}

}  // namespace

TEST(DigitalAnalogScale, DefaultForms)
{
    CDigitalAnalogScale scale;
    const pt::ptree info = scale.getInfoTree();
    EXPECT_EQ(info.get<std::string>("options.decimalplaces"), "1");
    EXPECT_EQ(info.get<std::string>("options.intervals"), "3");
    const pt::ptree stored = parseJson(dataText(scale));
    EXPECT_EQ(stored.get<std::string>("options.intervals"), "3");
    EXPECT_EQ(stored.get<std::string>("options.channels"), "");
    EXPECT_EQ(stored.get<std::string>("options.datafiles"), "");
    EXPECT_FALSE(scale.isModified());
    // For a scale the stream threshold is the display start x, zero by default.
    EXPECT_FLOAT_EQ(scale.getStreamThreshold(), 0.0f) << "display start x";
    EXPECT_FLOAT_EQ(scale.getXSpan(), 0.0f);
    EXPECT_TRUE(scale.getXAxisFlag());
    EXPECT_FLOAT_EQ(scale.getTimeWindow(), 1.0f);
}

TEST(DigitalAnalogScale, FrontendOptionsGiveFixedForms)
{
    auto scale = frontendScale();
    EXPECT_EQ(scale->getDecimalPlaces(), 2);
    EXPECT_EQ(scale->getIntervals(), 5);
    ASSERT_EQ(scale->getChannels().size(), 2u);
    // The channel's axis label is taken from the entry's "xaxis" object.
    EXPECT_EQ(scale->getChannels()[0].axis.label, "T & <x>") << "read from the \"xaxis\" side";
    EXPECT_FLOAT_EQ(scale->getChannels()[0].axis.max, 100.0f);
    EXPECT_EQ(scale->getChannels()[1].unit, -1);

    // The XML form for the golden comparison is filtered to channels with serial "A1" and no data
    // files.
    expectGoldenForms(*scale, "scale", [&] { return scale->toXml({}, {"A1"}); });
    EXPECT_FALSE(scale->isModified());
}

TEST(DigitalAnalogScale, StoreLoadStoreKeepsTheText)
{
    auto scale = frontendScale();
    const std::string stored = dataText(*scale);
    CDigitalAnalogScale restored;
    restored.setData(stored);
    EXPECT_EQ(dataText(restored), stored);
    EXPECT_EQ(restored.getDecimalPlaces(), 2);
    EXPECT_EQ(restored.getChannels()[0].serial, "A1");

    CDigitalAnalogScale withFile;
    CVisualElement::VEDataset file = datasetBinding(4);
    file.onXAxis = true;
    // A data file on the x axis with unit 0 and mode 3 must also survive a round trip.
    file.axis.unit = 0;
    file.mode = 3;
    withFile.addDataset(file);
    const std::string storedFile = dataText(withFile);
    CDigitalAnalogScale restoredFile;
    restoredFile.setData(storedFile);
    EXPECT_EQ(dataText(restoredFile), storedFile);

    std::unique_ptr<database::DBFile> copy(scale->clone());
    EXPECT_EQ(dataText(dynamic_cast<CDigitalAnalogScale&>(*copy)), stored);
    // Building from the base element keeps the name and channels but not the scale's own settings,
    // which go back to the defaults 1 and 3.
    CDigitalAnalogScale converted(static_cast<const CVisualElement&>(*scale));
    EXPECT_EQ(converted.getDecimalPlaces(), 1);
    EXPECT_EQ(converted.getIntervals(), 3);
    EXPECT_EQ(converted.getElementName(), "S1");
    EXPECT_EQ(converted.getChannels().size(), 2u);
}

TEST(DigitalAnalogScale, OptionsUpdate)
{
    auto scale = frontendScale();
    scale->getChannels()[0].sentIndex = 9;
    scale->setData(parseJson(R"({"options":{"decimalplaces":"4","intervals":"x","channels":[
        {"bindsensorid":"5","bindchannel":"1","duplicatedeviceindex":"0","bindserial":"ZZ","color":"c",
         "yaxis":{"label":"L"}}]}})"));
    EXPECT_EQ(scale->getDecimalPlaces(), 4);
    // "x" cannot be read as a number, so intervals keeps its value of 5.
    EXPECT_EQ(scale->getIntervals(), 5) << "an unreadable value leaves it";
    ASSERT_EQ(scale->getChannels().size(), 2u) << "channels are never removed by reading";
    const auto& channel = scale->getChannels()[0];
    EXPECT_EQ(channel.sentIndex, 9) << "updated in place";
    EXPECT_EQ(channel.serial, "A1");
    EXPECT_EQ(channel.color, "c");
    EXPECT_EQ(channel.axis.label, "L");
    // The updated axis has no minimum in the entry and reads NaN, so axis values are not kept from
    // the old binding.
    EXPECT_TRUE(std::isnan(channel.axis.min));
    EXPECT_FALSE(scale->isModified()) << "updating a binding does not mark";

    // A channel entry without a channel number ends the reading.
    EXPECT_FALSE(scale->setData(parseJson(R"({"options":{"channels":[
        {"bindsensorid":"6","bindchannel":"0"},{"bindsensorid":"5"},{"bindsensorid":"7","bindchannel":"0"}],
        "datafiles":[{"id":"3"}]}})")));
    EXPECT_EQ(scale->getChannels().size(), 3u);
    EXPECT_TRUE(scale->getDatasets().empty());

    // Data-file entries leave the last as the single source.
    EXPECT_TRUE(scale->setData(parseJson(R"({"options":{"datafiles":[{"id":"1"},{"id":"2"},{"extra":"x"}]}})")));
    EXPECT_TRUE(scale->getChannels().empty());
    ASSERT_EQ(scale->getDatasets().size(), 1u);
    EXPECT_EQ(scale->getDatasets()[0].fileId, -1);
}

TEST(DigitalAnalogScale, AddDatasetKeepsSingleSource)
{
    CDigitalAnalogScale scale;
    scale.addChannel(CVisualElement::VEChannel());
    scale.addChannel(CVisualElement::VEChannel());
    scale.getDatasets().push_back(datasetBinding(1));
    scale.getDatasets().push_back(datasetBinding(2));
    scale.getVirtualChannels().emplace_back();
    scale.setModified(false);
    // The dataset passed is an element of the vector being replaced, yet the single binding left
    // still has file id 2.
    scale.addDataset(scale.getDatasets()[1]);
    EXPECT_TRUE(scale.getChannels().empty());
    ASSERT_EQ(scale.getDatasets().size(), 1u);
    EXPECT_EQ(scale.getDatasets()[0].fileId, 2);
    EXPECT_EQ(scale.getVirtualChannels().size(), 1u);
    EXPECT_TRUE(scale.isModified());
}

TEST(DigitalAnalogScale, FilteredExport)
{
    auto scale = frontendScale();
    scale->getChannels()[1].serial = "a1";
    const pt::ptree exported = xmlTree(scale->toXml({}, {"A1"}));
    EXPECT_EQ(exported.get_child("options.channels").count("channel"), 1u);
    // The decimal places are not part of the XML export.
    EXPECT_FALSE(exported.get_child_optional("options.decimalplaces"));
}
