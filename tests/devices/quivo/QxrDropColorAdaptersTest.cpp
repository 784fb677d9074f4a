// The drop counter and colorimeter adapters: the drop counter's frame
// decoding, and both adapters against their simulated sensors at the
// transport seam.
#include "devices/quivo/QxrBleColorimeterAdapter.h"
#include "devices/quivo/QxrBleDropCounterAdapter.h"
#include "devices/quivo/QxrDropFrame.h"
#include "tests/devices/quivo/SimulatedSensorBridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using core::CQxrBleColorimeterAdapter;
using core::CQxrBleDropCounterAdapter;
using core::CQxrChannel;
using Message = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

Message withLength(Message m)
{
    // Writes the total size into the length byte; the uint8 cast wraps sizes above 255.
    m[1] = static_cast<std::uint8_t>(m.size());
    return m;
}

// A drop frame: one drop block (time, indicator), the stamp.
Message dropFrame(std::uint32_t ms, std::uint32_t indicator, std::uint32_t stamp = 0, std::uint8_t length = 8)
{
    // The header is B2, a length placeholder, one block with id 1, type 0x60 and its length byte.
    // Then ms, indicator and stamp follow, 4 bytes each, low byte first. For example,
    // dropFrame(1500, 1, 77) has 6 + 12 = 18 bytes, so byte 1 is 18.
    Message m{0xB2, 0, 1, 1, 0x60, length};
    for (std::uint32_t v : {ms, indicator, stamp})
        for (int i = 0; i < 4; ++i)
            m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return withLength(m);
}

// A frame of 16-bit blocks, one value each, then the stamp.
Message wordFrame(std::vector<std::uint16_t> values, std::uint32_t stamp)
{
    // Holds the block count, then ids from 2 upward, then per value a block of type 0x01 with
    // length 2 and the value low byte first. For example, {7000, 1797} gives 3 + 2 + 8 + 4 = 17
    // bytes.
    Message m{0xB2, 0, static_cast<std::uint8_t>(values.size())};
    for (std::size_t i = 0; i < values.size(); ++i)
        m.push_back(static_cast<std::uint8_t>(i + 2));
    for (auto v : values)
        m.insert(m.end(), {0x01, 2, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
    return withLength(m);
}

Message channelInfo(int number, int code)
{
    // A fixed 23-byte B5 reply with the channel number at byte 2 and the code at byte 3.
    return {0xB5, 23, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(code), 0, 0, 0, 0, 0, 0xE8, 0x03,
            0, 0, 0x80, 0xE8, 0x03, 0x80, 0, 0, 0x80, 0xE8, 0x03, 0x80};
}

std::vector<std::int32_t> handOff(core::CQxrBleAdapter& adapter, int* channels = nullptr, int* status = nullptr)
{
    std::vector<std::int32_t> out(4096);
    // On the way in, length is the buffer's capacity; on the way out, it is the number of values
    // written.
    int s = 0, c = 0, length = 4096;
    // A negative result means nothing was handed off, so an empty vector stands for no data.
    if (adapter.getRecordedData(s, c, out.data(), length) < 0)
        return {};
    out.resize(static_cast<std::size_t>(length));
    if (channels)
        *channels = c;
    if (status)
        *status = s;
    return out;
}

}  // namespace

TEST(QxrDropFrame, DecodesDropAndWordBlocksAndRefusesBrokenFrames)
{
    struct Case {
        const char* name;
        Message frame;
        bool ok;
        std::vector<std::int32_t> ints;
        bool hasDrop;
        std::uint32_t stamp;
    };
    // A 3-byte block of type 0x01 decodes as 0x1234 and then the odd byte 0x56; the stamp is 9.
    Message oddBlock{0xB2, 0, 1, 2, 0x01, 3, 0x34, 0x12, 0x56, 9, 0, 0, 0};
    // The block claims 6 bytes, but only 7 bytes follow it, and the stamp needs 4 of them.
    Message pastEnd{0xB2, 0, 1, 2, 0x01, 6, 1, 2, 3, 4, 0, 0, 0};
    const std::vector<Case> cases = {
        {"drop with indicator 1", dropFrame(1500, 1, 77), true, {1500, 1}, true, 77},
        // A drop block takes eight data bytes whatever its length byte says.
        {"drop whose length byte lies", dropFrame(20, 0, 5, 2), true, {20, 0}, true, 5},
        {"two word blocks", wordFrame({7000, 1797}, 0x01020304), true, {7000, 1797}, false, 0x01020304},
        {"odd byte count", withLength(oddBlock), true, {0x1234, 0x56}, false, 9},
        {"block running into the stamp", withLength(pastEnd), false, {}, false, 0},
        {"length byte not the frame's", Message{0xB2, 40, 0, 0, 0, 0, 0}, false, {}, false, 0},
        {"no stamp", Message{0xB2, 5, 0, 0, 0}, false, {}, false, 0},
    };
    for (const Case& c : cases) {
        core::qxr::DropFrame frame;
        EXPECT_EQ(core::qxr::decodeDropFrame(c.frame, frame), c.ok) << c.name;
        // Failed decodes are still checked: ints must be empty and hasDrop false.
        EXPECT_EQ(frame.ints, c.ints) << c.name;
        EXPECT_EQ(frame.hasDrop, c.hasDrop) << c.name;
        if (c.ok) {
            EXPECT_EQ(frame.stamp, c.stamp) << c.name;
        }
    }
}

class DropCounterAdapterTest : public ::testing::Test {
protected:
    DropCounterAdapterTest()
    {
        // Records each call and answers the shared channel only for codes in known.
        bridge.adapter->setChannelCallback([this](int code, int index) -> CQxrChannel* {
            calls.emplace_back(code, index);
            return known.count(code) ? &channel : nullptr;
        });
    }
    // Removes the callback, which captures this, before the members go.
    ~DropCounterAdapterTest() override { bridge.adapter->setChannelCallback({}); }

    quivotest::SimulatedSensorBridge<CQxrBleDropCounterAdapter> bridge{11036};
    // Bound after bridge is built, since bridge is declared first.
    CQxrBleDropCounterAdapter& adapter = *bridge.adapter;
    CQxrChannel channel{nullptr, 1};
    std::set<int> known{0x60, 0x14, 0x40};
    std::vector<std::pair<int, int>> calls;
};

TEST_F(DropCounterAdapterTest, ModeAndDetectorCommands)
{
    EXPECT_EQ(adapter.sendModeCommand(1, 1), std::make_pair(1, 1));  // the DB reply
    adapter.sendDetectorSetting(20);
    // 20 is sent as the byte 0x14.
    EXPECT_EQ(bridge.texts(), (std::vector<std::string>{"cb040101", "c70314"}));
    bridge.sensor.inspectKind([](sim::CQuivoKindBehaviour* kind) { ASSERT_TRUE(kind); });
    // A value outside a byte sends nothing.
    EXPECT_EQ(adapter.sendModeCommand(1, 300), std::make_pair(1, -1));
    EXPECT_EQ(bridge.texts().size(), 2u);
}

TEST_F(DropCounterAdapterTest, ChannelRepliesGoThroughTheCallbackThreeAtATime)
{
    // The A502 request makes the sensor send three channel replies. Each reaches the callback with
    // indexes 0 to 2, and afterwards the counter is back at 3.
    EXPECT_EQ(adapter.sensorModeChanged(1, 0, 0), 0);
    EXPECT_EQ(bridge.texts(), std::vector<std::string>{"a502"});
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0x60, 0}, {0x14, 1}, {0x40, 2}}));
    EXPECT_EQ(adapter.pendingChannelReplies(), 3);
    EXPECT_EQ(channel.getCalibration().channelNumber, 3);  // the last reply configured it

    // Fed one by one: the third that finds a channel completes the request;
    // an unknown code changes nothing.
    EXPECT_EQ(adapter.onDataReceived(channelInfo(1, 0x60)), -1);
    EXPECT_EQ(adapter.onDataReceived(channelInfo(9, 0x33)), -1);
    // Only replies whose code finds a channel are counted, so one known reply leaves 2, and the
    // unknown 0x33 changes nothing.
    EXPECT_EQ(adapter.pendingChannelReplies(), 2);
    EXPECT_EQ(adapter.onDataReceived(channelInfo(2, 0x14)), -1);
    // The third known reply completes the request; it returns 0xB5 and resets the counter to 3.
    EXPECT_EQ(adapter.onDataReceived(channelInfo(3, 0x40)), 0xB5);
    EXPECT_EQ(adapter.pendingChannelReplies(), 3);

    // Without a callback nothing is configured.
    adapter.setChannelCallback({});
    EXPECT_EQ(adapter.onDataReceived(channelInfo(1, 0x60)), -1);
    EXPECT_EQ(adapter.pendingChannelReplies(), 3);
}

TEST_F(DropCounterAdapterTest, RecordedFramesAreHandedOffOneGroupPerFrame)
{
    ASSERT_GE(adapter.startRecording(), 0);
    // The base text "a202" goes out without a unit byte.
    EXPECT_EQ(bridge.texts().back(), "a202");  // no unit: every channel
    // Two sets at 1 Hz; the second has a drop.
    bridge.advance(2000ms);
    int channels = 0, status = -1;
    // The first set: a frame of pH and temperature.
    EXPECT_EQ(handOff(adapter, &channels, &status), (std::vector<std::int32_t>{7000, 1797}));
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(status, 0);
    // The second: the drop passes (1), ends (0), then the set's frame.
    EXPECT_EQ(handOff(adapter, &channels), (std::vector<std::int32_t>{2000, 1, 2000, 0}));
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(handOff(adapter, &channels, &status), (std::vector<std::int32_t>{7000, 1797}));
    EXPECT_EQ(status, 0);  // the stamp of the last frame without a drop before it
    EXPECT_EQ(adapter.frameStamp(), 1u);
    EXPECT_TRUE(handOff(adapter).empty());

    // A frame cut in two is taken when its rest arrives.
    const Message frame = wordFrame({1, 2}, 9);
    // The first 5 bytes are buffered and return -1; the rest completes the frame, which returns
    // 0xB2.
    EXPECT_EQ(adapter.onDataReceived(Message(frame.begin(), frame.begin() + 5)), -1);
    EXPECT_EQ(adapter.onDataReceived(Message(frame.begin() + 5, frame.end())), 0xB2);
    EXPECT_EQ(handOff(adapter), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(adapter.frameStamp(), 9u);
}

TEST_F(DropCounterAdapterTest, AFrameWhileIdleIsDroppedAndTheSensorAskedOnceToStop)
{
    ASSERT_EQ(adapter.getMode(), 0);
    // The stray frame and a channel reply behind it in one notification.
    Message both = dropFrame(5, 1);
    const Message reply = channelInfo(1, 0x60);
    both.insert(both.end(), reply.begin(), reply.end());
    adapter.onDataReceived(both);
    // A frame while idle is not recorded; the adapter sends one a402 stop.
    EXPECT_EQ(bridge.texts(), std::vector<std::string>{"a402"});
    EXPECT_EQ(calls.size(), 1u);  // the reply behind it was still handled
    // One call and 2 pending show that the reply behind the frame was decoded.
    EXPECT_EQ(adapter.pendingChannelReplies(), 2);
    adapter.onDataReceived(dropFrame(6, 0));
    EXPECT_EQ(bridge.texts().size(), 1u);  // asked once until the next start
    EXPECT_TRUE(handOff(adapter).empty());
}

TEST_F(DropCounterAdapterTest, MessagesOfOtherSensorsAreConsumedQuietly)
{
    const Message d2{0xD2, 13, 3, 26, 5, 5, 14, 5, 0, 1, 0, 0, 6};
    const Message event{0xA0, 8, 0xC3, 1, 9, 0, 0, 0};
    // Foreign D2 and A0 messages must produce no listener message and leave the announced length
    // at 0.
    adapter.onDataReceived(d2);
    adapter.onDataReceived(event);
    EXPECT_TRUE(bridge.listener.received().empty());
    EXPECT_EQ(adapter.getAnnouncedLength(), 0);
}

class ColorimeterAdapterTest : public ::testing::Test {
protected:
    ColorimeterAdapterTest()
    {
        bridge.adapter->setChannelCallback([this](int id, int index) -> CQxrChannel* {
            calls.emplace_back(id, index);
            // Answers ids from 135 up, and 0x17 and 0x24.
            return id >= 135 || id == 0x17 || id == 0x24 ? &channel : nullptr;
        });
    }
    ~ColorimeterAdapterTest() override { bridge.adapter->setChannelCallback({}); }

    quivotest::SimulatedSensorBridge<CQxrBleColorimeterAdapter> bridge{10016};
    CQxrBleColorimeterAdapter& adapter = *bridge.adapter;
    CQxrChannel channel{nullptr, 1};
    std::vector<std::pair<int, int>> calls;
};

TEST_F(ColorimeterAdapterTest, ModeSelectionsAndTheChannelsTheSensorAnnounces)
{
    struct Case {
        int mode;
        std::vector<std::string> texts;
        std::vector<int> ids;
    };
    // For each mode, the commands sent and the channel ids the sensor announces. Mode 1 yields the
    // even ids 136 to 146, and mode 3 sends only A502 and keeps mode 0's ids.
    const std::vector<Case> cases = {
        {1, {"0B0302", "0A0301", "A502"}, {136, 138, 142, 144, 146}},
        {2, {"0A0307", "0B0307", "A502"}, {23}},
        {0, {"0B0301", "0A0301", "A502"}, {135, 137, 141, 143, 145}},
        {3, {"A502"}, {135, 137, 141, 143, 145}},  // no such mode: the sensor stays
    };
    for (const Case& c : cases) {
        bridge.clearTexts();
        calls.clear();
        EXPECT_EQ(adapter.sensorModeChanged(1, 0, c.mode), 0);
        EXPECT_EQ(bridge.texts(), c.texts) << c.mode;
        std::vector<int> ids;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ids.push_back(calls[i].first);
            EXPECT_EQ(calls[i].second, static_cast<int>(i));
        }
        EXPECT_EQ(ids, c.ids) << c.mode;
        // After each request the counter is back at 5.
        EXPECT_EQ(adapter.pendingChannelReplies(), 5);
    }
    EXPECT_EQ(bridge.sensor.garbageCount(), 0);
}

TEST_F(ColorimeterAdapterTest, RepliesCompleteAfterFiveOrAtTheFirstTurbidityReply)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(adapter.onDataReceived(channelInfo(i + 1, 136 + 2 * i)), -1);
    EXPECT_EQ(adapter.onDataReceived(channelInfo(9, 0x50)), -1);  // unknown: not counted
    EXPECT_EQ(adapter.pendingChannelReplies(), 1);
    EXPECT_EQ(adapter.onDataReceived(channelInfo(5, 146)), 0xB5);
    EXPECT_EQ(adapter.pendingChannelReplies(), 5);
    EXPECT_EQ(adapter.onDataReceived(channelInfo(1, 135)), -1);
    // After 135 counts one, the 0x17 reply completes the request at once.
    EXPECT_EQ(adapter.onDataReceived(channelInfo(1, 0x17)), 0xB5);
    EXPECT_EQ(adapter.pendingChannelReplies(), 5);
}

TEST_F(ColorimeterAdapterTest, OnlyRatesUpToOneHertzAreOffered)
{
    Message bd(22, 0);
    bd[0] = 0xBD;
    // Byte 20 carries the battery, read back as 80.
    bd[20] = 80;
    for (int code : {6, 9, 10, 23})
        bd.push_back(static_cast<std::uint8_t>(code));
    bd = withLength(bd);
    adapter.onDataReceived(bd);
    // Code 6 is dropped, consistent with only rates up to 1 Hz being kept; feeding the same BD
    // twice gives the same list.
    EXPECT_EQ(adapter.getRateCodes(), (std::vector<int>{9, 10, 23}));  // 23 has no rate: kept
    adapter.onDataReceived(bd);
    EXPECT_EQ(adapter.getRateCodes(), (std::vector<int>{9, 10, 23}));
    EXPECT_EQ(adapter.getBattery(), 80);
    // The simulated sensor offers 10 Hz too; the adapter refuses it.
    adapter.setLocked(true);
    EXPECT_EQ(adapter.getRateCodes(), (std::vector<int>{9, 10, 11, 12}));
    EXPECT_LT(adapter.setMeasuringRateInHz(0, 10.0f, 1), 0);
    EXPECT_GE(adapter.setMeasuringRateInHz(0, 1.0f, 1), 0);
}

TEST_F(ColorimeterAdapterTest, DataFramesAreTheBaseAdapters)
{
    // Mask 31 sets bits 0 to 4, five channels.
    adapter.setChannelMask(0, 31);
    ASSERT_GE(adapter.startRecording(), 0);
    bridge.advance(1000ms);
    // Counts, then the samples of each channel: transmittance raws.
    EXPECT_EQ(handOff(adapter), (std::vector<std::int32_t>{1, 1, 1, 1, 1, 2000, 4000, 6000, 8000, 10000}));
}
