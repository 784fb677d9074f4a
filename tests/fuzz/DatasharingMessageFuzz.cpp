// Bytes of a data-sharing connection: the message reader with small limits,
// fed in pieces whose sizes come from the input, every completed message
// split and its payload and XML read.
#include "net/TCPMessage.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

void fail(const char* why)
{
    std::fprintf(stderr, "DatasharingMessageFuzz: %s\n", why);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the piece size (1 to 256 bytes).
    const std::size_t piece = std::size_t{data[0]} + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    CTCPMessageReader::Limits limits;
    limits.maxBodyLength = 1 << 16;
    limits.maxFollowCount = 8;
    CTCPMessageReader reader(limits);
    std::size_t at = 0;
    while (at < n) {
        const std::size_t offered = std::min(piece, n - at);
        if (reader.wanted() == 0)
            fail("the reader wants nothing while valid");
        CTCPMessageReader::Status status;
        const std::size_t used = reader.feed(bytes + at, offered, status);
        if (used > offered)
            fail("took more than offered");
        at += used;
        if (status == CTCPMessageReader::Status::Invalid)
            break;
        if (status != CTCPMessageReader::Status::Complete) {
            if (used != offered)
                fail("stopped short inside a message");
            continue;
        }
        CTCPMessage message = reader.take();
        if (message.bodyLength() > limits.maxBodyLength || message.textsLength() > message.bodyLength())
            fail("a message beyond the limits was completed");
        for (int i = 1; i <= CTCPMessage::kTextCount; ++i)
            if (message.textLength(i) > limits.maxTextLengths[static_cast<std::size_t>(i - 1)] ||
                message.text(i).size() > message.textLength(i))
                fail("a text beyond its bound was completed");
        if (reader.completed() > std::uint64_t(limits.maxFollowCount) + 1)
            fail("more messages than the follow bound allows");
        if (message.payloadSize() != message.bodyLength() - message.textsLength())
            fail("payload size does not match the lengths");
        volatile char sink = 0;
        if (message.payloadSize() > 0)
            sink = message.payload()[message.payloadSize() - 1];
        (void)sink;
        (void)message.kind();
        try {
            (void)message.getXmlMap();
        } catch (const std::exception&) {
        }
        // What was read goes out again as the same header and body.
        CTCPMessage copy = message;
        if (copy.wire().size() != CTCPMessage::kHeaderSize + message.bodyLength())
            fail("the copy's wire form has another size");
        if (message.followCount() <= 0)
            break;
    }
    return 0;
}
