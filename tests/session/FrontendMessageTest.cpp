/*
 * Checks the binary frames CFrontendMessage serialises to, read back with decodeFrame: a 12-byte
 * header, then any callback id, then the payload, plus the kind, code and payload each builder
 * sets. setCallbackId leaves the serialised frame as it was until the message is copy-constructed,
 * while assignment copies the frame unchanged.
 */
#include "session/FrontendMessage.h"
#include "tests/support/WsClient.h"

#include <boost/property_tree/json_parser.hpp>
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using testsupport::decodeFrame;


using testsupport::parseJson;

TEST(FrontendMessage, DefaultMessageHasNoFrameUntilCopied)
{
    CFrontendMessage message;
    EXPECT_TRUE(message.isEmpty());
    // A default message serialises to nothing; its copy gets a 12-byte frame with no payload.
    EXPECT_EQ(message.serialized(), "");
    CFrontendMessage copy(message);
    EXPECT_EQ(copy.serialized(), std::string("\x05\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 12));
}

TEST(FrontendMessage, CallbackIdEntersTheFrameOnlyThroughACopy)
{
    auto message = CFrontendMessage::fromString("0123456789", 6);
    message.setCallbackId("abc");
    // 22 bytes: the 12-byte header and the ten payload characters.
    EXPECT_EQ(message.serialized().size(), 22u);  // the old frame, without the callbackId
    CFrontendMessage copy(message);
    const std::string frame = copy.serialized();
    // 25 = 12 + 3 + 10. The byte at offset 8 holds 3, the id's length, and the id sits between the
    // header and the payload.
    ASSERT_EQ(frame.size(), 25u);
    EXPECT_EQ(frame[8], 3);
    EXPECT_EQ(frame.substr(12, 3), "abc");
    EXPECT_EQ(frame.substr(15), "0123456789");

    CFrontendMessage assigned;
    assigned = message;  // assignment keeps the frame as it is
    EXPECT_EQ(assigned.serialized().size(), 22u);
}

TEST(FrontendMessage, Builders)
{
    struct Case {
        CFrontendMessage message;
        int kind;
        int code;
        std::string payload;
    } cases[] = {
        {CFrontendMessage::fromBool(true), 4, -1, "true"},
        {CFrontendMessage::fromBool(false), 4, -1, "false"},
        {CFrontendMessage::fromString("", 5), 5, -1, ""},
        {CFrontendMessage::fromText("Recording", 17, 5), 5, 17, "Recording"},
        {CFrontendMessage::fromBytes("\x00\x01", 2, 0), 0, -1, std::string("\x00\x01", 2)},
    };
    // Builders given no code leave -1; fromBytes keeps the embedded zero byte because it takes an
    // explicit length.
    for (const auto& c : cases) {
        auto frame = decodeFrame(c.message.serialized());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, c.kind);
        EXPECT_EQ(frame->code, c.code);
        EXPECT_EQ(frame->payload, c.payload);
    }
    std::ostringstream stream;
    stream << "text " << 5;
    // fromStream takes the stream's whole text.
    EXPECT_EQ(decodeFrame(CFrontendMessage::fromStream(stream, 5).serialized())->payload, "text 5");
}

TEST(FrontendMessage, TreePayloadsAreIndentedJsonOfStrings)
{
    auto error = decodeFrame(CFrontendMessage::fromError(5, "Project Not Open").serialized());
    EXPECT_EQ(error->kind, 2);
    EXPECT_EQ(error->code, 5);
    // fromError uses kind 2 and writes even the flag as a string, indented by four spaces.
    EXPECT_EQ(error->payload, "{\n    \"error\": \"true\",\n    \"reason\": \"Project Not Open\"\n}\n");

    boost::property_tree::ptree count;
    count.put("answere.count", 1);
    // fromAnswerTree nests the tree under reason and adds answere as "true"; the property-tree
    // JSON writer turns the number 1 into the string "1".
    auto nested = decodeFrame(CFrontendMessage::fromAnswerTree(25, count).serialized());
    auto tree = parseJson(nested->payload);
    EXPECT_EQ(tree.get<std::string>("answere"), "true");
    EXPECT_EQ(tree.get<std::string>("reason.answere.count"), "1");
    EXPECT_NE(nested->payload.find("\"count\": \"1\""), std::string::npos);
}
