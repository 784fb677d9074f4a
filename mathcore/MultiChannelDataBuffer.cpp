#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace mathcore {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Rows made to exist at once when arrays are first prepared (64 KiB of
// every array, from the heap), and at most per later step (16 KiB).
constexpr std::uint32_t kFirstRows = 16384;
constexpr std::uint32_t kMaterialiseStep = 4096;
// Rows reserved (not committed) at least when an array becomes a reservation.
constexpr std::uint32_t kFirstReservation = 1u << 20;

// Truncation toward zero that saturates instead of leaving the target range
// (NaN gives 0).
template <class Int>
Int truncateSaturated(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= double(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (value >= double(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return Int(value);
}

}  // namespace

MultiChannelDataBuffer::MultiChannelDataBuffer()
    : MultiChannelDataBuffer(Limits{kInitialCapacity, kGrowthStep, kHoldLimit})
{
}

MultiChannelDataBuffer::MultiChannelDataBuffer(const Limits& limits)
    : limits(limits), minX(kNaN), maxX(kNaN), minY(kNaN), maxY(kNaN)
{
}

MultiChannelDataBuffer::~MultiChannelDataBuffer() = default;

void MultiChannelDataBuffer::init(int channelCount, bool timeBased)
{
    reset();
    std::lock_guard<std::mutex> lock(dataMutex);
    this->channelCount = std::max(channelCount, 0);
    row.resize(std::size_t(this->channelCount));
    this->timeBased = timeBased;
    allocateArrays(limits.initialCapacity, this->channelCount);
}

void MultiChannelDataBuffer::reset()
{
    std::unique_lock<std::mutex> lock(dataMutex, std::defer_lock);
    for (int attempt = 0; attempt < kTryLockAttempts && !lock.owns_lock(); ++attempt)
        lock.try_lock();
    if (!lock.owns_lock())
        throw std::runtime_error("could not lock dataMutex");

    touch();
    freeArrays();
    count = 0;
    totalCount = 0;
    trimmedOffset = 0;
    lastReadCount = 0;
    lastReadEnd = 0;
    startTime = 0;
    timeOffset = 0.0f;
    firstSample = true;
    timeRebased = false;
    rowQueue.clear();
    row.resize(0);

    std::lock_guard<std::mutex> descriptorLock(descriptorMutex);
    descriptors.clear();
}

bool MultiChannelDataBuffer::admitValue(int channel, bool triggered, float time, void (MultiChannelDataBuffer::*trim)(),
                                        bool& ok)
{
    if (count > limits.holdLimit)
        return false;
    this->triggered = triggered;
    if (firstSample && triggered) {
        firstSample = false;
        startTime = truncateSaturated<std::int32_t>(time);
    } else if (!triggered) {
        (this->*trim)();
    }

    ok = true;
    if (count >= capacity)
        ok = growArrays(limits.growthStep);
    return hasChannel(channel);
}

void MultiChannelDataBuffer::moveRows(std::uint32_t to, std::uint32_t from, std::size_t rows)
{
    std::memmove(x.get() + to, x.get() + from, rows * sizeof(float));
    for (float* values : y)
        std::memmove(values + to, values + from, rows * sizeof(float));
}

bool MultiChannelDataBuffer::appendValue(int channel, bool triggered, float time, float value)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    touch();
    bool ok = true;
    if (!admitValue(channel, triggered, time, &MultiChannelDataBuffer::applyTrimRule, ok))
        return false;

    materialise(count + 1);
    y[std::size_t(channel)][count] = value;
    if (channel + 1 >= channelCount && ok) {
        x[count] = time - timeOffset;
        ++count;
        ++totalCount;
    }
    return ok;
}

void MultiChannelDataBuffer::applyTrimRule()
{
    if (!(count > 2u * preTrigger))
        return;
    // A read mark beyond the appended samples (a reader asked for positions
    // not yet there) counts as the newest sample: the trim must never drop
    // more than is held.
    const std::uint32_t readEnd = std::min(lastReadEnd, totalCount);
    if (!(readEnd > preTrigger + trimmedOffset))
        return;
    const std::uint32_t avail = readEnd - (preTrigger + trimmedOffset);
    if (!trimEnabled)
        return;
    if (!(count > std::uint32_t(trimChunk)))  // the initial chunk -1 never trims
        return;
    std::uint32_t drop = trimChunk <= 0 ? avail : std::min(avail, std::uint32_t(trimChunk));
    drop = std::min(drop, count);
    dropFront(drop);
    trimmedOffset += drop;
    count -= drop;
    trimEnabled = false;
}

void MultiChannelDataBuffer::dropFront(std::uint32_t n)
{
    if (!x || n == 0 || n > count)
        return;
    // The row under construction at index count moves with the held rows, so
    // the values of its lower channels that already arrived stay with it.
    moveRows(0, n, count - n + (count < materialised ? 1u : 0u));
}

bool MultiChannelDataBuffer::allocateArrays(std::uint32_t capacity, int bufferCount)
{
    const std::size_t channels = std::size_t(std::max(bufferCount, 0));
    // The first rows come from the heap, which small stores never outgrow;
    // the first step beyond them moves the arrays into reservations.
    const std::uint32_t rows = std::min(capacity, kFirstRows);
    auto prepare = [&] {
        SampleArray array(std::unique_ptr<float[]>(new float[rows]));
        std::fill_n(array.get(), rows, kNaN);
        return array;
    };
    SampleArray freshX = prepare();
    std::vector<SampleArray> freshY;
    freshY.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c)
        freshY.push_back(prepare());

    std::lock_guard<std::mutex> lock(reallocMutex);
    this->capacity = capacity;
    this->bufferCount = int(channels);
    materialised = rows;
    x = std::move(freshX);
    yArrays = std::move(freshY);
    y.assign(channels, nullptr);
    for (std::size_t c = 0; c < channels; ++c)
        y[c] = yArrays[c].get();
    return true;
}

void MultiChannelDataBuffer::freeArrays()
{
    // The caller holds dataMutex, which already keeps every reader of the
    // arrays out, so the arrays go even when reallocMutex stays busy.
    std::unique_lock<std::mutex> lock(reallocMutex, std::defer_lock);
    for (int attempt = 0; attempt < kTryLockAttempts && !lock.owns_lock(); ++attempt)
        lock.try_lock();
    x.reset();
    yArrays.clear();
    y.clear();
    capacity = 0;
    bufferCount = 0;
    materialised = 0;
}

bool MultiChannelDataBuffer::growArrays(std::uint32_t extra)
{
    if (!x)
        return false;
    // Only the granted room grows; materialise() enlarges the arrays when rows are written.
    capacity = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(capacity) + extra,
                                                      std::numeric_limits<std::uint32_t>::max()));
    return true;
}

void MultiChannelDataBuffer::materialise(std::uint32_t rows)
{
    if (!x || rows <= materialised)
        return;
    std::uint64_t target = std::min<std::uint64_t>(std::uint64_t(materialised) + kMaterialiseStep, capacity);
    target = std::max<std::uint64_t>(target, rows);
    const std::uint32_t newRows = std::uint32_t(target);

    // A reservation too small for the rows grows to twice the rows that
    // exist (within the capacity); its pages move, the values stay. A heap
    // array is copied into a reservation once. An array that could not grow
    // keeps its values, so a refused reservation leaves the store whole.
    auto roomy = [&](const SampleArray& array) { return array.room() >= newRows; };
    if (!roomy(x) || !std::all_of(yArrays.begin(), yArrays.end(), roomy)) {
        const std::uint64_t wanted = std::max<std::uint64_t>({std::uint64_t(materialised) * 2, kFirstReservation,
                                                              newRows});
        const std::size_t reservation = std::size_t(std::max<std::uint64_t>(std::min<std::uint64_t>(wanted, capacity),
                                                                            newRows));
        std::lock_guard<std::mutex> lock(reallocMutex);
        auto repoint = [&] {
            for (std::size_t c = 0; c < yArrays.size(); ++c)
                y[c] = yArrays[c].get();
        };
        try {
            x.enlarge(reservation, materialised);
            for (auto& array : yArrays)
                array.enlarge(reservation, materialised);
        } catch (...) {
            repoint();  // the arrays that grew have moved
            throw;
        }
        repoint();
    }

    std::fill(x.get() + materialised, x.get() + newRows, kNaN);
    for (float* values : y)
        std::fill(values + materialised, values + newRows, kNaN);
    materialised = newRows;
}

bool MultiChannelDataBuffer::hasChannel(int channel) const
{
    return x && channel >= 0 && channel < bufferCount;
}

std::uint32_t MultiChannelDataBuffer::heldEnd(std::uint32_t first, std::uint32_t last) const
{
    return std::max(first, std::min(last, count));
}

std::int32_t MultiChannelDataBuffer::firstXBufferIndex() const
{
    std::lock_guard<std::mutex> lock(descriptorMutex);
    if (descriptors.empty() || !descriptors.front())
        return -1;
    return descriptors.front()->getXBufferIndex();
}

std::uint32_t MultiChannelDataBuffer::getCount() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return count;
}

std::uint32_t MultiChannelDataBuffer::getTotalCount() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return totalCount;
}

void MultiChannelDataBuffer::setPreTrigger(bool inSamples, int amount)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (inSamples) {
        preTrigger = std::uint32_t(amount);
        return;
    }
    preTrigger = truncateSaturated<std::uint32_t>(float(amount) * samplesPerSecond());
}

std::uint32_t MultiChannelDataBuffer::getPreTrigger() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return preTrigger;
}

float MultiChannelDataBuffer::getSamplesPerSecond() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return samplesPerSecond();
}

float MultiChannelDataBuffer::samplesPerSecond() const
{
    if (count == 0 || !x)
        return 1.0f;
    const float span = x[count - 1] - x[0];
    return span == 0.0f ? 1.0f : float(count) / span;
}

void MultiChannelDataBuffer::enableTrimming(int chunk)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    trimChunk = chunk;
    trimEnabled = true;
}

void MultiChannelDataBuffer::resumeTrimming()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    trimEnabled = true;
}

void MultiChannelDataBuffer::disableTrimming()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    trimEnabled = false;
}

bool MultiChannelDataBuffer::isTriggered() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return triggered;
}

void MultiChannelDataBuffer::setTriggered(bool value)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    triggered = value;
}

std::int32_t MultiChannelDataBuffer::rebaseTime(float offset)
{
    std::lock_guard<std::mutex> lock(dataMutex);
    if (timeRebased)
        return 0;
    touch();
    timeOffset = offset;
    for (std::uint32_t i = 0; i < count; ++i)
        x[i] -= offset;
    timeRebased = true;
    return std::int32_t(count - preTrigger);
}

bool MultiChannelDataBuffer::isTimeBased() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return timeBased;
}

bool MultiChannelDataBuffer::isSorted() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return sorted;
}

void MultiChannelDataBuffer::addDataSetDescriptor(DataSetDescriptor* descriptor)
{
    std::lock_guard<std::mutex> lock(descriptorMutex);
    descriptors.push_back(descriptor);
}

DataSetDescriptor* MultiChannelDataBuffer::getDataSetDescriptorList(int index) const
{
    {
        std::lock_guard<std::mutex> lock(descriptorMutex);
        if (index >= 0 && std::size_t(index) < descriptors.size())
            return descriptors[std::size_t(index)];
    }
    throw std::runtime_error("getDataSetDescriptorList() index out of range!");
}

std::vector<DataSetDescriptor*> MultiChannelDataBuffer::getDataSetDescriptors() const
{
    std::lock_guard<std::mutex> lock(descriptorMutex);
    return descriptors;
}

int MultiChannelDataBuffer::getDescriptorCount() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    std::lock_guard<std::mutex> descriptorLock(descriptorMutex);
    return std::min(channelCount, int(descriptors.size()));
}

}  // namespace mathcore
