/*
 * Turns channel slices into JSON text frames for live display. formatStreamFrame condenses one
 * channel to its extreme points with fixed-width numbers. formatXYFrame writes every usable pair
 * of two channels, with their bounds and the x span. Both build the text in a TextBuilder and
 * leave the slices untouched.
 */
#include "mathcore/StreamFrames.h"

#include "mathcore/JsonText.h"

#include <cmath>
#include <cstdint>
#include <string_view>

namespace mathcore {
namespace {

// Writes value as printf "%9f" would, or null.
void writeFixed9(TextBuilder& out, float value)
{
    if (!std::isfinite(value)) {
        out << "null";
        return;
    }
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6).ptr;
    // Left-pads the six-decimal text to nine characters: 1.5f gives "1.500000" (8 characters), so
    // one space goes in front. Longer texts are written without padding.
    for (auto width = end - digits; width < 9; ++width)
        out << ' ';
    out << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

void writeStreamPoint(TextBuilder& out, const SingleChannelDataRange& slice, std::uint32_t i)
{
    out << '[';
    writeFixed9(out, slice.x[i]);
    out << ',';
    writeFixed9(out, slice.y[i]);
    out << ']';
}

}  // namespace

std::vector<std::string> formatStreamFrame(const SingleChannelDataRange& slice, unsigned, int channel)
{
    // Either array missing counts as no samples, so nothing is written.
    const std::uint32_t n = (slice.x && slice.y) ? slice.count : 0;
    if (n == 0)
        return {};

    TextBuilder out;
    out << "{\"channel\":" << channel;
    if (n == 1) {
        out << ",\"data\":[";
        writeStreamPoint(out, slice, 0);
        out << "]}";
        return {out.take()};
    }

    // First largest and first smallest value; NaN never replaces.
    std::uint32_t maxIndex = 0;
    std::uint32_t minIndex = 0;
    // Strict comparisons keep the first index of a tie, and a NaN compares false, so a NaN after
    // index 0 is never chosen. For y = [3,1,5], maxIndex is 2 and minIndex is 1.
    for (std::uint32_t i = 1; i < n; ++i) {
        if (slice.y[i] > slice.y[maxIndex])
            maxIndex = i;
        if (slice.y[i] < slice.y[minIndex])
            minIndex = i;
    }
    // The two points are written in x order. With x = [0,1,2] and the indexes above, x[1] = 1 is
    // not above x[2] = 2, so the minimum comes first. When both extremes are the same sample, that
    // point is written twice.
    const bool maxFirst = slice.x[minIndex] > slice.x[maxIndex];
    out << ",\"timestamp\":\"  \",\"data\":[";
    writeStreamPoint(out, slice, maxFirst ? maxIndex : minIndex);
    out << ',';
    writeStreamPoint(out, slice, maxFirst ? minIndex : maxIndex);
    out << "]}";
    return {out.take()};
}

std::string formatXYFrame(const MultiChannelDataRange& slice, int verticalChannel, bool hold)
{
    if (slice.count == 0 || !slice.x || !slice.y || slice.channelCount < 2)
        return {};
    if (verticalChannel != 0 && verticalChannel != 1)
        return {};
    const float* horizontal = slice.y[1 - verticalChannel];
    const float* vertical = slice.y[verticalChannel];
    if (!horizontal || !vertical)
        return {};

    TextBuilder data(6, 32u * slice.count + 2);
    float minX = NAN, maxX = NAN, minY = NAN, maxY = NAN;
    // A NaN bound means no value seen yet, so the first value sets both bounds.
    auto widen = [](float& low, float& high, float value) {
        if (std::isnan(low) || value < low)
            low = value;
        if (std::isnan(high) || value > high)
            high = value;
    };
    for (std::uint32_t i = 0; i < slice.count; ++i) {
        const float a = horizontal[i];
        const float b = vertical[i];
        if (std::isnan(a) || std::isnan(b))
            continue;
        data << '[';
        writeJsonNumber(data, a) << ',';
        writeJsonNumber(data, b) << "],";
        widen(minX, maxX, a);
        widen(minY, maxY, b);
    }
    // A bound still NaN means no pair was written; returning here also keeps pairs non-empty for
    // the back() below.
    if (std::isnan(minX) || std::isnan(minY))
        return {};
    std::string pairs = data.take();
    // Each pair ends in a comma, and the last comma becomes the array's closing bracket:
    // "[1,2],[3,4]," becomes "[1,2],[3,4]]}". The opening bracket is written after "data" below.
    pairs.back() = ']';
    pairs += '}';

    TextBuilder out(6, pairs.size() + 160);
    out << "{\"channel\":" << slice.channel << ',';
    if (!hold)
        out << "\"nothold\":true,";
    writeBoundaries(out, minX, minY, maxX, maxY) << ",\"time\":{ \"min\":";
    writeJsonNumber(out, slice.x[0]) << ",\"max\":";
    writeJsonNumber(out, slice.x[slice.count - 1]) << "},\"data\":[" << pairs;
    return out.take();
}

}  // namespace mathcore
