// Bytes as they arrive from a Tarvo4 interface: taken apart into frames and
// decoded the way an adapter does it, cut into reads of varying size, and
// read as every kind of reply. Buffers are exactly as long as an adapter
// makes them, so that any read or write past them is caught.
#include "devices/tarvo4/FrameWalk.h"
#include "devices/tarvo4/Tarvo4ProtParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using core::CTarvo4ProtParser;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "Tarvo4FrameFuzz: %s\n", what);
    std::abort();
}

// A heap copy of exactly these bytes.
std::unique_ptr<std::uint8_t[]> exactCopy(const std::uint8_t* data, std::size_t size)
{
    auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// The adapter's receive path: whole frames are taken from the pending bytes
// after each read and decoded into a store grown to what they can hold.
void receive(const CTarvo4ProtParser& parser, const std::uint8_t* stream, std::size_t size, int channels,
             std::uint8_t cutSeed)
{
    std::vector<std::uint8_t> pending;
    int storeCount = 0;
    std::size_t at = 0;
    while (at < size) {
        cutSeed = static_cast<std::uint8_t>(cutSeed * 29 + 7);
        const std::size_t chunk = std::min<std::size_t>(size - at, 1 + cutSeed % 64);
        pending.insert(pending.end(), stream + at, stream + at + chunk);
        at += chunk;

        const auto received = exactCopy(pending.data(), pending.size());
        auto frames = std::make_unique<std::uint8_t[]>(pending.size());
        const int end = parser.extractFrames(received.get(), static_cast<int>(pending.size()), frames.get());
        if (end < 0 || end >= static_cast<int>(pending.size()))
            fail("extractFrames returned an index outside the bytes");
        if (end == 0)
            continue;
        if (std::memcmp(frames.get(), received.get(), static_cast<std::size_t>(end) + 1) != 0)
            fail("extractFrames copied other bytes than it took");
        pending.erase(pending.begin(), pending.begin() + end + 1);

        const int length = end + 1;
        const auto taken = exactCopy(frames.get(), static_cast<std::size_t>(length));
        const std::size_t capacity = static_cast<std::size_t>(storeCount) + static_cast<std::size_t>(length) / 2 + 2;
        auto store = std::make_unique<std::int32_t[]>(capacity);
        const int before = storeCount;
        int dropped = -1;
        parser.decodeDataFrames(taken.get(), length, store.get(), storeCount, channels, &dropped);
        if (storeCount < before || static_cast<std::size_t>(storeCount) > capacity || dropped < 0)
            fail("decodeDataFrames counted outside its store");
        // Like the adapter, keep the store small: the samples are handed on.
        storeCount = 0;
    }
}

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
    receive(parser, data + 1, size - 1, channels, data[0]);

    // The decoder straight on the raw bytes, as if they were whole frames.
    const auto raw = exactCopy(data + 1, size - 1);
    auto store = std::make_unique<std::int32_t[]>((size - 1) / 2 + 2);
    int storeCount = 0;
    parser.decodeDataFrames(raw.get(), static_cast<int>(size - 1), store.get(), storeCount, channels);
    if (static_cast<std::size_t>(storeCount) > (size - 1) / 2 + 2)
        fail("decodeDataFrames wrote past its store");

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
        fail("more end indications than frames fit");
    return 0;
}
