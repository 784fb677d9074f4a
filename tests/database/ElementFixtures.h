#pragma once

#include "database/VisualElement.h"
#include "tests/database/Fixtures.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

// What the tests of the chart kinds (diagram, scope, table, scale) share.
namespace databasetest {

// An exported XML text read back as a tree.
inline boost::property_tree::ptree xmlTree(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree result;
    boost::property_tree::read_xml(in, result);
    return result;
}

// A channel binding of the sensor's channel, with a serial and a stored key.
inline database::CVisualElement::VEChannel channelBinding(int sensorId, int channel, const std::string& serial = "",
                                                          const std::string& key = "")
{
    database::CVisualElement::VEChannel binding;
    binding.sensorId = sensorId;
    binding.channel = channel;
    binding.serial = serial;
    binding.key = key;
    return binding;
}

// A data-file binding of the given file.
inline database::CVisualElement::VEDataset datasetBinding(int fileId, const std::string& key = "")
{
    database::CVisualElement::VEDataset binding;
    binding.fileId = fileId;
    binding.key = key;
    return binding;
}

// The element's stored block, info tree and XML tree against the golden files
// <kind>_options.json, <kind>_info.json and <kind>_xmltree.xml, then the
// text that exportXml() gives against <kind>_export.xml.
template <class Element, class Export>
void expectGoldenForms(Element& element, const std::string& kind, Export exportXml)
{
    EXPECT_EQ(dataText(element), readDatabaseFixture(kind + "_options.json"));
    EXPECT_EQ(testsupport::jsonText(element.getInfoTree()), readDatabaseFixture(kind + "_info.json"));
    EXPECT_EQ(xml(element.getXmlTree()), readDatabaseFixture(kind + "_xmltree.xml"));
    EXPECT_EQ(exportXml(), readDatabaseFixture(kind + "_export.xml"));
}

// A channel entry without a channel number is skipped; the entries after it
// are still read.
template <class Element>
void expectChannelWithoutNumberDoesNotEndReading()
{
    Element element;
    element.setData(testsupport::parseJson(R"({"options":{"channels":[{"bindsensorid":"1"}]}})"));
    EXPECT_TRUE(element.setData(testsupport::parseJson(R"({"options":{"channels":[{"bindsensorid":"1"},{"bindsensorid":"2",
        "bindchannel":"0"}],"datafiles":[{"id":"3"}]}})")));
    EXPECT_EQ(element.getChannels().size(), 2u);
    EXPECT_EQ(element.getDatasets().size(), 1u);
}

}  // namespace databasetest
