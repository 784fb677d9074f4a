/*
 * Checks the datasharing wire format end to end. CTCPMessage writes a 44-byte little-endian header
 * (an 8-byte body length, eight 4-byte text lengths, a 4-byte follow count), then the eight texts
 * and the payload. CTCPMessageReader rebuilds messages from bytes fed in arbitrary pieces,
 * reporting through feed, take, wanted and error. The helpers spell wires out by hand and drive
 * the reader piece by piece, so each test can compare bytes exactly or follow the reader's status.
 * Other tests cover text clean-up, kind names, XML in text 8, and the header bounds the reader
 * checks before buffering any body.
 */
#include "net/TCPMessage.h"

#include "common/TextHelpers.h"

#include "tests/support/DatasharingWire.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Builds a byte string from small integers so a wire can be written out field by field; each value
// is narrowed to one char.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A diagram from "Ann" in "Lab" named "T1", text 8 "x", payload 01 02 03,
// two more messages following: written out by hand from the wire table.
std::string goldenWire()
{
    // The body length 19 is the 16 text bytes (3+3+2+0+7+0+0+1) plus the 3 payload bytes. Text 5
    // holds the kind name "diagram" that the constructor writes, and text 4 is empty.
    return bytes({0x13, 0, 0, 0, 0, 0, 0, 0,  // body length 19
                  3, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // texts 1 to 4
                  7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // texts 5 to 8
                  2, 0, 0, 0}) +                                     // follow count
           "AnnLabT1diagramx" + bytes({1, 2, 3});
}

// The message that goldenWire spells out: the fourth argument is the empty text 4, and the follow
// count 2 becomes the last header field.
CTCPMessage goldenMessage()
{
    CTCPMessage message("Ann", "Lab", "T1", "", kTCPDiagram, "", "", "x", 2);
    const unsigned char payload[] = {1, 2, 3};
    message.setPayload(payload, sizeof payload);
    return message;
}

// Every message the reader completes from the bytes fed in pieces of `step`.
struct ReadResult {
    // Messages in the order they were completed; any message finished before an Invalid status is
    // kept.
    std::vector<CTCPMessage> messages;
    bool invalid = false;
    std::string error;
};
// Offers `wire` in pieces of at most `step` bytes. When a message completes, the reader may take
// fewer bytes than offered, so `at` advances only by `used` and the rest is offered again for the
// next message. While the reader still needs more, it must take the whole piece, which the EXPECT
// checks. Reading stops at the first Invalid status, and the reader's error is kept.
ReadResult readAll(const std::string& wire, std::size_t step,
                   CTCPMessageReader::Limits limits = CTCPMessageReader::Limits())
{
    ReadResult result;
    CTCPMessageReader reader(limits);
    std::size_t at = 0;
    while (at < wire.size()) {
        CTCPMessageReader::Status status;
        const std::size_t n = std::min(step, wire.size() - at);
        const std::size_t used = reader.feed(wire.data() + at, n, status);
        at += used;
        if (status == CTCPMessageReader::Status::Invalid) {
            result.invalid = true;
            result.error = reader.error();
            break;
        }
        if (status == CTCPMessageReader::Status::Complete)
            result.messages.push_back(reader.take());
        else
            EXPECT_EQ(used, n);
    }
    return result;
}

using testsupport::datasharingHeader;

}  // namespace

TEST(TCPMessageTest, GoldenVectorIsWrittenAndReadByteForByte)
{
    CTCPMessage message = goldenMessage();
    EXPECT_EQ(message.wire(), goldenWire());
    EXPECT_EQ(message.textsLength(), 16u);
    EXPECT_EQ(message.payloadSize(), 3u);

    // Whole, byte by byte and in pieces that straddle header and body.
    for (const std::size_t step : {std::size_t{1000}, std::size_t{1}, std::size_t{7}, std::size_t{45}}) {
        SCOPED_TRACE(step);
        // With step 45 the first piece holds the whole header plus one body byte, so the reader
        // has to split that piece itself; step 7 cuts through the length fields.
        const ReadResult read = readAll(goldenWire(), step);
        ASSERT_FALSE(read.invalid) << read.error;
        ASSERT_EQ(read.messages.size(), 1u);
        const CTCPMessage& got = read.messages[0];
        EXPECT_EQ(got.text(1), "Ann");
        EXPECT_EQ(got.text(2), "Lab");
        EXPECT_EQ(got.text(3), "T1");
        EXPECT_EQ(got.text(5), "diagram");
        EXPECT_EQ(got.text(8), "x");
        EXPECT_EQ(got.kind(), kTCPDiagram);
        EXPECT_EQ(got.followCount(), 2);
        // After reading, bodyLength is the header value: texts and payload together.
        EXPECT_EQ(got.bodyLength(), 19u);
        ASSERT_EQ(got.payloadSize(), 3u);
        EXPECT_EQ(std::string(got.payload(), 3), bytes({1, 2, 3}));
    }
}

TEST(TCPMessageTest, HeaderIsLittleEndianWithFollowCountLast)
{
    // A text of 0x0102 bytes and follow count -2 show the byte order and the
    // place of the follow count after the eighth length.
    CTCPMessage message("", "", "", "", kTCPMessage, "", std::string(0x0102, 'z'), "", -2);
    message.setPayload(nullptr, 0);
    const std::string wire = message.wire();
    // The body of 0x0109 bytes is the 258 bytes of text 7 plus the 7 bytes of "message" in text 5;
    // no payload follows.
    ASSERT_EQ(wire.size(), 44u + 0x0102 + 7);
    EXPECT_EQ(wire.substr(0, 44),
              datasharingHeader(0x0109, {0, 0, 0, 0, 7, 0, 0x0102, 0}, -2));
    // Offset 32 is 8 bytes of body length plus six 4-byte text lengths, which is the field of text
    // 7; its low byte comes first.
    EXPECT_EQ(wire.substr(32, 4), bytes({0x02, 0x01, 0, 0}));
    // Offset 40 follows the eighth length; -2 appears in two's complement, low byte first.
    EXPECT_EQ(wire.substr(40, 4), bytes({0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(TCPMessageTest, EmptyMessageIsHeaderOnly)
{
    // With eight string texts and no follow count, every length and the follow count are zero, so
    // the wire is exactly 44 zero bytes.
    CTCPMessage message("", "", "", "", "", "", "", "");
    message.setPayload(nullptr, 0);
    EXPECT_EQ(message.wire(), std::string(44, '\0'));
    EXPECT_EQ(message.payloadSize(), 0u);

    const ReadResult read = readAll(std::string(44, '\0'), 44);
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].payloadSize(), 0u);
    // An empty text 5 names no kind, so a message read back from it gets kTCPNotSupported.
    EXPECT_EQ(read.messages[0].kind(), kTCPNotSupported);
}

TEST(TCPMessageTest, KindsByExactName)
{
    const struct {
        std::string name;
        int kind;
    } cases[] = {
        {"measurement", 0}, {"picture", 1},      {"video", 2},         {"message", 3},
        {"diagram", 4},     {"Measurement", 5}, {"diagram ", 5},      {"not supported", 5},
        {"", 5},
    };
    // Matching is exact: a change of case or a trailing space already makes a name unknown, and
    // every unknown name maps to 5.
    for (const auto& c : cases) {
        EXPECT_EQ(CTCPMessage::kindFromName(c.name), c.kind) << c.name;
        if (c.kind < 5) {
            // kindName reverses the mapping only for the five known kinds.
            EXPECT_EQ(CTCPMessage::kindName(c.kind), c.name);
        }
    }
    // Out-of-range kinds on either side get the fallback name, which the constructor taking an
    // integer kind also writes into text 5.
    EXPECT_EQ(CTCPMessage::kindName(-1), "not supported");
    EXPECT_EQ(CTCPMessage::kindName(5), "not supported");
    EXPECT_EQ(CTCPMessage("", "", "", "", 17, "", "", "", 0).text(5), "not supported");
}

TEST(TCPMessageTest, BuildersCleanUpTextsOneTwoThreeAndSix)
{
    // 0xFF can never occur in UTF-8, so a cleaned text loses exactly that one byte.
    const std::string bad = std::string("a") + '\xFF' + "b";
    CTCPMessage message(bad, bad, bad, bad, bad, bad, bad, bad);
    // Only texts 1, 2, 3 and 6 go through the clean-up, and their stored length follows the
    // cleaned text.
    for (const int cleaned : {1, 2, 3, 6}) {
        EXPECT_EQ(message.text(cleaned), "ab") << cleaned;
        EXPECT_EQ(message.textLength(cleaned), 2u) << cleaned;
    }
    // The other four texts keep their raw bytes and the length 3.
    for (const int kept : {4, 5, 7, 8}) {
        EXPECT_EQ(message.text(kept), bad) << kept;
        EXPECT_EQ(message.textLength(kept), 3u) << kept;
    }
}

TEST(TCPMessageTest, CleanUpDropsOnlyTheBrokenBytes)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid text passes
        {"x\xE2\x82" "A", "xA"},                   // a cut sequence keeps the byte after it
        {"Gr\xF6\xDF" "e", "Gre"},                 // Latin-1
        {"ab\xE2\x82", "ab"},                       // cut at the end
        {"\xC0\xAF|\xE0\x80\xAF|\xED\xA0\x80", "||"},  // overlong forms and a surrogate
        {"\xF4\x90\x80\x80|\xF8\x88\x80\x80\x80", "|"},  // above U+10FFFF, five-byte form
        {"\x80\xBFz", "z"},                          // continuation bytes alone
    };
    // convertToUtf8 drops each byte that does not begin a complete valid sequence and resumes at
    // the next byte, so a cut sequence never swallows the character after it.
    for (const auto& c : cases)
        EXPECT_EQ(convertToUtf8(c.input), c.expected) << testing::PrintToString(std::string(c.input));
    // validUtf8 puts the given replacement where invalid bytes were: here the cut sequence gives
    // one replacement, and the lone 0xFF gives another.
    EXPECT_EQ(validUtf8("x\xE2\x82" "A\xFF", "\xEF\xBF\xBD"), "x\xEF\xBF\xBD" "A\xEF\xBF\xBD");
}

TEST(TCPMessageTest, MeasurementAndDocumentForms)
{
    // A Unix time in seconds; text 4 of both constructor forms is timeToString of it.
    const std::uint64_t time = 1500000000;
    // This form takes an integer where text 7 would go and writes "V" into text 7.
    CTCPMessage measurement("a", "b", "c", time, kTCPMeasurement, "f", 11, "h", 3);
    EXPECT_EQ(measurement.text(4), timeToString(static_cast<std::time_t>(time)));
    EXPECT_EQ(measurement.text(5), "measurement");
    EXPECT_EQ(measurement.text(7), "V");
    EXPECT_EQ(measurement.followCount(), 3);
    // No payload has been set, so the body length is still 0 and there is no body.
    EXPECT_EQ(measurement.bodyLength(), 0u);
    EXPECT_FALSE(measurement.hasBody());

    CTCPMessage document("a", "b", "c", time, kTCPDiagram, "f", "g", "h", 0);
    EXPECT_EQ(document.text(4), timeToString(static_cast<std::time_t>(time)));
    EXPECT_EQ(document.text(7), "g");
    EXPECT_EQ(document.kind(), kTCPDiagram);
}

TEST(TCPMessageTest, ShortenedReceivedTextKeepsPayloadInPlace)
{
    // Text 2 arrives as "x\xFFy" (3 bytes); the clean-up leaves "xy" but the
    // length field and the payload offset stay those of the wire.
    const std::string wire = datasharingHeader(3 + 11 + 2, {0, 3, 0, 0, 11}, 0) + "x\xFFymeasurement" + "PQ";
    const ReadResult read = readAll(wire, 1000);
    ASSERT_EQ(read.messages.size(), 1u);
    const CTCPMessage& got = read.messages[0];
    EXPECT_EQ(got.text(2), "xy");
    // textLength reports the length from the wire, not the cleaned size, so the payload is found
    // at the offset the header gives.
    EXPECT_EQ(got.textLength(2), 3u);
    EXPECT_EQ(got.kind(), kTCPMeasurement);
    ASSERT_EQ(got.payloadSize(), 2u);
    EXPECT_EQ(std::string(got.payload(), 2), "PQ");
}

TEST(TCPMessageTest, ReadHeaderNeedsExactlyFortyFourBytes)
{
    const std::string wire = goldenWire();
    CTCPMessage message;
    // Both 43 and 45 bytes are refused, and a refused header leaves no body length and no body
    // behind.
    EXPECT_FALSE(message.readHeader(wire.data(), 43));
    EXPECT_FALSE(message.readHeader((wire + "zz").data(), 45));
    EXPECT_EQ(message.bodyLength(), 0u);
    EXPECT_FALSE(message.hasBody());
    EXPECT_TRUE(message.readHeader(wire.data(), 44));
    EXPECT_EQ(message.bodyLength(), 19u);
    EXPECT_EQ(message.followCount(), 2);
}

TEST(TCPMessageTest, TransferCountAndSharedBody)
{
    CTCPMessage fresh;
    const std::string hundred = datasharingHeader(100, {}, 0);
    ASSERT_TRUE(fresh.readHeader(hundred.data(), 44));
    // addReceived subtracts from the 44 + 100 bytes still expected and returns what remains.
    // Adding 0 only reports the count, and once it reaches 0 it stays there.
    EXPECT_EQ(fresh.addReceived(0), 144u);
    EXPECT_EQ(fresh.addReceived(44), 100u);
    EXPECT_EQ(fresh.addReceived(100), 0u);
    EXPECT_EQ(fresh.addReceived(0), 0u);

    CTCPMessage copy;
    {
        // The copy must still hold the payload after the original is reassigned and then destroyed
        // at the end of the block.
        CTCPMessage original = goldenMessage();
        copy = original;
        original = CTCPMessage();
    }
    ASSERT_EQ(copy.payloadSize(), 3u);
    EXPECT_EQ(std::string(copy.payload(), 3), bytes({1, 2, 3}));
}

TEST(TCPMessageTest, XmlTextEight)
{
    CTCPMessage message("", "", "", "", kTCPMeasurement, "", "", "", 0);
    // setXmlMap writes the map as XML into text 8; the slash and the ampersand check that escaping
    // survives the round trip.
    message.setXmlMap({{"Device", "Desktop/Laptop"}, {"Name", "A & B"}});
    // Text 8's length field follows the new text.
    EXPECT_EQ(message.textLength(8), message.text(8).size());
    const auto map = message.getXmlMap();
    EXPECT_EQ(map.at("Device"), "Desktop/Laptop");
    EXPECT_EQ(map.at("Name"), "A & B");

    message.setPayload("p", 1);
    const ReadResult read = readAll(message.wire(), 1000);
    ASSERT_EQ(read.messages.size(), 1u);
    // getXmlTree parses text 8 of the message rebuilt from the wire.
    EXPECT_EQ(read.messages[0].getXmlTree().get<std::string>("Name"), "A & B");

    CTCPMessage broken("", "", "", "", "", "", "", "<a>");
    // If text 8 is not well-formed XML, getXmlTree throws instead of returning an empty tree.
    EXPECT_THROW(broken.getXmlTree(), boost::property_tree::xml_parser_error);
}

// Headers that describe no valid message are refused before any body is
// allocated for them.
TEST(TCPMessageTest, ReaderRefusesHeadersBeyondTheBounds)
{
    const std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
    CTCPMessageReader::Limits limits;
    // A body cap of 1000 and at most 3 following messages give the cases exact edges to test.
    limits.maxBodyLength = 1000;
    limits.maxFollowCount = 3;
    // Within one stream, the second header of 3 then 3, or of 1 then 1, repeats the follow count
    // instead of lowering it and is refused; 3, 2, 1, 0 passes, and a negative count is accepted.
    const struct {
        const char* name;
        std::string wire;
        bool valid;
    } cases[] = {
        {"body at the cap", datasharingHeader(1000, {}, 0) + std::string(1000, 'b'), true},
        {"body above the cap", datasharingHeader(1001, {}, 0), false},
        {"body of 2^64-1", datasharingHeader(~std::uint64_t{0}, {}, 0), false},
        {"texts longer than the body", datasharingHeader(10, {6, 5}, 0), false},
        // Summed in 32 bits these wrap to 1 and would fit the body.
        {"texts wrap in 32 bits", datasharingHeader(10, {max32, 2}, 0), false},
        {"texts exactly fill the body", datasharingHeader(11, {6, 5}, 0) + std::string(11, 't'), true},
        {"follow count at the bound", datasharingHeader(0, {}, 3), true},
        {"follow count above the bound", datasharingHeader(0, {}, 4), false},
        {"follow count INT_MAX", datasharingHeader(0, {}, std::numeric_limits<std::int32_t>::max()), false},
        {"negative follow count", datasharingHeader(0, {}, -7), true},
        {"counting down", datasharingHeader(0, {}, 3) + datasharingHeader(0, {}, 2) + datasharingHeader(0, {}, 1) + datasharingHeader(0, {}, 0), true},
        {"endless follow count", datasharingHeader(0, {}, 3) + datasharingHeader(0, {}, 3), false},
        {"a fifth message", datasharingHeader(0, {}, 1) + datasharingHeader(0, {}, 1) + datasharingHeader(0, {}, 1) + datasharingHeader(0, {}, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs byte by byte and in one piece, so a refusal cannot depend on how the
        // header arrives.
        for (const std::size_t step : {std::size_t{1}, std::size_t{1000}}) {
            const ReadResult read = readAll(c.wire, step, limits);
            EXPECT_EQ(read.invalid, !c.valid) << read.error;
            if (c.valid) {
                EXPECT_FALSE(read.messages.empty());
            }
        }
    }

    // A body announced at the cap takes memory only as its bytes arrive.
    CTCPMessageReader reader;
    // With the default limits the header at kDefaultMaxBodyLength is accepted, yet after 10 body
    // bytes the buffer stays within 64 KiB. The announced length is therefore not reserved up
    // front.
    const std::string atCap = datasharingHeader(CTCPMessage::kDefaultMaxBodyLength, {}, 0) + "0123456789";
    CTCPMessageReader::Status status;
    EXPECT_EQ(reader.feed(atCap.data(), atCap.size(), status), atCap.size());
    EXPECT_EQ(status, CTCPMessageReader::Status::NeedMore);
    EXPECT_LE(reader.bufferedCapacity(), std::size_t{64 * 1024});

    CTCPMessage message;
    const std::string huge = datasharingHeader(~std::uint64_t{0}, {}, 0);
    // readHeader on its own also refuses a body length of 2^64-1 and leaves no body.
    EXPECT_FALSE(message.readHeader(huge.data(), 44));
    EXPECT_FALSE(message.hasBody());
}

// Each text has a bound of its own: at the bound the message is read, one
// byte more refuses the header before its body arrives.
TEST(TCPMessageTest, ReaderBoundsEachText)
{
    const struct {
        int text;
        std::uint32_t bound;
    } bounds[] = {{1, 1024}, {2, 1024}, {3, 4096}, {4, 256}, {5, 256}, {6, 4096}, {7, 1024}, {8, 16384}};
    for (const auto& b : bounds) {
        SCOPED_TRACE("text " + std::to_string(b.text));
        EXPECT_EQ(CTCPMessage::kMaxTextLengths.at(static_cast<std::size_t>(b.text - 1)), b.bound);
        for (const std::uint32_t length : {b.bound, b.bound + 1}) {
            std::vector<std::uint32_t> lengths(8, 0);
            lengths[static_cast<std::size_t>(b.text - 1)] = length;
            // A payload after the text, as a measurement has.
            const std::string wire = datasharingHeader(length + 16, lengths, 0) + std::string(length + 16, 'x');
            const ReadResult read = readAll(wire, 1000);
            if (length == b.bound) {
                EXPECT_FALSE(read.invalid) << read.error;
                ASSERT_EQ(read.messages.size(), 1u);
                EXPECT_EQ(read.messages[0].text(b.text).size(), length);
                EXPECT_EQ(read.messages[0].payloadSize(), 16u);
            } else {
                EXPECT_TRUE(read.invalid);
                // The error names the text that was too long.
                EXPECT_NE(read.error.find("text " + std::to_string(b.text) + " longer"), std::string::npos)
                    << read.error;
                // Refused on the header: no body byte was taken.
                CTCPMessageReader reader;
                CTCPMessageReader::Status status;
                // feed stops right after the header: body bytes offered in the same call stay with
                // the caller.
                EXPECT_EQ(reader.feed(wire.data(), wire.size(), status), CTCPMessage::kHeaderSize);
                EXPECT_EQ(status, CTCPMessageReader::Status::Invalid);
            }
        }
    }
}

// The bytes a copy keeps: the body and the texts split out of it.
TEST(TCPMessageTest, KeptBytesCountTheBodyAndTheTexts)
{
    // Texts of 4000 and 9000 bytes make the stored data dominate, so the range below allows at
    // most 1024 bytes beyond the body and the texts split from it.
    CTCPMessage message("V", "U", std::string(4000, 'n'), "", kTCPMeasurement, "Ann", "s", std::string(9000, 'h'), 0);
    const std::string payload(100, 'p');
    message.setPayload(payload.data(), payload.size());
    std::uint64_t texts = 0;
    for (int i = 1; i <= CTCPMessage::kTextCount; ++i)
        texts += message.text(i).size();
    EXPECT_GE(message.keptBytes(), message.bodyLength() + texts);
    EXPECT_LE(message.keptBytes(), message.bodyLength() + texts + 1024);

    const ReadResult read = readAll(message.wire(), 1000);
    ASSERT_EQ(read.messages.size(), 1u);
    // A message rebuilt by the reader must report the same count as the one built locally.
    EXPECT_EQ(read.messages[0].keptBytes(), message.keptBytes());
    // largestKeptBytes bounds the count from a body length alone, which is known once the header
    // is read.
    EXPECT_LE(message.keptBytes(), CTCPMessage::largestKeptBytes(message.bodyLength()));
}

TEST(TCPMessageTest, ReaderStopsAtEachMessageEndAndReadsInPiecesOfAThousand)
{
    // Body 2508 is 1 byte of text 1, 7 of "picture" in text 5 and 2500 payload bytes; the follow
    // count 1 announces the golden message behind it.
    CTCPMessage first("a", "", "", "", kTCPPicture, "", "", "", 1);
    const std::string payload(2500, 'p');
    first.setPayload(payload.data(), payload.size());
    const std::string wire = first.wire() + goldenWire();

    // Offered everything at once, the reader takes no more than one message.
    CTCPMessageReader greedy;
    CTCPMessageReader::Status status;
    // Offered both messages at once, feed returns only the first message's size, leaving the
    // golden bytes with the caller.
    EXPECT_EQ(greedy.feed(wire.data(), wire.size(), status), first.wire().size());
    EXPECT_EQ(status, CTCPMessageReader::Status::Complete);

    // Fed what it wants: the header, the 2508-byte body in reads of at most
    // 1000, then the next message.
    CTCPMessageReader reader;
    std::vector<std::size_t> wants;
    std::size_t at = 0;
    std::vector<CTCPMessage> got;
    while (at < wire.size()) {
        // wanted gives the size of the next read: the header, then body pieces of at most 1000
        // bytes. Feeding exactly that never runs past a message's end.
        const std::size_t want = reader.wanted();
        wants.push_back(want);
        ASSERT_EQ(reader.feed(wire.data() + at, want, status), want);
        at += want;
        ASSERT_NE(status, CTCPMessageReader::Status::Invalid);
        if (status == CTCPMessageReader::Status::Complete)
            got.push_back(reader.take());
    }
    // 2508 splits into 1000, 1000 and 508; the golden body of 19 bytes fits in a single read.
    EXPECT_EQ(wants, (std::vector<std::size_t>{44, 1000, 1000, 508, 44, 19}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payloadSize(), 2500u);
    EXPECT_EQ(got[0].kind(), kTCPPicture);
    EXPECT_EQ(got[1].text(1), "Ann");
}
