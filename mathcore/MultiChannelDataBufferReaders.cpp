// The readers of MultiChannelDataBuffer: slices, rows and single points.
#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>

namespace mathcore {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A new array of n floats copied from source, or the indexes first, first + 1, …
float* copyOrIndexes(const float* source, std::uint32_t first, std::uint32_t n, bool copy)
{
    // The caller owns the new[] array. With copy off, first 10 and n 3 give {10, 11, 12}.
    float* array = new float[n];
    if (copy && n > 0)
        std::copy_n(source + first, n, array);
    else if (!copy)
        for (std::uint32_t i = 0; i < n; ++i)
            array[i] = float(first + i);
    return array;
}

// Channels 0 … n - 1.
std::vector<int> allChannels(int n)
{
    // A negative channel count gives an empty list.
    std::vector<int> channels(std::size_t(std::max(n, 0)));
    std::iota(channels.begin(), channels.end(), 0);
    return channels;
}

}  // namespace

void MultiChannelDataBuffer::channelSliceUnlocked(std::uint32_t first, std::uint32_t last, int channel,
                                                  SingleChannelDataRange& slice, bool xFromBuffer, bool byReference)
{
    // The caller holds dataMutex. A missing channel leaves the slice untouched.
    if (!hasChannel(channel))
        return;
    slice.clear();
    slice.first = first;
    slice.end = last;
    // When last is below first, the cleared slice keeps only first and end.
    if (last < first)
        return;
    slice.end = heldEnd(first, last);
    slice.count = slice.end - first;
    slice.channel = channel;
    float* values = y[std::size_t(channel)];
    if (byReference) {
        // By reference, the slice points into the held arrays, which replaceArrays swaps out. Past
        // count it keeps the pointers clear left.
        if (first <= count) {
            slice.x = x.get() + first;
            slice.y = values + first;
        }
    } else {
        slice.x = copyOrIndexes(x.get(), first, slice.count, xFromBuffer);
        slice.y = copyOrIndexes(values, first, slice.count, true);
    }
    // The read mark is trimmedOffset plus the slice count. applyInsertTrimRule reads this mark to
    // decide what may be dropped.
    lastReadEnd = trimmedOffset + slice.count;
    lastReadCount = slice.count;
}

void MultiChannelDataBuffer::getChannelSlice(std::uint32_t first, std::uint32_t last, int channel,
                                             SingleChannelDataRange& slice, bool xFromBuffer, bool byReference)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    channelSliceUnlocked(first, last, channel, slice, xFromBuffer, byReference);
}

std::pair<std::int64_t, std::int64_t> MultiChannelDataBuffer::timeInterval(float from, float to) const
{
    const std::int64_t n = count;
    // The caller holds dataMutex and needs count > 0, because x[n - 1] is read. A store that is
    // not time-based gives the whole store.
    if (!timeBased)
        return {0, n - 1};
    const std::uint32_t a = findIndex(from, false);
    const std::uint32_t b = findIndex(to, false);
    // The interval starts one sample before from's index, or at 0 when that index is the first or
    // newest. For example, n = 10 with indexes 4 and 7 gives {3, 7}.
    const std::int64_t first = (a == 0 || a == n - 1) ? 0 : std::int64_t(a) - 1;
    std::int64_t last = b;
    // The last index is n - 2 when to maps to the newest sample, when the start already reaches
    // the newest x, or when start and end meet.
    if (b == n - 1 || x[first] >= x[n - 1] || first == b)
        last = n - 2;  // -1 for a single sample
    return {first, last};
}

void MultiChannelDataBuffer::getChannelSliceByTime(int channel, SingleChannelDataRange& slice, float from, float to)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (count == 0)
        return;
    const auto interval = timeInterval(from, to);
    const std::uint32_t first = std::uint32_t(interval.first);
    // The last index is -1 for a single sample; as that sample is the newest
    // one, the slice stays empty rather than reaching for 2^32 - 1 samples.
    const std::uint32_t last = interval.second < 0 ? first : std::uint32_t(interval.second);
    channelSliceUnlocked(first, last, channel, slice, true, false);
}

void MultiChannelDataBuffer::getChannelSliceRef(std::uint32_t first, std::uint32_t last, int channel,
                                                SingleChannelDataRange& slice)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!hasChannel(channel))
        return;
    // Unlike channelSliceUnlocked, the slice is not cleared and the read mark is not moved.
    slice.first = first;
    slice.end = heldEnd(first, last);
    slice.count = slice.end - first;
    slice.channel = channel;
    slice.x = first <= count ? x.get() + first : nullptr;
    slice.y = first <= count ? y[std::size_t(channel)] + first : nullptr;
}

void MultiChannelDataBuffer::getXYSlice(std::uint32_t first, std::uint32_t last, int descriptorIndex,
                                        SingleChannelDataRange& slice, bool xFromBuffer, bool byReference)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!x || bufferCount == 0)
        return;
    std::int32_t k = -1;
    {
        std::lock_guard<std::mutex> descriptorLock(descriptorMutex);
        if (descriptorIndex < 0 || std::size_t(descriptorIndex) >= descriptors.size() ||
            !descriptors[std::size_t(descriptorIndex)])
            return;
        // The descriptor's x buffer index picks the x source, and -1 means the store's own x
        // array.
        k = descriptors[std::size_t(descriptorIndex)]->getXBufferIndex();
    }
    // The value channel is 1 when x comes from channel 0, and 0 otherwise. This reader never moves
    // the read mark.
    const int valueChannel = k == 0 ? 1 : 0;
    if ((k != -1 && !hasChannel(k)) || !hasChannel(valueChannel))
        return;

    slice.clear();
    slice.first = first;
    slice.end = heldEnd(first, last);
    slice.count = slice.end - first;
    slice.channel = valueChannel;
    float* xSource = k == -1 ? x.get() : y[std::size_t(k)];
    float* values = y[std::size_t(valueChannel)];
    if (byReference) {
        if (first <= count) {
            slice.x = xSource + first;
            slice.y = values + first;
        }
    } else {
        slice.x = copyOrIndexes(xSource, first, slice.count, xFromBuffer);
        slice.y = copyOrIndexes(values, first, slice.count, true);
    }
}

void MultiChannelDataBuffer::copyChannelsUnlocked(std::uint32_t first, std::uint32_t last,
                                                  MultiChannelDataRange& range, const std::vector<int>& channels)
{
    range.clear();
    range.first = first;
    // Using max keeps end at or above first, so count cannot wrap.
    range.end = heldEnd(first, std::max(first, last));
    range.count = range.end - first;
    const std::uint32_t n = range.count;
    try {
        // channelCount is set first and the pointer table is zero-filled. If an allocation throws,
        // entries not yet reached stay null.
        range.channelCount = std::int32_t(channels.size());
        range.x = new float[n];
        if (n > 0)
            std::copy_n(x.get() + first, n, range.x);
        range.y = new float*[channels.size()]();
        for (std::size_t k = 0; k < channels.size(); ++k) {
            range.y[k] = new float[n];
            if (n == 0)
                continue;
            // A requested channel that is not held is filled with NaN, so range.y[k] always
            // matches channels[k].
            if (hasChannel(channels[k]))
                std::copy_n(y[std::size_t(channels[k])] + first, n, range.y[k]);
            else
                std::fill_n(range.y[k], n, kNaN);
        }
    } catch (const std::exception&) {
        // The range keeps what was filled.
    }
}

void MultiChannelDataBuffer::copyRange(std::uint32_t first, std::uint32_t last, MultiChannelDataRange& range)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    copyChannelsUnlocked(first, last, range, allChannels(channelCount));
}

void MultiChannelDataBuffer::copyRangeOfChannels(std::uint32_t first, std::uint32_t last,
                                                 MultiChannelDataRange& range, const std::vector<int>& channels)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    copyChannelsUnlocked(first, last, range, channels);
}

void MultiChannelDataBuffer::getAllRef(MultiChannelDataRange& range)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    range.clear();
    range.first = 0;
    // The range points at the store's own arrays, and the caller must not free them.
    range.end = count - 1;
    range.count = count;
    range.channelCount = channelCount;
    range.x = x.get();
    range.y = y.empty() ? nullptr : y.data();
}

std::pair<std::uint32_t, std::uint32_t> MultiChannelDataBuffer::toBufferRange(std::uint32_t start,
                                                                              std::uint32_t& end)
{
    // Positions count every appended sample, trimmed ones included. end is clamped to totalCount
    // and written back to the caller.
    lastReadEnd = start;
    if (end > totalCount)
        end = totalCount;
    // The trimmed offset is subtracted and the result clamped at 0. For example, with
    // trimmedOffset 100, start 150, end 400 and totalCount 300, end becomes 300 and the indexes
    // are {50, 200}.
    const std::int64_t s = std::max<std::int64_t>(std::int64_t(start) - trimmedOffset, 0);
    const std::int64_t e = std::max<std::int64_t>(std::int64_t(end) - trimmedOffset, s);
    // lastReadCount takes the end index. getNewChannelSlice overwrites both marks in
    // channelSliceUnlocked.
    lastReadCount = std::uint32_t(e);
    return {std::uint32_t(s), std::uint32_t(e)};
}

// The new-data readers map positions to indexes under the same lock as the
// read, so a trim by the appending thread cannot shift the samples between.
void MultiChannelDataBuffer::getNewChannelSlice(std::uint32_t start, std::uint32_t& end, int channel,
                                                SingleChannelDataRange& slice, bool xFromBuffer)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // With nothing ever appended, only the count is set.
    if (totalCount == 0) {
        slice.count = 0;
        return;
    }
    const auto indexes = toBufferRange(start, end);
    channelSliceUnlocked(indexes.first, indexes.second, channel, slice, xFromBuffer, false);
}

void MultiChannelDataBuffer::getNewRange(std::uint32_t start, std::uint32_t& end, MultiChannelDataRange& range)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (totalCount == 0) {
        range.count = 0;
        return;
    }
    const auto indexes = toBufferRange(start, end);
    copyChannelsUnlocked(indexes.first, indexes.second, range, allChannels(channelCount));
}

std::shared_ptr<std::vector<Dataset>> MultiChannelDataBuffer::getNewDatasets(std::uint32_t start,
                                                                           std::uint32_t& end)
{
    // The result is allocated before the lock, and a store with nothing appended returns it empty.
    auto rows = std::make_shared<std::vector<Dataset>>();
    std::lock_guard<std::mutex> lock(dataMutex);
    if (totalCount == 0)
        return rows;
    const auto indexes = toBufferRange(start, end);
    fillRowQueue(indexes.first, indexes.second);
    rows->assign(std::make_move_iterator(rowQueue.begin()), std::make_move_iterator(rowQueue.end()));
    return rows;
}

void MultiChannelDataBuffer::fillRowQueue(std::uint32_t first, std::uint32_t end)
{
    rowQueue.clear();
    // This needs first < count, so a start at count yields no rows. end is exclusive.
    if (!(first < count && first <= end && end <= count))
        return;
    // row is reused as scratch for each dataset, and channels not held give NaN cells.
    row.resize(std::size_t(channelCount));
    for (std::uint32_t i = first; i < end; ++i) {
        for (int c = 0; c < channelCount; ++c)
            row[std::size_t(c)] = hasChannel(c) ? y[std::size_t(c)][i] : kNaN;
        rowQueue.push_back(Dataset{0, x[i], row});
    }
}

std::shared_ptr<std::vector<Dataset>> MultiChannelDataBuffer::getDatasetsByTime(float from, float to)
{
    auto rows = std::make_shared<std::vector<Dataset>>();
    std::lock_guard<std::mutex> lock(dataMutex);
    if (count == 0)
        return rows;
    const auto interval = timeInterval(from, to);
    // An interval that ends before it starts (a single sample, or to below
    // from) has no rows.
    if (interval.second < interval.first)
        return rows;
    rows->reserve(std::size_t(interval.second - interval.first + 2));
    // The interval's last index is inclusive, so the exclusive end is one past it.
    fillRowQueue(std::uint32_t(interval.first), std::uint32_t(interval.second + 1));
    rows->assign(std::make_move_iterator(rowQueue.begin()), std::make_move_iterator(rowQueue.end()));
    // The read mark moves to trimmedOffset plus the rows returned.
    lastReadEnd = trimmedOffset + std::uint32_t(rows->size());
    lastReadCount = std::uint32_t(rows->size());
    return rows;
}

std::vector<Dataset> MultiChannelDataBuffer::getAllDatasets()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    fillRowQueue(0, count);
    return std::vector<Dataset>(std::make_move_iterator(rowQueue.begin()), std::make_move_iterator(rowQueue.end()));
}

std::shared_ptr<std::vector<Dataset>> MultiChannelDataBuffer::getAllDatasetsShared()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    fillRowQueue(0, count);
    return std::make_shared<std::vector<Dataset>>(std::make_move_iterator(rowQueue.begin()),
                                                  std::make_move_iterator(rowQueue.end()));
}

Dataset MultiChannelDataBuffer::getLastRow()
{
    // scoped_lock takes both mutexes without a fixed order. An empty store returns a default
    // Dataset.
    std::scoped_lock lock(dataMutex, reallocMutex);
    Dataset last;
    if (count == 0 || !x)
        return last;
    last.tag = 0;
    last.x = x[count - 1];
    last.values.reserve(y.size());
    for (const float* channel : y)
        last.values.push_back(channel[count - 1]);
    return last;
}

std::pair<float, float> MultiChannelDataBuffer::getPoint(int position, int channel) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // position is absolute, trimmed samples included. For example, trimmedOffset 50 and position
    // 60 give index 10. Position 0 never returns a point, and a miss gives {0, 0}.
    const std::int64_t i = std::int64_t(position) - trimmedOffset;
    if (position > 0 && i >= 0 && i < std::int64_t(count) && channel < channelCount && hasChannel(channel))
        return {x[i], y[std::size_t(channel)][i]};
    return {0.0f, 0.0f};
}

std::pair<float, float> MultiChannelDataBuffer::getValueAt(int channel, float at) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // An empty store gives x = -1.
    if (count == 0 || !x)
        return {-1.0f, 0.0f};
    // The row is the one findIndex picks for at. A missing channel gives that row's x with a NaN
    // value.
    const std::uint32_t i = findIndex(at, false);
    return {x[i], hasChannel(channel) ? y[std::size_t(channel)][i] : kNaN};
}

float MultiChannelDataBuffer::getX(std::uint32_t index) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // An index past the held rows gives NaN.
    return x && index < count ? x[index] : kNaN;
}

float MultiChannelDataBuffer::getValue(std::uint32_t index, int channel) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return index < count && hasChannel(channel) ? y[std::size_t(channel)][index] : kNaN;
}

void MultiChannelDataBuffer::selectByValueRange(int channel, MultiChannelDataRange& range, float low, float high)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    std::vector<std::uint32_t> selected;
    if (hasChannel(channel)) {
        const float* v = y[std::size_t(channel)];
        for (std::uint32_t i = 0; i < count; ++i) {
            // Both bounds are exclusive. For example, low 1 and high 3 select only the value 2
            // from {1, 2, 3}.
            if (low < v[i] && v[i] < high)  // never a NaN
                selected.push_back(i);
        }
    }
    range.clear();
    const std::uint32_t n = std::uint32_t(selected.size());
    // Every buffer channel is copied for the selected rows, not just the tested one.
    range.channelCount = bufferCount;
    range.x = new float[n];
    range.y = new float*[std::size_t(bufferCount)]();
    for (std::uint32_t k = 0; k < n; ++k)
        range.x[k] = x[selected[k]];
    for (int c = 0; c < bufferCount; ++c) {
        range.y[c] = new float[n];
        for (std::uint32_t k = 0; k < n; ++k)
            range.y[c][k] = y[std::size_t(c)][selected[k]];
    }
    range.end = n;
    range.count = n;
}

}  // namespace mathcore
