/*
 * Checks the Quivo protocol helpers on hand-built messages: rate codes in both directions, the two
 * signed wire encodings, hex text, and the decoders for channel-information, idle-value and
 * identification replies. The channel-parameter encoder is checked by turning its A6 message into
 * a B5 reply and decoding it back to an equal record. FrameBatch is fed B2 frames from a builder
 * and read through its group, one sample count per channel followed by each channel's samples.
 * Refused inputs are checked to leave hex output, calibration records and the batch as they were.
 */
#include "devices/quivo/QxrProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace core::qxr;
using Message = std::vector<std::uint8_t>;

namespace {

// A B5 reply: channel 2, codes 0xBA and 3, offset 0x8005, raw 100..4000,
// value low +5, value high -5, range 0x800010 / 0x000010.
Message channelInfo()
{
    // Traced: byte 4 gives decimals 3, bytes 5 and 6 the offset 0x8005 read as -5, bytes 7 to 10
    // the raw points 100 and 0x0FA0 = 4000 little-endian, and three-byte groups from byte 11 give
    // 5, -5, 16 and -16.
    return {0xB5, 23, 2, 0xBA, 3, 0x05, 0x80, 100, 0, 0xA0, 0x0F, 0x05, 0x00, 0x80, 0x05, 0x00, 0x00,
            0x10, 0x00, 0x80, 0x10, 0x00, 0x00};
}

}  // namespace

TEST(QxrProtocolTest, RateCodesBothWays)
{
    struct Case {
        int code;
        float hz;
    };
    // Each listed code maps to its rate exactly.
    for (const Case& c : {Case{2, 200.0f}, Case{3, 100.0f}, Case{9, 1.0f}, Case{14, 1.0f / 60.0f}, Case{20, 1000.0f},
                          Case{25, 500.0f}, Case{26, 10000.0f}, Case{29, 100000.0f}, Case{32, 32000.0f}})
        EXPECT_EQ(rateFromCode(c.code), c.hz) << c.code;
    // Codes 1, 22, 23 and 33 have no rate, like those out of range, and give -1.
    for (int code : {-1, 0, 1, 22, 23, 33, 255})
        EXPECT_EQ(rateFromCode(code), -1.0f) << code;
    // Code 14 is the float nearest 1/60, so plain equality holds.
    EXPECT_EQ(rateFromCode(14), 0.016666668f);

    // codeFromRate picks a code for any request: 150 Hz becomes 3, 0.0166 gives 15 while 0.016667
    // stays 14, and NaN, negative and tiny rates give 0.
    const struct {
        float hz;
        int code;
    } requests[] = {{10000.0f, 26}, {20000.0f, 27}, {50000.0f, 28}, {8000.0f, 30},  {16000.0f, 31},
                    {32000.0f, 32}, {100000.0f, 29}, {1000.0f, 20}, {0.5f, 10},     {0.0001f, 0},
                    {1.0f / 60.0f, 14}, {1.0f / 600.0f, 17}, {0.016667f, 14}, {0.0166f, 15},
                    {1.0f / 3600.0f, 19}, {0.2f, 11}, {150.0f, 3}, {std::nanf(""), 0},
                    {-10.0f, 0}};
    for (const auto& r : requests)
        EXPECT_EQ(codeFromRate(r.hz), r.code) << r.hz;
}

TEST(QxrProtocolTest, SignedWireValues)
{
    // In the 16-bit form the top bit marks negative: -5 is 0x8005 and 0x7FFF is 32767.
    EXPECT_EQ(toSignMagnitude16(-5), 0x8005);
    EXPECT_EQ(toSignMagnitude16(5), 0x0005);
    EXPECT_EQ(fromSignMagnitude16(0x8005), -5);
    EXPECT_EQ(fromSignMagnitude16(0x7FFF), 32767);

    // The 24-bit form reverses the sign bit: bit 23 set means non-negative, so 5 is 0x800005, 0 is
    // 0x800000 and -1 is 0x000001; ±8388607 round-trip.
    EXPECT_EQ(toOffset24(-1), 0x000001u);
    EXPECT_EQ(toOffset24(0), 0x800000u);
    EXPECT_EQ(toOffset24(5), 0x800005u);
    EXPECT_EQ(fromOffset24(0x800005), 5);
    EXPECT_EQ(fromOffset24(0x000005), -5);
    for (int v : {0, 1, -1, 4000, -8388607, 8388607})
        EXPECT_EQ(fromOffset24(toOffset24(v)), v) << v;

    // The B5 offset field.
    EXPECT_EQ(fromChannelInfoOffset(0xFFFF), -32767);
    EXPECT_EQ(fromChannelInfoOffset(0x8000), 0);
    EXPECT_EQ(fromChannelInfoOffset(0x7FFF), 1);
    EXPECT_EQ(fromChannelInfoOffset(0x8005), -5);
    EXPECT_EQ(fromChannelInfoOffset(0x1234), 0x1234);
}

TEST(QxrProtocolTest, HexTextInEitherCase)
{
    const Message bytes{0xA7, 0x05, 0x01, 0xAB, 0x0C};
    // The flag picks the output case; parsing accepts either, even mixed within a byte.
    EXPECT_EQ(toHex(bytes, true), "A70501AB0C");
    EXPECT_EQ(toHex(bytes, false), "a70501ab0c");
    Message back;
    ASSERT_TRUE(fromHex("a70501AB0c", back));
    EXPECT_EQ(back, bytes);
    // An odd length, a non-hex digit, a space and a 0x prefix each fail and leave the vector as it
    // was.
    for (const char* bad : {"a", "a7g5", "A7 5", "0x"}) {
        Message untouched{1};
        EXPECT_FALSE(fromHex(bad, untouched)) << bad;
        EXPECT_EQ(untouched, Message{1});
    }
}

TEST(QxrProtocolTest, ChannelInformationFillsTheRecord)
{
    QxrCalibrationRecord record;
    ASSERT_TRUE(decodeChannelInfo(channelInfo(), record));
    EXPECT_EQ(record.channelNumber, 2);
    EXPECT_EQ(record.sampleType, 0xBA);
    EXPECT_EQ(record.decimals, 3);
    EXPECT_EQ(record.rawOffset, -5);
    EXPECT_EQ(record.rawPoint1, 100);
    EXPECT_EQ(record.rawPoint2, 4000);
    EXPECT_EQ(record.valuePoint1, 5);
    EXPECT_EQ(record.valuePoint2, -5);
    EXPECT_EQ(record.rangeMin, 16);
    EXPECT_EQ(record.rangeMax, -16);

    // Longer replies are read; shorter ones and other codes are refused.
    Message longer = channelInfo();
    // A byte beyond 23 is ignored; one byte short, another code or an empty message fails without
    // writing, so rawOffset keeps 77.
    longer.push_back(0xEE);
    EXPECT_TRUE(decodeChannelInfo(longer, record));
    Message shorter = channelInfo();
    shorter.pop_back();
    QxrCalibrationRecord untouched;
    untouched.rawOffset = 77;
    EXPECT_FALSE(decodeChannelInfo(shorter, untouched));
    Message other = channelInfo();
    other[0] = 0xB3;
    EXPECT_FALSE(decodeChannelInfo(other, untouched));
    EXPECT_FALSE(decodeChannelInfo(core::qxr::Bytes(), untouched));
    EXPECT_EQ(untouched.rawOffset, 77);
}

TEST(QxrProtocolTest, ChannelParametersUseTheSameBytePositions)
{
    QxrCalibrationRecord record;
    record.channelNumber = 1;
    record.sampleType = 0x21;
    record.decimals = 2;
    record.rawOffset = 0x1234;
    record.rawPoint1 = 10;
    record.rawPoint2 = 0xFFFF;
    record.valuePoint1 = -1;
    record.valuePoint2 = 0;
    record.rangeMin = -300;
    record.rangeMax = 300;
    // Traced: 0x1234 is written as 3412, the raw points little-endian, valuePoint1 -1 as 010000, 0
    // as 000080, rangeMin -300 as 2C0100 and 300 as 2C0180.
    const Message m = encodeChannelParameters(record);
    ASSERT_EQ(m.size(), 23u);
    EXPECT_EQ(toHex(m, true), "A617012102" "3412" "0A00" "FFFF" "010000" "000080" "2C0100" "2C0180");

    // Swapping A6 for B5 yields a reply that decodes to an equal record, since both messages share
    // byte positions.
    Message asReply = m;
    asReply[0] = 0xB5;
    QxrCalibrationRecord back;
    ASSERT_TRUE(decodeChannelInfo(asReply, back));
    EXPECT_EQ(back, record);
}

TEST(QxrProtocolTest, IdleValuesByChannelNumber)
{
    // Channel count at byte 2, then the channel numbers, then per channel a zero, a width and that
    // many little-endian bytes; number n lands in element n - 1, and the return counts stored
    // values.
    int values[4] = {-9, -9, -9, -9};
    // Channels 1 and 3 with 2-byte values; element 1 keeps its value.
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 11, 2, 1, 3, 0, 2, 0x34, 0x12, 0, 2, 0x10, 0x00}, values, 4), 2);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], -9);
    EXPECT_EQ(values[2], 0x10);

    // 3- and 4-byte values, a 6-byte value read as its first four bytes, an
    // unknown width stores nothing.
    int wide[4] = {};
    // Width 3 gives 0x030201, width 4 of FF gives -1, width 6 keeps its first four bytes (5), and
    // width 1 stores nothing, so the return is 3.
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 0, 4, 1, 2, 3, 4, 0, 3, 1, 2, 3, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 6, 5,
                                       0, 0, 0, 9, 9, 0, 1, 7},
                               wide, 4),
              3);
    EXPECT_EQ(wide[0], 0x030201);
    EXPECT_EQ(wide[1], -1);
    EXPECT_EQ(wide[2], 5);
    EXPECT_EQ(wide[3], 0);

    // Channel 0 and numbers past the array are skipped, never written.
    int guarded[3] = {-1, -1, -1};
    // Channel 0, and channel 3 against a size of 2, are both skipped: the return is 0 and element
    // 2 is never touched.
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 0, 2, 0, 3, 0, 2, 1, 0, 0, 2, 2, 0}, guarded, 2), 0);
    EXPECT_EQ(guarded[2], -1);

    // A channel named twice counts once; the later value stands.
    int twice[1] = {};
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 0, 2, 1, 1, 0, 2, 5, 0, 0, 2, 6, 0}, twice, 1), 1);
    EXPECT_EQ(twice[0], 6);

    // A reply shorter than its entries: -1, the values before stay set.
    int cut[2] = {};
    // The second value needs two bytes but one is left, so -1 returns with the first already
    // stored; a count of 5 with one number, or a B2 code, also gives -1.
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 0, 2, 1, 2, 0, 2, 7, 0, 0, 2, 8}, cut, 2), -1);
    EXPECT_EQ(cut[0], 7);
    EXPECT_EQ(decodeIdleValues(Message{0xB3, 0, 5, 1}, cut, 2), -1);
    EXPECT_EQ(decodeIdleValues(Message{0xB2, 0, 0}, cut, 2), -1);
}

TEST(QxrProtocolTest, IdentificationGivesVersionLevelsAndRates)
{
    // Bytes 16 to 19 give the software text as uppercase hex, byte 20 the battery, byte 21 the
    // memory, and bytes from 22 the rate codes in order.
    Message bd(22, 0);
    bd[0] = 0xBD;
    bd[1] = 25;
    bd[16] = 0x01;
    bd[17] = 0xA2;
    bd[18] = 0x0b;
    bd[19] = 0xFF;
    bd[20] = 80;
    bd[21] = 12;
    for (int code : {3, 2, 20})
        bd.push_back(static_cast<std::uint8_t>(code));
    Identification id;
    ASSERT_TRUE(decodeIdentification(bd, id));
    EXPECT_EQ(id.softwareInfo, "01A20BFF");
    EXPECT_EQ(id.battery, 80);
    EXPECT_EQ(id.memory, 12);
    EXPECT_EQ(id.rateCodes, (std::vector<int>{3, 2, 20}));
    // At 21 bytes the memory byte is missing, so the reply is refused.
    bd.resize(21);
    EXPECT_FALSE(decodeIdentification(bd, id));
}

// Data frames: ids, blocks (type, byte count, samples), four bytes not read.
class FrameBatchTest : public ::testing::Test {
protected:
    // The frame is code B2, the id count and ids, then per block a type, a byte count and the
    // samples, four trailing zeros, and the length byte set last to the whole size.
    static Message frame(std::vector<int> ids, std::vector<std::pair<int, Message>> blocks)
    {
        Message f{0xB2, 0, static_cast<std::uint8_t>(ids.size())};
        for (int id : ids)
            f.push_back(static_cast<std::uint8_t>(id));
        for (const auto& [type, samples] : blocks) {
            f.push_back(static_cast<std::uint8_t>(type));
            f.push_back(static_cast<std::uint8_t>(samples.size()));
            f.insert(f.end(), samples.begin(), samples.end());
        }
        f.insert(f.end(), {0, 0, 0, 0});
        f[1] = static_cast<std::uint8_t>(f.size());
        return f;
    }
    // Copies the current group and checks its size against groupSize.
    std::vector<std::int32_t> group() const
    {
        std::vector<std::int32_t> out;
        batch.appendGroup(out);
        EXPECT_EQ(out.size(), batch.groupSize());
        return out;
    }

    FrameBatch batch;
};

TEST_F(FrameBatchTest, TwoBlocksGiveCountsThenSamples)
{
    // Type 0x21 samples take two bytes; the group gives counts 4, 4 then each channel's samples,
    // with FF FF read unsigned as 65535.
    const Message f = frame({1, 2}, {{0x21, {1, 0, 2, 0, 3, 0, 4, 0}}, {0x21, {5, 0, 6, 0, 7, 0, 0xFF, 0xFF}}});
    EXPECT_EQ(batch.addFrame(f), 4);
    EXPECT_EQ(batch.channelCount(), 2);
    EXPECT_EQ(group(), (std::vector<std::int32_t>{4, 4, 1, 2, 3, 4, 5, 6, 7, 65535}));

    // A second frame of the same channels joins the same group.
    EXPECT_EQ(batch.addFrame(frame({1, 2}, {{0x21, {8, 0}}, {0x21, {9, 0}}})), 1);
    // The second frame's samples are appended per channel, so counts become 5 and channel 1's 8
    // follows its 4.
    EXPECT_EQ(group(), (std::vector<std::int32_t>{5, 5, 1, 2, 3, 4, 8, 5, 6, 7, 65535, 9}));
}

TEST_F(FrameBatchTest, SixByteSamplesKeepTheirExtraValue)
{
    // Each six-byte sample adds two values, its first four bytes signed (1, then -2 from FE FF FF
    // FF) and its last two (7, then 8), so the count is 4.
    const Message samples{1, 0, 0, 0, 7, 0, 0xFE, 0xFF, 0xFF, 0xFF, 8, 0};
    EXPECT_EQ(batch.addFrame(frame({0}, {{0xBA, samples}})), 6);
    EXPECT_EQ(group(), (std::vector<std::int32_t>{4, 1, 7, -2, 8}));
}

TEST_F(FrameBatchTest, AWidthOfThreeFromTheAdapter)
{
    // The width callback sets the sample width: type 0xAE at width 3 reads 1, 2, 3 as 0x030201.
    auto three = [](int, const void*) { return 3; };
    EXPECT_EQ(batch.addFrame(frame({4}, {{0xAE, {1, 2, 3, 4, 5, 6}}}), three), 3);
    EXPECT_EQ(group(), (std::vector<std::int32_t>{2, 0x030201, 0x060504}));
}

TEST_F(FrameBatchTest, RefusedFramesLeaveTheBatchAsItWas)
{
    ASSERT_EQ(batch.addFrame(frame({1}, {{0x21, {1, 0}}})), 1);
    const auto before = group();

    Message idTooHigh = frame({21}, {{0x21, {1, 0}}});
    Message pastTheFrame = frame({1}, {{0x21, {1, 0, 2, 0}}});
    // Offset 5 is the first block's byte count, after code, length, id count, one id and the type;
    // 40 runs past the frame.
    pastTheFrame[3 + 1 + 1] = 40;  // byte count beyond the frame
    Message oddTail = frame({1}, {{0x21, {1, 0, 2}}});  // the last sample runs past
    // Removing the trailing four bytes makes the three-byte block end the frame with half a
    // sample.
    oddTail.resize(oddTail.size() - 4);
    oddTail[1] = static_cast<std::uint8_t>(oddTail.size());
    // A 60-byte zero frame whose id count byte is 22.
    Message tooManyBlocks{0xB2, 0, 22};
    tooManyBlocks.resize(60, 0);
    // {B2,2} and {B2,3,2} are too short for a header and its ids.
    const Message cases[] = {idTooHigh, pastTheFrame, oddTail, tooManyBlocks, Message{0xB2, 2}, Message{0xB2, 3, 2}};
    for (const Message& bad : cases)
        EXPECT_EQ(batch.addFrame(bad), -1) << toHex(bad, true);
    // After six refusals the group and frame count are unchanged.
    EXPECT_EQ(group(), before);
    EXPECT_EQ(batch.frames(), 1);

    auto zero = [](int, const void*) { return 0; };
    // A width of 0 from the callback refuses the frame.
    EXPECT_EQ(batch.addFrame(frame({1}, {{0x21, {1, 0}}}), zero), -1);
}

TEST_F(FrameBatchTest, ChannelsMapToTheirFirstBlock)
{
    // Ids in another order in a later frame still land in their first list.
    batch.addFrame(frame({1, 2}, {{0x21, {1, 0}}, {0x21, {2, 0}}}));
    // Frame 2 lists id 2 first, but samples still join each id's list from frame 1: 10 follows 1
    // and 20 follows 2.
    batch.addFrame(frame({2, 1}, {{0x21, {20, 0}}, {0x21, {10, 0}}}));
    EXPECT_EQ(group(), (std::vector<std::int32_t>{2, 2, 1, 10, 2, 20}));
    // reset empties both the group and the frame count.
    batch.reset();
    EXPECT_EQ(batch.groupSize(), 0u);
    EXPECT_EQ(batch.frames(), 0);
}
