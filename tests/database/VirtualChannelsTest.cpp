/*
 * Tests CVirtualChannels, a document that keeps a list of virtual channel bindings, along with the
 * findVirtualChannel lookup. A binding is made either from sensor id, channel and duplicate index,
 * or from a full binding with colour, axis and axis id lists. The tests cover the empty new
 * document, how getData rewrites the stored text as indented JSON, and setData from a tree. They
 * also cover the entry each binding gives in the info tree, the meta data that setters cannot
 * change, and a clone that keeps id and list but not the modified flag.
 */
#include "database/VirtualChannels.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pt = boost::property_tree;
using database::CVirtualChannels;

namespace {

// Returns the single entry under "options.virtualchannels" and records a failure when the list
// does not hold exactly one. On an empty list it returns a static empty tree, so callers can keep
// reading keys without dereferencing begin() of an empty list.
const pt::ptree& onlyEntry(const pt::ptree& info)
{
    const auto& list = info.get_child("options.virtualchannels");
    EXPECT_EQ(list.size(), 1u);
    static const pt::ptree none;
    return list.empty() ? none : list.begin()->second;
}

}  // namespace

TEST(VirtualChannels, NewDocumentIsEmptyAndUnstored)
{
    CVirtualChannels document;
    EXPECT_EQ(document.getFileType(), database::kFileVirtualChannels);
    // Id and data length stay -1 until the document is stored or given data.
    EXPECT_EQ(document.getId(), -1);
    EXPECT_EQ(document.getDataLength(), -1);
    EXPECT_FALSE(document.isModified());
    EXPECT_TRUE(document.getVirtualChannels().empty());

    // getInfoTree and getInfoTreeCopy must agree: device "-1" and a present but empty
    // virtualchannels list.
    for (const pt::ptree& info : {document.getInfoTree(), document.getInfoTreeCopy()}) {
        EXPECT_EQ(info.get<std::string>("device"), "-1");
        ASSERT_TRUE(info.get_child_optional("options.virtualchannels"));
        EXPECT_TRUE(info.get_child("options.virtualchannels").empty());
    }
}

TEST(VirtualChannels, GetDataNormalisesTheBlock)
{
    CVirtualChannels fresh;
    EXPECT_STREQ(fresh.getData(), "{\n}\n");
    EXPECT_TRUE(fresh.isModified());  // the missing block was stored

    CVirtualChannels stored;
    stored.setData(std::string("{\"a\":\"1\"}"));
    stored.setModified(false);
    // Compact stored JSON comes back re-indented by four spaces; the content is unchanged, so the
    // flag stays clear.
    EXPECT_STREQ(stored.getData(), "{\n    \"a\": \"1\"\n}\n");
    EXPECT_FALSE(stored.isModified());

    CVirtualChannels broken;
    broken.setData(std::string("{not json"));
    // Stored text that is not JSON makes getData throw json_parser_error, and the length still
    // counts the nine characters of "{not json".
    EXPECT_THROW(broken.getData(), pt::json_parser_error);
    EXPECT_EQ(broken.getDataLength(), 9);  // left as it was
}

TEST(VirtualChannels, SetDataTreeStoresIndentedJson)
{
    CVirtualChannels document;
    pt::ptree tree;
    // put stores the integer as a string, which is why the output quotes "2".
    tree.put("x", 2);
    EXPECT_TRUE(document.setData(tree));
    EXPECT_TRUE(document.isModified());
    EXPECT_STREQ(document.getData(), "{\n    \"x\": \"2\"\n}\n");
}

TEST(VirtualChannels, AddingKeepsDuplicatesAndTheFlag)
{
    CVirtualChannels document;
    document.addVirtualChannel(5, 1, 0);
    // Both identical bindings are kept, and adding by ids does not set the modified flag.
    document.addVirtualChannel(5, 1, 0);
    EXPECT_FALSE(document.isModified());

    const auto list = document.getVirtualChannels();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& binding : list) {
        EXPECT_EQ(binding.sensorId, 5);
        EXPECT_EQ(binding.channel, 1);
        EXPECT_EQ(binding.duplicateIndex, 0);
    }
}

TEST(VirtualChannels, InfoTreeShowsEachBindingsAxisAndIds)
{
    CVirtualChannels document;
    document.addVirtualChannel(5, 1, 0);
    {
        const pt::ptree info = document.getInfoTree();
        const pt::ptree& entry = onlyEntry(info);
        // A binding added only by ids shows these defaults: array attribute "true", empty colour,
        // label, messgroesse and axis ids, and "0" for einheit, min and max.
        const std::pair<const char*, const char*> defaults[] = {
            {"<xmlattr>.array", "true"}, {"color", ""}, {"axis.label", ""}, {"axis.einheit", "0"},
            {"axis.messgroesse", ""}, {"axis.min", "0"}, {"axis.max", "0"}, {"yaxisid", ""}, {"xaxisid", ""},
        };
        for (const auto& [key, value] : defaults)
            EXPECT_EQ(entry.get<std::string>(key), value) << key;
    }

    CVirtualChannels other;
    database::VEVirtualChannel binding;
    binding.color = "#ff0000";
    binding.axis.label = "U";
    binding.axis.unit = 3;
    binding.axis.min = -1.5f;
    binding.axis.max = 10.0f;
    binding.setYAxisIds("1,2");
    binding.setXAxisIds("0");
    other.addVirtualChannel(binding);
    const pt::ptree info = other.getInfoTree();
    const pt::ptree& entry = onlyEntry(info);
    EXPECT_EQ(entry.get<std::string>("color"), "#ff0000");
    EXPECT_EQ(entry.get<std::string>("axis.label"), "U");
    // The binding's axis.unit appears under "axis.einheit"; the axis id lists appear as the same
    // comma-separated strings.
    EXPECT_EQ(entry.get<int>("axis.einheit"), 3);
    EXPECT_FLOAT_EQ(entry.get<float>("axis.min"), -1.5f);
    EXPECT_FLOAT_EQ(entry.get<float>("axis.max"), 10.0f);
    EXPECT_EQ(entry.get<std::string>("yaxisid"), "1,2");
    EXPECT_EQ(entry.get<std::string>("xaxisid"), "0");
}

TEST(VirtualChannels, MetaIsConstant)
{
    CVirtualChannels document;
    const std::string meta = document.getMetaData();
    EXPECT_EQ(meta, "{\n}\n");
    EXPECT_EQ(document.getMetaDataXML(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");

    document.setMetaData("{\"name\":\"x\"}");
    pt::ptree tree;
    tree.put("a", 1);
    document.setMetaTree(tree);
    EXPECT_EQ(document.getMetaData(), meta);
    EXPECT_FALSE(document.isModified());
    EXPECT_THROW(document.setMetaData("not json"), pt::json_parser_error);
}

TEST(VirtualChannels, CloneCopiesTheListAndIsUnmodified)
{
    CVirtualChannels document;
    document.setId(7);
    document.addVirtualChannel(5, 1, 0);
    document.addVirtualChannel(9, 2, 1);
    ASSERT_TRUE(document.isModified());

    // The source is modified when it is cloned; the copy keeps file type, id 7 and both bindings
    // in order, but starts unmodified.
    std::unique_ptr<database::DBFile> copy(document.clone());
    auto* channels = dynamic_cast<CVirtualChannels*>(copy.get());
    ASSERT_NE(channels, nullptr);
    EXPECT_EQ(channels->getFileType(), database::kFileVirtualChannels);
    EXPECT_EQ(channels->getId(), 7);
    EXPECT_FALSE(channels->isModified());
    const auto list = channels->getVirtualChannels();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].sensorId, 9);
    EXPECT_EQ(list[1].channel, 2);
    EXPECT_EQ(list[1].duplicateIndex, 1);
}

TEST(FindVirtualChannel, FirstBindingWithBothChannelAndName)
{
    auto make = [](int channel, const std::string& name, int sensor) {
        database::VEVirtualChannel binding;
        binding.channel = channel;
        binding.axis.label = name;
        binding.sensorId = sensor;
        return binding;
    };
    const std::vector<database::VEVirtualChannel> list = {make(1, "U", 10), make(2, "U", 20), make(2, "U", 30),
                                                          make(2, "I", 40)};
    // Both channel and label must match, and the first match wins: sensor 20 rather than 30.
    // Channel 1 with "I" matches nothing, and an empty list gives nullptr.
    const auto* found = database::findVirtualChannel(list, 2, "U");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sensorId, 20);
    EXPECT_EQ(database::findVirtualChannel(list, 1, "I"), nullptr);
    EXPECT_EQ(database::findVirtualChannel({}, 1, "U"), nullptr);
}
