#pragma once

// The adapter's receive path over bytes as a Tarvo4 interface sends them, for
// the fuzz targets of the frame parsers. Buffers are exactly as long as an
// adapter makes them, so that any read or write past them is caught.
#include "devices/tarvo4/Tarvo4ProtParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace t4fuzz {

[[noreturn]] inline void fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// A heap copy of exactly these bytes.
inline std::unique_ptr<std::uint8_t[]> exactCopy(const std::uint8_t* data, std::size_t size)
{
    auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// Decodes length bytes into a store of the size the parser asks for.
inline void decodeExactly(const char* target, const core::CTarvo4ProtParser& parser, const std::uint8_t* frames,
                          int length, int channels)
{
    const auto taken = exactCopy(frames, static_cast<std::size_t>(length));
    const std::size_t capacity = parser.maxDecodedValues(length);
    auto store = std::make_unique<std::int32_t[]>(std::max<std::size_t>(capacity, 1));
    int storeCount = 0;
    int dropped = -1;
    parser.decodeDataFrames(taken.get(), length, store.get(), storeCount, channels, &dropped);
    if (storeCount < 0 || static_cast<std::size_t>(storeCount) > capacity || dropped < 0)
        fail(target, "decodeDataFrames counted outside its store");
}

// Whole frames are taken from the pending bytes after each read, cut into
// sizes that follow from cutSeed, and decoded.
inline void receive(const char* target, const core::CTarvo4ProtParser& parser, const std::uint8_t* stream,
                    std::size_t size, int channels, std::uint8_t cutSeed)
{
    std::vector<std::uint8_t> pending;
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
            fail(target, "extractFrames returned an index outside the bytes");
        if (end == 0)
            continue;
        if (std::memcmp(frames.get(), received.get(), static_cast<std::size_t>(end) + 1) != 0)
            fail(target, "extractFrames copied other bytes than it took");
        pending.erase(pending.begin(), pending.begin() + end + 1);
        decodeExactly(target, parser, frames.get(), end + 1, channels);
    }
}

}  // namespace t4fuzz
