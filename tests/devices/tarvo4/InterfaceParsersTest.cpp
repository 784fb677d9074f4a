/*
 * Tests the Tarvo4 protocol parsers: frame builders, channel-value replies, decoding of buffered
 * data frames, frame extraction from partial reads, rate and packet settings, calibration
 * parameter lists, generator replies and the Wavri-Link network envelope. decode() gives each
 * parser a store sized exactly by maxDecodedValues, so a write past it shows up as a failure. In
 * the builder cases a frame is 0x7D, then a length byte counting from the code byte to the last
 * payload byte, then the code, a two-byte word, the payload and 0x7E.
 */
#include "devices/tarvo4/InterfaceParsers.h"
#include "tests/support/Tarvo4Frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using core::CDigiFGProtParser;
using core::CT4AlvexLinkProtParser;
using core::CT4HallEffectUnitProtParser;
using core::CTarvo4ProtParser;
using core::CTrekkoLink2ProtParser;
using core::CWavriLink2ProtParser;
using t4frames::Bytes;
using t4frames::concat;
using t4frames::frame;
using Values = std::vector<std::int32_t>;

// Decode results mark end frames with kEndFlag and carry their count from bit 8 up, so one end
// frame gives kEndFlag | 0x100.
constexpr std::uint32_t kOneEnd = CTarvo4ProtParser::kEndFlag | 0x100;
constexpr std::uint32_t kTwoEnds = CTarvo4ProtParser::kEndFlag | 0x200;

// Fills a 256-byte buffer with 0xAA, lets the builder write into it and keeps only the length it
// returns; a negative length gives no bytes.
Bytes build(const std::function<int(std::uint8_t*)>& builder)
{
    Bytes buffer(256, 0xAA);
    const int n = builder(buffer.data());
    return n < 0 ? Bytes{} : Bytes(buffer.begin(), buffer.begin() + n);
}

// A meter data frame: size code, wide mask, index word, then the sample bytes.
Bytes meterFrame(std::uint8_t sizeCode, std::uint8_t wideMask, std::uint32_t index, const Bytes& samples,
                 std::uint8_t code = 0x08)
{
    // The index word is stored little-endian, lowest byte first.
    Bytes payload = {sizeCode, wideMask, std::uint8_t(index), std::uint8_t(index >> 8), std::uint8_t(index >> 16),
                     std::uint8_t(index >> 24)};
    payload.insert(payload.end(), samples.begin(), samples.end());
    return frame(code, payload);
}

// The end frame the meter sends after its last data frame, and the byte that
// follows it: the number of valid bytes of that data frame, less 2.
Bytes endWithLength(std::uint8_t length)
{
    // The length byte sits after the closing 0x7E, outside the frame itself.
    return {0x7D, 0x02, 0x48, 0x00, 0x7E, length};
}

struct Decoded {
    std::uint32_t result;
    Values store;
    int dropped;
};

// Decodes exactly these bytes into a store of the size the parser asks for,
// so that a read or write past either is caught.
Decoded decode(const CTarvo4ProtParser& parser, const Bytes& frames, int channels)
{
    const int length = static_cast<int>(frames.size());
    // Sized by maxDecodedValues for exactly this many bytes; the check below catches a count that
    // goes past it.
    Values store(parser.maxDecodedValues(length));
    int count = 0;
    // Starts at -1 so that a value written by the parser can be seen.
    int dropped = -1;
    const std::uint32_t result = parser.decodeDataFrames(frames.data(), length, store.data(), count, channels, &dropped);
    EXPECT_LE(static_cast<std::size_t>(count), store.size());
    store.resize(static_cast<std::size_t>(count));
    return {result, store, dropped};
}

struct DecodeCase {
    const char* name;
    Bytes frames;
    int channels;
    std::uint32_t result;
    Values store;  // index word of the first data frame, then the samples
    int dropped;
};

// One parser object serves all cases, so any state it keeps, such as the Alvex-Link status byte,
// carries over from case to case.
void expectDecoded(const CTarvo4ProtParser& parser, const std::vector<DecodeCase>& cases)
{
    for (const auto& c : cases) {
        const Decoded d = decode(parser, c.frames, c.channels);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.store, c.store) << c.name;
        EXPECT_EQ(d.dropped, c.dropped) << c.name;
    }
}

// ---------------------------------------------------------------- builders

TEST(InterfaceParsers, Builders)
{
    const CT4AlvexLinkProtParser alvex;
    const CDigiFGProtParser generator;
    // Requests follow the frame layout. The calibration block puts its port word little-endian
    // (0x0102 as 0x02, 0x01) and adds its count, the Alvex-Link requests without one use a zero
    // word, and the generator requests use 0x00, 0x01.
    const struct {
        const char* name;
        std::function<int(std::uint8_t*)> builder;
        Bytes expected;
    } cases[] = {
        {"calibration block", [&](std::uint8_t* b) { return alvex.buildReadCalibrationBlock(0, 1, b); },
         {0x7D, 0x04, 0x43, 0x00, 0x00, 0x01, 0x7E}},
        {"calibration block, port word", [&](std::uint8_t* b) { return alvex.buildReadCalibrationBlock(0x0102, 3, b); },
         {0x7D, 0x04, 0x43, 0x02, 0x01, 0x03, 0x7E}},
        {"set coupling", [&](std::uint8_t* b) { return alvex.buildSetCoupling(2, 1, b); },
         {0x7D, 0x05, 0x4D, 0x00, 0x00, 0x02, 0x01, 0x7E}},
        {"read ranges", [&](std::uint8_t* b) { return alvex.buildReadRanges(b); }, {0x7D, 0x03, 0x4C, 0x00, 0x00, 0x7E}},
        {"read coupling", [&](std::uint8_t* b) { return alvex.buildReadCoupling(b); },
         {0x7D, 0x03, 0x4D, 0x00, 0x00, 0x7E}},
        {"reset settings", [&](std::uint8_t* b) { return alvex.buildResetSettings(b); },
         {0x7D, 0x03, 0x51, 0x00, 0x00, 0x7E}},
        {"read sample types", [&](std::uint8_t* b) { return alvex.buildReadSampleTypes(b); },
         {0x7D, 0x03, 0x63, 0x00, 0x00, 0x7E}},
        {"generator start", [&](std::uint8_t* b) { return generator.buildStart(b); },
         {0x7D, 0x03, 0x31, 0x00, 0x01, 0x7E}},
        {"generator stop", [&](std::uint8_t* b) { return generator.buildStop(b); },
         {0x7D, 0x03, 0x32, 0x00, 0x01, 0x7E}},
        {"generator command", [&](std::uint8_t* b) { return generator.buildGeneratorCommand(0x4D, b); },
         {0x7D, 0x03, 0x4D, 0x00, 0x01, 0x7E}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build(c.builder), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------- channel values

TEST(InterfaceParsers, AlvexLinkChannelValues)
{
    const CT4AlvexLinkProtParser alvex;
    // Bytes 5 and 6 are not values; 24-bit values for inputs 1 and 2, 16-bit
    // for inputs 3 and 4, from byte 7.
    const Bytes all = {0x7D, 0x0F, 0x0B, 0x00, 0x00, 0xEE, 0xEE, 0x01, 0x02, 0x03,
                       0xFF, 0xFF, 0xFF, 0x04, 0x05, 0x06, 0x07, 0x7E};
    // Selection 5 means inputs 1 and 3: 3 + 2 value bytes fill bytes 7 to 11, so 0x7E must be at
    // byte 12. Selection 3 needs 6 bytes, which is why this reply fails it. A wrong code, a
    // missing 0x7D, selection 0 and bits above the fourth all fail too.
    const Bytes inputs1And3 = {0x7D, 0x0A, 0x0B, 0x00, 0x00, 0xEE, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x7E};
    const Bytes input3 = {0x7D, 0x07, 0x0B, 0x00, 0x00, 0xEE, 0xEE, 0x34, 0x12, 0x7E};
    Bytes wrongCode = inputs1And3;
    wrongCode[2] = 0x09;
    Bytes wrongStart = inputs1And3;
    wrongStart[0] = 0x7C;
    const struct {
        const char* name;
        Bytes reply;
        int selection;
        int result;
        Values values;
    } cases[] = {
        {"all four inputs", all, 15, 1, {0x030201, 0xFFFFFF, 0x0504, 0x0706}},
        {"inputs 1 and 3: end byte at 12", inputs1And3, 5, 1, {0x030201, 0x0504}},
        {"input 3 only", input3, 4, 1, {0x1234}},
        {"end byte not where the selection puts it", inputs1And3, 3, -1, {}},
        {"reply shorter than the selection needs", input3, 15, -1, {}},
        {"common channel-values code", wrongCode, 5, -1, {}},
        {"no start byte", wrongStart, 5, -1, {}},
        {"nothing selected", input3, 0, -1, {}},
        {"selection beyond four inputs", all, 31, -1, {}},
    };
    for (const auto& c : cases) {
        // The slots start at -7, so anything written beyond the values a reply yields, or written
        // on a failed parse, is caught.
        Values values(4, -7);
        EXPECT_EQ(alvex.parseChannelValuesReply(c.reply.data(), static_cast<int>(c.reply.size()), values.data(),
                                                c.selection),
                  c.result)
            << c.name;
        Values expected = c.values;
        expected.resize(4, -7);  // nothing written beyond the values
        EXPECT_EQ(values, expected) << c.name;
    }
}

// The Hall-effect unit reads n 16-bit little-endian values from byte 5 of a 0x09 reply and rejects
// the bare 0x39 reply. The generator reads one 24-bit value from byte 7 of a 0x0B reply whatever n
// is, and needs 0x7E at byte 10.
TEST(InterfaceParsers, HallEffectUnitAndGeneratorChannelValues)
{
    const CT4HallEffectUnitProtParser hall;
    const CDigiFGProtParser generator;
    const Bytes noSample = {0x7D, 0x03, 0x39, 0x00, 0x00, 0x7E};
    const Bytes hallValues = {0x7D, 0x07, 0x09, 0x01, 0x00, 0x66, 0x08, 0x2E, 0xFB, 0x7E};
    const Bytes generatorValue = {0x7D, 0x08, 0x0B, 0x00, 0x01, 0xEE, 0xEE, 0x10, 0x20, 0x30, 0x7E};
    Bytes generatorWrongEnd = generatorValue;
    generatorWrongEnd[10] = 0x00;
    const struct {
        const char* name;
        const CTarvo4ProtParser& parser;
        Bytes reply;
        int n;
        int result;
        Values values;
    } cases[] = {
        {"Hall-effect unit without a sample", hall, noSample, 2, -1, {}},
        {"Hall-effect unit values", hall, hallValues, 2, 1, {0x0866, 0xFB2E}},
        {"generator value", generator, generatorValue, 1, 1, {0x302010}},
        {"generator value, whatever count is asked", generator, generatorValue, 4, 1, {0x302010}},
        {"generator reply one byte short", generator, Bytes(generatorValue.begin(), generatorValue.end() - 1), 1, -1,
         {}},
        {"generator end byte missing", generator, generatorWrongEnd, 1, -1, {}},
        {"generator with a common reply", generator, hallValues, 1, -1, {}},
    };
    for (const auto& c : cases) {
        // Five slots, one more than any case asks for, catch writes past the values.
        Values values(5, -7);
        EXPECT_EQ(c.parser.parseChannelValuesReply(c.reply.data(), static_cast<int>(c.reply.size()), values.data(), c.n),
                  c.result)
            << c.name;
        Values expected = c.values;
        expected.resize(5, -7);
        EXPECT_EQ(values, expected) << c.name;
    }
}

// ---------------------------------------------------------------- data frames

TEST(InterfaceParsers, AlvexLinkDataFrames)
{
    const CT4AlvexLinkProtParser alvex;
    const Bytes fourShorts = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    // A 0x40 status frame: its byte becomes the status and yields no sample.
    const Bytes status = frame(0x40, {0x05});
    // The 0x38 end-of-measurement frame; a second one stops decoding.
    const Bytes end = frame(0x38, {});
    // The first data frame's header rules the whole call. Positions marked in its wide mask take
    // size code + 1 bytes and the rest take 2, little-endian, with positions cycling through the
    // channels. For example, size 2, mask 0x01 and two channels read 3, 2, 3, 2 bytes. Its index
    // word must not exceed 0x7FFFFFFF and is stored first.
    const std::vector<DecodeCase> cases = {
        {"mask 0: 16-bit samples only", meterFrame(2, 0x00, 0x01020304, fourShorts), 2, 0, {0x01020304, 1, 2, 3, 4}, 0},
        {"size code 2 and mask bit 0: position 0 takes 3 bytes",
         meterFrame(2, 0x01, 9, {0x01, 0x02, 0x03, 0x04, 0x00, 0x05, 0x06, 0x07, 0x08, 0x00}), 2, 0,
         {9, 0x030201, 4, 0x070605, 8}, 0},
        {"positions go on across frames; only the first frame's header counts",
         concat({meterFrame(2, 0x01, 9, {0x01, 0x02, 0x03, 0x04, 0x00, 0x05, 0x06, 0x07}),
                 meterFrame(0, 0xFF, 10, {0x08, 0x00, 0x09, 0x0A, 0x0B})}),
         2, 0, {9, 0x030201, 4, 0x070605, 8, 0x0B0A09}, 0},
        {"wide position 1 of three", meterFrame(3, 0x02, 1, {0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x02, 0x00}), 3, 0,
         {1, 1, 0x04030201, 2}, 0},
        {"a wide sample cut by the frame's end is not read", meterFrame(2, 0x01, 1, {0x01, 0x02, 0x03, 0x04, 0x05}), 1,
         0, {1, 0x030201}, 0},
        {"status frame gives no samples", concat({status, meterFrame(2, 0, 1, {0x07, 0x00})}), 1, 0, {1, 7}, 0},
        {"end frame with length: only the valid bytes of the frame before",
         concat({meterFrame(2, 0, 1, fourShorts), endWithLength(11)}), 1, kOneEnd, {1, 1, 2}, 0},
        {"a length beyond the frame reads only the frame",
         concat({meterFrame(2, 0, 1, fourShorts), endWithLength(200)}), 1, kOneEnd, {1, 1, 2, 3, 4}, 0},
        {"end frame without length byte", concat({meterFrame(2, 0, 1, fourShorts), frame(0x48, {})}), 1, kOneEnd,
         {1, 1, 2, 3, 4}, 0},
        {"second end-of-measurement frame stops",
         concat({end, meterFrame(2, 0, 1, {0x01, 0x00}), end, meterFrame(2, 0, 2, {0x02, 0x00})}), 1, kTwoEnds, {1, 1},
         0},
        {"garbage and a damaged frame skipped",
         concat({{0x00, 0x7D, 0x40}, {0x7D, 0x05, 0x08, 0, 0, 1, 2, 0x00}, meterFrame(2, 0, 3, {0x08, 0x00})}), 1, 0,
         {3, 8}, 2},
        {"first data frame too short for its header",
         concat({frame(0x08, {0x02, 0x01, 0x05}), meterFrame(2, 0, 4, {0x09, 0x00})}), 1, 0, {4, 9}, 1},
        {"samples wider than 32 bits are not read", meterFrame(4, 0x01, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 1, 0, {6},
         1},
        {"frame with header only", meterFrame(2, 0, 5, {}), 1, 0, {5}, 0},
        {"no channels", meterFrame(2, 0, 5, fourShorts), 0, 0, {}, 0},
        {"the largest set number is taken", meterFrame(2, 0, 0x7FFFFFFF, {0x07, 0x00}), 1, 0, {0x7FFFFFFF, 7}, 0},
        {"an index word above it is no set number: the next frame's header is taken",
         concat({meterFrame(2, 0x01, 0x80000000, {0x01, 0x02, 0x03}), meterFrame(2, 0, 4, {0x09, 0x00})}), 1, 0,
         {4, 9}, 1},
    };
    // In the length case, byte 11 means 13 valid bytes: code, two-byte word, six header bytes and
    // four sample bytes, leaving samples 1 and 2. Skipped stray bytes and damaged frames count in
    // dropped, and so does a sample wider than 32 bits.
    expectDecoded(alvex, cases);
}

TEST(InterfaceParsers, AlvexLinkDecoderFields)
{
    CT4AlvexLinkProtParser alvex;
    // Both read -1 until a decode has seen a status frame and an end frame with a length.
    EXPECT_EQ(alvex.getStatusByte(), -1);
    EXPECT_EQ(alvex.getDataLength(), -1);

    decode(alvex, concat({frame(0x40, {0x05}), meterFrame(2, 0, 1, {1, 0, 2, 0}), endWithLength(11)}), 1);
    EXPECT_EQ(alvex.getStatusByte(), 5);
    // The length byte 11 plus 2 gives 13.
    EXPECT_EQ(alvex.getDataLength(), 13);

    // Every call starts without a length; the status stays until the next one.
    decode(alvex, meterFrame(2, 0, 1, {1, 0}), 1);
    EXPECT_EQ(alvex.getStatusByte(), 5);
    EXPECT_EQ(alvex.getDataLength(), -1);

    // A status frame without a status byte changes nothing.
    EXPECT_EQ(decode(alvex, frame(0x40, {}), 1).dropped, 1);
    EXPECT_EQ(alvex.getStatusByte(), 5);
}

TEST(InterfaceParsers, AlvexLinkExtractionWaitsForTheLengthByteOfAnEndFrame)
{
    const CT4AlvexLinkProtParser alvex;
    const Bytes fourShorts = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    const Bytes first = meterFrame(2, 0, 1, {0x09, 0x00});
    const Bytes data = meterFrame(2, 0, 2, fourShorts);
    const Bytes end48 = endWithLength(11);
    const Bytes end38 = frame(0x38, {});
    // The index of the last byte, which is what extractFrames returns when it takes everything.
    const auto lastOf = [](const Bytes& bytes) { return static_cast<int>(bytes.size()) - 1; };
    struct Case {
        const char* name;
        Bytes received;
        int expected;  // index of the last byte taken
    };
    const Case cases[] = {
        {"data frame and end frame without its length byte: both stay", concat({data, Bytes(end48.begin(), end48.end() - 1)}),
         0},
        {"only the frames before them go", concat({first, data, Bytes(end48.begin(), end48.end() - 1)}), lastOf(first)},
        {"with the length byte all go", concat({first, data, end48}), lastOf(concat({first, data, end48}))},
        {"a length byte 0x7D starts no frame",
         concat({data, Bytes(end48.begin(), end48.end() - 1), {0x7D}, end38, end38}),
         lastOf(concat({data, end48, end38, end38}))},
    };
    // extractFrames copies whole frames into out and returns the index of the last byte taken. A
    // 0x48 end frame, together with the data frame before it, is held back until its length byte
    // has arrived.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.received.size());
        EXPECT_EQ(alvex.extractFrames(c.received.data(), static_cast<int>(c.received.size()), out.data()), c.expected);
    }

    // Read in two pieces cut before the length byte, the data frame still
    // keeps only its valid bytes.
    const Bytes stream = concat({data, end48, end38, end38});
    // The first read ends just before the length byte, so nothing is taken; the second sees the
    // whole stream.
    Bytes pending = concat({data, Bytes(end48.begin(), end48.end() - 1)});
    Bytes out(stream.size());
    int taken = alvex.extractFrames(pending.data(), static_cast<int>(pending.size()), out.data());
    ASSERT_EQ(taken, 0);
    pending = stream;
    taken = alvex.extractFrames(pending.data(), static_cast<int>(pending.size()), out.data());
    ASSERT_EQ(taken, lastOf(stream));
    // taken is an index, so taken + 1 bytes are decoded.
    const Decoded d = decode(alvex, Bytes(out.begin(), out.begin() + taken + 1), 1);
    // Index word 2, then only samples 1 and 2: the late length byte still limits the data frame to
    // 13 bytes.
    EXPECT_EQ(d.store, (Values{2, 1, 2}));
    EXPECT_EQ(d.result, kTwoEnds);  // the 0x48 frame and the first 0x38 frame
    EXPECT_EQ(d.dropped, 0);
}

TEST(InterfaceParsers, OneByteSamplesFitTheStoreTheParserAsksFor)
{
    // 1-byte samples give a value for almost every byte, twice what 16-bit
    // samples give; decode() sizes the store by maxDecodedValues.
    const CT4AlvexLinkProtParser alvex;
    const CDigiFGProtParser generator;
    const Bytes bytes(240, 0x11);
    // Size code 0 with every position wide gives one byte per sample: 240 per frame and 480 over
    // both frames, plus the first index word.
    const Bytes frames = concat({meterFrame(0, 0xFF, 1, bytes), meterFrame(0, 0xFF, 2, bytes)});
    for (const CTarvo4ProtParser* parser : {static_cast<const CTarvo4ProtParser*>(&alvex),
                                            static_cast<const CTarvo4ProtParser*>(&generator)}) {
        const Decoded d = decode(*parser, frames, 8);
        EXPECT_EQ(d.store.size(), 1u + 480u);
        // That is more values than half the bytes, so a store sized for 16-bit samples would not
        // hold them.
        EXPECT_GT(d.store.size(), frames.size() / 2 + 2);
    }
}

TEST(InterfaceParsers, GeneratorDataFrames)
{
    // The meter's layout, but 0x40 and 0x48 frames are data frames like any
    // other and no end frame shortens a data frame.
    const CDigiFGProtParser generator;
    const Bytes fourShorts = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    const std::vector<DecodeCase> cases = {
        {"size code 2 and mask bit 0", meterFrame(2, 0x01, 9, {0x01, 0x02, 0x03, 0x04, 0x00}), 2, 0,
         {9, 0x030201, 4}, 0},
        {"0x48 after a data frame is no end", concat({meterFrame(2, 0, 1, fourShorts), endWithLength(11)}), 1, 0,
         {1, 1, 2, 3, 4}, 0},
        {"0x40 frames carry samples", meterFrame(2, 0, 1, {0x05, 0x00}, 0x40), 1, 0, {1, 5}, 0},
        {"end-of-measurement frames", concat({frame(0x38, {}), meterFrame(2, 0, 1, {0x05, 0x00}), frame(0x38, {})}),
         1, kTwoEnds, {1, 5}, 0},
    };
    expectDecoded(generator, cases);
    // The generator decoder sets no status byte or data length, so both stay -1.
    EXPECT_EQ(generator.getStatusByte(), -1);
    EXPECT_EQ(generator.getDataLength(), -1);
}

// ---------------------------------------------------------------- settings

TEST(InterfaceParsers, RateSettings)
{
    const CTarvo4ProtParser common;
    const CTrekkoLink2ProtParser trekko;
    const CDigiFGProtParser generator;
    // A period, sets per block and a time unit come out of each rate. The period is 1,000,000 /
    // rate in unit 1, 1,000 / rate in unit 2 and 1 / rate in unit 3: 1500 Hz gives 666 in unit 1,
    // 10 Hz gives 100 in unit 2 and 0.5 Hz gives 2 in unit 3. Trekko-Link caps the rate at 2000
    // and the generator at 1000. Sets per block shrink with channels, from 50 to 12, or from 40 to
    // 13, and reach 0 for the generator.
    const struct {
        const char* name;
        const CTarvo4ProtParser& parser;
        int channels;
        float rate;
        int period, setsPerBlock, timeUnit;
    } cases[] = {
        {"common at 5000 Hz", common, 1, 5000, 200, 50, 1},
        {"Trekko-Link at 5000 Hz: taken as 2000", trekko, 1, 5000, 500, 50, 1},
        {"Trekko-Link at 5000 Hz, 4 channels", trekko, 4, 5000, 500, 12, 1},
        {"Trekko-Link at 1500 Hz", trekko, 1, 1500, 666, 50, 1},
        {"Trekko-Link at 10 Hz, 4 channels", trekko, 4, 10, 100, 4, 2},
        {"Trekko-Link at 0.5 Hz", trekko, 1, 0.5f, 2, 1, 3},
        {"Trekko-Link without channels", trekko, 0, 100, 10, 4, 2},
        {"generator at 1 Hz", generator, 1, 1, 1, 1, 3},
        {"generator at 0 Hz", generator, 1, 0, 1, 0, 3},
        {"generator at 5000 Hz: taken as 1000", generator, 1, 5000, 1, 40, 2},
        {"generator at 10 Hz, 4 channels: no lower bound", generator, 4, 10, 100, 0, 2},
        {"generator at 1000 Hz, 3 channels", generator, 3, 1000, 1, 13, 2},
        {"generator without channels", generator, 0, 100, 10, 4, 2},
    };
    for (const auto& c : cases) {
        // Outputs start at -1 so that each one must be written.
        int period = -1;
        int setsPerBlock = -1;
        int timeUnit = -1;
        c.parser.computeRateSettings(c.channels, c.rate, period, setsPerBlock, timeUnit);
        EXPECT_EQ(period, c.period) << c.name;
        EXPECT_EQ(setsPerBlock, c.setsPerBlock) << c.name;
        EXPECT_EQ(timeUnit, c.timeUnit) << c.name;
    }
}

// The packet size is the largest multiple of one sample set's bytes not above 246, where inputs 1
// and 2 take 3 bytes and inputs 3 and 4 take 2. Selection 15 is 10 bytes and gives 240, selection
// 5 is 5 bytes and gives 245, and no selection gives 0.
TEST(InterfaceParsers, AlvexLinkPacketSettings)
{
    const CT4AlvexLinkProtParser alvex;
    const struct {
        int selection;
        int packetSize;
    } cases[] = {{15, 240}, {4, 246}, {1, 246}, {5, 245}, {3, 246}, {12, 244}, {0, 0}};
    for (const auto& c : cases) {
        int period = -1;
        int packetSize = -1;
        int timeUnit = -1;
        // A rate of 10000 gives period 100 in unit 1 for every selection.
        alvex.computePacketSettings(period, packetSize, timeUnit, 4, c.selection, 10000);
        EXPECT_EQ(packetSize, c.packetSize) << "selection " << c.selection;
        EXPECT_EQ(period, 100) << "selection " << c.selection;
        EXPECT_EQ(timeUnit, 1) << "selection " << c.selection;
    }
}

// Every id is paired with 4. The Alvex-Link gives ten ids per kind, starting at 18, 28, 38 and 48
// for kinds 1 to 4. Kinds 5 and 6 keep the even-placed ids of kinds 1 and 2 and raise the others
// by 40: 19 becomes 59. The Hall-effect unit gives 18 + 2 × (kind − 1) and the next id. Kinds
// outside those ranges give an empty list.
TEST(InterfaceParsers, CalibrationParameterLists)
{
    const CT4AlvexLinkProtParser alvex;
    const CT4HallEffectUnitProtParser hall;
    const CTrekkoLink2ProtParser trekko;
    const struct {
        const char* name;
        const CTarvo4ProtParser& parser;
        int kind;
        std::vector<int> ids;
    } cases[] = {
        {"Alvex-Link 1", alvex, 1, {18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
        {"Alvex-Link 2", alvex, 2, {28, 29, 30, 31, 32, 33, 34, 35, 36, 37}},
        {"Alvex-Link 3", alvex, 3, {38, 39, 40, 41, 42, 43, 44, 45, 46, 47}},
        {"Alvex-Link 4", alvex, 4, {48, 49, 50, 51, 52, 53, 54, 55, 56, 57}},
        {"Alvex-Link 5", alvex, 5, {18, 59, 20, 61, 22, 63, 24, 65, 26, 67}},
        {"Alvex-Link 6", alvex, 6, {28, 69, 30, 71, 32, 73, 34, 75, 36, 77}},
        {"Alvex-Link 0", alvex, 0, {}},
        {"Alvex-Link 7", alvex, 7, {}},
        {"Hall-effect unit 1", hall, 1, {18, 19}},
        {"Hall-effect unit 5", hall, 5, {26, 27}},
        {"Hall-effect unit 0", hall, 0, {}},
        {"Hall-effect unit 6", hall, 6, {}},
        {"Trekko-Link keeps the common list", trekko, 1, {18, 19, 20, 33, 34}},
    };
    for (const auto& c : cases) {
        CTarvo4ProtParser::ParameterList expected;
        for (const int id : c.ids) {
            expected.emplace_back(id, 4);
        }
        EXPECT_EQ(c.parser.getCalibrationParameterList(c.kind), expected) << c.name;
    }
}

// ---------------------------------------------------------------- generator replies

TEST(InterfaceParsers, GeneratorReplies)
{
    const CDigiFGProtParser generator;
    const Bytes started = {0x7D, 0x03, 0x38, 0x00, 0x01, 0x7E};
    const Bytes set = {0x7D, 0x03, 0x1B, 0x00, 0x01, 0x7E};
    Bytes noStart = set;
    noStart[0] = 0x00;
    // Start (0x51) and stop (0x52) need the 0x38 reply; 0x4D, 0x4F, 0x50 and 0x53 to 0x55 need the
    // 0x1B reply; 0x4E fails with both. A reply must start with 0x7D and be longer than two bytes.
    const struct {
        const char* name;
        Bytes reply;
        int code;
        int result;
    } cases[] = {
        {"start acknowledged", started, 0x51, 1},
        {"stop acknowledged", started, 0x52, 1},
        {"stop with the settings reply", set, 0x52, -1},
        {"lock", set, 0x4D, 1},
        {"lock with the start reply", started, 0x4D, -1},
        {"0x4F", set, 0x4F, 1},
        {"0x50", set, 0x50, 1},
        {"0x53", set, 0x53, 1},
        {"0x54", set, 0x54, 1},
        {"0x55", set, 0x55, 1},
        {"0x4E never passes", set, 0x4E, -1},
        {"0x4E with the start reply", started, 0x4E, -1},
        {"no start byte", noStart, 0x4D, -1},
        {"two bytes", Bytes{0x7D, 0x03}, 0x51, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generator.checkGeneratorReply(c.reply.data(), static_cast<int>(c.reply.size()), c.code), c.result)
            << c.name;
    }

    // Sensor parameters come back as 0x1A replies; a mismatch is a failure.
    const Bytes oneByte = frame(0x1A, {0x01, 0xFE}, 0x0101);
    const Bytes twoBytes = frame(0x1A, {0x07, 0xFA, 0xFF}, 0x0101);
    const Bytes unitReply = frame(0x4A, {0x01, 0xFE}, 0x0101);
    const int oneLength = static_cast<int>(oneByte.size());
    // The first payload byte is the parameter id and the value follows little-endian in the given
    // size: id 7 with bytes 0xFA, 0xFF gives 0xFFFA.
    EXPECT_EQ(generator.parseSensorParameterReply(oneByte.data(), oneLength, 1, 1), 0xFE);
    EXPECT_EQ(generator.parseSensorParameterReply(twoBytes.data(), static_cast<int>(twoBytes.size()), 7, 2), 0xFFFA);
    // A 0x4A code, a different id, a reply one byte short or a size of 5 each give -1.
    EXPECT_EQ(generator.parseSensorParameterReply(unitReply.data(), static_cast<int>(unitReply.size()), 1, 1), -1);
    EXPECT_EQ(generator.parseSensorParameterReply(oneByte.data(), oneLength, 2, 1), -1);
    EXPECT_EQ(generator.parseSensorParameterReply(oneByte.data(), oneLength - 1, 1, 1), -1);
    EXPECT_EQ(generator.parseSensorParameterReply(oneByte.data(), oneLength, 1, 5), -1);
}

// ---------------------------------------------------------------- network envelope

TEST(InterfaceParsers, WavriLinkEnvelope)
{
    const CWavriLink2ProtParser wavri;
    using namespace std::string_literals;
    EXPECT_EQ(wavri.buildStopRequest(254), "<id>254</id><data>\x7D\x03\x32\x00\x00\x7E</data><expect>0</expect>"s);

    // Wraps the frame bytes in id, data and expect tags; the bytes go in raw, not as text.
    const auto envelope = [](const char* id, const Bytes& frameBytes, const char* expect) {
        return "<id>"s + id + "</id><data>" + std::string(frameBytes.begin(), frameBytes.end()) + "</data><expect>" +
               expect + "</expect>";
    };
    const struct {
        const char* name;
        std::string built;
        std::string expected;
    } cases[] = {
        {"identify", wavri.buildIdentifyRequest(), envelope("0", {0x7D, 0x03, 0x52, 0x00, 0x00, 0x7E}, "0")},
        {"start", wavri.buildStartRequest(12), envelope("12", {0x7D, 0x03, 0x31, 0x00, 0x00, 0x7E}, "0")},
        {"stream start, no port word", wavri.buildStartStreamRequest(5, 0x1234, 7),
         envelope("7", {0x7D, 0x04, 0x53, 0x05, 0x34, 0x12, 0x7E}, "0")},
        {"stream stop", wavri.buildStopStreamRequest(8), envelope("8", {0x7D, 0x03, 0x54, 0x00, 0x00, 0x7E}, "0")},
        {"read one sensor parameter", wavri.buildReadSensorParameterRequest(1, 1, 3),
         envelope("3", {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E}, "8")},
        {"read sensor parameters", wavri.buildReadSensorParametersRequest({{18, 4}, {19, 4}, {7, 1}}, 4),
         envelope("4", {0x7D, 0x06, 0x42, 0x01, 0x00, 18, 19, 7, 0x7E}, "18")},
        {"write parameter", wavri.buildWriteParameterRequest(28, 1, 3, 5),
         envelope("5", {0x7D, 0x05, 0x11, 0x01, 0x00, 28, 3, 0x7E}, "6")},
        {"channel range", wavri.buildChannelRangeRequest(2, 3, 6),
         envelope("6", {0x7D, 0x05, 0x4C, 0x01, 0x00, 2, 3, 0x7E}, "6")},
        {"sensor command", wavri.buildSensorCommandRequest(4, 0x1234, 9),
         envelope("9", {0x7D, 0x06, 0x63, 0x01, 0x00, 4, 0x34, 0x12, 0x7E}, "6")},
        {"write sensor parameter", wavri.buildWriteSensorParameterRequest(18, 2, 0x0102, 10),
         envelope("10", {0x7D, 0x06, 0x41, 0x01, 0x00, 18, 0x02, 0x01, 0x7E}, "6")},
        {"a value size that cannot be framed", wavri.buildWriteParameterRequest(28, 5, 3, 5), ""},
        {"more ids than a frame holds",
         wavri.buildReadSensorParametersRequest(CTarvo4ProtParser::ParameterList(251, {18, 4}), 4), ""},
    };
    // The expect values are 6 plus, for each parameter read, one id byte and its size: one 1-byte
    // parameter gives 8, and sizes 4, 4 and 1 give 6 + 3 + 9 = 18. Writes and commands expect 6,
    // and requests that cannot be framed come back empty.
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
}

}  // namespace
