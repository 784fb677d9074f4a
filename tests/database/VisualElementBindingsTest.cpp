/*
 * Tests the binding types nested in CVisualElement: the base CChannelFileClass and VEChannel,
 * VEDataset and VEVirtualChannel. It checks their defaults and how each builds its key. It checks
 * the comma-separated y and x axis id lists and what equals and isSame compare. It checks which
 * fields copy construction, assignment and assign carry over or reset, and how a dataset or a
 * channel converts into a virtual channel. fakeContainer gives each binding a distinct container
 * pointer, so container comparisons can be tested without a real container.
 */
#include "database/VisualElement.h"

#include "mathcore/MultiChannelDataRange.h"
#include "tests/database/ElementFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

using database::CVisualElement;
using VEChannel = CVisualElement::VEChannel;
using VEDataset = CVisualElement::VEDataset;
using VEVirtualChannel = CVisualElement::VEVirtualChannel;
using CChannelFileClass = CVisualElement::CChannelFileClass;
using databasetest::channelBinding;

// Bindings only compare and copy their container pointer; a distinct owner
// stands in for each container.
std::shared_ptr<core::CContainer> fakeContainer()
{
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor keeps the int alive as long as any copy of the pointer exists, so
    // each call's address stays unique while in use and is never dereferenced here.
    return std::shared_ptr<core::CContainer>(owner, reinterpret_cast<core::CContainer*>(owner.get()));
}

}  // namespace

TEST(VisualElementBindings, Defaults)
{
    const VEChannel channel;
    // Unset ids are -1; with no stored key, the key is the type name followed by the id, giving
    // "channel-1", "dataset-1" and "virtual-1".
    EXPECT_EQ(channel.getId(), -1);
    EXPECT_EQ(channel.getChannel(), -1);
    EXPECT_EQ(channel.getKey(), "channel-1");
    EXPECT_EQ(channel.getTypeName(), "channel");
    EXPECT_TRUE(channel.isLive());
    EXPECT_TRUE(channel.isStreamed());
    EXPECT_EQ(channel.getMergeMode(), -1);
    EXPECT_EQ(channel.lineType, "line");
    EXPECT_EQ(channel.axis.decimals, 6);
    EXPECT_EQ(channel.width, 0);
    EXPECT_EQ(channel.getContainer(), nullptr);

    const VEDataset dataset;
    EXPECT_EQ(dataset.getId(), -1);
    EXPECT_EQ(dataset.getChannel(), -1);
    EXPECT_EQ(dataset.getKey(), "dataset-1");
    EXPECT_EQ(dataset.getSerial(), "");
    EXPECT_FALSE(dataset.isLive());
    EXPECT_TRUE(dataset.isStreamed());
    EXPECT_EQ(dataset.precision, 6);

    const VEVirtualChannel virtualChannel;
    EXPECT_EQ(virtualChannel.getKey(), "virtual-1");
    EXPECT_TRUE(virtualChannel.isLive());

    // The base class has an empty type name and is not live, unlike channels and virtual channels.
    const CChannelFileClass base;
    EXPECT_EQ(base.getTypeName(), "");
    EXPECT_EQ(base.getId(), -1);
    EXPECT_FALSE(base.isLive());
}

TEST(VisualElementBindings, Keys)
{
    VEChannel channel = channelBinding(12, 3, "A1");
    // The derived key joins "channel", the sensor id and the serial: 12 and "A1" give
    // "channel12A1", and channel number 3 is not part of it.
    EXPECT_EQ(channel.getKey(), "channel12A1");
    channel.setKey("custom");
    EXPECT_EQ(channel.getKey(), "custom");
    EXPECT_EQ(VEChannel(channel).getKey(), "custom");  // copies keep the stored key

    VEDataset dataset;
    dataset.fileId = 5;
    dataset.setKey("ignored");
    EXPECT_EQ(dataset.getKey(), "dataset5");

    VEVirtualChannel virtualChannel;
    virtualChannel.sensorId = 256;
    // A virtual channel's key is "virtual" plus the sensor id; a key set with setKey is used
    // instead and survives a copy.
    EXPECT_EQ(virtualChannel.getKey(), "virtual256");
    virtualChannel.setKey("dataset7");
    EXPECT_EQ(VEVirtualChannel(virtualChannel).getKey(), "dataset7");
}

TEST(VisualElementBindings, AxisIdLists)
{
    struct AddCase {
        const char* list;
        const char* expected;
    } adds[] = {{"1", "1,2"}, {"1,", "1,2"}, {"", "2"}};
    for (const auto& c : adds) {
        CChannelFileClass binding;
        binding.setYAxisIds(c.list);
        binding.addYAxisId("2");
        EXPECT_EQ(binding.getYAxisIds(), c.expected) << c.list;
        binding.setXAxisIds(c.list);
        binding.addXAxisId("2");
        EXPECT_EQ(binding.getXAxisIds(), c.expected) << c.list;
    }

    struct ReplaceCase {
        const char* list;
        const char* expected;
    } replaces[] = {{"1,2,1", "3,2,3"}, {"1,,2", "3,2"}, {"2,", "2,"}, {",1", "3"}, {"11,1", "11,3"}, {"", ""}};
    for (const auto& c : replaces) {
        CChannelFileClass binding;
        binding.setYAxisIds(c.list);
        binding.replaceYAxisId(std::make_pair(std::string("1"), std::string("3")));
        EXPECT_EQ(binding.getYAxisIds(), c.expected) << c.list;
        binding.setXAxisIds(c.list);
        binding.replaceXAxisId(std::make_pair(1, 3));
        EXPECT_EQ(binding.getXAxisIds(), c.expected) << c.list;
    }

    CChannelFileClass binding;
    binding.setYAxisIds("4");
    binding.replaceYAxisId(std::make_pair(4, 7));
    EXPECT_EQ(binding.getYAxisIds(), "7");

    struct HasCase {
        const char* list;
        bool expected;
    } hases[] = {{"11,2", false}, {"2,1", true}, {"", false}, {"1", true}, {" 1", false}};
    for (const auto& c : hases) {
        CChannelFileClass binding;
        binding.setYAxisIds(c.list);
        EXPECT_EQ(binding.hasYAxisId("1"), c.expected) << c.list;
    }
}

TEST(VisualElementBindings, EqualsAndIsSame)
{
    const auto container = fakeContainer();
    VEChannel a = channelBinding(12, 3, "A1");
    a.container = container;
    a.color = "red";

    VEChannel sameButColour = a;
    sameButColour.color = "blue";
    // setOnXAxis(false) repeats a's default, so colour is the only difference, and equals does not
    // compare colour.
    sameButColour.setOnXAxis(false);
    EXPECT_TRUE(a.equals(sameButColour));

    // Each of these changes, on its own, makes equals false.
    const std::vector<std::pair<const char*, std::function<void(VEChannel&)>>> differences = {
        {"serial", [](VEChannel& b) { b.serial = "B2"; }},
        {"x axis", [](VEChannel& b) { b.setOnXAxis(true); }},
        {"channel", [](VEChannel& b) { b.channel = 4; }},
        {"sensor", [](VEChannel& b) { b.sensorId = 13; }},
        {"live", [](VEChannel& b) { b.setLive(false); }},
        {"container", [](VEChannel& b) { b.container = fakeContainer(); }},
    };
    for (const auto& [what, change] : differences) {
        VEChannel b = a;
        change(b);
        EXPECT_FALSE(a.equals(b)) << what;
    }

    // isSame ignores sensor and channel but not the line type.
    VEChannel first = channelBinding(1, 1, "");
    // Serial also differs here ("" versus "X"), and isSame still holds; a different container does
    // not.
    VEChannel second = channelBinding(2, 5, "X");
    EXPECT_TRUE(first.isSame(second));
    second.lineType = "points";
    EXPECT_FALSE(first.isSame(second));
    second.lineType = "line";
    second.container = fakeContainer();
    EXPECT_FALSE(first.isSame(second));
}

TEST(VisualElementBindings, CopiesKeepEveryBindingField)
{
    const auto container = fakeContainer();
    VEChannel channel = channelBinding(12, 3, "A1");
    channel.container = container;
    channel.setKey("k");
    channel.setMergeMode(2);
    channel.setStreamed(false);
    channel.setOnXAxis(true);
    channel.setYAxisIds("1,2");
    channel.range = 4;
    channel.sentIndex = 17;
    channel.lastSent -= std::chrono::seconds(5);

    const VEChannel copy(channel);
    EXPECT_EQ(copy.getKey(), "k");
    EXPECT_EQ(copy.getMergeMode(), 2);
    EXPECT_FALSE(copy.isStreamed());
    EXPECT_TRUE(copy.isOnXAxis());
    EXPECT_EQ(copy.getYAxisIds(), "1,2");
    EXPECT_EQ(copy.range, 4);
    EXPECT_EQ(copy.sentIndex, 17);
    EXPECT_EQ(copy.getContainer(), container);
    EXPECT_GT(copy.lastSent, channel.lastSent);  // the last-send time restarts

    VEChannel assigned;
    assigned = channel;
    EXPECT_EQ(assigned.getKey(), "k");
    EXPECT_EQ(assigned.getMergeMode(), 2);
    EXPECT_EQ(assigned.lastSent, channel.lastSent);

    VEDataset dataset;
    dataset.fileId = 5;
    dataset.setStreamed(false);
    dataset.setMergeMode(2);
    dataset.setKey("k");
    dataset.precision = 3;
    const VEDataset datasetCopy(dataset);
    EXPECT_FALSE(datasetCopy.isStreamed());
    EXPECT_EQ(datasetCopy.getMergeMode(), 2);
    EXPECT_EQ(datasetCopy.key, "k");
    EXPECT_EQ(datasetCopy.precision, 3);
    VEDataset target;
    target.assign(dataset);
    EXPECT_FALSE(target.isStreamed());
    EXPECT_EQ(target.fileId, 5);
    EXPECT_EQ(target.key, "k");

    VEVirtualChannel source;
    int sunk = 0;
    // The copy must carry both std::function members, so calling its sink with 4 reaches the
    // lambda bound to the source.
    source.dataSink = [&sunk](mathcore::MultiChannelDataRange&, int index) { sunk = index; };
    source.bufferIndexes = [] { return std::make_pair(1, 2); };
    source.sourceMode = 3;
    source.setMergeMode(8);
    source.mode = 1;
    source.sentIndex = 9;
    source.sampleCount = 9;
    const VEVirtualChannel virtualCopy(source);
    mathcore::MultiChannelDataRange range;
    virtualCopy.dataSink(range, 4);
    EXPECT_EQ(sunk, 4);
    EXPECT_EQ(virtualCopy.bufferIndexes(), std::make_pair(1, 2));
    EXPECT_EQ(virtualCopy.sourceMode, 3);
    EXPECT_EQ(virtualCopy.getMergeMode(), 8);
    EXPECT_EQ(virtualCopy.mode, 1);
    EXPECT_EQ(virtualCopy.sentIndex, 0);  // the streaming state starts afresh
    EXPECT_EQ(virtualCopy.sampleCount, 0);

    VEVirtualChannel empty;
    // A default virtual channel has empty function members, so calling either throws
    // std::bad_function_call.
    EXPECT_THROW(empty.dataSink(range, 0), std::bad_function_call);
    EXPECT_THROW(empty.bufferIndexes(), std::bad_function_call);
}

TEST(VisualElementBindings, DatasetBecomesVirtualChannel)
{
    VEDataset dataset;
    dataset.fileId = 5;
    dataset.fileName = "Messung";
    dataset.color = "red";
    dataset.width = 3;
    dataset.axis.label = "s";
    dataset.lineType = "points";
    dataset.setStreamed(false);
    dataset.setOnXAxis(true);
    dataset.setYAxisIds("6");
    dataset.setXAxisIds("7");
    dataset.setMergeMode(8);
    dataset.mode = 2;
    dataset.channelMode = 1;
    dataset.container = fakeContainer();

    // Converting a dataset uses file id 5 as both sensor id and channel and the file name as
    // serial. It sets duplicate index -1, unit 0 and not live, giving key "virtual5Messung". The
    // dataset's mode and channelMode move into sourceMode and sourceChannelMode, and the new
    // binding's mode is 0. Display fields, axis ids, merge mode and container carry over.
    const VEVirtualChannel converted(dataset);
    EXPECT_EQ(converted.sensorId, 5);
    EXPECT_EQ(converted.channel, 5);
    EXPECT_EQ(converted.serial, "Messung");
    EXPECT_EQ(converted.duplicateIndex, -1);
    EXPECT_EQ(converted.unit, 0);
    EXPECT_FALSE(converted.isLive());
    EXPECT_EQ(converted.getKey(), "virtual5Messung");
    EXPECT_EQ(converted.color, "red");
    EXPECT_EQ(converted.width, 3);
    EXPECT_EQ(converted.axis.label, "s");
    EXPECT_EQ(converted.lineType, "points");
    EXPECT_FALSE(converted.isStreamed());
    EXPECT_TRUE(converted.isOnXAxis());
    EXPECT_EQ(converted.getYAxisIds(), "6");
    EXPECT_EQ(converted.getXAxisIds(), "7");
    EXPECT_EQ(converted.getMergeMode(), 8);
    EXPECT_EQ(converted.sourceMode, 2);
    EXPECT_EQ(converted.sourceChannelMode, 1);
    EXPECT_EQ(converted.mode, 0);
    EXPECT_EQ(converted.getContainer(), dataset.getContainer());

    dataset.setKey("dataset5");
    // A key stored on the dataset replaces the derived one in the conversion.
    EXPECT_EQ(VEVirtualChannel(dataset).getKey(), "dataset5");
}

TEST(VisualElementBindings, ChannelBecomesVirtualChannel)
{
    VEChannel channel = channelBinding(12, 3, "A1");
    channel.unit = 7;
    channel.unitText = "V";
    channel.duplicateIndex = 1;
    channel.mode = 2;
    channel.channelMode = 4;
    channel.range = 5;
    channel.setLive(false);
    channel.setMergeMode(8);

    // Ids, unit, serial, duplicate index, live flag and merge mode carry over. mode and
    // channelMode move into the source fields, while the virtual channel's own mode, channelMode
    // and range start at 0. The key is derived from sensor id and serial.
    const VEVirtualChannel converted(channel);
    EXPECT_EQ(converted.sensorId, 12);
    EXPECT_EQ(converted.channel, 3);
    EXPECT_EQ(converted.unit, 7);
    EXPECT_EQ(converted.unitText, "V");
    EXPECT_EQ(converted.serial, "A1");
    EXPECT_EQ(converted.duplicateIndex, 1);
    EXPECT_FALSE(converted.isLive());
    EXPECT_EQ(converted.getMergeMode(), 8);
    EXPECT_EQ(converted.sourceMode, 2);
    EXPECT_EQ(converted.sourceChannelMode, 4);
    EXPECT_EQ(converted.mode, 0);
    EXPECT_EQ(converted.channelMode, 0);
    EXPECT_EQ(converted.range, 0);
    EXPECT_EQ(converted.getKey(), "virtual12A1");
}
