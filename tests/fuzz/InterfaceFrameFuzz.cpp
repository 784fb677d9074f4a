// Bytes as they arrive from the Tarvo4 interfaces with their own parsers (the
// four-input meter, the function generator, the Hall-effect unit, the data
// logger): taken apart into frames and decoded as the adapter does it, and
// read as each of their own replies.
#include "devices/tarvo4/InterfaceParsers.h"
#include "tests/fuzz/Tarvo4Receive.h"

#include <cstdint>

namespace {

using core::CDigiFGProtParser;
using core::CT4AlvexLinkProtParser;
using core::CTarvo4ProtParser;
using t4fuzz::exactCopy;

constexpr const char* kTarget = "InterfaceFrameFuzz";

void replies(const CTarvo4ProtParser& parser, const std::uint8_t* data, std::size_t size)
{
    const int length = static_cast<int>(size);
    const auto reply = exactCopy(data, size);
    std::int32_t values[5];
    // The meter reads up to four values for a selection of 0 to 15; the
    // others read as many as asked.
    for (int n = 0; n <= 16; ++n)
        parser.parseChannelValuesReply(reply.get(), length, values, n);
    const int id = size > 5 ? data[5] : 0;
    for (int valueSize = 0; valueSize <= 5; ++valueSize) {
        parser.parseParameterReply(reply.get(), length, id, valueSize);
        parser.parseSensorParameterReply(reply.get(), length, id, valueSize);
    }
    if (const auto* generator = dynamic_cast<const CDigiFGProtParser*>(&parser)) {
        for (int code = 0x4C; code <= 0x56; ++code)
            generator->checkGeneratorReply(reply.get(), length, code);
    }
}

}  // namespace

// The first byte picks the parser, the channel count and how reads are cut;
// the rest is the received stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Fresh parsers for each input: the meter's keeps its status byte.
    const CT4AlvexLinkProtParser alvex;
    const CDigiFGProtParser generator;
    const core::CT4HallEffectUnitProtParser hall;
    const core::CTrekkoLink2ProtParser trekko;
    const CTarvo4ProtParser* const parsers[] = {&alvex, &generator, &hall, &trekko};
    const CTarvo4ProtParser& parser = *parsers[data[0] % 4];
    const int channels = 1 + (data[0] >> 2) % 8;

    t4fuzz::receive(kTarget, parser, data + 1, size - 1, channels, data[0]);
    // The decoder straight on the raw bytes, as if they were whole frames.
    t4fuzz::decodeExactly(kTarget, parser, data + 1, static_cast<int>(size - 1), channels);
    replies(parser, data + 1, size - 1);
    return 0;
}
