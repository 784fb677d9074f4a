/*
 * Tests CProjectSettings, a settings document that reads stored JSON text or property trees into a
 * rate, a single flag, a language, trigger settings, virtual channels and a list of device entries
 * with their channels. It also renders those values back to text and tracks whether anything
 * changed. Most tests load a fixture through setData and then call setModified(false), so that a
 * later isModified check reflects only the call under test. Device entries are addressed by sensor
 * id and duplicate index. Reading accepts both the array form of JSON and the keyed form sent to
 * the front end or read from XML.
 */
#include "database/ProjectSettings.h"

#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/database/Fixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pt = boost::property_tree;
using database::ChannelSettings;
using database::CProjectSettings;
using database::DeviceSettings;
using testsupport::jsonText;
using testsupport::parseJson;

namespace {

// Collects the child keys in their order, so tests can check key names and order together; array
// items show up as empty keys.
std::vector<std::string> keysOf(const pt::ptree& tree)
{
    std::vector<std::string> keys;
    for (const auto& item : tree)
        keys.push_back(item.first);
    return keys;
}

// Only the number is set; every other field keeps the ChannelSettings default, which several tests
// compare whole records against.
ChannelSettings channel(int number)
{
    ChannelSettings entry;
    entry.number = number;
    return entry;
}

// Mode and special parameters keep the DeviceSettings defaults.
DeviceSettings device(int sensorId, int duplicateIndex, std::vector<ChannelSettings> channels = {})
{
    DeviceSettings entry;
    entry.sensorId = sensorId;
    entry.duplicateIndex = duplicateIndex;
    entry.channels = std::move(channels);
    return entry;
}

// A document that went through the store: loaded, then saved.
std::unique_ptr<CProjectSettings> loaded(const std::string& text)
{
    auto settings = std::make_unique<CProjectSettings>();
    settings->setData(text.c_str(), static_cast<int>(text.size()));
    // Reading text marks the document modified, so the flag is cleared here to give each test a
    // document with no pending change.
    settings->setModified(false);
    return settings;
}

}  // namespace

// ---- document ----

TEST(ProjectSettings, NewDocumentRendersItsDefaults)
{
    CProjectSettings settings;
    EXPECT_EQ(settings.getFileType(), database::kFileSettings);
    EXPECT_EQ(settings.getName(), "settings");
    EXPECT_FALSE(settings.isModified());
    EXPECT_FLOAT_EQ(settings.getRateInHz(), 1.0f);
    EXPECT_FALSE(settings.isSingle());
    EXPECT_EQ(settings.getLanguage(), "en");
    EXPECT_TRUE(settings.getTriggerSettings().empty());
    EXPECT_TRUE(settings.getVirtualChannels().empty());

    const std::string text = settings.getData();
    // The rendered text must match the fixture byte for byte, formatting included.
    EXPECT_EQ(text, readDatabaseFixture("settings_default.json"));
    EXPECT_EQ(settings.getDataLength(), static_cast<int>(text.size()));
    EXPECT_FALSE(settings.isModified());  // rendering is no change

    EXPECT_EQ(settings.getMetaData(), "");
    EXPECT_EQ(settings.getMetaDataXML(), "");
    EXPECT_TRUE(settings.getMetaTree().empty());
    // This document ignores metadata: the setter leaves the getter empty and does not set the
    // modified flag.
    settings.setMetaData("{\"a\":\"1\"}");
    EXPECT_EQ(settings.getMetaData(), "");
    EXPECT_FALSE(settings.isModified());
}

TEST(ProjectSettings, StoredDocumentReadsBackAndRendersTheSameText)
{
    const std::string stored = readDatabaseFixture("settings_full.json");
    CProjectSettings settings;
    settings.setData(stored.c_str(), static_cast<int>(stored.size()));
    // Reading a stored document counts as a change, even into a fresh object.
    EXPECT_TRUE(settings.isModified());

    EXPECT_FLOAT_EQ(settings.getRateInHz(), 2.5f);
    EXPECT_TRUE(settings.isSingle());
    EXPECT_EQ(settings.getLanguage(), "de");
    EXPECT_EQ(settings.getTriggerSettings().get<std::string>("level"), "0.5");
    EXPECT_EQ(settings.getVirtualChannels().get_child("vchannels").size(), 1u);

    const auto devices = settings.getDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].sensorId, 7);
    EXPECT_EQ(devices[0].duplicateIndex, 0);
    EXPECT_EQ(devices[0].mode, 2);
    EXPECT_EQ(devices[0].specialParams.get<std::string>("mode"), "2");
    ASSERT_EQ(devices[0].channels.size(), 2u);
    const ChannelSettings& first = devices[0].channels[0];
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(first.range, 1);
    EXPECT_EQ(first.decimalPlaces, 3);
    EXPECT_EQ(first.averaging, 4);
    EXPECT_EQ(first.sampleType, 2);
    EXPECT_EQ(first.acDc, 1);
    EXPECT_EQ(first.channelMode, 1);
    EXPECT_EQ(first.color, "#FF0000");
    EXPECT_FLOAT_EQ(first.tare, 0.1f);
    // A color holding a quote, a backslash and a slash reads back unescaped; the next comparison
    // shows that rendering restores the same escapes.
    EXPECT_EQ(devices[0].channels[1].color, "a\"b\\c/d");
    // A device without channel entries is kept with its special parameters.
    EXPECT_EQ(devices[1].sensorId, 9);
    EXPECT_EQ(devices[1].duplicateIndex, 1);
    EXPECT_TRUE(devices[1].channels.empty());

    // The round trip must reproduce the fixture exactly, including number texts such as "2.5".
    EXPECT_EQ(std::string(settings.getData()), stored);

    // Copies are deep and render the same text.
    std::unique_ptr<database::DBFile> copy(settings.clone());
    auto& clone = dynamic_cast<CProjectSettings&>(*copy);
    EXPECT_EQ(clone.getDevices(), devices);
    EXPECT_EQ(std::string(clone.getData()), stored);
    // Changing the clone's mode leaves the original at 2, so the device list is not shared.
    clone.setDeviceMode(7, 0, 5);
    EXPECT_EQ(settings.getDevices()[0].mode, 2);

    // The reader appends: applying the document again doubles the list.
    settings.setData(parseJson(stored));
    EXPECT_EQ(settings.getDevices().size(), 4u);
}

TEST(ProjectSettings, MissingValuesKeepTheCurrentState)
{
    auto settings = loaded(readDatabaseFixture("settings_full.json"));
    // The first argument is the single flag, which getInfoTree later renders as "single".
    settings->setRate(true, 5.0f);
    // An empty object is no error, so the call reports true.
    EXPECT_TRUE(settings->setData(parseJson("{}")));
    EXPECT_FLOAT_EQ(settings->getRateInHz(), 5.0f);
    // Unlike the rate and language, the single flag does not keep its value: after reading the
    // empty object it is false, although setRate set it to true.
    EXPECT_FALSE(settings->isSingle());
    EXPECT_EQ(settings->getLanguage(), "de");
    EXPECT_EQ(settings->getDevices().size(), 2u);
    EXPECT_EQ(settings->getTriggerSettings().get<std::string>("type"), "edge");
    EXPECT_EQ(settings->getVirtualChannels().get_child("vchannels").size(), 1u);
    EXPECT_TRUE(settings->isModified());

    // An unreadable rate keeps the rate too; an empty language is not usable.
    EXPECT_FALSE(settings->setData(parseJson(R"({"settings":{"rateinhz":"fast","language":""}})")));
    EXPECT_FLOAT_EQ(settings->getRateInHz(), 5.0f);
    EXPECT_EQ(settings->getLanguage(), "");
}

TEST(ProjectSettings, UnusableRatesSurviveStoring)
{
    // NaN, zero and a negative rate are each stored, read back and rendered again.
    for (float rate : {std::numeric_limits<float>::quiet_NaN(), 0.0f, -2.0f}) {
        CProjectSettings settings;
        settings.setRate(false, rate);
        const std::string stored = settings.getData();
        CProjectSettings reloaded;
        // Reading the stored rate reports false, but the reloaded document still renders the same
        // text, and a NaN rate stays NaN.
        EXPECT_FALSE(reloaded.setData(parseJson(stored))) << stored;
        EXPECT_EQ(std::isnan(reloaded.getRateInHz()), std::isnan(rate));
        EXPECT_EQ(std::string(reloaded.getData()), stored);
    }
}

TEST(ProjectSettings, DeviceAndChannelItemsFallBackToTheirOtherKeys)
{
    struct Case {
        const char* item;
        int duplicateIndex;
        int mode;
        int number;
    };
    // Traced: "duplicate" -1 reads as 0; "duplicate" 2 wins over "duplicatedeviceid" 4; without
    // "duplicate" the index comes from "duplicatedeviceid" (4); an unreadable "duplicate" falls
    // back to "duplicatedeviceid" -2, which stays negative. "channel" wins over "number" unless it
    // is -1; with neither key the number is -1, and a missing mode is -1.
    const Case cases[] = {
        {R"({"sensorid":"3","duplicate":"-1","channels":[{"number":"3"}]})", 0, -1, 3},
        {R"({"sensorid":"3","duplicate":"2","duplicatedeviceid":"4","mode":"1","channels":[{"channel":"5","number":"3"}]})",
         2, 1, 5},
        {R"({"sensorid":"3","duplicatedeviceid":"4","channels":[{"range":"2"}]})", 4, -1, -1},
        {R"({"sensorid":"3","duplicate":"x","duplicatedeviceid":"-2","channels":[{"channel":"-1","number":"6"}]})",
         -2, -1, 6},
    };
    for (const Case& c : cases) {
        pt::ptree tree;
        // An item pushed under an empty key is how a property tree holds a JSON array element.
        tree.put_child("settings.dev.devices", pt::ptree());
        tree.get_child("settings.dev.devices").push_back({"", parseJson(c.item)});
        CProjectSettings settings;
        settings.setData(tree);
        ASSERT_EQ(settings.getDevices().size(), 1u) << c.item;
        const DeviceSettings entry = settings.getDevices()[0];
        EXPECT_EQ(entry.sensorId, 3) << c.item;
        EXPECT_EQ(entry.duplicateIndex, c.duplicateIndex) << c.item;
        EXPECT_EQ(entry.mode, c.mode) << c.item;
        ASSERT_EQ(entry.channels.size(), 1u) << c.item;
        EXPECT_EQ(entry.channels[0].number, c.number) << c.item;
    }

    // Missing channel values take the record's defaults.
    CProjectSettings settings;
    // The device has no sensorid and its channel has only a number.
    settings.setData(parseJson(R"({"settings":{"dev":{"devices":[{"channels":[{"channel":"1"}]}]}}})"));
    ChannelSettings expected;
    expected.number = 1;
    EXPECT_EQ(settings.getDevices()[0].channels[0], expected);
}

TEST(ProjectSettings, KeyedFormIsWrittenForTheFrontEndAndReadBack)
{
    auto settings = loaded(readDatabaseFixture("settings_full.json"));
    // Building the front-end tree is read-only and leaves the modified flag unset.
    const pt::ptree frontend = settings->toFrontendTree();
    EXPECT_FALSE(settings->isModified());

    const pt::ptree& devices = frontend.get_child("settings.dev.devices");
    // Array items get named keys in this form: "device" for each device and "channel" for each
    // channel.
    EXPECT_EQ(keysOf(devices), (std::vector<std::string>{"device", "device"}));
    const pt::ptree& first = devices.front().second;
    // The duplicate index is written as "duplicatedeviceid", and the keys follow this fixed order.
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"sensorid", "duplicatedeviceid", "mode", "specialparams", "channels"}));
    EXPECT_EQ(keysOf(first.get_child("channels")), (std::vector<std::string>{"channel", "channel"}));
    EXPECT_EQ(keysOf(first.get_child("channels").front().second),
              (std::vector<std::string>{"channel", "range", "decimalplaces", "averaging", "sampletype", "acdc", "tare",
                                        "channelmode", "color"}));
    // Arrays nested in the special parameters are keyed as well.
    EXPECT_EQ(keysOf(first.get_child("specialparams.channels")), (std::vector<std::string>{"channel", "channel"}));
    EXPECT_EQ(frontend.get<std::string>("settings.rateinhz"), "2.5");
    EXPECT_EQ(frontend.get<std::string>("settings.triggersettings.type"), "edge");

    // The keyed tree reads into the same entries; special parameters are
    // kept as they come.
    CProjectSettings reread;
    EXPECT_TRUE(reread.setData(frontend));
    auto expected = settings->getDevices();
    // Rereading keeps the keyed special parameters as given, so the expected first entry takes the
    // keyed subtree in place of the array form.
    expected[0].specialParams = first.get_child("specialparams");
    EXPECT_EQ(reread.getDevices(), expected);
}

TEST(ProjectSettings, SpecialParametersInBothForms)
{
    DeviceSettings entry = device(1, 0);
    entry.specialParams = parseJson(R"({"channels":[{"unit":"1"},{"unit":"2"}],"mode":"4"})");
    // Passing false returns the special parameters unchanged in array form.
    const pt::ptree arrayForm = CProjectSettings::getSpecialParamsTree(entry, false);
    EXPECT_EQ(arrayForm, entry.specialParams);

    // Passing true returns a keyed copy; the entry's own tree keeps empty keys, as the check below
    // it shows.
    const pt::ptree keyed = CProjectSettings::getSpecialParamsTree(entry, true);
    EXPECT_EQ(keysOf(keyed), (std::vector<std::string>{"channels", "mode"}));
    EXPECT_EQ(keysOf(keyed.get_child("channels")), (std::vector<std::string>{"channel", "channel"}));
    EXPECT_EQ(keyed.get_child("channels").back().second.get<std::string>("unit"), "2");
    EXPECT_EQ(keysOf(entry.specialParams.get_child("channels")), (std::vector<std::string>{"", ""}));

    // A device without special parameters yields an empty tree even in the keyed form.
    EXPECT_TRUE(CProjectSettings::getSpecialParamsTree(device(1, 0), true).empty());
}

TEST(ProjectSettings, KeyedVirtualChannelsAreStoredAsAList)
{
    std::istringstream in(readDatabaseFixture("settings_keyed_vchannels.xml"));
    pt::ptree tree;
    // Trimming whitespace keeps indentation out of the values; repeated XML elements carry names
    // where JSON would have empty keys.
    pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);

    CProjectSettings settings;
    EXPECT_TRUE(settings.setData(tree));
    EXPECT_FLOAT_EQ(settings.getRateInHz(), 10.0f);
    // Both virtual channels of the export come back, not only the first.
    EXPECT_EQ(jsonText(settings.getVirtualChannels()), readDatabaseFixture("settings_keyed_vchannels_stored.json"));

    // The array form is taken as it is.
    const pt::ptree list = parseJson(R"({"settings":{"virtualchannels":{"vchannels":[{"name":"v3"}]}}})");
    // A tree already in array form is stored as it is and returned unchanged.
    settings.setData(list);
    EXPECT_EQ(settings.getVirtualChannels(), list.get_child("settings.virtualchannels"));
}

TEST(ProjectSettings, InfoTreesCarryTheStoredTextsVerbatim)
{
    CProjectSettings settings;
    settings.setRate(true, 0.5f);
    settings.setTriggerSettings(parseJson(R"({"level":"1"})"));
    settings.setModified(false);

    // The info tree carries the trigger and virtual channel settings as JSON strings, not as
    // subtrees.
    const pt::ptree info = settings.getInfoTree();
    EXPECT_EQ(keysOf(info.get_child("settings")),
              (std::vector<std::string>{"rateinhz", "single", "language", "trigger", "virtualchannel"}));
    EXPECT_EQ(info.get<std::string>("settings.rateinhz"), "0.5");
    EXPECT_EQ(info.get<std::string>("settings.single"), "true");
    // A non-empty trigger is pretty-printed with four-space indentation and a closing newline,
    // while empty virtual channels give the bare "{}".
    EXPECT_EQ(info.get<std::string>("settings.trigger"), "{\n    \"level\": \"1\"\n}\n");
    EXPECT_EQ(info.get<std::string>("settings.virtualchannel"), "{}");
    // The copy equals the tree, and neither call changes the modified flag.
    EXPECT_EQ(settings.getInfoTreeCopy(), info);
    EXPECT_FALSE(settings.isModified());
}

TEST(ProjectSettings, SettersMarkTheDocumentModified)
{
    // Each setter runs on a fresh document, so any change to the flag comes from that call alone.
    const std::vector<std::pair<const char*, std::function<void(CProjectSettings&)>>> setters = {
        {"setRate", [](CProjectSettings& s) { s.setRate(false, 1.0f); }},
        {"setLanguage", [](CProjectSettings& s) { s.setLanguage("fr"); }},
        {"setTriggerSettings", [](CProjectSettings& s) { s.setTriggerSettings(pt::ptree()); }},
        {"setVirtualChannels", [](CProjectSettings& s) { s.setVirtualChannels(pt::ptree()); }},
    };
    for (const auto& [name, set] : setters) {
        CProjectSettings settings;
        set(settings);
        EXPECT_TRUE(settings.isModified()) << name;
    }

    CProjectSettings settings;
    // Setting the language the document already has is no change.
    settings.setLanguage("en");  // the language it already has
    EXPECT_FALSE(settings.isModified());
    settings.setLanguage("fr");
    EXPECT_EQ(settings.getLanguage(), "fr");
    // Rendering the text does not clear the pending change.
    settings.getData();
    EXPECT_TRUE(settings.isModified());
}

TEST(ProjectSettings, FaultyInputChangesNothing)
{
    const std::string stored = readDatabaseFixture("settings_full.json");

    // Malformed JSON: the parse error reaches the caller and the lock is free.
    {
        // The parse error propagates out of setData, the flag stays cleared and the stored text
        // still renders.
        auto settings = loaded(stored);
        EXPECT_THROW(settings->setData(std::string("{\"settings\":")), pt::json_parser_error);
        EXPECT_FALSE(settings->isModified());
        EXPECT_EQ(std::string(settings->getData()), stored);
    }

    // Subtrees that JSON cannot hold (as trees read from XML may carry).
    pt::ptree valueWithChildren;
    valueWithChildren.put_value("text");
    valueWithChildren.put("a", "1");
    pt::ptree plainValue;
    plainValue.put_value("text");
    // The path text is only a label; the device case is built by the branch below, because an
    // array item cannot be addressed by a dotted path.
    const std::vector<std::pair<std::string, pt::ptree>> faults = {
        {"settings.dev.devices..specialparams", valueWithChildren},
        {"settings.triggersettings", plainValue},
        {"settings.virtualchannels", valueWithChildren},
    };
    for (const auto& [path, subtree] : faults) {
        auto settings = loaded(stored);
        // Readable values come along with each faulty subtree; since the rendered text stays the
        // stored one, the rate 3 and the language "it" are not applied either.
        pt::ptree tree = parseJson(R"({"settings":{"rateinhz":"3","language":"it"}})");
        // A match at position 0 is a prefix test.
        if (path.rfind("settings.dev", 0) == 0) {
            pt::ptree item;
            item.put("sensorid", "4");
            item.add_child("specialparams", subtree);
            // put_child returns the new empty child, and the item is pushed into it under an empty
            // key, as a JSON array element.
            tree.put_child("settings.dev.devices", pt::ptree()).push_back({"", item});
        } else {
            tree.put_child(path, subtree);
        }
        EXPECT_THROW(settings->setData(tree), pt::json_parser_error) << path;
        EXPECT_FALSE(settings->isModified()) << path;
        EXPECT_EQ(std::string(settings->getData()), stored) << path;
    }

    // The setters refuse such trees and keep their text.
    CProjectSettings settings;
    settings.setTriggerSettings(parseJson(R"({"level":"1"})"));
    settings.setModified(false);
    // Both setters throw the JSON writer's error, and the previous trigger text, the empty virtual
    // channels and the cleared flag all remain.
    EXPECT_THROW(settings.setTriggerSettings(valueWithChildren), pt::json_parser_error);
    EXPECT_THROW(settings.setVirtualChannels(plainValue), pt::json_parser_error);
    EXPECT_EQ(settings.getTriggerSettings().get<std::string>("level"), "1");
    EXPECT_TRUE(settings.getVirtualChannels().empty());
    EXPECT_FALSE(settings.isModified());
}

TEST(ProjectSettings, TextFormReadsNoFurtherThanItsLength)
{
    // A blob of the store need not end in a NUL.
    const std::string text = R"({"settings":{"rateinhz":"4","language":"fr"}})";
    const std::string buffer = text + "trailing bytes";
    CProjectSettings settings;
    // The length stops the parse before the trailing bytes, which are not JSON.
    settings.setData(buffer.c_str(), static_cast<int>(text.size()));
    EXPECT_FLOAT_EQ(settings.getRateInHz(), 4.0f);
    EXPECT_EQ(settings.getLanguage(), "fr");

    settings.setModified(false);
    // A null pointer with zero length reads nothing: the language stays and the flag stays
    // cleared.
    settings.setData(static_cast<const char*>(nullptr), 0);
    EXPECT_FALSE(settings.isModified());
    EXPECT_EQ(settings.getLanguage(), "fr");
}

// ---- device and channel entries ----

TEST(DeviceSettings, SetDeviceAppendsOrMerges)
{
    CProjectSettings settings;
    DeviceSettings given = device(7, -1);
    given.specialParams.put("mode", "1");
    // setDevice takes the entry by reference and turns its duplicate index -1 into 0 in the
    // caller's object too.
    settings.setDevice(given);
    EXPECT_EQ(given.duplicateIndex, 0);  // the caller's entry too
    EXPECT_TRUE(settings.isModified());
    ASSERT_EQ(settings.getDevices().size(), 1u);
    EXPECT_EQ(settings.getDevices()[0], given);

    // An existing channel 2 keeps its sample type and AC/DC; channel 5 is new.
    settings.setChannelSampleType(7, 0, 2, 3);
    settings.setChannelAcDc(7, 0, 2, 1);
    settings.setChannelRange(7, 0, 9, 4);
    settings.setModified(false);

    ChannelSettings update = channel(2);
    update.range = 6;
    update.averaging = 8;
    update.decimalPlaces = 0;
    update.tare = 1.5f;
    update.channelMode = 2;
    update.color = "#00FF00";
    update.sampleType = 7;
    update.acDc = 7;
    ChannelSettings added = channel(5);
    added.sampleType = 4;
    added.acDc = 1;
    DeviceSettings merge = device(7, -1, {update, added});
    merge.mode = 3;
    merge.specialParams.put("mode", "9");
    // The merge replaces the mode, keeps the stored special parameters ("1", not "9"), takes
    // channel 2's fields apart from sample type and AC/DC, leaves channel 9 alone and appends
    // channel 5 with all its given values.
    settings.setDevice(merge);
    EXPECT_TRUE(settings.isModified());

    ASSERT_EQ(settings.getDevices().size(), 1u);
    const DeviceSettings entry = settings.getDevices()[0];
    EXPECT_EQ(entry.mode, 3);
    EXPECT_EQ(entry.specialParams.get<std::string>("mode"), "1");
    ASSERT_EQ(entry.channels.size(), 3u);
    ChannelSettings merged = update;
    merged.sampleType = 3;
    merged.acDc = 1;
    EXPECT_EQ(entry.channels[0], merged);
    EXPECT_EQ(entry.channels[1].number, 9);  // not mentioned: stays
    EXPECT_EQ(entry.channels[1].range, 4);
    EXPECT_EQ(entry.channels[2], added);

    // Another duplicate index is another device.
    DeviceSettings second = device(7, 1);
    settings.setDevice(second);
    // findDevice returns the position in the list: sensor 7 with duplicate index 1 is the second
    // entry.
    EXPECT_EQ(settings.findDevice(7, 1), 1);
}

TEST(DeviceSettings, ApplyDeviceSettingsFromACommandTree)
{
    CProjectSettings settings;
    // The "serial" key and the channel's "unit" key leave no trace in the entry, a missing mode
    // becomes 0, and the duplicate index -1 becomes 0.
    settings.applyDeviceSettings(parseJson(R"({"sensorid":"7","duplicate":"-1","serial":"X1",
        "channels":[{"channel":"0","decimalplaces":"3","averaging":"2","color":"#112233","tare":"0.25","unit":"4"}]})"));
    EXPECT_TRUE(settings.isModified());
    ASSERT_EQ(settings.getDevices().size(), 1u);
    DeviceSettings entry = settings.getDevices()[0];
    EXPECT_EQ(entry.sensorId, 7);
    EXPECT_EQ(entry.duplicateIndex, 0);
    EXPECT_EQ(entry.mode, 0);
    EXPECT_TRUE(entry.specialParams.empty());
    ChannelSettings expected = channel(0);
    expected.range = -1;  // no "range" in the command
    expected.decimalPlaces = 3;
    expected.averaging = 2;
    expected.color = "#112233";
    expected.tare = 0.25f;
    ASSERT_EQ(entry.channels.size(), 1u);
    EXPECT_EQ(entry.channels[0], expected);

    // "duplicate" wins over "duplicatedeviceid", which is the fallback.
    settings.applyDeviceSettings(parseJson(R"({"sensorid":"7","duplicate":"2","duplicatedeviceid":"0","mode":"5"})"));
    settings.applyDeviceSettings(parseJson(R"({"sensorid":"8","duplicatedeviceid":"3"})"));
    EXPECT_EQ(settings.findDevice(7, 2), 1);
    EXPECT_EQ(settings.getDevices()[1].mode, 5);
    EXPECT_EQ(settings.findDevice(8, 3), 2);

    // A merge keeps the saved special parameters and copies the -1 range.
    settings.saveSensorSettings(7, 0, *core::attachSensor<core::CT4Sensor>(std::make_shared<ScriptedT4Adapter>(), 5));
    const pt::ptree saved = settings.getDevices()[0].specialParams;
    settings.setChannelRange(7, 0, 0, 3);
    // The command lists channel 0 without range or averaging, and the merge copies their -1 over
    // the stored range 3.
    settings.applyDeviceSettings(parseJson(R"({"sensorid":"7","duplicate":"0","channels":[{"channel":"0"}]})"));
    entry = settings.getDevices()[0];
    EXPECT_EQ(entry.specialParams, saved);
    EXPECT_EQ(entry.channels[0].range, -1);
    EXPECT_EQ(entry.channels[0].averaging, -1);
}

TEST(DeviceSettings, SaveSensorSettingsStoresTheSensorTree)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    auto* unit = core::attachSensor<core::CT4Sensor>(adapter, 5);
    const pt::ptree sensorTree = unit->getSettings();

    CProjectSettings settings;
    DeviceSettings existing = device(12, 0, {channel(1)});
    existing.specialParams.put("old", "1");
    settings.setDevices({device(3, 0), existing});
    settings.setModified(false);

    // Duplicate index -3 reaches the existing entry for 12/0: the list keeps two devices and the
    // second one is changed.
    settings.saveSensorSettings(12, -3, *unit);
    EXPECT_TRUE(settings.isModified());
    ASSERT_EQ(settings.getDevices().size(), 2u);
    // The sensor tree replaces the old special parameters outright, and the channel list is left
    // as it was.
    EXPECT_EQ(settings.getDevices()[1].specialParams, sensorTree);  // replaced, not merged
    EXPECT_EQ(settings.getDevices()[1].channels.size(), 1u);

    // An unknown device is appended with the sensor tree as its special parameters.
    settings.saveSensorSettings(13, 2, *unit);
    EXPECT_EQ(settings.findDevice(13, 2), 2);
    EXPECT_EQ(settings.getDevices()[2].specialParams, sensorTree);

    // The sensor tree is stored and read back with the document.
    CProjectSettings reloaded;
    // The string overload of setData reads the rendered document into a fresh object.
    reloaded.setData(std::string(settings.getData()));
    EXPECT_EQ(reloaded.getDevices(), settings.getDevices());
}

TEST(DeviceSettings, AddChannelOnlyAddsNewNumbers)
{
    CProjectSettings settings;
    // Adding a channel to an empty document creates device 4/0, and the new channel has decimal
    // places 1 rather than the record default.
    settings.addChannel(4, 0, 2);
    EXPECT_TRUE(settings.isModified());
    ASSERT_EQ(settings.getDevices().size(), 1u);
    ChannelSettings expected = channel(2);
    expected.decimalPlaces = 1;
    EXPECT_EQ(settings.getDevices()[0].channels, std::vector<ChannelSettings>{expected});

    // A known channel changes nothing, and leaves a pending change pending.
    for (bool modifiedBefore : {false, true}) {
        settings.setModified(modifiedBefore);
        settings.addChannel(4, 0, 2);
        EXPECT_EQ(settings.isModified(), modifiedBefore);
        EXPECT_EQ(settings.getDevices()[0].channels.size(), 1u);
    }
}

TEST(DeviceSettings, ChannelSettersChangeEveryMatchingChannel)
{
    struct Setter {
        const char* name;
        std::function<void(CProjectSettings&, int, int)> set;
        std::function<int(const ChannelSettings&)> get;
    };
    const Setter setters[] = {
        {"range", [](CProjectSettings& s, int n, int v) { s.setChannelRange(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.range; }},
        {"decimal places", [](CProjectSettings& s, int n, int v) { s.setChannelDecimalPlaces(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.decimalPlaces; }},
        {"averaging", [](CProjectSettings& s, int n, int v) { s.setChannelAveraging(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.averaging; }},
        {"sample type", [](CProjectSettings& s, int n, int v) { s.setChannelSampleType(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.sampleType; }},
        {"acdc", [](CProjectSettings& s, int n, int v) { s.setChannelAcDc(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.acDc; }},
        {"channel mode", [](CProjectSettings& s, int n, int v) { s.setChannelMode(1, 0, n, v); },
         [](const ChannelSettings& c) { return c.channelMode; }},
        {"tare", [](CProjectSettings& s, int n, int v) { s.setChannelTare(1, 0, n, static_cast<float>(v)); },
         [](const ChannelSettings& c) { return static_cast<int>(c.tare); }},
    };
    for (const Setter& setter : setters) {
        CProjectSettings settings;
        // Channel 4 appears twice, so the setter must change both entries and leave channel 3
        // equal to a fresh record.
        settings.setDevices({device(1, 0, {channel(4), channel(3), channel(4)})});
        settings.setModified(false);
        setter.set(settings, 4, 9);
        EXPECT_TRUE(settings.isModified()) << setter.name;
        auto channels = settings.getDevices()[0].channels;
        ASSERT_EQ(channels.size(), 3u) << setter.name;
        EXPECT_EQ(setter.get(channels[0]), 9) << setter.name;
        EXPECT_EQ(setter.get(channels[2]), 9) << setter.name;
        EXPECT_EQ(channels[1], channel(3)) << setter.name;

        // A missing device and channel are created around the value.
        CProjectSettings empty;
        // With no device 1/0 in the document, the setter creates it with channel 6.
        setter.set(empty, 6, 9);
        EXPECT_TRUE(empty.isModified()) << setter.name;
        ASSERT_EQ(empty.getDevices().size(), 1u) << setter.name;
        const DeviceSettings created = empty.getDevices()[0];
        EXPECT_EQ(created.sensorId, 1);
        EXPECT_EQ(created.duplicateIndex, 0);
        ASSERT_EQ(created.channels.size(), 1u) << setter.name;
        EXPECT_EQ(setter.get(created.channels[0]), 9) << setter.name;
        // Every other field keeps the record's default (decimal places 2).
        CProjectSettings reference;
        // The reference sets the same value on an existing channel(6), so the created channel may
        // differ from a default record only in the field set.
        reference.setDevices({device(1, 0, {channel(6)})});
        setter.set(reference, 6, 9);
        EXPECT_EQ(created.channels[0], reference.getDevices()[0].channels[0]) << setter.name;
    }
}

TEST(DeviceSettings, ChannelTareLookup)
{
    CProjectSettings settings;
    // Only device 2/1 with channel 0 exists; any other channel or device gives a tare of 0.
    settings.setChannelTare(2, 1, 0, 0.75f);
    EXPECT_FLOAT_EQ(settings.getChannelTare(2, 1, 0), 0.75f);
    EXPECT_FLOAT_EQ(settings.getChannelTare(2, 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(settings.getChannelTare(2, 0, 0), 0.0f);
    EXPECT_EQ(settings.getDevices().size(), 1u);  // lookups create nothing
}

TEST(DeviceSettings, ModeAndRemovalOnlyTouchExistingEntries)
{
    CProjectSettings settings;
    // Setting a mode or removing an entry on a missing device adds nothing and leaves the flag
    // cleared.
    settings.setDeviceMode(5, 0, 2);
    EXPECT_TRUE(settings.getDevices().empty());
    EXPECT_FALSE(settings.isModified());
    settings.removeDevice(5, 0);
    EXPECT_FALSE(settings.isModified());

    DeviceSettings twin = device(5, 0);
    twin.mode = 7;
    settings.setDevices({device(5, 0), device(6, 0), twin, device(5, 1)});
    settings.setModified(false);
    // Only the first entry for 5/0 gets the new mode; the twin at position 2 keeps mode 7.
    settings.setDeviceMode(5, 0, 2);
    EXPECT_TRUE(settings.isModified());
    EXPECT_EQ(settings.getDevices()[0].mode, 2);
    EXPECT_EQ(settings.getDevices()[2].mode, 7);

    settings.setModified(false);
    // Only the first matching entry is removed, so the twin moves up to position 1 and the sensor
    // ids read 6, 5, 5.
    settings.removeDevice(5, 0);
    EXPECT_TRUE(settings.isModified());
    EXPECT_EQ(settings.getDeviceSensorIds(), (std::vector<int>{6, 5, 5}));
    EXPECT_EQ(settings.getDevices()[1].mode, 7);

    // The tree form looks under the "device" key and reads the duplicate index from
    // "duplicatedeviceid".
    settings.removeDevice(parseJson(R"({"device":{"sensorid":"5","duplicatedeviceid":"1"}})"));
    EXPECT_EQ(settings.getDeviceSensorIds(), (std::vector<int>{6, 5}));
    settings.setModified(false);
    // Without the "device" key nothing is found, and the flag stays cleared.
    settings.removeDevice(parseJson(R"({"sensorid":"6","duplicatedeviceid":"0"})"));  // not under "device"
    EXPECT_EQ(settings.getDevices().size(), 2u);
    EXPECT_FALSE(settings.isModified());
}

TEST(DeviceSettings, SetDevicesReplacesTheList)
{
    CProjectSettings settings;
    // -1 means that no entry matches.
    EXPECT_EQ(settings.findDevice(1, 0), -1);
    EXPECT_TRUE(settings.getDeviceSensorIds().empty());

    // Replacing an empty list with an empty list is no change.
    settings.setDevices({});
    EXPECT_FALSE(settings.isModified());

    // Taken as given: no lookups, no change to the duplicate index.
    const std::vector<DeviceSettings> list = {device(1, -1), device(1, -1, {channel(0)})};
    // Both entries keep duplicate index -1, and findDevice returns the first of the two.
    settings.setDevices(list);
    EXPECT_TRUE(settings.isModified());
    EXPECT_EQ(settings.getDevices(), list);
    EXPECT_EQ(settings.findDevice(1, -1), 0);

    // Emptying a filled list is a change to be saved.
    settings.setModified(false);
    settings.setDevices({});
    EXPECT_TRUE(settings.getDevices().empty());
    EXPECT_TRUE(settings.isModified());
}
