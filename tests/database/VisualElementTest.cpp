/*
 * Tests CVisualElement, an element with JSON meta data (name, type, creator, window position) and
 * JSON options (x axis, shared, width). The element also keeps lists of channel, dataset and
 * virtual channel bindings and a set of bound sensors. The tests compare stored texts with fixture
 * files and replay the store's load sequence. They check how setData and setMetaTree read, default
 * and tolerate keys, and when the modified flag changes. They also check what clone and
 * releaseSensors keep or drop, using ScriptedT4Adapter to supply a sensor.
 */
#include "database/VisualElement.h"

#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/database/ElementFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using database::CVisualElement;
using database::ElementType;
using VEChannel = CVisualElement::VEChannel;
using VEDataset = CVisualElement::VEDataset;
using VEVirtualChannel = CVisualElement::VEVirtualChannel;

using databasetest::channelBinding;
using databasetest::dataText;
using databasetest::datasetBinding;
using testsupport::parseJson;

}  // namespace

TEST(VisualElement, NewElementForms)
{
    CVisualElement element;
    EXPECT_EQ(element.getFileType(), 9);
    EXPECT_EQ(element.getType(), database::kElementUnset);
    EXPECT_EQ(element.getMetaData(), readDatabaseFixture("visualelement_default_meta.json"));
    EXPECT_EQ(dataText(element), readDatabaseFixture("visualelement_default_options.json"));
    EXPECT_FALSE(element.isModified()) << "getData leaves the flag alone";
    // The stored length equals the length of the text getData returns, with no terminator counted.
    EXPECT_EQ(element.getDataLength(), static_cast<int>(std::strlen(element.getData())));
    EXPECT_EQ(element.getXAxis().unitText, "0");
    EXPECT_EQ(element.getMaxPoints(), 1000000);
    EXPECT_EQ(element.getConsumerId(), -1);
    EXPECT_TRUE(element.getXAxisFlag());
    EXPECT_FLOAT_EQ(element.getXSpan(), 0.0f);
    EXPECT_FLOAT_EQ(element.getZoomBand(), 0.1f);
}

TEST(VisualElement, StoredFormsRoundTrip)
{
    const std::string meta = readDatabaseFixture("visualelement_meta.json");
    const std::string options = readDatabaseFixture("visualelement_options.json");

    // The store's load sequence.
    CVisualElement element;
    element.setId(21);
    element.setProjectId(2);
    element.setMetaData(meta);
    // Meta data is loaded first so setName can copy the element name read from it; the flag is
    // cleared last so the loaded element starts unmodified.
    element.setName(element.getElementName());
    element.setFileType(9);
    element.setDataLength(static_cast<int>(options.size()));
    element.setData(options.data(), static_cast<int>(options.size()));
    element.setModified(false);

    EXPECT_EQ(element.getElementName(), "Weg & Zeit/1");
    EXPECT_EQ(element.getName(), "Weg & Zeit/1");
    EXPECT_EQ(element.getType(), database::kElementPlain);
    EXPECT_EQ(element.getCreator(), "Lehrer");
    EXPECT_EQ(element.getWindowPosition().index, 2);
    EXPECT_EQ(element.getWindowPosition().width, 2);
    EXPECT_TRUE(element.isShared());
    EXPECT_FLOAT_EQ(element.getXAxis().min, -1.5f);
    EXPECT_EQ(element.getXAxis().unit, -1);
    EXPECT_EQ(element.getXAxis().unitText, "s");
    EXPECT_FLOAT_EQ(element.getXAxisWidth(), 2.5f);

    EXPECT_EQ(element.getMetaData(), meta);
    EXPECT_EQ(element.getMetaDataXML(), readDatabaseFixture("visualelement_meta.xml"));
    EXPECT_EQ(dataText(element), options);
    EXPECT_FALSE(element.isModified());

    const auto info = element.getInfoTree();
    std::vector<std::string> keys;
    for (const auto& [key, value] : info)
        keys.push_back(key);
    // The info tree's top-level keys must come in this order, with windowpositions last.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "creator", "options", "windowpositions"}));
    EXPECT_EQ(info.get<std::string>("id"), "21");
    EXPECT_EQ(info.get<std::string>("options.xaxis.einheit"), "s");
    EXPECT_EQ(info.get<std::string>("windowpositions.width"), "2");
    EXPECT_FALSE(info.get_child_optional("options.width"));
    EXPECT_EQ(element.getXmlTree(), info);
    // rfind from position 0 tests for a prefix: the options XML starts with the declaration, then
    // <options><shared>true</shared>.
    EXPECT_EQ(element.getOptionsXml().rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<options><shared>true</shared>", 0),
              0u);
    EXPECT_EQ(element.getMetaTree(), testsupport::parseJson(meta));
}

TEST(VisualElement, XAxisUnit)
{
    struct Case {
        const char* einheit;
        int unit;
        const char* unitText;
    } cases[] = {{"s", -1, "s"}, {"7", 7, "7"}, {"0", 0, "0"}};
    for (const auto& c : cases) {
        CVisualElement element;
        element.setData(parseJson(std::string(R"({"options":{"xaxis":{"einheit":")") + c.einheit + "\"}}}"));
        EXPECT_EQ(element.getXAxis().unit, c.unit) << c.einheit;
        EXPECT_EQ(element.getXAxis().unitText, c.unitText) << c.einheit;
        EXPECT_TRUE(std::isnan(element.getXAxis().min)) << "missing numbers read as NaN";
        // Written back as read, so a unit text survives store and load.
        EXPECT_EQ(testsupport::parseJson(dataText(element)).get<std::string>("options.xaxis.einheit"), c.einheit);
    }
}

TEST(VisualElement, OptionsSharedAndWidth)
{
    struct SharedCase {
        const char* text;
        bool shared;
    } shares[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"false", false}};
    for (const auto& c : shares) {
        CVisualElement element;
        element.setShared(!c.shared);
        element.setData(parseJson(std::string(R"({"options":{"shared":")") + c.text + "\"}}"));
        EXPECT_EQ(element.isShared(), c.shared) << c.text;
    }

    // A width of "0" or "-3" leaves the flag clear and the stored text equal to the default;
    // "wide" sets the flag and is stored as "nan".
    for (const char* width : {"0", "-3"}) {
        CVisualElement element;
        element.setData(parseJson(std::string(R"({"options":{"width":")") + width + "\"}}"));
        EXPECT_FALSE(element.isModified()) << width;
        EXPECT_EQ(dataText(element), readDatabaseFixture("visualelement_default_options.json")) << width;
    }
    CVisualElement element;
    element.setData(parseJson(R"({"options":{"width":"wide"}})"));
    EXPECT_TRUE(element.isModified());
    EXPECT_EQ(testsupport::parseJson(dataText(element)).get<std::string>("options.width"), "nan");

    CVisualElement unrelated;
    // A tree without "options" is accepted and changes nothing.
    EXPECT_TRUE(unrelated.setData(parseJson(R"({"other":"1"})")));
    EXPECT_FALSE(unrelated.isModified());
}

TEST(VisualElement, DataTextHandling)
{
    CVisualElement element;
    // A stored blob need not end in a NUL.
    const std::string options = readDatabaseFixture("visualelement_options.json") + "garbage";
    // The length leaves out the seven bytes of "garbage", so only the fixture is parsed; loading
    // it sets shared and marks the element modified.
    element.setData(options.data(), static_cast<int>(options.size() - 7));
    EXPECT_TRUE(element.isShared());
    EXPECT_TRUE(element.isModified());

    CVisualElement broken;
    // Incomplete JSON throws json_parser_error and leaves shared at its default.
    EXPECT_THROW(broken.setData("{\"options\":", -1), boost::property_tree::json_parser_error);
    EXPECT_FALSE(broken.isShared());
    // The document lock was released: the next call goes through.
    broken.setData(std::string(R"({"options":{"shared":"true"}})"));
    EXPECT_TRUE(broken.isShared());

    CVisualElement untouched;
    // A null pointer is ignored even with a nonzero length, so the flag stays clear.
    untouched.setData(static_cast<const char*>(nullptr), 4);
    EXPECT_FALSE(untouched.isModified());

    // getData keeps the flag as it was, also when it is set.
    element.setModified(true);
    element.getData();
    EXPECT_TRUE(element.isModified());
}

TEST(VisualElement, MetaTreeReading)
{
    // "name" is read at the top, the rest inside "options".
    CVisualElement element;
    element.setMetaTree(parseJson(R"({"name":"D1","type":"9","options":{"type":"2","author":"Anna",
        "positionIndex":{"index":"-2","width":"0","height":"3"}}})"));
    EXPECT_EQ(element.getElementName(), "D1");
    // The type comes from options.type "2", not from the top-level "9". Index -2 reads as 0 and
    // width 0 as 1; shown and maximized default to false.
    EXPECT_EQ(element.getType(), database::kElementDiagram);
    EXPECT_EQ(element.getCreator(), "Anna");
    const auto position = element.getWindowPosition();
    EXPECT_EQ(position.index, 0);
    EXPECT_EQ(position.width, 1);
    EXPECT_EQ(position.height, 3);
    EXPECT_FALSE(position.shown);
    EXPECT_FALSE(position.maximized);
    EXPECT_TRUE(element.isModified());

    struct CreatorCase {
        const char* json;
        const char* creator;
    } creators[] = {
        {R"({"author":"","creator":"Ben","positionIndex":{}})", "Ben"},
        {R"({"author":"Anna","creator":"Ben","positionIndex":{}})", "Anna"},
        {R"({"positionIndex":{}})", ""},
    };
    for (const auto& c : creators) {
        CVisualElement e;
        e.setMetaTree(parseJson(c.json));
        EXPECT_EQ(e.getCreator(), c.creator) << c.json;
    }

    // A type that names no kind is kept as it was read.
    CVisualElement odd;
    odd.setMetaData(R"({"type":"17","positionIndex":{}})");
    EXPECT_EQ(static_cast<int>(odd.getType()), 17);
}

TEST(VisualElement, LegacyWindowPositions)
{
    struct Case {
        std::vector<int> vals;
        int index, width, height;
    } cases[] = {
        {{1, 2, 4, 5}, 1, 2, 2},
        {{5, 6}, 5, 2, 1},
        {{}, 0, -1, 1},
    };
    for (const auto& c : cases) {
        boost::property_tree::ptree meta;
        meta.put("name", "legacy");
        auto& list = meta.put_child("windowpositions", {});
        for (int val : c.vals) {
            boost::property_tree::ptree position;
            position.put("val", val);
            list.add_child("position", position);
        }
        CVisualElement element;
        element.setMetaTree(meta);
        EXPECT_EQ(element.getWindowPosition().index, c.index);
        EXPECT_EQ(element.getWindowPosition().width, c.width);
        EXPECT_EQ(element.getWindowPosition().height, c.height);
    }

    CVisualElement element;
    // With no position block, setMetaTree throws ptree_bad_path, but name, type and creator read
    // before the throw remain, and width keeps its default of 1.
    EXPECT_THROW(element.setMetaTree(parseJson(R"({"name":"N","type":"3","creator":"C"})")),
                 boost::property_tree::ptree_bad_path);
    EXPECT_EQ(element.getElementName(), "N");
    EXPECT_EQ(element.getType(), database::kElementTable);
    EXPECT_EQ(element.getCreator(), "C");
    EXPECT_EQ(element.getWindowPosition().width, 1);
}

TEST(VisualElement, ChannelList)
{
    CVisualElement plain;
    plain.setType(database::kElementPlain);
    plain.addChannel(channelBinding(12, 1));
    plain.addChannel(channelBinding(12, 1));
    // A plain element drops a second identical binding, while a diagram below keeps bindings that
    // share sensor and channel.
    EXPECT_EQ(plain.getChannels().size(), 1u);

    CVisualElement diagram;
    diagram.setType(database::kElementDiagram);
    diagram.addChannel(channelBinding(12, 1, "", "a"));
    diagram.addChannel(channelBinding(12, 1, "", "b"));
    diagram.addChannel(channelBinding(12, 2, "", "c"));
    diagram.addChannel(channelBinding(13, 1, "", "d"));
    EXPECT_EQ(diagram.getChannels().size(), 4u);

    diagram.setModified(false);
    diagram.removeChannel(channelBinding(12, 3));
    EXPECT_EQ(diagram.getChannels().size(), 4u);
    // Removing a binding that is not in the list still sets the modified flag.
    EXPECT_TRUE(diagram.isModified());

    // Removing by one of the list's own bindings; the rest keep order and keys.
    diagram.removeChannel(diagram.getChannels()[0]);
    // Removal matches on sensor and channel, so bindings "a" and "b" (both 12/1) are removed
    // together.
    ASSERT_EQ(diagram.getChannels().size(), 2u);
    EXPECT_EQ(diagram.getChannels()[0].getKey(), "c");
    EXPECT_EQ(diagram.getChannels()[1].getKey(), "d");
}

TEST(VisualElement, VirtualChannelList)
{
    CVisualElement element;
    for (int sensorId : {256, 5, 256, 7}) {
        VEVirtualChannel binding;
        binding.sensorId = sensorId;
        binding.channel = 0;
        binding.sourceMode = sensorId;
        binding.setKey("key" + std::to_string(sensorId));
        binding.bufferIndexes = [sensorId] { return std::make_pair(sensorId, 0); };
        element.addVirtualChannel(binding);
    }
    // The filter keeps the list's order, not the filter's: {7, 5} answers 5 first. An empty filter
    // returns all four, duplicates included.
    EXPECT_EQ(element.getVirtualChannels({7, 5}).size(), 2u);
    EXPECT_EQ(element.getVirtualChannels({7, 5})[0].sensorId, 5);
    EXPECT_EQ(element.getVirtualChannels(std::vector<int>{}).size(), 4u);

    VEVirtualChannel removed;
    removed.sensorId = 256;
    removed.channel = 0;
    element.removeVirtualChannel(removed);
    auto& list = element.getVirtualChannels();
    // Both 256 bindings go; the survivors keep source mode, key and bufferIndexes function.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].sourceMode, 5);
    EXPECT_EQ(list[0].getKey(), "key5");
    EXPECT_EQ(list[0].bufferIndexes().first, 5);
    EXPECT_EQ(list[1].bufferIndexes().first, 7);
}

TEST(VisualElement, DatasetList)
{
    CVisualElement element;
    for (int fileId : {3, 4, 3, 5})
        element.addDataset(datasetBinding(fileId, "k" + std::to_string(fileId)));
    element.getDatasets()[1].setStreamed(false);

    // File ids 3, 4, 3, 5 are all kept, so the filter {5, 3} returns three.
    EXPECT_EQ(element.getDatasets({5, 3}).size(), 3u);
    const auto shared = element.getDatasetsShared();
    EXPECT_EQ(shared->size(), 4u);

    element.getDataset(4).setMergeMode(8);
    // getDataset returns a reference into the list, so the merge mode set through it shows on list
    // entry 1.
    EXPECT_EQ(element.getDatasets()[1].getMergeMode(), 8);

    const std::size_t before = element.getDatasets().size();
    // An unknown id gives a default binding that is not added to the list; changing it does not
    // affect the next unknown lookup.
    VEDataset& missing = element.getDataset(99);
    EXPECT_EQ(missing.fileId, -1);
    EXPECT_EQ(element.getDatasets().size(), before);
    missing.fileId = 42;
    EXPECT_EQ(element.getDataset(98).fileId, -1) << "every unknown id answers a fresh default";

    element.removeDataset(element.getDatasets()[0]);
    // Removing entry 0 (file id 3) also removes the other id-3 entry; the id-4 entry keeps its
    // streamed flag and key.
    ASSERT_EQ(element.getDatasets().size(), 2u);
    EXPECT_EQ(element.getDatasets()[0].fileId, 4);
    EXPECT_FALSE(element.getDatasets()[0].isStreamed());
    EXPECT_EQ(element.getDatasets()[0].key, "k4");
    element.setModified(false);
    element.removeDataset(77);
    EXPECT_TRUE(element.isModified());
    // The list taken from getDatasetsShared before the removals still holds four entries.
    EXPECT_EQ(shared->size(), 4u) << "the shared list is a copy";
}

TEST(VisualElement, XAxisWidthAndStart)
{
    CVisualElement element;
    element.setXAxisStart(5.0f);
    // The start set before any width reads 0; after setXAxisWidth(0), which leaves the flag clear
    // and makes the width read 0.01, the same start of 5 is kept.
    EXPECT_FLOAT_EQ(element.getXAxisStart(), 0.0f);
    element.setXAxisWidth(0.0f);
    EXPECT_FALSE(element.isModified());

    EXPECT_FLOAT_EQ(element.getXAxisWidth(), 0.01f);
    element.setXAxisStart(5.0f);
    EXPECT_FLOAT_EQ(element.getXAxisStart(), 5.0f);

    database::ChannelAxis axis;
    axis.max = 4.0f;
    element.setModified(false);
    element.setXAxis(axis);
    EXPECT_TRUE(element.isModified());
    // setXAxis sets the flag, but an axis with max 4 does not change the stored width.
    EXPECT_FLOAT_EQ(element.getXAxisWidth(), 0.01f) << "a stored width stays";
}

TEST(VisualElement, CopyLeavesRuntimeStateBehind)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    // Attaches a sensor to the scripted adapter, so addSensor has a live sensor to bind.
    core::attachSensor<core::CT4Sensor>(adapter, 5);

    CVisualElement element;
    element.setMetaData(readDatabaseFixture("visualelement_meta.json"));
    element.setXAxisWidth(3.0f);
    element.addChannel(channelBinding(12, 1, "", "a"));
    element.addDataset(datasetBinding(4));
    element.setConsumerId(7);
    element.setMaxPoints(10);
    element.addSensor(adapter->getSensor());
    element.setId(30);

    std::unique_ptr<database::DBFile> clone(element.clone());
    auto* copy = dynamic_cast<CVisualElement*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getFileType(), 9);
    EXPECT_EQ(copy->getId(), 30);
    // The clone keeps id, file type, meta and options text and both binding lists. It starts
    // unmodified, with consumer id -1, the default 1000000 max points and no bound sensors.
    EXPECT_FALSE(copy->isModified());
    EXPECT_EQ(copy->getMetaData(), element.getMetaData());
    EXPECT_EQ(dataText(*copy), dataText(element));
    EXPECT_EQ(copy->getChannels().size(), 1u);
    EXPECT_EQ(copy->getChannels()[0].getKey(), "a");
    EXPECT_EQ(copy->getDatasets().size(), 1u);
    EXPECT_EQ(copy->getConsumerId(), -1);
    EXPECT_EQ(copy->getMaxPoints(), 1000000);
    EXPECT_TRUE(copy->getBoundSensors().empty());
}

TEST(VisualElement, ReleaseSensors)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    auto* unit = core::attachSensor<core::CT4Sensor>(adapter, 5);
    // Consumer 7 uses channels 0 and 2, and consumer 8 shares channel 2.
    unit->addChannelUser(0, 7);
    unit->addChannelUser(2, 7);
    unit->addChannelUser(2, 8);

    CVisualElement element;
    element.setConsumerId(7);
    element.addSensor(adapter->getSensor());
    element.addSensor(adapter->getSensor());
    element.addSensor(nullptr);
    // The repeated sensor and the null pointer add nothing, leaving one bound sensor.
    EXPECT_EQ(element.getBoundSensors().size(), 1u);

    element.releaseSensors();
    // Releasing removes consumer 7's channel uses, so only channel 2, still used by consumer 8,
    // counts; the sensor itself stays bound.
    EXPECT_EQ(unit->countUsedChannels(), 1);
    EXPECT_EQ(element.getBoundSensors().size(), 1u);

    // A sensor that has gone away is dropped, never reached.
    adapter->setSensor(nullptr);
    element.releaseSensors();
    // Once the adapter holds no sensor, releaseSensors drops the binding from the list.
    EXPECT_TRUE(element.getBoundSensors().empty());
}
