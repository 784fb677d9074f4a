#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Data frames of the simulated kinds whose samples are not all 16 bits wide.
namespace sim {

// The samples of one channel in a frame: 2-byte and 3-byte samples little-
// endian; 6-byte samples as the 32-bit value, then the 16-bit extra word
// (bits 32 to 47 of the entry).
struct SimulatedSampleBlock {
    int channel = 1;
    std::uint8_t sampleType = 0x01;
    int width = 2;
    std::vector<std::uint64_t> samples;
};

// Frames of the code (B2, D3) with the blocks' samples, as many sample sets
// per frame as fit the 255-byte message and the block's one-byte byte
// count, each frame ending with the running counter.
inline void appendSampleFrames(std::uint8_t code, const std::vector<SimulatedSampleBlock>& blocks,
                               std::uint32_t& counter, std::vector<std::vector<std::uint8_t>>& out)
{
    if (blocks.empty())
        return;
    const std::size_t n = blocks.size();
    int setBytes = 0;
    int widest = 2;
    for (const auto& block : blocks) {
        setBytes += block.width;
        widest = std::max(widest, block.width);
    }
    // 3 + n + n * 2 + k * setBytes + 4 <= 255, and k * widest <= 255.
    const int fit = std::min((255 - 7 - 3 * static_cast<int>(n)) / setBytes, 255 / widest);
    const std::size_t perFrame = static_cast<std::size_t>(std::max(1, fit));
    std::size_t total = blocks.front().samples.size();
    for (const auto& block : blocks)
        total = std::min(total, block.samples.size());
    for (std::size_t first = 0; first < total; first += perFrame) {
        const std::size_t k = std::min(perFrame, total - first);
        std::vector<std::uint8_t> frame{code, 0, static_cast<std::uint8_t>(n)};
        for (const auto& block : blocks)
            frame.push_back(static_cast<std::uint8_t>(block.channel));
        for (const auto& block : blocks) {
            frame.push_back(block.sampleType);
            frame.push_back(static_cast<std::uint8_t>(block.width * static_cast<int>(k)));
            for (std::size_t i = first; i < first + k; ++i)
                for (int byte = 0; byte < block.width; ++byte)
                    frame.push_back(static_cast<std::uint8_t>(block.samples[i] >> (8 * byte)));
        }
        const std::uint32_t c = counter++;
        frame.insert(frame.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                   static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)});
        frame[1] = static_cast<std::uint8_t>(frame.size());
        out.push_back(std::move(frame));
    }
}

}  // namespace sim
