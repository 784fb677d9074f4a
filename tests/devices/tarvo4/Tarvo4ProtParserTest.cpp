/*
 * Tests the Tarvo4 protocol parser across its three jobs: building command frames, checking device
 * replies, and decoding the streamed sample frames. Builders are compared byte for byte with whole
 * expected frames. Reply parsers get good and damaged replies and must return -1, "-1" or an empty
 * optional when a reply is refused. The stream tests chain the calls in the order they require:
 * extractFrames picks whole frames out of received bytes, the caller drops those bytes from its
 * pending buffer, and decodeDataFrames appends their samples to a store after the store's current
 * count. Most cases hand over exactly sized copies, so any read past the given bytes shows up
 * under a sanitizer.
 */
#include "devices/tarvo4/Tarvo4ProtParser.h"
#include "tests/support/Tarvo4Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using core::CTarvo4ProtParser;
using t4frames::Bytes;
using t4frames::concat;
using t4frames::frame;

// One instance serves every test, so each builder and parser called through it must be a const
// member that keeps no state between calls.
const CTarvo4ProtParser parser;

// Runs a builder on a 256-byte buffer filled with 0xAA and returns only the bytes it claims to
// have written, so a builder returning 7 yields a 7-byte frame. On a negative return the whole
// buffer comes back, which lets a test check that a refused build left every byte at 0xAA.
Bytes build(const std::function<int(std::uint8_t*)>& builder, int* result = nullptr)
{
    Bytes buffer(256, 0xAA);
    const int n = builder(buffer.data());
    if (result != nullptr) {
        *result = n;
    }
    // A negative count cannot size the copy below, and the untouched buffer is what the refusal
    // tests compare against.
    if (n < 0) {
        return buffer;
    }
    return Bytes(buffer.begin(), buffer.begin() + n);
}

// ---------------------------------------------------------------- builders

struct BuilderCase {
    const char* name;
    std::function<int(std::uint8_t*)> builder;
    Bytes expected;
};

// The expected frames show the layout: start byte 0x7D, a length byte, the command code, the port
// as two little-endian bytes, the id, then any value bytes and end byte 0x7E. The length counts
// the code through the last value byte, so a 1-byte write gives 5. Wide arguments are cut to their
// low bytes: port 0x12345 becomes 45 23 and id 0x11C becomes 1C. Values are written little-endian,
// keeping only the low size bytes. A sensor parameter list gives one id byte per entry, and its
// sizes are not sent.
TEST(Tarvo4ProtParser, BuildersWriteWholeFrames)
{
    const std::vector<BuilderCase> cases = {
        {"read parameter", [](std::uint8_t* b) { return parser.buildReadParameter(0, 3, b); },
         {0x7D, 0x04, 0x12, 0x00, 0x00, 0x03, 0x7E}},
        {"read parameter, port and id truncated",
         [](std::uint8_t* b) { return parser.buildReadParameter(0x12345, 0x11C, b); },
         {0x7D, 0x04, 0x12, 0x45, 0x23, 0x1C, 0x7E}},
        {"write parameter, 1 byte", [](std::uint8_t* b) { return parser.buildWriteParameter(1, 28, 0x1F, 1, b); },
         {0x7D, 0x05, 0x11, 0x01, 0x00, 0x1C, 0x1F, 0x7E}},
        {"write parameter, 4 bytes",
         [](std::uint8_t* b) { return parser.buildWriteParameter(2, 9, 0x11223344, 4, b); },
         {0x7D, 0x08, 0x11, 0x02, 0x00, 0x09, 0x44, 0x33, 0x22, 0x11, 0x7E}},
        {"write parameter, 3 low bytes of the value",
         [](std::uint8_t* b) { return parser.buildWriteParameter(1, 9, 0xAABBCCDD, 3, b); },
         {0x7D, 0x07, 0x11, 0x01, 0x00, 0x09, 0xDD, 0xCC, 0xBB, 0x7E}},
        {"read sensor parameter", [](std::uint8_t* b) { return parser.buildReadSensorParameter(1, 1, b); },
         {0x7D, 0x04, 0x42, 0x01, 0x00, 0x01, 0x7E}},
        {"write sensor parameter, float pattern",
         [](std::uint8_t* b) { return parser.buildWriteSensorParameter(1, 18, 0x3F800000, 4, b); },
         {0x7D, 0x08, 0x41, 0x01, 0x00, 0x12, 0x00, 0x00, 0x80, 0x3F, 0x7E}},
        {"write sensor parameter, 2 bytes",
         [](std::uint8_t* b) { return parser.buildWriteSensorParameter(3, 7, 0x0102, 2, b); },
         {0x7D, 0x06, 0x41, 0x03, 0x00, 0x07, 0x02, 0x01, 0x7E}},
        {"sensor command", [](std::uint8_t* b) { return parser.buildSensorCommand(1, 0x105, 0x1234, b); },
         {0x7D, 0x06, 0x63, 0x01, 0x00, 0x05, 0x34, 0x12, 0x7E}},
        {"read sensor parameters",
         [](std::uint8_t* b) { return parser.buildReadSensorParameters(1, {{18, 4}, {19, 4}, {33, 4}}, b); },
         {0x7D, 0x06, 0x42, 0x01, 0x00, 18, 19, 33, 0x7E}},
        {"read no sensor parameters", [](std::uint8_t* b) { return parser.buildReadSensorParameters(2, {}, b); },
         {0x7D, 0x03, 0x42, 0x02, 0x00, 0x7E}},
        {"read channel values", [](std::uint8_t* b) { return parser.buildReadChannelValues(1, b); },
         {0x7D, 0x03, 0x01, 0x01, 0x00, 0x7E}},
        {"start", [](std::uint8_t* b) { return parser.buildStart(b); }, {0x7D, 0x03, 0x31, 0x00, 0x00, 0x7E}},
        {"stop", [](std::uint8_t* b) { return parser.buildStop(b); }, {0x7D, 0x03, 0x32, 0x00, 0x00, 0x7E}},
        {"identify", [](std::uint8_t* b) { return parser.buildIdentify(b); }, {0x7D, 0x03, 0x52, 0x00, 0x00, 0x7E}},
        {"command", [](std::uint8_t* b) { return parser.buildCommand(0x150, b); },
         {0x7D, 0x03, 0x50, 0x00, 0x00, 0x7E}},
        {"channel range", [](std::uint8_t* b) { return parser.buildChannelRange(1, 2, 3, b); },
         {0x7D, 0x05, 0x4C, 0x01, 0x00, 0x02, 0x03, 0x7E}},
    };
    // Each case checks both the bytes and the returned count, so a builder that writes the right
    // frame but reports a wrong length still fails.
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_EQ(build(c.builder, &result), c.expected) << c.name;
        EXPECT_EQ(result, static_cast<int>(c.expected.size())) << c.name;
    }
}

// Value sizes of 0, 5 and -1 must be refused with -1 before anything is written; the untouched
// buffer is checked only for the plain write builder.
TEST(Tarvo4ProtParser, BuildersRefuseWhatCannotBeFramed)
{
    for (int size : {0, 5, -1}) {
        int result = 0;
        Bytes buffer = build([&](std::uint8_t* b) { return parser.buildWriteParameter(1, 9, 7, size, b); }, &result);
        EXPECT_EQ(result, -1) << size;
        EXPECT_EQ(buffer, Bytes(256, 0xAA)) << "nothing written for size " << size;
        build([&](std::uint8_t* b) { return parser.buildWriteSensorParameter(1, 9, 7, size, b); }, &result);
        EXPECT_EQ(result, -1) << size;
    }

    // Two hundred and fifty ids make a frame of 5 header bytes, 250 id bytes and the end byte,
    // exactly 256 bytes, which is accepted. One more id gives 257 and must be refused with nothing
    // written.
    CTarvo4ProtParser::ParameterList ids(250, {18, 4});
    int result = 0;
    build([&](std::uint8_t* b) { return parser.buildReadSensorParameters(1, ids, b); }, &result);
    EXPECT_EQ(result, 256);
    ids.push_back({19, 4});
    Bytes buffer = build([&](std::uint8_t* b) { return parser.buildReadSensorParameters(1, ids, b); }, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(buffer, Bytes(256, 0xAA));
}

// ---------------------------------------------------------------- replies

struct ValueReplyCase {
    const char* name;
    Bytes reply;
    int id;
    int size;
    // The value expected back, or -1 when the reply must be refused. Values are held in 64 bits so
    // that an all-ones 4-byte reply (0xFFFFFFFF) stays distinct from -1.
    std::int64_t expected;
};

// The value is read little-endian and unsigned from the bytes after the id, so 01 02 03 04 gives
// 0x04030201. The start byte, code, id and end position must all match, and only sizes 1 to 4 are
// accepted. The length byte itself is not checked, as the 0x99 case shows. Short and empty replies
// must be refused without reading past them.
TEST(Tarvo4ProtParser, ParameterReplies)
{
    const std::vector<ValueReplyCase> cases = {
        {"2 bytes", {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7E}, 3, 2, 12},
        {"1 byte", {0x7D, 0x05, 0x1A, 0x01, 0x00, 0x1C, 0x05, 0x7E}, 28, 1, 5},
        {"4 bytes", {0x7D, 0x08, 0x1A, 0x00, 0x00, 0x09, 0x01, 0x02, 0x03, 0x04, 0x7E}, 9, 4, 0x04030201},
        {"all ones stays unsigned", {0x7D, 0x08, 0x1A, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}, 9, 4,
         0xFFFFFFFFLL},
        {"length byte not looked at", {0x7D, 0x99, 0x1A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7E}, 3, 2, 12},
        {"wrong code", {0x7D, 0x06, 0x4A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7E}, 3, 2, -1},
        {"wrong start", {0x7C, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7E}, 3, 2, -1},
        {"wrong end", {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0C, 0x00, 0x7F}, 3, 2, -1},
        {"wrong id", {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x04, 0x0C, 0x00, 0x7E}, 3, 2, -1},
        {"size 0", {0x7D, 0x04, 0x1A, 0x00, 0x00, 0x03, 0x7E}, 3, 0, -1},
        {"size 5", {0x7D, 0x09, 0x1A, 0x00, 0x00, 0x03, 1, 2, 3, 4, 5, 0x7E}, 3, 5, -1},
        {"short reply", {0x7D, 0x06, 0x1A, 0x00, 0x00, 0x03, 0x0C}, 3, 2, -1},
        {"empty reply", {}, 3, 2, -1},
    };
    for (const auto& c : cases) {
        // An exactly sized copy lets the sanitizer see any read past the reply.
        const Bytes reply = c.reply;
        EXPECT_EQ(parser.parseParameterReply(reply.data(), static_cast<int>(reply.size()), c.id, c.size), c.expected)
            << c.name;

        // Swapping the code between 0x1A and 0x4A reruns every case against the sensor parser. A
        // good plain reply becomes a good sensor reply, and the wrong-code case, which holds 0x4A,
        // becomes 0x1A and stays wrong for the sensor parser.
        Bytes sensorReply = reply;
        // The guard keeps the swap off replies too short to have a code byte, such as the empty
        // one.
        if (sensorReply.size() > 2) {
            sensorReply[2] = sensorReply[2] == 0x1A ? 0x4A : 0x1A;
        }
        EXPECT_EQ(parser.parseSensorParameterReply(sensorReply.data(), static_cast<int>(sensorReply.size()), c.id,
                                                   c.size),
                  c.expected)
            << "sensor " << c.name;
    }
}

// Write acknowledgements need 0x18 for a plain write or 0x48 for a sensor write, length byte 3,
// the start byte at 0 and the end byte at 5; success returns 1. Bytes after the end byte are
// allowed, as the third case shows. A wrong length, a missing end or start byte, or a reply cut
// before the end byte is refused.
TEST(Tarvo4ProtParser, WriteAcknowledgements)
{
    struct Case {
        Bytes reply;
        int write;
        int sensorWrite;
    };
    const std::vector<Case> cases = {
        {{0x7D, 0x03, 0x18, 0x01, 0x00, 0x7E}, 1, -1},
        {{0x7D, 0x03, 0x48, 0x01, 0x00, 0x7E}, -1, 1},
        {{0x7D, 0x03, 0x48, 0x01, 0x00, 0x7E, 0x00, 0x00}, -1, 1},
        {{0x7D, 0x04, 0x18, 0x01, 0x00, 0x7E}, -1, -1},
        {{0x7D, 0x03, 0x18, 0x01, 0x00, 0x00}, -1, -1},
        {{0x00, 0x03, 0x18, 0x01, 0x00, 0x7E}, -1, -1},
        {{0x7D, 0x03, 0x18, 0x01, 0x00}, -1, -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Bytes& r = cases[i].reply;
        EXPECT_EQ(parser.checkWriteReply(r.data(), static_cast<int>(r.size())), cases[i].write) << i;
        EXPECT_EQ(parser.checkSensorWriteReply(r.data(), static_cast<int>(r.size())), cases[i].sensorWrite) << i;
    }
}

// The text is taken whole at the given size, trailing zero bytes included, so size 8 ends at byte
// 13 with the end byte at 14. With size 7 the parser looks for the end byte at 13, finds a zero
// and refuses. An id of -1 accepts any id, but not a wrong code. Refusal is the string "-1", not
// an empty string.
TEST(Tarvo4ProtParser, ParameterText)
{
    const Bytes reply = {0x7D, 0x0C, 0x1A, 0x01, 0x00, 0x02, 'C', 'o', 'r', 'd', 'o', 0, 0, 0, 0x7E};
    const int n = static_cast<int>(reply.size());
    EXPECT_EQ(parser.parseParameterText(reply.data(), n, 2, 8), std::string("Cordo\0\0\0", 8));
    EXPECT_EQ(parser.parseParameterText(reply.data(), n, -1, 8), std::string("Cordo\0\0\0", 8));
    EXPECT_EQ(parser.parseParameterText(reply.data(), n, 3, 8), "-1");
    EXPECT_EQ(parser.parseParameterText(reply.data(), n, 2, 7), "-1");   // end byte not where the size says
    EXPECT_EQ(parser.parseParameterText(reply.data(), n - 1, 2, 8), "-1");  // short reply

    Bytes wrongCode = reply;
    wrongCode[2] = 0x4A;
    EXPECT_EQ(parser.parseParameterText(wrongCode.data(), n, -1, 8), "-1");
}

// Channel values use code 0x09 and are unsigned 16-bit little-endian, so 34 12 gives 0x1234 and FF
// FF gives 65535, not -1. The requested count must match the length byte: 7 minus 3 leaves 4
// bytes, which is 2 values. Success returns 1 and leaves slots past the count untouched.
TEST(Tarvo4ProtParser, ChannelValuesReply)
{
    const Bytes reply = {0x7D, 0x07, 0x09, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0x7E};
    const int n = static_cast<int>(reply.size());
    std::int32_t values[6] = {-7, -7, -7, -7, -7, -7};
    ASSERT_EQ(parser.parseChannelValuesReply(reply.data(), n, values, 2), 1);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xFFFF);  // unsigned, widened
    EXPECT_EQ(values[2], -7);

    EXPECT_EQ(parser.parseChannelValuesReply(reply.data(), n, values, 1), -1);  // length byte says 2 values
    EXPECT_EQ(parser.parseChannelValuesReply(reply.data(), n, values, 0), -1);
    EXPECT_EQ(parser.parseChannelValuesReply(reply.data(), n - 1, values, 2), -1);

    // A self-consistent frame carrying six values (length 15 = 3 + 12), which the parser must
    // still refuse.
    Bytes six(18, 0);
    six[0] = 0x7D;
    six[1] = 15;
    six[2] = 0x09;
    six[17] = 0x7E;
    EXPECT_EQ(parser.parseChannelValuesReply(six.data(), 18, values, 6), -1);

    Bytes wrongCode = reply;
    wrongCode[2] = 0x0B;
    EXPECT_EQ(parser.parseChannelValuesReply(wrongCode.data(), n, values, 2), -1);
}

// Gives the float's bit pattern as four little-endian bytes, the order the sensor reply carries;
// memcpy copies the bits without reinterpreting the float.
Bytes floatBytes(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return {std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16), std::uint8_t(bits >> 24)};
}

// Builds a sensor reply with code 0x4A and port 1, holding one id byte and four float bytes per
// entry. The length byte is 5 per entry plus 3, so two entries give 13 in a 16-byte frame.
Bytes sensorParametersReply(const std::vector<std::pair<int, float>>& entries)
{
    Bytes reply = {0x7D, std::uint8_t(entries.size() * 5 + 3), 0x4A, 0x01, 0x00};
    for (const auto& entry : entries) {
        reply.push_back(std::uint8_t(entry.first));
        const Bytes value = floatBytes(entry.second);
        reply.insert(reply.end(), value.begin(), value.end());
    }
    reply.push_back(0x7E);
    return reply;
}

// The last argument in these cases is the sum of the list's sizes, 8. The length byte 13 equals 3
// plus that 8 plus one id byte per entry, and passing 4 instead is refused. Results keep the order
// of the request list.
TEST(Tarvo4ProtParser, SensorParametersReply)
{
    const CTarvo4ProtParser::ParameterList ids = {{18, 4}, {19, 4}};
    const Bytes reply = sensorParametersReply({{18, 1.5f}, {19, -2.25f}});
    const int n = static_cast<int>(reply.size());

    auto values = parser.parseSensorParametersReply(reply.data(), n, ids, 8);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::pair<int, float>>{{18, 1.5f}, {19, -2.25f}}));

    // An id the interface did not answer is skipped and the position stays.
    const CTarvo4ProtParser::ParameterList withMissing = {{17, 4}, {18, 4}};
    // Id 19 is present in the reply but absent from the request, so it is not returned.
    const Bytes one = sensorParametersReply({{18, 3.0f}, {19, 4.0f}});
    values = parser.parseSensorParametersReply(one.data(), static_cast<int>(one.size()), withMissing, 8);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<std::pair<int, float>>{{18, 3.0f}}));

    EXPECT_FALSE(parser.parseSensorParametersReply(reply.data(), n, ids, 4));  // length byte disagrees
    EXPECT_FALSE(parser.parseSensorParametersReply(reply.data(), n - 1, ids, 8));
    Bytes wrongCode = reply;
    wrongCode[2] = 0x1A;
    EXPECT_FALSE(parser.parseSensorParametersReply(wrongCode.data(), n, ids, 8));
}

// The last argument 2 and the length byte 7 (3 + 2 + 2 id bytes) agree, yet the first entry's four
// value bytes would reach the end byte. The parser must accept the frame but return no entries,
// rather than read beyond it.
TEST(Tarvo4ProtParser, SensorParametersReplyWithUndercountedSizesStaysInTheReply)
{
    // Sizes of 1 make the frame check pass on a short frame, while each entry
    // still takes 4 value bytes.
    const CTarvo4ProtParser::ParameterList ids = {{18, 1}, {19, 1}};
    const Bytes reply = {0x7D, 0x07, 0x4A, 0x01, 0x00, 18, 0x00, 0x00, 0x00, 0x7E};
    auto values = parser.parseSensorParametersReply(reply.data(), static_cast<int>(reply.size()), ids, 2);
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty());
}

// ---------------------------------------------------------------- streams

Bytes dataFrame(std::uint32_t index, const std::vector<std::uint16_t>& samples)
{
    Bytes payload = {std::uint8_t(index), std::uint8_t(index >> 8), std::uint8_t(index >> 16),
                     std::uint8_t(index >> 24)};
    for (std::uint16_t s : samples) {
        payload.push_back(std::uint8_t(s));
        payload.push_back(std::uint8_t(s >> 8));
    }
    return frame(0x08, payload);
}

// extractFrames returns the index of the last byte of the last whole frame and copies bytes 0
// through that index into the output. It returns 0 when no whole frame is present. Garbage in
// front of frames is taken along with them, while a trailing partial frame or trailing garbage is
// left for the next read. Framing goes by the length byte, so 7E 7D inside a payload or inside an
// arriving frame is not taken as a boundary.
TEST(Tarvo4ProtParser, ExtractFrames)
{
    const Bytes a = dataFrame(1, {10, 20});
    const Bytes b = dataFrame(2, {30, 40});
    // Payload bytes 7E 7D look like a frame boundary.
    const Bytes tricky = frame(0x08, {0x7E, 0x7D});
    // Its length byte 0x0B announces more bytes than the four present.
    const Bytes incomplete = {0x7D, 0x0B, 0x08, 0x00};
    // An arriving frame whose payload so far reads 7E 7D 03 .. .. .. 7E.
    const Bytes looksLikeFrames = {0x7D, 0x20, 0x08, 0x00, 0x00, 0x7E, 0x7D, 0x03, 0x18, 0x00, 0x00, 0x7E};

    struct Case {
        const char* name;
        Bytes received;
        int expected;  // index of the last byte taken
    };
    const std::vector<Case> cases = {
        {"one frame", a, int(a.size()) - 1},
        {"two frames", concat({a, b}), int(a.size() + b.size()) - 1},
        {"trailing incomplete frame stays", concat({a, b, incomplete}), int(a.size() + b.size()) - 1},
        {"garbage before the frames is taken", concat({{0x01, 0x02}, a, b}), int(a.size() + b.size()) + 1},
        {"garbage before a single frame is taken", concat({{0x01, 0x02}, a}), int(a.size()) + 1},
        {"incomplete first frame", incomplete, 0},
        {"first frame one byte short", Bytes(a.begin(), a.end() - 1), 0},
        {"7E 7D inside a payload", concat({tricky, incomplete}), int(tricky.size()) - 1},
        {"no frame", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 0},
        {"garbage after a frame stays", concat({a, {0x01}}), int(a.size()) - 1},
        {"a frame boundary inside the arriving frame's payload", concat({a, looksLikeFrames}), int(a.size()) - 1},
        {"a stray start byte is passed over", concat({{0x7D, 0x05, 0x01}, a}), int(a.size()) + 2},
        {"lone start byte", {0x7D}, 0},
        {"nothing", {}, 0},
    };
    for (const auto& c : cases) {
        const Bytes received = c.received;
        // One byte longer than the input and filled with 0xEE, so a copy beyond the returned index
        // shows up in the sentinel byte.
        Bytes out(received.size() + 1, 0xEE);
        EXPECT_EQ(parser.extractFrames(received.data(), static_cast<int>(received.size()), out.data()), c.expected)
            << c.name;
        // A return of 0 is the no-frame result, so nothing may have been copied.
        if (c.expected > 0) {
            EXPECT_TRUE(std::equal(received.begin(), received.begin() + c.expected + 1, out.begin())) << c.name;
            EXPECT_EQ(out[c.expected + 1], 0xEE) << c.name;
        } else {
            EXPECT_EQ(out, Bytes(received.size() + 1, 0xEE)) << c.name << ": nothing copied";
        }
    }
}

// Holds what one decode call gives: the returned status word, the values it appended with the
// preloaded entry removed, and the count of dropped frames.
struct Decoded {
    std::uint32_t result;
    std::vector<std::int32_t> store;
    int dropped;
};

// Decodes the first length bytes, all of them by default, into a store that already holds one
// value. The count starts at 1, so the decoder must append after it and leave store[0] alone,
// which the check on 1234 confirms. The store has room for one value per two bytes plus three.
// dropped starts at -1 so a decoder that never sets it is caught.
Decoded decode(const Bytes& frames, int channels = 2, int length = -1)
{
    if (length < 0) {
        length = static_cast<int>(frames.size());
    }
    // Exactly the bytes handed over, so that a read past them is caught.
    const Bytes given(frames.begin(), frames.begin() + length);
    std::vector<std::int32_t> store(given.size() / 2 + 3, -99);
    store[0] = 1234;  // already in the store before this call
    int count = 1;
    int dropped = -1;
    const std::uint32_t result = parser.decodeDataFrames(given.data(), length, store.data(), count, channels, &dropped);
    // After the call, count is the total held; the store is cut to that and the preloaded value
    // removed, leaving only what this call added.
    store.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(store.front(), 1234);
    store.erase(store.begin());
    return {result, store, dropped};
}

// Only the first data frame of a call contributes its index word, and it is stored ahead of the
// samples. Later frames add samples only, and an odd trailing payload byte is ignored. The frame
// code 0x38 is counted in the result: one gives 0x800100 and decoding continues, while a second
// gives 0x800200 and stops decoding. Reply frames such as 0x18 and 0x1A are skipped without
// counting as dropped. Broken frames are counted as dropped, as is a data frame whose index word
// exceeds 0x7FFFFFFF; the next data frame's index is then taken.
TEST(Tarvo4ProtParser, DecodeDataFrames)
{
    const Bytes end = frame(0x38, {});
    struct Case {
        const char* name;
        Bytes frames;
        std::uint32_t result;
        std::vector<std::int32_t> store;
        int dropped;
    };
    const std::vector<Case> cases = {
        {"index word and two samples", dataFrame(0x01020304, {0x0102, 0xFFFF}), 0, {0x01020304, 0x0102, 0xFFFF}, 0},
        {"index word only", dataFrame(7, {}), 0, {7}, 0},
        {"only the first frame gives an index word", concat({dataFrame(5, {1, 2}), dataFrame(6, {3, 4})}), 0,
         {5, 1, 2, 3, 4}, 0},
        {"odd last payload byte ignored", frame(0x08, {9, 0, 0, 0, 0x10, 0x00, 0x55}), 0, {9, 0x10}, 0},
        {"garbage skipped", concat({{0x00, 0x11, 0x7E}, dataFrame(3, {8})}), 0, {3, 8}, 0},
        {"one end frame, decoding goes on", concat({dataFrame(1, {1}), end, dataFrame(2, {2})}), 0x800100,
         {1, 1, 2}, 0},
        {"second end frame stops", concat({end, dataFrame(1, {1}), end, dataFrame(2, {2})}), 0x800200, {1, 1}, 0},
        {"broken end byte is dropped, not an end", concat({dataFrame(1, {1}), {0x7D, 0x05, 0x08, 0, 0, 1, 2, 0x00}}),
         0, {1, 1}, 1},
        {"stray start byte skipped, next frame found", concat({{0x7D, 0x30, 0x08}, dataFrame(3, {8})}), 0, {3, 8},
         1},
        {"end frame then broken frame", concat({end, {0x7D, 0x03, 0x08, 0, 0, 0x00}}), 0x800100, {}, 1},
        {"late replies carry no samples", concat({frame(0x18, {}), frame(0x1A, {0x1D, 1, 2, 3, 4}), dataFrame(4, {9})}),
         0, {4, 9}, 0},
        {"data frame too short for an index word", concat({frame(0x08, {1, 2}), dataFrame(4, {9})}), 0, {4, 9}, 1},
        {"start byte last", concat({dataFrame(1, {1}), {0x7D}}), 0, {1, 1}, 1},
        {"the largest set number is taken", dataFrame(0x7FFFFFFF, {1}), 0, {0x7FFFFFFF, 1}, 0},
        {"an index word above it is no set number: the next data frame numbers the sets",
         concat({dataFrame(0x80000000, {1, 2}), dataFrame(6, {3, 4})}), 0, {6, 3, 4}, 1},
        {"only the index word taken must be a set number", concat({dataFrame(5, {1}), dataFrame(0xFFFFFFFF, {2})}), 0,
         {5, 1, 2}, 0},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.frames);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.store, c.store) << c.name;
        EXPECT_EQ(d.dropped, c.dropped) << c.name;
    }
}

// The second frame's end byte lies one byte past the given length, so that frame is dropped and
// only the first frame's index and sample remain.
TEST(Tarvo4ProtParser, DecodeDropsAFrameEndingPastTheLength)
{
    const Bytes frames = concat({dataFrame(1, {1}), dataFrame(2, {2})});
    const Decoded d = decode(frames, 2, static_cast<int>(frames.size()) - 1);
    EXPECT_EQ(d.result, 0u);
    EXPECT_EQ(d.store, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(d.dropped, 1);
}

// With zero channels nothing is stored; with zero bytes the call returns 0 and leaves the count at
// 0. This call omits the dropped pointer, so that argument is optional.
TEST(Tarvo4ProtParser, DecodeWithoutChannelsOrBytesDoesNothing)
{
    const Bytes frames = dataFrame(1, {1});
    EXPECT_EQ(decode(frames, 0).store, std::vector<std::int32_t>{});
    std::int32_t store[2] = {0, 0};
    int count = 0;
    EXPECT_EQ(parser.decodeDataFrames(frames.data(), 0, store, count, 2), 0u);
    EXPECT_EQ(count, 0);
}

// takeWholeSets moves whole sets of channel values from the store into the output, up to the
// capacity. It shifts the rest to the front of the store and advances the set number by the sets
// taken. Worked case: five values, two channels, capacity 4 gives two sets {1,2,3,4}, leaves {5},
// and moves 7 to 9. A capacity of 3 fits only one set. Past kMaxSetIndex numbering restarts at 0:
// from kMax-1 with one channel, six sets run kMax-1, kMax, 0, 1, 2, 3, so the next is 4.
TEST(Tarvo4ProtParser, TakeWholeSets)
{
    constexpr int kMax = CTarvo4ProtParser::kMaxSetIndex;
    struct Case {
        const char* name;
        std::vector<std::int32_t> held;
        int firstSetIndex;
        int channels;
        int capacity;
        std::vector<std::int32_t> taken;
        std::vector<std::int32_t> left;
        int nextSetIndex;
    };
    const std::vector<Case> cases = {
        {"whole sets that fit", {1, 2, 3, 4, 5}, 7, 2, 4, {1, 2, 3, 4}, {5}, 9},
        {"the capacity cuts whole sets", {1, 2, 3, 4, 5, 6}, 0, 2, 3, {1, 2}, {3, 4, 5, 6}, 1},
        {"less than a set", {1}, 3, 2, 8, {}, {1}, 3},
        {"up to the largest set number", {1, 2, 3, 4}, kMax - 2, 2, 4, {1, 2, 3, 4}, {}, kMax},
        // Sent by the interface as the first set's number (the Wavri tunnel's
        // fuzz target met it): counting on must not run past the int.
        {"the set after the largest number is 0", {1, 2, 3}, kMax, 2, 8, {1, 2}, {3}, 0},
        {"the numbers start over past the largest", {1, 2, 3, 4, 5, 6}, kMax - 1, 1, 6, {1, 2, 3, 4, 5, 6}, {}, 4},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> store = c.held;
        // Spare slots set to -99 give the function room past the held values without those slots
        // counting as held.
        store.resize(store.size() + 4, -99);
        int storeCount = static_cast<int>(c.held.size());
        int firstSetIndex = c.firstSetIndex;
        // The extra slot at the capacity holds -1 and must stay -1, proving that nothing was
        // written past the capacity.
        std::vector<int> values(static_cast<std::size_t>(c.capacity) + 1, -1);
        const int n = CTarvo4ProtParser::takeWholeSets(store, storeCount, firstSetIndex, c.channels, c.capacity,
                                                       values.data());
        // std::max guards the slice in case the call returns a negative count.
        EXPECT_EQ(std::vector<std::int32_t>(values.begin(), values.begin() + std::max(n, 0)), c.taken) << c.name;
        EXPECT_EQ(values[static_cast<std::size_t>(c.capacity)], -1) << c.name << ": nothing past the capacity";
        EXPECT_EQ(std::vector<std::int32_t>(store.begin(), store.begin() + storeCount), c.left) << c.name;
        EXPECT_EQ(firstSetIndex, c.nextSetIndex) << c.name;
    }
}

TEST(Tarvo4ProtParser, StreamRoundTripAcrossSplitReads)
{
    // Frames arrive cut at arbitrary points; taking whole frames and keeping
    // the rest yields every sample exactly once.
    Bytes stream;
    std::vector<std::int32_t> expected;
    // Forty frames of six samples each, with index words 0, 3, 6 and so on. Every sample has 0x7D
    // as its high byte, so start bytes appear inside payloads.
    for (std::uint32_t f = 0; f < 40; ++f) {
        std::vector<std::uint16_t> samples;
        for (std::uint16_t s = 0; s < 6; ++s) {
            samples.push_back(static_cast<std::uint16_t>(f * 100 + s + 0x7D00));  // 7D bytes inside payloads
            expected.push_back(static_cast<std::int32_t>(f * 100 + s + 0x7D00));
        }
        const Bytes d = dataFrame(f * 3, samples);
        stream.insert(stream.end(), d.begin(), d.end());
    }

    Bytes pending;
    std::vector<std::int32_t> samples;
    std::vector<std::int32_t> store(4096);
    // A fixed seed makes the chunk cuts the same on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::size_t at = 0;
    while (at < stream.size()) {
        // Chunks of 1 to 40 bytes, never past the end of the stream, cut frames at varied points.
        const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + random() % 40);
        pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + chunk);
        at += chunk;
        Bytes out(pending.size());
        const int e = parser.extractFrames(pending.data(), static_cast<int>(pending.size()), out.data());
        // A return of 0 means no whole frame has arrived yet, so the bytes stay pending until more
        // data comes.
        if (e <= 0) {
            continue;
        }
        // Exactly the taken bytes, 0 through e, are removed, so the next call starts at the first
        // byte not yet taken.
        pending.erase(pending.begin(), pending.begin() + e + 1);
        int count = 0;
        int dropped = -1;
        // The count starts at 0 for each batch, so store[0] is that batch's index word. The
        // three-channel setting does not split these frames, because all 240 samples come back in
        // order.
        ASSERT_EQ(parser.decodeDataFrames(out.data(), e + 1, store.data(), count, 3, &dropped), 0u);
        ASSERT_EQ(dropped, 0);
        ASSERT_GE(count, 1);
        samples.insert(samples.end(), store.begin() + 1, store.begin() + count);  // minus the index word
    }
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(samples, expected);
}

// Random input mostly built from 0x7D, 0x7E and small values, so that frame-like shapes turn up
// often. Every parser must stay within the bytes it is given, and extractFrames must return an
// index in [0, n). The other parsers are called only to run them under the sanitizer; their
// results are not checked.
TEST(Tarvo4ProtParser, GarbageNeverReadsPastTheGivenBytes)
{
    std::mt19937 random(42);
    for (int round = 0; round < 2000; ++round) {
        const std::size_t n = 1 + random() % 64;
        Bytes received(n);
        for (auto& b : received) {
            // Mostly frame bytes and small lengths, so that frame-like shapes occur.
            const unsigned pick = random() % 6;
            // Each pick is 0x7D or 0x7E one time in six, any byte one time in six, and otherwise 0
            // to 11, which makes short length bytes likely.
            b = pick == 0 ? 0x7D : pick == 1 ? 0x7E : static_cast<std::uint8_t>(random() % (pick == 2 ? 256 : 12));
        }
        Bytes out(n);
        const int e = parser.extractFrames(received.data(), static_cast<int>(n), out.data());
        ASSERT_GE(e, 0);
        ASSERT_LT(e, static_cast<int>(n));
        if (e > 0) {
            const Bytes taken(out.begin(), out.begin() + e + 1);
            // One store slot per two taken bytes plus two, and the decoder's count must never
            // exceed the store size.
            std::vector<std::int32_t> store(taken.size() / 2 + 2);  // what an adapter provides
            int count = 0;
            parser.decodeDataFrames(taken.data(), e + 1, store.data(), count, 1 + static_cast<int>(random() % 4));
            ASSERT_LE(count, static_cast<int>(store.size()));
        }
        // The decoder straight on the raw bytes, any length.
        const int length = 1 + static_cast<int>(random() % n);
        const Bytes given(received.begin(), received.begin() + length);
        std::vector<std::int32_t> store(given.size() / 2 + 2);
        int count = 0;
        parser.decodeDataFrames(given.data(), length, store.data(), count, 2);
        ASSERT_LE(count, static_cast<int>(store.size()));

        std::int32_t values[5];
        // Counts of 1 to 5 keep the values array of five large enough for any accepted reply.
        parser.parseChannelValuesReply(received.data(), static_cast<int>(n), values, 1 + random() % 5);
        parser.parseParameterReply(received.data(), static_cast<int>(n), received[0], 1 + random() % 4);
        parser.parseParameterText(received.data(), static_cast<int>(n), -1, static_cast<int>(random() % 10));
        parser.parseSensorParametersReply(received.data(), static_cast<int>(n), {{18, 4}, {19, 4}}, 8);
    }
}

// ---------------------------------------------------------------- settings

TEST(Tarvo4ProtParser, RateSettings)
{
    struct Case {
        int channels;
        float rate;
        int period;
        int setsPerBlock;
        int timeUnit;
    };
    const std::vector<Case> cases = {
        {1, 1000.0f, 1, 40, 2},       // 1000 is not above 1000
        {4, 10.0f, 100, 4, 2},        // at least one set per channel
        {1, 2000000.0f, 500, 50, 0},  // at most 50 values a block
        {2, 5000.0f, 200, 25, 1},
        {3, 1000.0f, 1, 13, 2},       // 40 / 3 = 13 sets, 39 values
        {4, 1000.0f, 1, 10, 2},       // 10 x 4 = 40 values
        {5, 1000.0f, 1, 8, 2},        // 8 x 5 = 40 values
        {0, 1000.0f, 1, 40, 2},       // no channels counts as one
        {1, 1000000.0f, 1, 50, 1},
        {1, 3.0f, 333, 1, 2},
        {2, 1.0f, 1, 2, 3},
        {1, 0.5f, 2, 1, 3},
        {1, 0.1f, 10, 1, 3},
    };
    for (const auto& c : cases) {
        int period = -5;
        int sets = -5;
        int unit = -5;
        // Outputs come back through references, and each is preset to -5 so that an output left
        // unset fails the check.
        parser.computeRateSettings(c.channels, c.rate, period, sets, unit);
        EXPECT_EQ(period, c.period) << c.channels << " channels at " << c.rate;
        EXPECT_EQ(unit, c.timeUnit) << c.channels << " channels at " << c.rate;
        EXPECT_EQ(sets, c.setsPerBlock) << c.channels << " channels at " << c.rate;
    }
}

// Channel 1 gives ids 18, 19, 20, 33 and 34, and channel 5 gives 30, 31, 32, 41 and 42, each with
// size 4. Channels 0 and 6 give empty lists.
TEST(Tarvo4ProtParser, CalibrationParameterList)
{
    using List = CTarvo4ProtParser::ParameterList;
    EXPECT_EQ(parser.getCalibrationParameterList(1), (List{{18, 4}, {19, 4}, {20, 4}, {33, 4}, {34, 4}}));
    EXPECT_EQ(parser.getCalibrationParameterList(5), (List{{30, 4}, {31, 4}, {32, 4}, {41, 4}, {42, 4}}));
    EXPECT_TRUE(parser.getCalibrationParameterList(0).empty());
    EXPECT_TRUE(parser.getCalibrationParameterList(6).empty());
}

// A default-constructed parser reports -1 for both the status byte and the data length until
// something sets them.
TEST(Tarvo4ProtParser, FieldsStayUnset)
{
    CTarvo4ProtParser fresh;
    EXPECT_EQ(fresh.getStatusByte(), -1);
    EXPECT_EQ(fresh.getDataLength(), -1);
}

}  // namespace
