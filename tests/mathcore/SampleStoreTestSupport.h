#pragma once

#include "mathcore/MultiChannelDataBuffer.h"
#include "tests/mathcore/FrameTestSupport.h"

#include <cstdint>
#include <initializer_list>
#include <mutex>

namespace mathcore {

// Reads the store's internals that have no public accessor.
class SampleStoreTestAccess {
public:
    static std::mutex& dataMutex(MultiChannelDataBuffer& store) { return store.dataMutex; }
    static std::uint32_t capacity(const MultiChannelDataBuffer& store) { return store.capacity; }
    static std::uint32_t materialised(const MultiChannelDataBuffer& store) { return store.materialised; }
    static std::uint32_t trimmedOffset(const MultiChannelDataBuffer& store) { return store.trimmedOffset; }
    static std::uint32_t lastReadEnd(const MultiChannelDataBuffer& store) { return store.lastReadEnd; }
    static std::uint32_t lastReadCount(const MultiChannelDataBuffer& store) { return store.lastReadCount; }
    static std::int32_t startTime(const MultiChannelDataBuffer& store) { return store.startTime; }
    static const MultiChannelDataBuffer::Limits& limits(const MultiChannelDataBuffer& store) { return store.limits; }
};

namespace testing {

// Appends one complete row: the values of channels 0, 1, … with time x.
inline bool appendRow(MultiChannelDataBuffer& store, float x, std::initializer_list<float> values,
                      bool triggered = true)
{
    bool ok = true;
    int channel = 0;
    for (float value : values)
        ok = store.appendValue(channel++, triggered, x, value) && ok;
    return ok;
}

// Marks samples as read up to trimmedOffset + n, as a worker's read does.
inline void markRead(MultiChannelDataBuffer& store, std::uint32_t n)
{
    SingleChannelDataRange slice;
    store.getChannelSlice(0, n, 0, slice, true, false);
}

// A one-channel time-based store with a pre-trigger window of `window`
// samples, holding n untriggered samples with x = value = 0 … n - 1.
inline void fillUntriggered(MultiChannelDataBuffer& store, int window, int n)
{
    store.init(1, true);
    store.setPreTrigger(true, window);
    for (int i = 0; i < n; ++i)
        store.appendValue(0, false, float(i), float(i));
}

// A one-channel store whose sample at absolute position p has x = value = p,
// holding `held` (at least 2) samples after `trimmed` were dropped by a trim.
inline void fillPositions(MultiChannelDataBuffer& store, std::uint32_t trimmed, std::uint32_t held)
{
    store.init(1, true);
    const std::uint32_t total = trimmed + held;
    for (std::uint32_t p = 0; p + 1 < total; ++p)
        store.appendValue(0, false, float(p), float(p));
    if (trimmed > 0) {
        markRead(store, trimmed);
        store.enableTrimming(int(trimmed));
    }
    store.appendValue(0, false, float(total - 1), float(total - 1));
}

}  // namespace testing
}  // namespace mathcore
