#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A data-sharing wire header as a peer writes it, little-endian: the body
// length, the eight text lengths (missing ones 0) and the follow count.
inline std::string datasharingHeader(std::uint64_t bodyLength, std::vector<std::uint32_t> lengths,
                                     std::int32_t follow)
{
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(bodyLength >> (8 * i)));
    lengths.resize(8);
    for (const std::uint32_t length : lengths)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(length >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(static_cast<std::uint32_t>(follow) >> (8 * i)));
    return out;
}

}  // namespace testsupport
