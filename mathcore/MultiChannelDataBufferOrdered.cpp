// Ordered inserts, point edits and the two-channel (XY) operations of
// MultiChannelDataBuffer.
#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace mathcore {

namespace {

// Marks channel cells that have no value in a row.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool equalX(float a, float b)
{
    const float d = a - b;
    // Two x values are equal only when they differ by less than the tolerance on either side. A
    // NaN is never equal to anything.
    return d > -MultiChannelDataBuffer::kEqualXTolerance && d < MultiChannelDataBuffer::kEqualXTolerance;
}

std::unique_ptr<float[]> newArray(std::size_t n)
{
    // The array is left uninitialised, so callers must fill every element.
    return std::unique_ptr<float[]>(new float[n]);
}

std::unique_ptr<float[]> toArray(std::vector<float> values)
{
    auto array = newArray(values.size());
    std::copy(values.begin(), values.end(), array.get());
    return array;
}

// Channel 0 of a range without the samples whose x is NaN.
struct Series {
    // Holds the non-NaN x values of the range, in range order.
    std::vector<float> x;
    // Holds the channel 0 value for each entry of x at the same index.
    std::vector<float> v;

    explicit Series(const MultiChannelDataRange& range)
    {
        // A range without x, channels or channel 0 leaves the series empty.
        if (!range.x || !range.y || range.channelCount < 1 || !range.y[0])
            return;
        for (std::uint32_t i = 0; i < range.count; ++i) {
            if (std::isnan(range.x[i]))
                continue;
            x.push_back(range.x[i]);
            v.push_back(range.y[0][i]);
        }
    }

    // The value at `at` on the line through samples j - 1 and j; the first
    // value for j = 0.
    float lineAt(std::size_t j, float at) const
    {
        // Samples with equal x would divide by zero, so the later value is taken instead.
        if (j == 0 || x[j] == x[j - 1])
            return v[j];
        // Beyond the two samples the line is extended. For example, samples (0, 10) and (2, 20) at
        // 1 give 15, and at 3 give 25.
        return v[j - 1] + (v[j] - v[j - 1]) / (x[j] - x[j - 1]) * (at - x[j - 1]);
    }
};

}  // namespace

bool MultiChannelDataBuffer::insertValueSorted(int channel, bool triggered, float at, float value)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    bool ok = true;
    // admitValue may refuse the value or clear ok, and it is handed the insert trim rule to apply.
    if (!admitValue(channel, triggered, at, &MultiChannelDataBuffer::applyInsertTrimRule, ok))
        return false;
    const std::size_t ch = std::size_t(channel);

    // An x above the newest row, or any value into an empty store, is appended.
    if (count == 0 || at > x[count - 1]) {
        // A new newest row. Its other channels are set to NaN explicitly: after
        // a trim the space above count still holds dropped rows.
        materialise(count + 1);
        x[count] = at;
        for (std::size_t c = 0; c < y.size(); ++c)
            y[c][count] = c == ch ? value : kNaN;
        ++count;
        ++totalCount;
        return ok;
    }
    const std::uint32_t last = count - 1;
    // An x equal to the newest one, or a NaN on either side, only overwrites the newest row's
    // value in this channel. A NaN x can never pass the ordering comparisons below.
    if (at == x[last] || std::isnan(at) || std::isnan(x[last])) {
        y[ch][last] = value;
        return ok;
    }

    // Earlier than the newest row: overwrite an equal x or insert after the
    // newest smaller one. An x below the oldest row is not stored.
    std::uint32_t p = 0;
    // The scan goes from the second-newest row down. It stops at an exact x match, which is
    // overwritten, or at the first smaller x. For example, with x {1, 3, 5} and at = 4, it stops
    // at k = 1, so p = 2.
    for (std::uint32_t k = last; k-- > 0;) {
        if (x[k] == at) {
            y[ch][k] = value;
            return ok;
        }
        if (x[k] < at) {
            p = k + 1;
            break;
        }
    }
    // p stays 0 only when no held x is below the new one.
    if (p == 0)
        return ok;

    materialise(count + 1);
    // Rows p through count - 1 move up one place to free row p.
    moveRows(p + 1, p, count - p);
    x[p] = at;
    for (std::size_t c = 0; c < y.size(); ++c) {
        float* values = y[c];
        if (c == ch) {
            values[p] = value;
            continue;
        }
        // The other channels take the following row's value, or, when that
        // is missing, the preceding row's, which then fills the following too.
        if (std::isnan(values[p + 1]))
            values[p + 1] = values[p - 1];
        values[p] = values[p + 1];
    }
    ++count;
    ++totalCount;
    const float* values = y[ch];
    // After an inserted row, any NaN left in the target channel makes the call return false, even
    // though the row stays stored.
    if (std::any_of(values, values + count, [](float v) { return std::isnan(v); }))
        return false;
    return ok;
}

void MultiChannelDataBuffer::applyInsertTrimRule()
{
    // Nothing is trimmed until more than twice preTrigger samples are held.
    if (!(std::uint64_t(count) > 2ull * preTrigger))
        return;
    // As in applyTrimRule, a read mark beyond the appended samples counts as
    // the newest sample.
    const std::uint64_t readEnd = std::min(lastReadEnd, totalCount);
    // windowEnd is in positions that count every appended sample. Trimmed samples are included
    // through trimmedOffset.
    const std::uint64_t windowEnd = std::uint64_t(preTrigger) + trimmedOffset;
    // Trimming needs a read mark past the kept pre-trigger window and trimEnabled. trimEnabled is
    // cleared after each pass, even one that drops nothing.
    if (!(readEnd > windowEnd) || !trimEnabled)
        return;
    const std::uint64_t avail = readEnd - windowEnd;
    std::uint64_t drop = 0;
    // A chunk of 0 or less drops everything read past the window. Otherwise a full chunk goes once
    // the read part reaches half a chunk, and no sample goes before that. For example, with
    // preTrigger 100, trimmedOffset 0, readEnd 400 and chunk 500: avail is 300, 600 ≥ 500, so 500
    // are dropped, capped at count.
    if (trimChunk <= 0)
        drop = avail;
    else if (2 * avail >= std::uint64_t(trimChunk))
        drop = std::uint64_t(trimChunk);
    // A chunk may exceed the held samples; no more than those can go.
    drop = std::min<std::uint64_t>(drop, count);
    dropFront(std::uint32_t(drop));
    // trimmedOffset grows by what was dropped, so absolute position = index + trimmedOffset.
    trimmedOffset += std::uint32_t(drop);
    count -= std::uint32_t(drop);
    trimEnabled = false;
}

bool MultiChannelDataBuffer::setValueAt(int& position, int channel, float value, float at)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    position = 0;
    // An empty store stores nothing, returns true and reports position 0.
    if (count == 0)
        return true;
    if (!hasChannel(channel))
        return false;
    const std::size_t ch = std::size_t(channel);
    // The scan runs from the newest row down. The first row with a smaller x gets the new row
    // placed after it. An exact x match is overwritten in place. An x below every row, or a NaN,
    // stores nothing and returns true with position 0.
    for (std::uint32_t i = count; i-- > 0;) {
        if (at > x[i]) {
            const std::uint32_t p = i + 1;
            position = int(p);
            // A full store must grow by growthStep first, and a failed growth returns false with
            // position already set.
            if (count >= capacity && !growArrays(limits.growthStep))
                return false;
            materialise(count + 1);
            // Every channel moves so that the rows stay whole.
            moveRows(p + 1, p, count - p);
            x[p] = at;
            // Other channels get NaN in the new row, and totalCount is not changed here.
            for (std::size_t c = 0; c < y.size(); ++c)
                y[c][p] = c == ch ? value : kNaN;
            ++count;
            return true;
        }
        if (at == x[i]) {
            y[ch][i] = value;
            position = int(i);
            return true;
        }
    }
    return true;
}

bool MultiChannelDataBuffer::removeValueAt(int& position, int channel, float at)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    // A missing channel removes nothing and still returns true.
    if (!hasChannel(channel))
        return true;
    // Only the newest row whose x equals at exactly is removed. When no row matches, position is
    // left as the caller passed it.
    for (std::uint32_t i = count; i-- > 0;) {
        if (x[i] != at)
            continue;
        position = int(i);
        // The whole row goes, so that the other channels stay aligned.
        moveRows(i, i + 1, count - i - 1);
        --count;
        return true;
    }
    return true;
}

bool MultiChannelDataBuffer::replaceValues(std::uint32_t first, std::uint32_t n,
                                           const std::vector<std::pair<int, const float*>>& columns)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // Every column is checked before any is written, so a bad column leaves the store untouched.
    // Channel -1 stands for the x array.
    for (const auto& column : columns) {
        if (!x || !column.second || (column.first != -1 && !hasChannel(column.first)))
            return false;
    }
    // The row count is clamped to the held rows. For example, first 8, n 10 and count 12 write 4
    // rows. A start at or past count writes nothing and returns true.
    const std::uint32_t rows = first < count ? std::min(n, count - first) : 0;
    if (rows == 0)
        return true;
    touch();
    for (const auto& column : columns) {
        float* target = column.first == -1 ? x.get() : y[std::size_t(column.first)];
        std::copy_n(column.second, rows, target + first);
    }
    return true;
}

void MultiChannelDataBuffer::mergePair(const MultiChannelDataRange& a, const MultiChannelDataRange& b, int,
                                       bool interpolate)
{
    // The rows are computed before the store is reset, so either range may
    // even refer to this store.
    const Series sa(a);
    const Series sb(b);
    const std::size_t nA = sa.x.size();
    const std::size_t nB = sb.x.size();
    std::vector<float> outX;
    std::vector<float> out0;
    std::vector<float> out1;
    auto emit = [&](float at, float va, float vb) {
        outX.push_back(at);
        out0.push_back(va);
        out1.push_back(vb);
    };

    std::size_t i = 0;
    std::size_t j = 0;
    bool doneA = false;
    bool doneB = false;
    // An ended series stays on its last sample and its value is held.
    while (nA > 0 && nB > 0) {
        if ((i >= nA || doneA) && (j >= nB || doneB))
            break;
        // This caps the output at nA + nB rows.
        if (outX.size() >= nA + nB)
            break;
        // A series that has run out stays on its last sample, with its done flag set.
        if (i == nA) {
            doneA = true;
            i = nA - 1;
        }
        if (j == nB) {
            doneB = true;
            j = nB - 1;
        }
        const float u = sa.x[i];
        const float w = sb.x[j];
        // x values within tolerance make one row holding both values, and both series advance.
        if (equalX(u, w)) {
            emit(u, sa.v[i], sb.v[j]);
            ++i;
            ++j;
        } else if (u < w) {
            // Without interpolation only equal-x rows are emitted. With it, the smaller x becomes
            // a row, and the other series' value comes from the line through its samples around
            // it. For example, a x {0, 2} and b x {1, 2} give rows at 0, 1 and 2.
            if (interpolate) {
                // Once a has ended, b's own sample is the row.
                if (doneA)
                    emit(w, sa.v[i], sb.v[j]);
                else
                    emit(u, sa.v[i], sb.lineAt(j, u));
            }
            if (doneA)
                ++j;
            else
                ++i;
        } else {
            if (interpolate) {
                if (doneB)
                    emit(u, sa.v[i], sb.v[j]);
                else
                    emit(w, sa.lineAt(i, w), sb.v[j]);
            }
            if (doneB)
                ++i;
            else
                ++j;
        }
    }

    const std::uint32_t rows = std::uint32_t(outX.size());
    std::vector<std::unique_ptr<float[]>> freshY;
    freshY.push_back(toArray(std::move(out0)));
    freshY.push_back(toArray(std::move(out1)));
    auto freshX = toArray(std::move(outX));

    // reset runs before dataMutex is taken here.
    reset();
    std::lock_guard<std::mutex> lock(dataMutex);
    replaceArrays(std::move(freshX), std::move(freshY), rows);
    channelCount = 2;
    row.resize(2);
}

void MultiChannelDataBuffer::assignPair(const MultiChannelDataRange& a, const MultiChannelDataRange& b,
                                        std::uint32_t count)
{
    const float* ax = a.x;
    // Only x and channel 0 of a and the last channel of b are taken, and b's own x is ignored.
    const float* a0 = a.y && a.channelCount > 0 ? a.y[0] : nullptr;
    const float* bLast = b.y && b.channelCount > 0 ? b.y[b.channelCount - 1] : nullptr;
    // Never more than both ranges hold.
    std::uint32_t n = std::min({count, a.count, b.count});
    // A missing array in either range leaves the store with no rows.
    if (!ax || !a0 || !bLast)
        n = 0;

    auto freshX = newArray(n);
    std::vector<std::unique_ptr<float[]>> freshY;
    freshY.push_back(newArray(n));
    freshY.push_back(newArray(n));
    std::copy_n(ax, n, freshX.get());
    std::copy_n(a0, n, freshY[0].get());
    std::copy_n(bLast, n, freshY[1].get());

    reset();
    std::lock_guard<std::mutex> lock(dataMutex);
    replaceArrays(std::move(freshX), std::move(freshY), n);
    channelCount = 2;
    row.resize(2);
}

void MultiChannelDataBuffer::assign(const std::vector<float>& xValues, const std::vector<std::vector<float>>& channels,
                                    const std::vector<DataSetDescriptor*>& descriptors)
{
    const std::uint32_t n = std::uint32_t(
        std::min<std::size_t>(xValues.size(), std::numeric_limits<std::uint32_t>::max()));
    auto freshX = newArray(n);
    std::copy_n(xValues.data(), n, freshX.get());
    std::vector<std::unique_ptr<float[]>> freshY;
    freshY.reserve(channels.size());
    for (const auto& values : channels) {
        auto array = newArray(n);
        // A longer channel is cut to n. A shorter one is padded with NaN: 5 x values and 3 channel
        // values leave the last 2 cells NaN.
        const std::size_t copied = std::min<std::size_t>(values.size(), n);
        std::copy_n(values.data(), copied, array.get());
        std::fill(array.get() + copied, array.get() + n, kNaN);
        freshY.push_back(std::move(array));
    }

    adopt(std::move(freshX), std::move(freshY), n, descriptors);
}

void MultiChannelDataBuffer::adopt(std::unique_ptr<float[]> xValues, std::vector<std::unique_ptr<float[]>> channels,
                                   std::uint32_t rows, const std::vector<DataSetDescriptor*>& descriptors)
{
    // The channel total is read before channels is moved away.
    const std::size_t channelTotal = channels.size();
    reset();
    std::lock_guard<std::mutex> lock(dataMutex);
    replaceArrays(std::move(xValues), std::move(channels), rows);
    channelCount = std::int32_t(channelTotal);
    row.resize(channelTotal);
    // dataMutex is taken before descriptorMutex, the same order getXYSlice uses. The given
    // descriptors are appended to any already held.
    std::lock_guard<std::mutex> descriptorLock(descriptorMutex);
    this->descriptors.insert(this->descriptors.end(), descriptors.begin(), descriptors.end());
}

void MultiChannelDataBuffer::replaceArrays(std::unique_ptr<float[]> freshX,
                                           std::vector<std::unique_ptr<float[]>> freshY, std::uint32_t rows)
{
    // Each shown caller holds dataMutex. reallocMutex additionally guards the swap, and getLastRow
    // takes both.
    std::vector<SampleArray> taken;
    taken.reserve(freshY.size());
    for (auto& array : freshY)
        taken.emplace_back(std::move(array));
    std::lock_guard<std::mutex> lock(reallocMutex);
    touch();
    x = std::move(freshX);
    yArrays = std::move(taken);
    y.assign(yArrays.size(), nullptr);
    for (std::size_t c = 0; c < yArrays.size(); ++c)
        y[c] = yArrays[c].get();
    bufferCount = std::int32_t(yArrays.size());
    // Capacity, materialised rows, count and totalCount all become rows, while trimmedOffset is
    // left as it was.
    capacity = rows;
    materialised = rows;
    count = rows;
    totalCount = rows;
}

bool MultiChannelDataBuffer::pairChannels(int& xChannel, int& valueChannel) const
{
    xChannel = firstXBufferIndex();
    // The value channel is 1 when x sits in channel 0, and 0 otherwise. It returns false for a
    // negative x channel or a missing channel.
    valueChannel = xChannel == 0 ? 1 : 0;
    return xChannel >= 0 && hasChannel(xChannel) && hasChannel(valueChannel);
}

void MultiChannelDataBuffer::sortByX(int xChannel)
{
    const float* key = y[std::size_t(xChannel)];
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // NaN sorts last, which keeps the order strict and weak.
    std::stable_sort(order.begin(), order.end(), [key](std::uint32_t l, std::uint32_t r) {
        if (std::isnan(key[r]))
            return !std::isnan(key[l]);
        return key[l] < key[r];
    });

    auto gather = [&](const float* source) {
        auto array = newArray(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            array[i] = source[order[i]];
        return array;
    };
    // Every array, x included, is rebuilt in key order. replaceArrays then shrinks capacity to
    // count.
    auto freshX = gather(x.get());
    std::vector<std::unique_ptr<float[]>> freshY;
    freshY.reserve(y.size());
    for (const float* values : y)
        freshY.push_back(gather(values));
    replaceArrays(std::move(freshX), std::move(freshY), count);
    sorted = true;
}

bool MultiChannelDataBuffer::sortAndMergeDuplicates()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    int k = -1;
    int o = -1;
    if (count == 0 || !pairChannels(k, o))
        return false;
    sortByX(k);

    const float* vk = y[std::size_t(k)];
    float* vo = y[std::size_t(o)];
    std::uint32_t out = 0;
    for (std::uint32_t first = 0; first < count;) {
        std::uint32_t end = first + 1;
        float sum = vo[first];
        // A run grows while each key is within tolerance of the one before it, so a run can span
        // more than the tolerance overall. NaN keys never join a run.
        while (end < count && equalX(vk[end], vk[end - 1]))
            sum += vo[end++];
        // The run's last row stands for it, with the mean of the value channel.
        const std::uint32_t last = end - 1;
        const float mean = sum / float(end - first);
        // Writing in place is possible because out never passes first. For example, keys {1, 1, 2}
        // with values {4, 6, 9} become rows (1, 5) and (2, 9).
        x[out] = x[last];
        for (float* values : y)
            values[out] = values[last];
        vo[out] = mean;
        ++out;
        first = end;
    }
    count = out;
    totalCount = out;
    sorted = true;
    return true;
}

bool MultiChannelDataBuffer::truncateAtFirstDecrease()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    const int k = count == 0 ? -1 : firstXBufferIndex();
    if (k < 0 || !hasChannel(k))
        return false;
    const float* v = y[std::size_t(k)];
    // The check compares the x-buffer channel, not the store's x. A NaN never counts as a
    // decrease, and the call returns true even when nothing is cut. For example, {1, 3, 2, 5}
    // keeps 2 rows.
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        if (v[i] - v[i + 1] > 0.0f) {
            // The sample before the decrease is the last one kept.
            count = i + 1;
            totalCount = i + 1;
            break;
        }
    }
    return true;
}

void MultiChannelDataBuffer::selectInRectangle(int channel1, int channel2, float& min1, float& max1, float& min2,
                                               float& max2, float from, float maxPoints,
                                               MultiChannelDataRange& range)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    // This needs exactly two channels, both of the chosen channels present, and at least one row.
    if (count == 0 || channelCount != 2 || !hasChannel(0) || !hasChannel(1) || !hasChannel(channel1) ||
        !hasChannel(channel2))
        return;
    const float* v1 = y[std::size_t(channel1)];
    const float* v2 = y[std::size_t(channel2)];

    // Smallest or largest value of a channel, NaN skipped.
    auto extreme = [this](const float* values, bool largest) {
        float result = kNaN;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (std::isnan(values[i]))
                continue;
            if (std::isnan(result) || (largest ? values[i] > result : values[i] < result))
                result = values[i];
        }
        return result;
    };
    // Each NaN bound is replaced by the channel's own extreme, and the result is written back to
    // the caller.
    if (std::isnan(min1))
        min1 = extreme(v1, false);
    if (std::isnan(min2))
        min2 = extreme(v2, false);
    if (std::isnan(max1))
        max1 = extreme(v1, true);
    if (std::isnan(max2))
        max2 = extreme(v2, true);

    std::vector<std::uint32_t> selected;
    std::int64_t previous = -1;  // last row outside; none yet
    std::uint32_t outside = 0;
    std::uint32_t entered = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (from >= 0.0f && x[i] < from)
            continue;
        // The stop test runs before a row is added, so up to maxPoints + 1 rows plus one boundary
        // row can be selected.
        if (float(selected.size()) > maxPoints)
            break;
        // A NaN in either channel counts as outside.
        const bool inside = min1 <= v1[i] && v1[i] <= max1 && min2 <= v2[i] && v2[i] <= max2;
        if (!inside) {
            ++outside;
            previous = i;
            continue;
        }
        // outside differs from entered only after a fresh outside row since the last entry. That
        // last outside row is then added first, unless it equals the inside row, so that each
        // re-entry keeps its boundary.
        if (outside != entered) {
            // Each entry into the rectangle starts with the last row before it.
            const std::uint32_t p = std::uint32_t(previous);
            if (!(x[p] == x[i] && v1[p] == v1[i] && v2[p] == v2[i]))
                selected.push_back(p);
            entered = outside;
        }
        selected.push_back(i);
    }

    range.clear();
    const std::uint32_t n = std::uint32_t(selected.size());
    // The range receives new arrays for x and for channels 0 and 1, whichever channels were
    // tested.
    range.x = new float[n];
    range.y = new float*[2]();
    range.channelCount = 2;
    for (std::size_t c = 0; c < 2; ++c)
        range.y[c] = new float[n];
    for (std::uint32_t k = 0; k < n; ++k) {
        range.x[k] = x[selected[k]];
        range.y[0][k] = y[0][selected[k]];
        range.y[1][k] = y[1][selected[k]];
    }
    range.first = 0;
    range.end = n;
    range.count = n;
}

}  // namespace mathcore
