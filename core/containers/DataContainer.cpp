/*
 * Serves one channel stored in a database data pool as a container. When the pool has a stored
 * summary with x in order and at least three samples, construction loads nothing: getDataSlice for
 * a diagram with an x axis reads the requested window straight from the stored series through
 * readWindow, which caches a span around it, and the first call of store() from any member loads
 * all samples and ends that mode. Edits go to the store and then back to the pool through
 * writeChannelToFile, and setValueAt also reports the change to the listener and to containers
 * bound as virtual channels. importChannel and convertChannel extend or recompute the store's
 * channels.
 */
#include "core/containers/DataContainer.h"

#include "core/DataListener.h"
#include "core/containers/FrameText.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/ReducedFrames.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace core {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float as an index or count: NaN counts as 0, the rest is truncated and
// kept inside int, so that no window value converts out of range.
int toInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // Truncation is toward zero: 3.9 gives 3, -2.5 gives -2, and 1e10 gives INT_MAX.
    return static_cast<int>(value);
}

// A float with 7 significant digits in general notation; null where JSON
// has no number for it.
std::string general7(float value)
{
    if (!std::isfinite(value))
        return "null";
    char text[64];
    // Example: 3.14159265 prints as 3.141593 and 0.00000001 as 1e-08.
    std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
    return text;
}

// The whole of one channel, copied.
void readChannel(mathcore::MultiChannelDataBuffer& store, std::uint32_t first, std::uint32_t last, int channel,
                 mathcore::SingleChannelDataRange& slice)
{
    store.getChannelSlice(first, last, channel, slice, true, false);
    slice.xValues = true;
}

}  // namespace

std::string CDataContainer::nameFor(int fileId)
{
    // Example: file id 12 gives kNamePrefix followed by 12.
    return kNamePrefix + std::to_string(fileId);
}

bool CDataContainer::isDataContainer(const CContainer* container)
{
    return dynamic_cast<const CDataContainer*>(container) != nullptr;
}

CDataContainer::CDataContainer(const std::string& name, std::shared_ptr<database::DBFile> file)
    : m_dataPool(std::dynamic_pointer_cast<database::DataPool>(file))
{
    // Any file that is not a DataPool, a null one included, makes construction throw a string
    // literal.
    if (!m_dataPool)
        throw "cannot cast dbfile";
    m_name = name;
    // The index search in ranges needs x in order; below three samples the
    // whole series is no more than a window.
    const auto summary = m_dataPool->getStoredSummary();
    if (summary && summary->xOrdered && summary->count >= 3) {
        // The window reads use the summary's boundaries, which cover the whole stored series.
        m_summary = mathcore::DataBoundaries{summary->minX, summary->maxX, summary->minY, summary->maxY,
                                             summary->count};
        m_xOrdered = true;
        m_inRanges = true;
        return;
    }
    // Without a usable summary every sample is loaded now.
    loadSamples();
}

CDataContainer::~CDataContainer() = default;

// Loads every sample the first time the store is needed in ranges mode. The unlocked check spares
// the mutex once loading is done, and the second check under m_loadMutex lets only one thread
// load. m_inRanges turns false only after the load, so a thread that skips the lock finds a filled
// store. The span is emptied because windows are no longer read from the pool.
void CDataContainer::completeStore() const
{
    if (!m_inRanges.load())
        return;
    std::lock_guard lock(m_loadMutex);
    if (m_inRanges.load()) {
        // store() is const, so loading needs a non-const object.
        const_cast<CDataContainer*>(this)->loadSamples();
        m_inRanges = false;
        std::lock_guard spanLock(m_spanMutex);
        m_span = ReadSpan{};
    }
}

// Reloads from the pool whatever the mode and leaves the ranges mode.
void CDataContainer::loadFromDataPool()
{
    std::lock_guard lock(m_loadMutex);
    loadSamples();
    m_inRanges = false;
    std::lock_guard spanLock(m_spanMutex);
    m_span = ReadSpan{};
}

// Replaces the store's contents with the pool's samples as one channel with x, described by one
// descriptor built from the pool's metadata. The old descriptors are freed only after adopt has
// the store list the new one.
void CDataContainer::loadSamples()
{
    m_store->reset();
    auto descriptor = std::make_unique<mathcore::DataSetDescriptor>(
        m_dataPool->getYUnit(), m_dataPool->getXUnit(), m_dataPool->getSensorChannelIndex(),
        m_dataPool->getXSensorChannelIndex(), m_dataPool->getId(), m_dataPool->getSampleRate(),
        m_dataPool->getSensorMode(), m_dataPool->getXSensorMode(), m_dataPool->getSensorType(),
        m_dataPool->getXSensorType());
    std::unique_ptr<float[]> x, y;
    const std::size_t count = m_dataPool->getSamples(x, y);
    std::vector<std::unique_ptr<float[]>> channels;
    channels.push_back(std::move(y));
    m_store->init(1, true);
    m_store->adopt(std::move(x), std::move(channels), static_cast<std::uint32_t>(count), {descriptor.get()});
    m_descriptors.clear();
    m_descriptors.push_back(std::move(descriptor));
    m_store->getCurrentBoundaries();
}

// Writes channel 0 with its x values back to the pool, loading the store first if it is still in
// ranges mode.
void CDataContainer::writeChannelToFile()
{
    mathcore::SingleChannelDataRange slice;
    readChannel(store(), 0, store().getCount(), 0, slice);
    m_dataPool->setSamples(slice.x, slice.y, slice.count);
}


// Returns JSON text for one element, chosen by its kind; a null element or an unknown kind gives
// an empty string. A nonzero low byte of mode asks for reduction, and the point limit goes through
// toInt.
std::string CDataContainer::getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element,
                                         float fromX, float toX, float, float, float pointLimit)
{
    if (!element)
        return std::string();
    const bool reduce = (mode & 0xFF) != 0;
    const int kind = element->getType();
    const int points = toInt(pointLimit);

    if (kind == database::kElementDiagram && element->getXAxisFlag()) {
        mathcore::SingleChannelDataRange slice;
        mathcore::DataBoundaries b;
        // A store filled from a data pool is time-based.
        bool timeBased = true;
        // When the window read fails the store is used instead, which loads every sample.
        if (m_inRanges.load() && readWindow(fromX, toX, slice)) {
            b = m_summary;
        } else {
            const auto range = store().findIndexRange(fromX, toX);
            // Both bounding samples belong to the window, so the curve reaches its edges.
            readChannel(store(), range.first, range.second + 1, 0, slice);
            timeBased = store().isTimeBased();
            b = store().getCurrentBoundaries();
        }
        int n = static_cast<int>(slice.count);
        if (reduce && slice.count > 0 && timeBased) {
            const double span = double(slice.x[slice.count - 1]) - double(slice.x[0]);
            // Example: a window of 0 to 10 whose samples span 0 to 5, with a point limit of 200,
            // asks for 100 points. A zero-width window with a positive span gives infinity, which
            // the min replaces by the point limit.
            const double wanted = std::ceil(span * pointLimit / (double(toX) - double(fromX)));
            // A window of no width or NaN bounds leaves the point limit.
            n = std::isnan(wanted) ? points : toInt(std::ceil(std::min<double>(points, wanted)));
        }
        return mathcore::formatDataJson(slice, n, 0, 7) + ",\"dimension\":" +
               boundariesRecord(b.minX, b.maxX, b.minY, b.maxY, b.count);
    }
    const std::uint32_t count = store().getCount();
    if (kind == database::kElementDiagram) {
        // The x axis counts samples.
        const int first = std::isnan(fromX) ? 0 : std::max(toInt(fromX), 0);
        const int last = std::isnan(toX) ? static_cast<int>(count) : std::min(toInt(toX), static_cast<int>(count));
        mathcore::SingleChannelDataRange slice;
        if (last > first)
            store().getChannelSlice(first, last, 0, slice, true, false);
        slice.xValues = false;
        const auto b = store().getCurrentBoundaries();
        // The dimension's x range runs from 0 to the sample count, matching the index axis.
        return mathcore::formatDataJson(slice, points, 0, 7) + ",\"dimension\":" +
               boundariesRecord(0.0f, static_cast<float>(count), b.minY, b.maxY, b.count);
    }
    if (kind == database::kElementTable) {
        const int first = std::isnan(fromX) ? 0 : std::max(toInt(fromX), 0);
        int last = toInt(toX);
        // Example: with 100 samples, fromX 10 and a toX of NaN, 0 or 150 give last 99; last never
        // falls below first.
        if (std::isnan(toX) || !(toX > 0.0f) || toX > static_cast<float>(count))
            last = static_cast<int>(count) - 1;
        last = std::max(last, first);
        mathcore::SingleChannelDataRange slice;
        if (last > first)
            readChannel(store(), first, last, 0, slice);
        // The channel id is the name text id of channel 0's descriptor, or 0 when the store lists
        // none.
        const auto* descriptor = store().getDataSetDescriptors().empty() ? nullptr
                                                                           : store().getDataSetDescriptorList(0);
        std::string text = "{\"channel\":" + std::to_string(descriptor ? descriptor->getNameTextId() : 0) +
                           ",\"realsize\":" + std::to_string(count) + ",\"data\":[";
        for (std::uint32_t i = 0; i < slice.count; ++i) {
            if (i > 0)
                text += ',';
            // Each row is written as its absolute index, x and value.
            text += "[" + std::to_string(slice.first + i) + "," + general7(slice.x[i]) + "," + general7(slice.y[i]) +
                    "]";
        }
        return text + "]}";
    }
    if (kind == database::kElementScope) {
        mathcore::SingleChannelDataRange slice;
        readChannel(store(), 0, count, 0, slice);
        int n = static_cast<int>(slice.count);
        std::pair<std::uint32_t, std::uint32_t> window{0, 0};
        // The window is located relative to the store's first x and widened by a tenth of each
        // bound: with a first x of 100 and bounds 10 to 20 the search covers 109 to 122. Unlike
        // the diagram branch, the point count is not capped by the point limit.
        if (reduce && slice.count > 0 && store().isTimeBased()) {
            const float firstX = slice.x[0], lastX = slice.x[slice.count - 1];
            const float from = std::isnan(fromX) ? firstX : fromX;
            const float to = std::isnan(toX) ? lastX : toX;
            const float x0 = store().getX(0);
            window = store().findIndexRange(x0 + from - 0.1f * from, x0 + to + 0.1f * to);
            const double span = double(lastX) - double(firstX);
            const double wanted = std::ceil(span * pointLimit / (double(to) - double(from)));
            n = std::isfinite(wanted) ? toInt(wanted) : points;
        }
        const auto b = store().getCurrentBoundaries();
        return mathcore::formatRangeJson(slice, n, 0, 7, static_cast<int>(window.first),
                                         static_cast<int>(window.second)) +
               ",\"dimension\":" + boundariesRecord(b.minX, b.maxX, b.minY, b.maxY, b.count);
    }
    return std::string();
}

// Reads the x window of channel 0 from the stored series without loading the store. It fails when
// the pool's summary is gone, no longer has the count the container saw, or has fewer than three
// samples, and when any read fails; the caller then uses the store.
bool CDataContainer::readWindow(float fromX, float toX, mathcore::SingleChannelDataRange& slice)
{
    const std::uint32_t n = m_summary.count;
    const auto summary = m_dataPool->getStoredSummary();
    if (!summary || summary->count != n || n < 3)
        return false;
    std::lock_guard lock(m_spanMutex);
    ReadSpan& span = m_span;
    const std::uint64_t generation = m_dataPool->getBlockGeneration();
    // A new block generation empties the span, since the cached values may no longer match the
    // pool.
    if (span.generation != generation) {
        span = ReadSpan{};
        span.generation = generation;
    }
    // The stored series is opened only for what the span does not hold.
    std::unique_ptr<database::StoredSeries> series;
    // read turns false at the first failed open or read, and this stops every later read.
    bool read = true;
    auto stored = [&]() -> database::StoredSeries* {
        if (!series && read) {
            series = m_dataPool->openStoredSeries();
            if (!series || series->count() != n) {
                series.reset();
                read = false;
            }
        }
        return series.get();
    };
    auto xAt = [&](std::uint32_t i) {
        if (i >= span.first && i - span.first < span.x.size())
            return span.x[i - span.first];
        float value = 0.0f;
        auto* from = stored();
        read = read && from && from->readX(i, 1, &value);
        return value;
    };
    if (!span.ends) {
        // The first and second-to-last x are cached with the span, so later windows guess indexes
        // without reading them again.
        span.x0 = xAt(0);
        // The newest sample never takes part, as in the store's search.
        span.xm = xAt(n - 2);
        span.ends = read;
    }
    const float x0 = span.x0;
    const float xm = span.xm;
    // A search for the first sample in [low, high) where a test that holds
    // up to some sample stops holding (x is in order) starts inside the span
    // when the span's ends already tell: the same sample, fewer reads.
    auto narrow = [&span](std::uint32_t& low, std::uint32_t& high, const auto& holds) {
        if (span.x.empty())
            return;
        // Example: searching 0 to 1000 with a span over 400 to 499, a test that holds at 400 and
        // fails at 499 leaves only 401 to 499, all inside the span.
        const std::uint32_t a = span.first;
        const std::uint32_t b = span.first + static_cast<std::uint32_t>(span.x.size()) - 1;
        if (a >= low && a < high && holds(a))
            low = a + 1;
        if (b >= low && b < high && !holds(b))
            high = b;
    };
    // The store's index search over x in order (MultiChannelDataBuffer::findIndex).
    auto find = [&](float value, bool searchDown) -> std::uint32_t {
        // guessIndex works from the two cached ends; a settled guess is the answer without any
        // search.
        const mathcore::IndexGuess guess = mathcore::guessIndex(value, x0, xm, n);
        if (guess.settled)
            return guess.index;
        const std::uint32_t g = guess.index;
        if (!searchDown) {
            // Searching up for the window's end: a guessed sample not below value is the answer;
            // otherwise the first later sample not below value is, or the last sample when every
            // later one is below.
            if (!(value > xAt(g)))
                return g;
            // The first later sample not below value.
            std::uint32_t low = g + 1, high = n;
            narrow(low, high, [&](std::uint32_t i) { return xAt(i) < value; });
            while (low < high && read) {
                const std::uint32_t middle = low + (high - low) / 2;
                if (xAt(middle) < value)
                    low = middle + 1;
                else
                    high = middle;
            }
            return low == n ? n - 1 : low;
        }
        // Searching down for the window's start mirrors this: the last earlier sample not above
        // value, or sample 0.
        if (!(xAt(g) > value))
            return g;
        // The last earlier sample not above value.
        std::uint32_t low = 0, high = g;
        narrow(low, high, [&](std::uint32_t i) { return !(value < xAt(i)); });
        while (low < high && read) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (!(value < xAt(middle)))
                low = middle + 1;
            else
                high = middle;
        }
        return low == 0 ? 0 : low - 1;
    };
    // read is checked before each search because caching the ends may already have failed.
    std::uint32_t first = read ? find(fromX, true) : 0;
    std::uint32_t last = read ? find(toX, false) : 0;
    // Reversed bounds are swapped so that first never exceeds last.
    if (last < first)
        std::swap(first, last);
    if (!read)
        return false;
    // Both bounding samples belong to the window, so the curve reaches its edges.
    const std::uint32_t end = std::min(last + 1, n);
    // count is at least one, since first is at most n - 1 and end is at least first + 1.
    const std::uint32_t count = end - first;
    slice.clear();
    slice.first = first;
    slice.end = end;
    slice.count = count;
    slice.channel = 0;
    slice.x = new float[count];
    slice.y = new float[count];
    slice.xValues = true;
    // held means the whole window lies inside the cached span.
    const bool held = first >= span.first && end - span.first <= span.x.size();
    if (!held && count <= kReadSpanLimit / 5) {
        // Twice the window on either side: the next scrolls stay within it.
        const std::uint32_t low = first - std::min(first, 2 * count);
        const std::uint32_t high = std::min(n, end + 2 * count);
        std::vector<float> x(high - low), y(high - low);
        auto* from = stored();
        if (!from || !from->readX(low, high - low, x.data()) || !from->readValues(low, high - low, y.data())) {
            slice.clear();
            return false;
        }
        span.first = low;
        span.x.swap(x);
        span.y.swap(y);
    } else if (!held) {
        auto* from = stored();
        if (!from || !from->readX(first, count, slice.x) || !from->readValues(first, count, slice.y)) {
            slice.clear();
            return false;
        }
        return true;
    }
    // Both the held case and the freshly filled span copy from the cache.
    std::copy_n(span.x.data() + (first - span.first), count, slice.x);
    std::copy_n(span.y.data() + (first - span.first), count, slice.y);
    return true;
}

// Removes the sample at x from channel 0 and rewrites the pool; it reports true whatever the store
// did.
bool CDataContainer::removeValueAt(int, float x)
{
    int position = 0;
    store().removeValueAt(position, 0, x);
    writeChannelToFile();
    return true;
}

// The store reports the index it changed in position. That one sample is read back and the channel
// is written to the pool before any element hears of the change.
bool CDataContainer::setValueAt(int, float value, float x)
{
    int position = 0;
    if (!store().setValueAt(position, 0, value, x))
        return false;
    mathcore::SingleChannelDataRange sample;
    readChannel(store(), static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(position) + 1, 0, sample);
    const auto* descriptor = store().getDataSetDescriptors().empty() ? nullptr : store().getDataSetDescriptorList(0);
    const int channelId = descriptor ? descriptor->getNameTextId() : 0;
    writeChannelToFile();
    // An empty store or an x before the first sample stores nothing: there
    // is no sample to report.
    if (sample.count == 0)
        return true;

    const float sampleX = sample.x[0];
    const float sampleValue = sample.y[0];
    const std::string channelText = std::to_string(channelId);
    IDataListener* listener = m_dataListener.load();
    for (const auto& element : liveVisualElements()) {
        std::string frame;
        const int kind = element->getType();
        // Tables get a one-row table frame; diagrams get a change record whose timestamp is x on
        // an x-axis diagram and the index otherwise. Other kinds send an empty frame.
        if (kind == database::kElementTable) {
            frame = "{\"channel\": " + channelText + ",\"realsize\":" + std::to_string(store().getCount()) +
                    ", \"data\": [[" + std::to_string(position) + ", " + fixed6(sampleX) + "," +
                    fixed6(sampleValue) + "]]}";
        } else if (kind == database::kElementDiagram) {
            const float timestamp = element->getXAxisFlag() ? sampleX : static_cast<float>(position);
            frame = "{\"channel\": " + channelText + ", \"changevalue\": true,\"settime\": true" +
                    ",\"timestamp\": " + fixed6(timestamp) + ",\"value\":" + fixed6(sampleValue) +
                    ",\"index\":" + std::to_string(position) + "}";
        }
        if (listener)
            listener->onDataFrame(m_name, element->getId(), frame, static_cast<int>(sample.end), sampleX);

        for (auto& binding : element->getVirtualChannels()) {
            const auto sources = binding.bufferIndexes();
            // A binding on the x axis is fed when its first buffer index is this channel's id, any
            // other binding when its second index is nonzero.
            const bool feeds = binding.isOnXAxis() ? sources.first == channelId : sources.second != 0;
            if (feeds && binding.container)
                binding.container->setValueAt(position, channelId, value, x);
        }
    }
    return true;
}

// Unlike the base version, the walk runs until both sides are exhausted, so every sample of either
// side gets a row. Example: store x 1 and 3 with values a and b, and slice x 2 and 3 with values p
// and q, give rows 1 (a, p), 2 (b, p) and 3 (b, q).
void CDataContainer::importChannel(const mathcore::SingleChannelDataRange& slice,
                                   const mathcore::DataSetDescriptor& descriptor)
{
    mathcore::MultiChannelDataRange rows;
    store().copyRange(0, store().getCount(), rows);
    const std::uint32_t c = rows.x ? rows.count : 0;
    const std::uint32_t d = slice.x && slice.y ? slice.count : 0;
    const int m = rows.channelCount;
    auto storeValue = [&rows](int channel, std::uint32_t row) {
        return rows.y && rows.y[channel] ? rows.y[channel][row] : kNaN;
    };

    std::vector<std::unique_ptr<mathcore::DataSetDescriptor>> descriptors;
    for (auto* existing : store().getDataSetDescriptors())
        descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(*existing));
    descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(descriptor));
    // The new channel's sensor channel index is its column, m, which convertChannel uses to find
    // it.
    descriptors.back()->setSensorChannelIndex(m);

    // Interleaved x values give more rows than either side holds; the arrays grow as needed.
    std::vector<float> x;
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(m) + 1);
    x.reserve(std::max(c, d));
    for (auto& channel : channels)
        channel.reserve(std::max(c, d));
    // A row whose x exists on one side only takes the other side's next
    // sample, or its last once that side is exhausted (NaN when it has none).
    auto emit = [&](float rowX, std::uint32_t e, std::uint32_t f) {
        x.push_back(rowX);
        // c - 1 and d - 1 serve only when that side has samples; the c > 0 and d > 0 tests pick
        // NaN otherwise.
        const std::uint32_t storeRow = e < c ? e : c - 1;
        for (int channel = 0; channel < m; ++channel)
            channels[channel].push_back(c > 0 ? storeValue(channel, storeRow) : kNaN);
        const std::uint32_t incomingRow = f < d ? f : d - 1;
        channels[m].push_back(d > 0 ? slice.y[incomingRow] : kNaN);
    };
    std::uint32_t e = 0, f = 0;
    while (e < c || f < d) {
        if (f == d) {
            emit(rows.x[e], e, f);
            ++e;
        } else if (e == c) {
            emit(slice.x[f], e, f);
            ++f;
        } else {
            const float xe = rows.x[e], xf = slice.x[f];
            if (xe > xf) {
                emit(xf, e, f);
                ++f;
            } else if (xe < xf) {
                emit(xe, e, f);
                ++e;
            } else {
                // Equal x values, and pairs with a NaN x, which no comparison orders.
                emit(std::isnan(xe) ? xf : xe, e, f);
                ++e;
                ++f;
            }
        }
    }

    std::vector<mathcore::DataSetDescriptor*> listed;
    for (auto& item : descriptors)
        listed.push_back(item.get());
    store().assign(x, channels, listed);
    m_descriptors.swap(descriptors);  // the old descriptors go after the store stopped listing them
}

void CDataContainer::importChannels(const std::vector<std::shared_ptr<CContainer>>& sources)
{
    // Each non-null source adds its channel 0 as one more channel, in the order given, with its
    // first descriptor or a default one.
    for (const auto& source : sources) {
        if (!source)
            continue;
        auto& store = source->getStore();
        mathcore::SingleChannelDataRange slice;
        readChannel(store, 0, store.getCount(), 0, slice);
        const auto descriptors = store.getDataSetDescriptors();
        mathcore::DataSetDescriptor descriptor;
        if (!descriptors.empty() && descriptors[0])
            descriptor = *descriptors[0];
        importChannel(slice, descriptor);
    }
}

namespace {

// The data set id a conversion variable names: its text without the last five
// characters, read as a decimal int (leading spaces and a sign allowed, up to
// the first other character). None for a shorter name or without digits.
std::optional<int> namedDataSetId(const std::string& name)
{
    if (name.size() <= 5)
        return std::nullopt;
    const std::string head = name.substr(0, name.size() - 5);
    std::size_t i = head.find_first_not_of(' ');
    if (i == std::string::npos)
        return std::nullopt;
    const bool negative = head[i] == '-';
    if (head[i] == '+' || head[i] == '-')
        ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (head[i] - '0');
        // The bound leaves room for INT_MIN: -2147483648 is accepted, while 2147483648 is rejected
        // below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (digits == 0 || value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

// Imports the sources as extra channels, then recomputes channel 0 from the formula over all rows
// and writes it to the pool. Each variable becomes a column: a name carrying a data set id maps to
// the channel its descriptor records, but only channels from 1 upward, so channel 0 is never an
// input; the built-in names index and time give row numbers and x. The first argument is ignored.
void CDataContainer::convertChannel(const std::vector<std::string>&, const std::string& formula,
                                    const std::vector<std::shared_ptr<CContainer>>& sources)
{
    importChannels(sources);
    mathcore::CMathCore engine;
    engine.setFormula(formula);
    mathcore::CMathCore::Variables variables;
    engine.getVariables(variables);
    const auto builtIn = engine.getVariableNames();

    // A copy of every row: the store's arrays may move while nothing holds its lock.
    mathcore::MultiChannelDataRange rows;
    store().copyRange(0, store().getCount(), rows);
    const std::uint32_t count = rows.x ? rows.count : 0;
    const auto descriptors = store().getDataSetDescriptors();
    std::vector<float> index;
    std::map<std::string, const float*> columns;
    for (const auto& [name, cell] : variables) {
        int column = 0;
        if (const auto id = namedDataSetId(name)) {
            for (const auto* descriptor : descriptors)
                if (descriptor && descriptor->getNameTextId() == *id) {
                    column = descriptor->getSensorChannelIndex();
                    break;
                }
        }
        if (column >= 1 && column < rows.channelCount && rows.y) {
            columns[name] = rows.y[column];
        } else if (builtIn.count(name) && name == "index") {
            index.resize(count);
            for (std::uint32_t i = 0; i < count; ++i)
                index[i] = static_cast<float>(i);
            columns[name] = index.data();
        } else if (builtIn.count(name) && name == "time") {
            columns[name] = rows.x;
        }
    }
    std::vector<float> result(count);
    engine.calculateRows(columns, count, result.data());

    std::vector<float> x(rows.x, rows.x + count);
    // At least one channel is kept, so the result has a place even when the store has none.
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(std::max(rows.channelCount, 1)));
    channels[0] = std::move(result);
    for (int channel = 1; channel < rows.channelCount; ++channel)
        if (rows.y && rows.y[channel])
            channels[channel].assign(rows.y[channel], rows.y[channel] + count);
    // The descriptors are listed again unchanged; only channel 0's values differ.
    store().assign(x, channels, descriptors);
    writeChannelToFile();
}

// Without a listener nothing is sent. Each channel bound to each live element receives the pool's
// complete data text, fetched anew per channel, while the element's bindings are locked.
void CDataContainer::sendData()
{
    IDataListener* listener = m_dataListener.load();
    if (!listener)
        return;
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        for (const auto& binding : element->getChannels()) {
            std::unique_ptr<const char[]> data(m_dataPool->getData());
            listener->onDataFrame(m_name, binding.channel, std::string(data.get()), m_dataPool->getDataLength(),
                                  0.0f);
        }
    }
}

}  // namespace core
