// Lookups by x value and the value boundaries of MultiChannelDataBuffer.
#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <cmath>

namespace mathcore {

// Returns an index near value: upward, the first sample from the guess on whose x is not below
// value, else n - 1; downward, the last sample up to the guess whose x is not above value, else 0.
// Fewer than 3 samples or no x give 0. Example: x = [0,1,2,3,4] and value 1.5 guess 2; upward
// returns 2 at once, downward walks to x[1] = 1 and returns 1.
std::uint32_t MultiChannelDataBuffer::findIndex(float value, bool searchDown) const
{
    const std::uint32_t n = count;
    if (n < 3 || !x)
        return 0;
    // The newest sample never takes part: its row may just be completing.
    const float x0 = x[0];
    const float xm = x[n - 2];
    // A guess by linear interpolation, corrected by a short walk.
    const IndexGuess guess = guessIndex(value, x0, xm, n);
    if (guess.settled)
        return guess.index;
    const std::uint32_t g = guess.index;

    if (!searchDown) {
        if (!(value > x[g]))
            return g;
        // Binary search is valid only when all of x ascends with no NaN; otherwise the linear walk
        // gives the same answer.
        if (xOrderedUnlocked()) {
            // The first later sample not below value, as the walk below finds it.
            const float* k = std::lower_bound(x.get() + g + 1, x.get() + n, value);
            return k == x.get() + n ? n - 1 : std::uint32_t(k - x.get());
        }
        for (std::uint32_t k = g + 1; k < n; ++k) {
            if (value <= x[k])
                return k;
        }
        return n - 1;
    }
    if (!(x[g] > value))
        return g;
    if (xOrderedUnlocked()) {
        // The last earlier sample not above value, as the walk below finds it.
        const float* k = std::upper_bound(x.get(), x.get() + g, value);
        return k == x.get() ? 0 : std::uint32_t(k - x.get()) - 1;
    }
    for (std::uint32_t k = g; k-- > 0;) {
        if (x[k] <= value)
            return k;
    }
    return 0;
}

// Settles the answer at once below x0 (0), above xm, or for a span under kMinXSpan (n - 1).
// Otherwise it scales value's fraction of the span by n and truncates, clamping to n - 1 unsettled
// so the caller still walks. Example: n = 5, x0 = 0, xm = 3 and value 1.5 give 2.5, so index 2.
IndexGuess guessIndex(float value, float x0, float xm, std::uint32_t n)
{
    if (x0 > value)
        return {0, true};
    if (value > xm || xm - x0 < MultiChannelDataBuffer::kMinXSpan)
        return {n - 1, true};
    // A NaN anywhere makes the product NaN, which guesses 0.
    const double product = double(n) * (double(value - x0) / double(xm - x0));
    if (product >= double(n - 1))
        return {n - 1, false};
    return {product > 0.0 ? std::uint32_t(product) : 0u, false};
}

namespace {

// Widens result, seeded with seedX and seedY, over n samples of vx and vy; NaN skipped.
void spanOver(DataBoundaries& result, const float* vx, const float* vy, std::uint32_t n, float seedX, float seedY)
{
    // A NaN seed would stay, since std::min and std::max keep their first argument when the
    // comparison with NaN is false.
    result.minX = result.maxX = seedX;
    result.minY = result.maxY = seedY;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isnan(vx[i])) {
            result.minX = std::min(result.minX, vx[i]);
            result.maxX = std::max(result.maxX, vx[i]);
        }
        if (!std::isnan(vy[i])) {
            result.minY = std::min(result.minY, vy[i]);
            result.maxY = std::max(result.maxY, vy[i]);
        }
    }
}

}  // namespace

// True when x is non-null and its first n values hold no NaN and never decrease; equal neighbours
// pass, and n = 0 with a non-null x is true.
bool isOrderedX(const float* x, std::uint32_t n)
{
    bool ordered = x != nullptr;
    for (std::uint32_t i = 0; ordered && i < n; ++i)
        ordered = !std::isnan(x[i]) && (i == 0 || !(x[i] < x[i - 1]));
    return ordered;
}

DataBoundaries seriesBoundaries(const float* x, const float* values, std::uint32_t n)
{
    DataBoundaries result;
    // count is set before the early return, so callers see the size even when no bounds are
    // scanned.
    result.count = n;
    if (n == 0 || !x || !values)
        return result;
    // Seeds are values that are not NaN, so that NaN never wins.
    float seedX = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isnan(x[i])) {
            seedX = x[i];
            break;
        }
    }
    // Unlike x, the y seed is the newest non-NaN value; with every value NaN both seeds stay 0.
    float seedY = 0.0f;
    for (std::uint32_t i = n; i-- > 0;) {
        if (!std::isnan(values[i])) {
            seedY = values[i];
            break;
        }
    }
    spanOver(result, x, values, n, seedX, seedY);
    return result;
}

bool MultiChannelDataBuffer::xOrderedUnlocked() const
{
    // The scan over all count values runs again only when revision differs from the one it was
    // computed for.
    if (xOrderRevision != revision) {
        xOrdered = isOrderedX(x.get(), count);
        xOrderRevision = revision;
    }
    return xOrdered;
}

std::pair<std::uint32_t, std::uint32_t> MultiChannelDataBuffer::findIndexRangeUnlocked(float from, float to) const
{
    if (count == 0)
        return {0, 0};
    if (!timeBased)
        return {0, count - 1};
    const std::uint32_t a = findIndex(from, true);
    const std::uint32_t b = findIndex(to, false);
    // Swapped when from lies above to, so the pair always ascends.
    if (b < a)
        return {b, a};
    return {a, b};
}

std::pair<std::uint32_t, std::uint32_t> MultiChannelDataBuffer::findIndexRange(float from, float to) const
{
    // std::mutex is not recursive, so code already holding dataMutex must call the Unlocked
    // variant.
    std::lock_guard<std::mutex> lock(dataMutex);
    return findIndexRangeUnlocked(from, to);
}

std::pair<std::int32_t, std::int32_t> MultiChannelDataBuffer::findRangeInChannel(float from, float to,
                                                                                  int channel) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    const std::uint32_t n = count;
    if (n == 0)
        return {-1, -1};
    if (channel < 0) {
        const auto range = findIndexRangeUnlocked(from, to);
        return {std::int32_t(range.first), std::int32_t(range.second)};
    }
    std::int32_t first = 0;
    std::int32_t last = std::int32_t(n - 1);
    // Runs only when the channel exists and isXAscendingUnlocked(0) holds; each neighbouring pair
    // is tested as [v[i], v[i+1]), a later match overwrites an earlier one, and unmatched ends
    // keep 0 and n - 1. Example: v = [0,2,4], from 1 and to 3 give {0, 1}.
    if (hasChannel(channel) && isXAscendingUnlocked(0) && n > 1) {
        const float* v = y[std::size_t(channel)];
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            if (v[i] <= from && from < v[i + 1])
                first = std::int32_t(i);
            if (v[i] <= to && to < v[i + 1])
                last = std::int32_t(i);
        }
    }
    return {first, last};
}

bool MultiChannelDataBuffer::isXAscendingUnlocked(int channel) const
{
    const std::int32_t xBufferIndex = firstXBufferIndex();
    // A buffer serving as x overrides the requested channel.
    const int k = xBufferIndex >= 0 ? xBufferIndex : channel;
    if (count == 0)
        return true;
    if (!hasChannel(k))
        return false;
    const float* v = y[std::size_t(k)];
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        if (v[i] > v[i + 1])  // false for pairs with a NaN
            return false;
    }
    return true;
}

bool MultiChannelDataBuffer::isXAscending(int channel) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return isXAscendingUnlocked(channel);
}

float MultiChannelDataBuffer::getSampleRateSince(std::uint32_t position) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    const std::uint32_t n = count;
    // Fewer than two samples, a position in 1 … t, or one at or past t + n yield 1; the 64-bit sum
    // keeps t + n from wrapping.
    const std::uint32_t t = trimmedOffset;
    // Positions are absolute: the held samples are t … t + n - 1.
    if (n < 2 || !x || (position >= 1 && position <= t) || std::uint64_t(position) >= std::uint64_t(t) + n)
        return 1.0f;
    // Position 0 starts from the oldest held sample. Example: t = 10, n = 5, x = [0,1,2,3,4] and
    // position 12 give i = 2 and 1 / ((4 - 2) / 3) = 1.5.
    const std::uint32_t i = position > t ? position - t : 0;
    return 1.0f / ((x[n - 1] - x[i]) / float(n - i));
}

DataBoundaries MultiChannelDataBuffer::boundariesUnlocked()
{
    DataBoundaries result;
    result.count = count;
    // Only channel 0 serves as y here; with no samples or no channel 0 the result holds just
    // count.
    if (count > 0 && hasChannel(0))
        result = seriesBoundaries(x.get(), y[0], count);
    return rememberBoundaries(result);
}

DataBoundaries MultiChannelDataBuffer::getBoundaries(bool useCache)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // The cache is used only when all four bounds are non-NaN; otherwise a full scan refreshes it.
    if (useCache && !std::isnan(minX) && !std::isnan(maxX) && !std::isnan(minY) && !std::isnan(maxY))
        return DataBoundaries{minX, maxX, minY, maxY, boundaryCount};
    return boundariesUnlocked();
}

DataBoundaries MultiChannelDataBuffer::getCurrentBoundaries()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (currentBoundariesRevision != revision) {
        currentBoundaries = boundariesUnlocked();
        currentBoundariesRevision = revision;
        xOrderedUnlocked();  // the index search's scan, while the samples are at hand
    }
    // Left in the boundary cache as a fresh scan leaves it.
    return rememberBoundaries(currentBoundaries);
}

DataBoundaries MultiChannelDataBuffer::getPairBoundaries(int xChannel, int yChannel)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    DataBoundaries result;
    result.count = count;
    if (count == 0 || !hasChannel(xChannel) || !hasChannel(yChannel))
        return result;

    const float* vx = y[std::size_t(xChannel)];
    const float* vy = y[std::size_t(yChannel)];
    // The x seed is the newest non-NaN value of vx, else 0; the y seed is the newest non-NaN value
    // of vy, else that x seed.
    const float lastX = lastNotNaN(vx, 0.0f);
    spanPair(result, vx, vy, lastX, lastNotNaN(vy, lastX));
    return rememberBoundaries(result);
}

float MultiChannelDataBuffer::lastNotNaN(const float* v, float fallback) const
{
    // Scans from the newest sample down; fallback comes back when count is 0 or every value is
    // NaN.
    for (std::uint32_t i = count; i-- > 0;) {
        if (!std::isnan(v[i]))
            return v[i];
    }
    return fallback;
}

void MultiChannelDataBuffer::spanPair(DataBoundaries& result, const float* vx, const float* vy, float seedX,
                                      float seedY) const
{
    spanOver(result, vx, vy, count, seedX, seedY);
}

// Overwrites the cached bounds that getBoundaries(true) returns, so every scan routed here becomes
// the new cache.
DataBoundaries MultiChannelDataBuffer::rememberBoundaries(const DataBoundaries& result)
{
    minX = result.minX;
    maxX = result.maxX;
    minY = result.minY;
    maxY = result.maxY;
    boundaryCount = result.count;
    return result;
}

}  // namespace mathcore
