// Bytes as they arrive from a Tarvo4 interface: taken apart into frames and
// decoded the way an adapter does it, cut into reads of varying size, and
// read as every kind of reply.
#include "devices/tarvo4/FrameWalk.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"
#include "tests/fuzz/Tarvo4Receive.h"

#include <algorithm>
#include <cstdint>

namespace {

using core::CTarvo4ProtParser;
using t4fuzz::exactCopy;

constexpr const char* kTarget = "Tarvo4FrameFuzz";

void replies(const CTarvo4ProtParser& parser, const std::uint8_t* data, std::size_t size)
{
    const int length = static_cast<int>(size);
    const auto reply = exactCopy(data, size);
    const int id = size > 5 ? data[5] : 0;
    for (int valueSize = 0; valueSize <= 4; ++valueSize) {
        parser.parseParameterReply(reply.get(), length, id, valueSize);
        parser.parseSensorParameterReply(reply.get(), length, id, valueSize);
    }
    parser.parseParameterText(reply.get(), length, -1, size > 1 ? data[1] : 0);
    std::int32_t values[5];
    for (int n = 1; n <= 5; ++n)
        parser.parseChannelValuesReply(reply.get(), length, values, n);
    parser.checkWriteReply(reply.get(), length);
    parser.checkSensorWriteReply(reply.get(), length);

    // An id list as the sensor unit reads it: ids and sizes from the first bytes.
    CTarvo4ProtParser::ParameterList ids;
    int total = 0;
    for (std::size_t i = 0; i + 1 < std::min<std::size_t>(size, 16); i += 2) {
        ids.emplace_back(data[i], 1 + data[i + 1] % 4);
        total += ids.back().second;
    }
    parser.parseSensorParametersReply(reply.get(), length, ids, total);
}

}  // namespace

// The first byte picks the channel count and how reads are cut; the rest is
// the received stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const CTarvo4ProtParser parser;
    const int channels = 1 + data[0] % 8;
    t4fuzz::receive(kTarget, parser, data + 1, size - 1, channels, data[0]);

    // The decoder straight on the raw bytes, as if they were whole frames.
    t4fuzz::decodeExactly(kTarget, parser, data + 1, static_cast<int>(size - 1), channels);

    replies(parser, data + 1, size - 1);

    // The record thread's count of end indications over the same reads.
    core::EndFrameCounter ends;
    std::uint8_t cut = data[0];
    for (std::size_t at = 1; at < size;) {
        cut = static_cast<std::uint8_t>(cut * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cut % 64);
        ends.feed(data + at, static_cast<int>(chunk));
        at += chunk;
    }
    if (ends.ends() < 0 || static_cast<std::size_t>(ends.ends()) > size / 3)
        t4fuzz::fail(kTarget, "more end indications than frames fit");
    return 0;
}
