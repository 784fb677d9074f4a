#pragma once

// Tarvo4 frames as byte vectors, for tables of frames fed to the parsers.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace t4frames {

using Bytes = std::vector<std::uint8_t>;

// 7D, L, code, the port word, the payload and 7E.
inline Bytes frame(std::uint8_t code, const Bytes& payload, int port = 0)
{
    Bytes f = {0x7D, std::uint8_t(payload.size() + 3), code, std::uint8_t(port), std::uint8_t(port >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0x7E);
    return f;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace t4frames
