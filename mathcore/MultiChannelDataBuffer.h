#pragma once

#include "mathcore/DataBoundaries.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/Dataset.h"
#include "mathcore/MultiChannelDataRange.h"
#include "mathcore/SampleArray.h"
#include "mathcore/SampleDocument.h"
#include "mathcore/SingleChannelDataRange.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mathcore {

class SampleStoreTestAccess;

// The sample store of a data container: rows of one x value and one 32-bit
// float per channel, kept as one x array and one array per channel.
//
// Before the trigger fires the store keeps a bounded pre-trigger window of
// the newest samples and drops older ones in chunks, at most once per
// enableTrimming(); afterwards it keeps everything up to the hold limit.
// Absolute positions count every sample appended since the last reset,
// trimmed ones included: the sample at index i has position trimmedOffset + i.
//
// Memory is taken as rows are written: `capacity` is the room the store
// grants (the initial capacity after init, plus the growth step per growth;
// kInitialCapacity and kGrowthStep unless a store is given other limits), while
// the arrays are materialised (NaN-filled) in bounded steps up to it. The
// arrays are reservations of virtual memory whose pages are committed as they
// are materialised; a larger reservation moves the pages, not the values.
// Growth of the arrays moves them, so a slice filled by reference is valid
// only while nothing appends.
//
// Locks: `dataMutex` before `descriptorMutex`, `dataMutex` before
// `reallocMutex`. getLastRow() takes `dataMutex` and `reallocMutex` together.
class MultiChannelDataBuffer {
public:
    static constexpr std::uint32_t kInitialCapacity = 8u * 1024u * 1024u;
    static constexpr std::uint32_t kGrowthStep = 4u * 1024u * 1024u;
    // An append is refused once more samples than this are held.
    static constexpr std::uint32_t kHoldLimit = 20850000u;
    static constexpr int kTryLockAttempts = 100000;
    // Smallest x span the index search accepts (2^-23).
    static constexpr float kMinXSpan = 1.1920929e-7f;

    // The room a store grants: initial capacity, growth step and hold limit.
    struct Limits {
        std::uint32_t initialCapacity;
        std::uint32_t growthStep;
        std::uint32_t holdLimit;
    };

    // With kInitialCapacity, kGrowthStep and kHoldLimit.
    MultiChannelDataBuffer();
    // Other limits, so that tests reach them without millions of rows.
    explicit MultiChannelDataBuffer(const Limits& limits);
    ~MultiChannelDataBuffer();
    MultiChannelDataBuffer(const MultiChannelDataBuffer&) = delete;
    MultiChannelDataBuffer& operator=(const MultiChannelDataBuffer&) = delete;

    // Resets, then prepares channelCount NaN-filled channel arrays.
    void init(int channelCount, bool timeBased);
    // Empties the store: arrays, counters, read marks and descriptor list go;
    // the pre-trigger and trimming settings, flags and boundary cache stay.
    // Throws std::runtime_error "could not lock dataMutex" when another
    // thread holds the store throughout the try-lock attempts.
    void reset();

    // Stores one value of the row under construction; the value of the last
    // channel completes the row with its time. triggered is false for values
    // of the pre-trigger phase. False when refused (hold limit, no arrays,
    // channel outside the arrays); nothing is then counted.
    bool appendValue(int channel, bool triggered, float time, float value);

    std::uint32_t getCount() const;
    std::uint32_t getTotalCount() const;

    // The pre-trigger window: amount samples, or amount seconds at the
    // current samples per second.
    void setPreTrigger(bool inSamples, int amount);
    std::uint32_t getPreTrigger() const;
    // count / (newest x - first x); 1.0 when empty or the span is 0.
    float getSamplesPerSecond() const;

    // Permits one trim of at most chunk samples (0 or less: all that were
    // read beyond the window); the owner calls it once per worker cycle.
    void enableTrimming(int chunk);
    void resumeTrimming();
    void disableTrimming();

    bool isTriggered() const;
    void setTriggered(bool value);

    // Once per recording: shifts the held and all later x values so that
    // offset becomes 0; returns count - preTrigger (0 on later calls).
    std::int32_t rebaseTime(float offset);

    bool isTimeBased() const;
    bool isSorted() const;

    // The descriptors are owned by their creator, who keeps each alive while
    // the store lists it.
    void addDataSetDescriptor(DataSetDescriptor* descriptor);
    // Throws std::runtime_error "getDataSetDescriptorList() index out of
    // range!" for an index outside the list.
    DataSetDescriptor* getDataSetDescriptorList(int index) const;
    std::vector<DataSetDescriptor*> getDataSetDescriptors() const;
    int getDescriptorCount() const;

    // --- Index search and boundaries ---

    // Indexes (first, last) that bound the x interval, the smaller first;
    // (0, 0) when empty, (0, count - 1) when the store is not time-based.
    std::pair<std::uint32_t, std::uint32_t> findIndexRange(float from, float to) const;
    // findIndexRange for channel -1; otherwise the indexes of the segments of
    // an ascending channel that hold from and to. (-1, -1) when empty.
    std::pair<std::int32_t, std::int32_t> findRangeInChannel(float from, float to, int channel) const;
    // Whether the x channel (the first descriptor's x-buffer channel, else
    // the given one) never decreases; pairs with a NaN do not count.
    bool isXAscending(int channel) const;
    // Samples per second from an absolute position to the newest sample.
    float getSampleRateSince(std::uint32_t position) const;
    // x against channel 0, NaN skipped; refreshes the boundary cache.
    DataBoundaries getBoundaries(bool useCache);
    // getBoundaries(false), scanned once per change of the held samples and
    // kept until the next change; the index search's check of the x order
    // is done in the same visit.
    DataBoundaries getCurrentBoundaries();
    // One channel against another, NaN skipped; refreshes the boundary cache.
    DataBoundaries getPairBoundaries(int xChannel, int yChannel);

    // --- Readers ---
    // Indexes are store indexes, positions absolute. Readers never reach
    // beyond the held samples: a last index above the count is cut to it.

    // Samples first … last - 1 of one channel, copied or by reference. x is
    // copied from the store, or holds the indexes, when xFromBuffer is unset.
    void getChannelSlice(std::uint32_t first, std::uint32_t last, int channel, SingleChannelDataRange& slice,
                         bool xFromBuffer, bool byReference);
    // A copy from one sample before the interval up to, never including, the
    // newest sample (the whole store but the newest when not time-based).
    void getChannelSliceByTime(int channel, SingleChannelDataRange& slice, float from, float to);
    // By reference, without clearing the slice first.
    void getChannelSliceRef(std::uint32_t first, std::uint32_t last, int channel, SingleChannelDataRange& slice);
    // One channel of an XY store against its x-buffer channel.
    void getXYSlice(std::uint32_t first, std::uint32_t last, int descriptorIndex, SingleChannelDataRange& slice,
                    bool xFromBuffer, bool byReference);
    void copyRange(std::uint32_t first, std::uint32_t last, MultiChannelDataRange& range);
    void copyRangeOfChannels(std::uint32_t first, std::uint32_t last, MultiChannelDataRange& range,
                             const std::vector<int>& channels);
    // The whole store by reference; end is the last index.
    void getAllRef(MultiChannelDataRange& range);

    // Samples from the absolute position start up to the absolute position
    // end, which is cut to the total count and written back. Positions that
    // were trimmed away map to the oldest held sample.
    void getNewChannelSlice(std::uint32_t start, std::uint32_t& end, int channel, SingleChannelDataRange& slice,
                            bool xFromBuffer);
    void getNewRange(std::uint32_t start, std::uint32_t& end, MultiChannelDataRange& range);
    std::shared_ptr<std::vector<Dataset>> getNewDatasets(std::uint32_t start, std::uint32_t& end);

    std::shared_ptr<std::vector<Dataset>> getDatasetsByTime(float from, float to);
    std::vector<Dataset> getAllDatasets();
    std::shared_ptr<std::vector<Dataset>> getAllDatasetsShared();
    // The newest row with all channel arrays; the empty row when none.
    Dataset getLastRow();

    // (x, value) at an absolute position above 0; (0, 0) when not held.
    std::pair<float, float> getPoint(int position, int channel) const;
    // (x, value) of the sample found by x; (-1, 0) when empty.
    std::pair<float, float> getValueAt(int channel, float at) const;
    // One held sample by store index; NaN for an index or channel not held.
    float getX(std::uint32_t index) const;
    float getValue(std::uint32_t index, int channel) const;
    // Rows whose value in channel lies strictly between low and high.
    void selectByValueRange(int channel, MultiChannelDataRange& range, float low, float high);

    // --- Ordered and XY operations ---
    // In an XY store the x array still holds time; the first descriptor's
    // x-buffer index names the channel that serves as x.

    // Two x values count as equal in merges when they differ by less than this.
    static constexpr float kEqualXTolerance = 1.1920929e-7f;

    // Stores one value so that x stays ascending while several sources
    // arrive: a later x appends a row (its other channels NaN), an x equal to
    // a held one overwrites that row's channel (a NaN x the newest row's), an
    // earlier x inserts a row whose other channels copy a neighbour. An x
    // below the oldest row is not stored. Values that are not triggered run a
    // trim of their own. False at the hold limit, without arrays or channel,
    // and after an insertion while the channel still holds a NaN.
    bool insertValueSorted(int channel, bool triggered, float at, float value);
    // Overwrites the sample at x or inserts one after the newest smaller x
    // (its other channels NaN); position receives the index (0 when nothing
    // is stored: empty store, NaN x or x below every held x). False only
    // when the store cannot grow or has no such channel.
    bool setValueAt(int& position, int channel, float value, float at);
    // Removes the newest row whose x equals x exactly; position receives its
    // index and stays untouched when there is none. Always true.
    bool removeValueAt(int& position, int channel, float at);
    // Overwrites samples first … first + n - 1 (cut to the held samples) of
    // each listed array, channel -1 naming the x array, under the data lock,
    // so that the write never reaches arrays that a growth has moved. False,
    // and nothing changes, when a listed channel has no array.
    bool replaceValues(std::uint32_t first, std::uint32_t n,
                       const std::vector<std::pair<int, const float*>>& columns);
    // A two-channel store from channel 0 of two ascending series: the rows at
    // the x values both hold, or with interpolate at every x of either, each
    // series interpolated and held at its first and last value outside its
    // span. Samples with a NaN x are skipped; an empty series gives no rows.
    // count is not used.
    void mergePair(const MultiChannelDataRange& a, const MultiChannelDataRange& b, int count, bool interpolate);
    // A two-channel store: x and channel 0 from a, channel 1 from b's last
    // channel, the first count samples (at most as many as both hold).
    void assignPair(const MultiChannelDataRange& a, const MultiChannelDataRange& b, std::uint32_t count);
    // A store of channels.size() channels of xValues.size() samples; a short
    // channel is filled up with NaN. The descriptors are listed in order.
    void assign(const std::vector<float>& xValues, const std::vector<std::vector<float>>& channels,
                const std::vector<DataSetDescriptor*>& descriptors);
    // assign over arrays the caller made, each of rows samples, which the store takes over.
    void adopt(std::unique_ptr<float[]> xValues, std::vector<std::unique_ptr<float[]>> channels, std::uint32_t rows,
               const std::vector<DataSetDescriptor*>& descriptors);
    // Sorts the rows by the x channel and replaces each run of rows whose x
    // channel differs from the row before by less than kEqualXTolerance by
    // its last row, the other channel of the pair averaged over the run.
    // False, and nothing changes, for an empty store or without an x channel.
    bool sortAndMergeDuplicates();
    // Drops the rows after the first decrease of the x channel: the last row
    // before the decrease is kept, a store that never decreases stays whole.
    // False, and nothing changes, for an empty store or without an x channel.
    bool truncateAtFirstDecrease();
    // The rows of a two-channel store inside min1..max1 of channel1 and
    // min2..max2 of channel2 (a NaN bound becomes the channel's extreme and is
    // written back), each entry preceded by the last row outside; rows with x
    // below from (when from >= 0) are skipped, and the selection stops once
    // it holds more than maxPoints rows. The range receives x and channels 0
    // and 1.
    void selectInRectangle(int channel1, int channel2, float& min1, float& max1, float& min2, float& max2,
                           float from, float maxPoints, MultiChannelDataRange& range);

    // --- Persistence ---
    // The writers start at the pre-trigger window before x = 0 (the whole
    // store when it was never rebased to a trigger); x is written relative
    // to the start time. A store without arrays writes nothing.

    void writeChannelToFile(int channel, ISampleDocument& document);
    // The channel's samples of from … to, the pre-trigger window included.
    void writeChannelRangeToFile(int channel, ISampleDocument& document, float from, float to);
    // Two channels as the document's x and values.
    void writeChannelPairToFile(int xChannel, int yChannel, ISampleDocument& document);
    // A one-channel store of the document's series.
    void loadFromFile(ISampleDocument& document);
    // A two-channel store: x = index / rate, channel 0 the stored x, channel 1 the stored values.
    void loadPairFromFile(ISampleDocument& document, float rate);
    // compact: "x;y;" per sample on one line; else "k;x;y" lines, k counting from 0.
    std::string exportChannelText(int channel, bool compact);

private:
    friend class SampleStoreTestAccess;

    // Holding dataMutex (and not reallocMutex):
    bool allocateArrays(std::uint32_t capacity, int bufferCount);
    void freeArrays();
    bool growArrays(std::uint32_t extra);
    // Makes rows 0 … rows - 1 exist in every array (NaN where new);
    // rows must not exceed capacity.
    void materialise(std::uint32_t rows);
    void dropFront(std::uint32_t n);
    // The start of appendValue and insertValueSorted: the hold limit, the
    // trigger state and start time, the pre-trigger trim and room for a row.
    // False when the value is refused; ok receives whether the room grew.
    bool admitValue(int channel, bool triggered, float time, void (MultiChannelDataBuffer::*trim)(), bool& ok);
    // Moves rows from … from + rows - 1 to to …, in x and every channel.
    void moveRows(std::uint32_t to, std::uint32_t from, std::size_t rows);
    void applyTrimRule();
    bool hasChannel(int channel) const;
    // End index of a read from first towards last, cut to the held samples.
    std::uint32_t heldEnd(std::uint32_t first, std::uint32_t last) const;
    std::int32_t firstXBufferIndex() const;
    float samplesPerSecond() const;

    std::uint32_t findIndex(float value, bool searchDown) const;
    // Marks the held samples changed: the kept scans no longer hold.
    void touch() { ++revision; }
    // Whether x holds no NaN and never decreases over the held samples;
    // scanned once per change.
    bool xOrderedUnlocked() const;
    std::pair<std::uint32_t, std::uint32_t> findIndexRangeUnlocked(float from, float to) const;
    bool isXAscendingUnlocked(int channel) const;
    DataBoundaries boundariesUnlocked();
    // The newest value of a channel array that is not NaN; fallback when none is.
    float lastNotNaN(const float* v, float fallback) const;
    // Widens result from the seeds over the held samples of vx and vy, NaN skipped.
    void spanPair(DataBoundaries& result, const float* vx, const float* vy, float seedX, float seedY) const;
    // Stores result as the boundary cache and returns it.
    DataBoundaries rememberBoundaries(const DataBoundaries& result);
    std::pair<std::int64_t, std::int64_t> timeInterval(float from, float to) const;
    void channelSliceUnlocked(std::uint32_t first, std::uint32_t last, int channel, SingleChannelDataRange& slice,
                              bool xFromBuffer, bool byReference);
    void copyChannelsUnlocked(std::uint32_t first, std::uint32_t last, MultiChannelDataRange& range,
                              const std::vector<int>& channels);
    // Store indexes of the absolute positions start … end; sets the read mark.
    std::pair<std::uint32_t, std::uint32_t> toBufferRange(std::uint32_t start, std::uint32_t& end);
    void fillRowQueue(std::uint32_t first, std::uint32_t end);

    // Persistence, holding dataMutex: the first sample the writers write.
    std::uint32_t writeStart() const;
    // Samples first … end - 1 of one channel with x relative to the start time.
    void writeRun(int channel, ISampleDocument& document, std::uint32_t first, std::uint32_t end);

    // Ordered and XY operations, holding dataMutex:
    // The trim of insertValueSorted: a chunk counts when twice the read
    // samples beyond the window reach it.
    void applyInsertTrimRule();
    // Orders the held rows by the x channel; the arrays become exactly count
    // rows long.
    void sortByX(int xChannel);
    // Installs arrays of exactly rows samples and makes them the held rows.
    void replaceArrays(std::unique_ptr<float[]> freshX, std::vector<std::unique_ptr<float[]>> freshY,
                       std::uint32_t rows);
    // The x channel and the value channel of a pair store; false when the
    // first descriptor names none or either channel has no array.
    bool pairChannels(int& xChannel, int& valueChannel) const;

    const Limits limits;

    // Guarded by dataMutex:
    std::int32_t trimChunk = -1;
    SampleArray x;                                  // empty: no arrays
    std::int32_t bufferCount = 0;                   // channel arrays allocated
    std::vector<SampleArray> yArrays;               // owns the channel arrays
    std::vector<float*> y;                          // yArrays[c].get(), handed out by getAllRef
    std::uint32_t capacity = 0;                     // rows granted to x and every channel array
    std::uint32_t materialised = 0;                 // rows that exist in memory, <= capacity
    std::int32_t channelCount = 0;
    std::uint32_t count = 0;
    std::uint32_t totalCount = 0;
    std::uint32_t trimmedOffset = 0;
    std::uint32_t preTrigger = 0;
    std::uint32_t lastReadCount = 0;
    std::uint32_t lastReadEnd = 0;  // the trim drops only samples read before this position
    std::int32_t startTime = 0;
    bool firstSample = true;
    bool triggered = true;
    float timeOffset = 0.0f;
    bool timeRebased = false;
    std::deque<Dataset> rowQueue;
    std::vector<float> row;
    bool timeBased = true;
    bool sorted = false;
    bool trimEnabled = false;
    float minX;
    float maxX;
    float minY;
    float maxY;
    std::uint32_t boundaryCount = 0;
    // Counts changes of the held samples; the kept scans name the change they saw.
    std::uint64_t revision = 0;
    std::uint64_t currentBoundariesRevision = ~std::uint64_t(0);
    DataBoundaries currentBoundaries;
    mutable std::uint64_t xOrderRevision = ~std::uint64_t(0);
    mutable bool xOrdered = false;

    // Guarded by descriptorMutex:
    std::vector<DataSetDescriptor*> descriptors;

    mutable std::mutex dataMutex;
    mutable std::mutex descriptorMutex;
    // Held while the arrays are replaced or freed, and by getLastRow.
    mutable std::mutex reallocMutex;
};

}  // namespace mathcore
