// Persistence of MultiChannelDataBuffer: channels written into stored
// documents, documents loaded into stores, and the text export.
#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace mathcore {

namespace {

// x relative to the start time; null when x is written as it is held.
std::unique_ptr<float[]> relativeX(const float* x, std::uint32_t n, std::int32_t startTime)
{
    // A start time of 0 returns null, so the caller passes its own x pointer and nothing is
    // copied. Otherwise each x is moved back by the start time: start time 5 and x {5, 6, 7} give
    // {0, 1, 2}.
    if (startTime == 0)
        return nullptr;
    std::unique_ptr<float[]> shifted(new float[n]);
    const float offset = static_cast<float>(startTime);
    for (std::uint32_t i = 0; i < n; ++i)
        shifted[i] = x[i] - offset;
    return shifted;
}

}  // namespace

// Finds the index findIndex gives for x = 0 and moves it back by preTrigger samples, stopping at
// 0. For example, zero = 100 and preTrigger = 30 give 70, while zero = 20 gives 0.
std::uint32_t MultiChannelDataBuffer::writeStart() const
{
    const std::uint32_t zero = findIndex(0.0f, false);
    return zero > preTrigger ? zero - preTrigger : 0;
}

void MultiChannelDataBuffer::writeRun(int channel, ISampleDocument& document, std::uint32_t first,
                                      std::uint32_t end)
{
    // Clamping end to count and first to end keeps n from wrapping. For example, first 50 and end
    // 30 become an empty run of 0 samples.
    end = std::min(end, count);
    first = std::min(first, end);
    const std::uint32_t n = end - first;
    // The shifted copy is freed when writeRun returns.
    const auto shifted = relativeX(x.get() + first, n, startTime);
    // The size passed is n * 4, four per float sample. The y pointer is always the held channel,
    // so only x is ever shifted.
    document.setDataArrays(shifted ? shifted.get() : x.get() + first, y[std::size_t(channel)] + first,
                           std::size_t(n) * 4);
}

void MultiChannelDataBuffer::writeChannelToFile(int channel, ISampleDocument& document)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // A missing channel writes nothing to the document.
    if (!hasChannel(channel))
        return;
    // The run goes from the pre-trigger start to the newest held sample.
    writeRun(channel, document, writeStart(), count);
}

void MultiChannelDataBuffer::writeChannelRangeToFile(int channel, ISampleDocument& document, float from, float to)
{
    // Writers hold the store only briefly, so waiting for it is bounded.
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!hasChannel(channel))
        return;
    // The first sample at or above a bound, or after it; exact where the
    // index search only guesses.
    auto boundIndex = [this](float bound, bool after) {
        // When x is known to be in order, a binary search is used. Otherwise a linear scan from
        // the oldest sample stops at the first x at or above the bound (a NaN also stops it), or
        // at the first x above it when after is set.
        if (xOrderedUnlocked()) {
            const float* begin = x.get();
            const float* end = begin + count;
            return std::uint32_t((after ? std::upper_bound(begin, end, bound) : std::lower_bound(begin, end, bound)) -
                                 begin);
        }
        std::uint32_t i = 0;
        while (i < count && (after ? !(x[i] > bound) : x[i] < bound))
            ++i;
        return i;
    };
    const std::uint32_t zero = findIndex(0.0f, false);
    // Once the x = 0 sample lies more than preTrigger samples in, the pre-trigger start is used
    // and from is ignored.
    const std::uint32_t first = zero > preTrigger ? zero - preTrigger : boundIndex(from, false);
    // The end is exclusive and found with after set, so a sample exactly at to is written. With x
    // {0, 1, 2, 3} and to = 2, end is 3.
    const std::uint32_t end = boundIndex(to, true);
    writeRun(channel, document, first, end);
}

void MultiChannelDataBuffer::writeChannelPairToFile(int xChannel, int yChannel, ISampleDocument& document)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!hasChannel(xChannel) || !hasChannel(yChannel))
        return;
    // Channel xChannel's values become the x array, and the start time is not subtracted. first is
    // clamped to count so the size cannot wrap.
    const std::uint32_t first = std::min(writeStart(), count);
    document.setDataArrays(y[std::size_t(xChannel)] + first, y[std::size_t(yChannel)] + first,
                           std::size_t(count - first) * 4);
}

void MultiChannelDataBuffer::loadFromFile(ISampleDocument& document)
{
    std::unique_ptr<float[]> storedX, values;
    // The document is copied out before dataMutex is taken. At most holdLimit rows are kept, even
    // when the copied arrays are longer.
    const std::size_t n = std::min<std::size_t>(document.copyData(storedX, values), limits.holdLimit);
    std::lock_guard<std::mutex> lock(dataMutex);
    freeArrays();
    std::vector<std::unique_ptr<float[]>> channels;
    channels.push_back(std::move(values));
    // The stored x becomes the store's x array, and the stored values become the only channel.
    replaceArrays(std::move(storedX), std::move(channels), std::uint32_t(n));
    channelCount = 1;
    row.resize(1);
    boundariesUnlocked();
}

void MultiChannelDataBuffer::loadPairFromFile(ISampleDocument& document, float rate)
{
    std::unique_ptr<float[]> storedX, values;
    const std::size_t n = std::min<std::size_t>(document.copyData(storedX, values), limits.holdLimit);
    std::unique_ptr<float[]> time(new float[n]);
    // The stored x is kept as channel 0 and the values as channel 1, while x becomes sample index
    // over rate. For example, with rate 100, sample 250 gets x = 2.5.
    for (std::size_t i = 0; i < n; ++i)
        time[i] = static_cast<float>(i) / rate;
    std::lock_guard<std::mutex> lock(dataMutex);
    freeArrays();
    std::vector<std::unique_ptr<float[]>> channels;
    channels.push_back(std::move(storedX));
    channels.push_back(std::move(values));
    replaceArrays(std::move(time), std::move(channels), std::uint32_t(n));
    channelCount = 2;
    row.resize(2);
    boundariesUnlocked();
}

std::string MultiChannelDataBuffer::exportChannelText(int channel, bool compact)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    std::ostringstream out;
    // Nine significant digits let every float be read back to the same value.
    out << std::setprecision(9);
    if (hasChannel(channel)) {
        const float* v = y[std::size_t(channel)];
        const float offset = static_cast<float>(startTime);
        float k = 0.0f;
        for (std::uint32_t i = writeStart(); i < count; ++i) {
            // Compact mode writes "x;value;" pairs on one line with x unshifted. Otherwise each
            // line holds a running counter from 0, x minus the start time and the value, separated
            // by ';'.
            if (compact)
                out << x[i] << ';' << v[i] << ';';
            else
                out << k++ << ';' << x[i] - offset << ';' << v[i] << '\n';
        }
    }
    // In compact mode the text always ends with a newline, so an absent channel yields just "\n".
    if (compact)
        out << '\n';
    return out.str();
}

}  // namespace mathcore
