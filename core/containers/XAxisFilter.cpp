/*
 * Plots one source channel against another. The x-source and y-source callbacks insert incoming
 * rows, sorted by time, into store channels 0 and 1, note each side's newest time and bump
 * m_rowsArrived. start prepares the store and runs bufferLoop on a thread that sends each live
 * diagram or scope the rows both sides have reached. In hold mode, holdValue sends all rows at
 * once. m_wakeMutex guards m_end and the arrival counter, and m_filterMutex serialises start, hold
 * and stop. The callbacks hold a weak pointer from weak_from_this, so the filter must already be
 * owned by a shared_ptr when they are made, or they do nothing.
 */
#include "core/containers/XAxisFilter.h"

#include "core/DataListener.h"
#include "core/containers/FrameText.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/StreamFrames.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <ostream>
#include <sstream>

namespace core {

// Writes the pair's x and y extremes and point count as one boundaries record.
std::ostream& writePairBoundaries(std::ostream& out, const mathcore::DataBoundaries& b)
{
    return out << boundariesRecord(b.minX, b.maxX, b.minY, b.maxY, b.count);
}

CXAxisFilter::CXAxisFilter(const std::string& name, const mathcore::DataSetDescriptor& descriptor)
    : CVirtualDeviceContainer(name)
{
    m_descriptor = descriptor;
}

CXAxisFilter::~CXAxisFilter()
{
    endThread();
}

// Remembers the channel and returns a callback that reaches the filter only while it is alive.
CXAxisFilter::SourceCallback CXAxisFilter::getXSourceCallback(int channel)
{
    m_xSourceChannel = channel;
    std::weak_ptr<CXAxisFilter> weak = weak_from_this();
    return [weak](mathcore::MultiChannelDataRange& range, int sourceChannel) {
        if (auto filter = weak.lock())
            filter->onXSourceRows(range, sourceChannel);
    };
}

CXAxisFilter::SourceCallback CXAxisFilter::getYSourceCallback(int channel)
{
    m_ySourceChannel = channel;
    std::weak_ptr<CXAxisFilter> weak = weak_from_this();
    return [weak](mathcore::MultiChannelDataRange& range, int sourceChannel) {
        if (auto filter = weak.lock())
            filter->onYSourceRows(range, sourceChannel);
    };
}

CXAxisFilter::BufferIndexes CXAxisFilter::getBufferIndexesFunction()
{
    std::weak_ptr<CXAxisFilter> weak = weak_from_this();
    return [weak]() -> std::pair<int, int> {
        auto filter = weak.lock();
        // Falls back to {0, 1} once the filter is gone or while neither source channel is known.
        if (!filter || (filter->m_xSourceChannel < 0 && filter->m_ySourceChannel < 0))
            return {0, 1};
        return {filter->m_xSourceChannel.load(), filter->m_ySourceChannel.load()};
    };
}

void CXAxisFilter::insertRows(mathcore::MultiChannelDataRange& range, int sourceChannel, int storeChannel)
{
    // Rows without x or y arrays, or with a channel out of range, are dropped without bumping the
    // counter.
    if (!range.x || !range.y || sourceChannel < 0 || sourceChannel >= range.channelCount || !range.y[sourceChannel])
        return;
    const float* values = range.y[sourceChannel];
    for (std::uint32_t i = 0; i < range.count; ++i)
        m_store->insertValueSorted(storeChannel, true, range.x[i], values[i]);
    // The newest x of each side lets bufferLoop tell which rows both sources have reached.
    if (range.count > 0)
        (storeChannel == 0 ? m_lastXOfX : m_lastXOfY) = range.x[range.count - 1];
    {
        // The counter changes under m_wakeMutex before notifying, so a waiter checking its
        // predicate cannot miss the arrival.
        std::lock_guard lock(m_wakeMutex);
        ++m_rowsArrived;
    }
    m_wake.notify_all();
}

void CXAxisFilter::onXSourceRows(mathcore::MultiChannelDataRange& range, int channel)
{
    m_xSourceChannel = channel;
    insertRows(range, channel, 0);
}

void CXAxisFilter::onYSourceRows(mathcore::MultiChannelDataRange& range, int channel)
{
    m_ySourceChannel = channel;
    insertRows(range, channel, 1);
}

void CXAxisFilter::loadFromDataFile(database::DataPool& file)
{
    m_store->addDataSetDescriptor(&m_descriptor);
    // A file index of -1 means unset: x then defaults to buffer 1 and y to 0.
    m_xBufferIndex = file.getXBufferIndex() == -1 ? 1 : file.getXBufferIndex();
    m_yBufferIndex = file.getYBufferIndex() == -1 ? 0 : file.getYBufferIndex();
    m_dataFile = &file;
    // A file without a rate still gets ascending times.
    const float rate = file.getSampleRate() > 0.0f ? file.getSampleRate() : 1.0f;
    m_store->loadPairFromFile(file, rate);
    // The load starts a fresh store; the descriptor is listed again.
    if (m_store->getDescriptorCount() == 0)
        m_store->addDataSetDescriptor(&m_descriptor);
}

bool CXAxisFilter::prepareStore(bool timeBased, int state)
{
    // Refuses while recording (1) or holding (2); stop sets the state back to 0.
    if (m_state != 0)
        return false;
    m_store->init(2, timeBased);
    m_descriptors.clear();  // the fresh store no longer lists them
    m_descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(m_descriptor));
    mathcore::DataSetDescriptor& copy = *m_descriptors.back();
    // The buffer indexes follow the copied descriptor's sensor channel indexes.
    m_yBufferIndex = copy.getSensorChannelIndex();
    m_xBufferIndex = copy.getXSensorChannelIndex();
    m_store->addDataSetDescriptor(&copy);
    m_state = state;
    return true;
}

void CXAxisFilter::start()
{
    std::lock_guard lock(m_filterMutex);
    // Nothing starts when the store cannot be prepared, as on a second start without a stop.
    if (!prepareStore(true, 1))
        return;
    // A thread that saw an earlier end flag is joined before the next one starts.
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard wake(m_wakeMutex);
        m_end = false;
    }
    try {
        m_thread = std::thread([this] { bufferLoop(); });
    } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
    }
}

void CXAxisFilter::startHold()
{
    std::lock_guard lock(m_filterMutex);
    prepareStore(false, 2);
}

void CXAxisFilter::endThread()
{
    {
        std::lock_guard wake(m_wakeMutex);
        m_end = true;
    }
    m_wake.notify_all();
    // Skips the join when called on the loop thread itself, where std::thread::join would throw.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CXAxisFilter::stop()
{
    std::lock_guard lock(m_filterMutex);
    endThread();
    // Setting state 0 after the thread has ended lets prepareStore accept the next start or hold.
    m_state = 0;
}

void CXAxisFilter::stopHold()
{
    stop();
}

bool CXAxisFilter::bufferThreadEnded()
{
    std::lock_guard wake(m_wakeMutex);
    return m_end;
}

bool CXAxisFilter::waitForRows(const std::uint64_t* seen, std::chrono::nanoseconds timeout)
{
    std::unique_lock wake(m_wakeMutex);
    // With seen null, only the end or the timeout wakes the wait; otherwise any new arrival does
    // too. Returns whether the loop must end.
    m_wake.wait_for(wake, timeout, [&] { return m_end || (seen && m_rowsArrived != *seen); });
    return m_end;
}

void CXAxisFilter::bufferLoop()
{
    auto endWith = [this](const char* failure) {
        {
            std::lock_guard wake(m_wakeMutex);
            m_end = true;
        }
        if (failure)
            if (IDataListener* listener = m_dataListener.load())
                listener->onError(-1, failure);
    };
    // Each element's own send position, by element id.
    std::map<int, std::uint32_t> sendPositions;
    int scopeChannel = 1;
    // The buffer indexes are read once per run, so later changes apply from the next start.
    const int yIndex = m_yBufferIndex;
    const int xIndex = m_xBufferIndex;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard wake(m_wakeMutex);
            if (m_end)
                return;
            // The counter is sampled before sending, so rows arriving during the send make the
            // next wait return at once.
            seen = m_rowsArrived;
        }
        for (const auto& element : liveVisualElements()) {
            const int kind = element->getType();
            // Any element other than a diagram or scope ends the loop without an error.
            if (kind != database::kElementDiagram && kind != database::kElementScope) {
                endWith(nullptr);
                return;
            }
            std::uint32_t& sendPosition = sendPositions[element->getId()];
            {
                const auto bindings = element->lockBindings();
                // The scope channel comes from the last virtual binding that is neither a data set
                // nor on the x axis. It stays 1 otherwise and carries over to later elements.
                for (const auto& binding : element->getVirtualChannels())
                    if (binding.getKey().find("dataset") == std::string::npos && !binding.isOnXAxis())
                        scopeChannel = binding.channel;
            }
            // half is half a second of samples, and an element is sent only once more than that
            // many paired rows are new. Example: at 100 samples/s half is 50; with sendPosition
            // 100 and 180 paired rows, 80 > 50, so the rows go out.
            long half = std::lround(m_store->getSamplesPerSecond() * 0.5f);
            // A rate rounding to zero waits 10 ms, ending if told to stop, and then uses 1.
            if (half < 1) {
                if (waitForRows(nullptr, std::chrono::milliseconds(10)))
                    return;
                half = 1;
            }
            // Rows newer than what both sources delivered may still get their
            // other value: they wait for the next round.
            std::uint32_t total = m_store->getCount();
            const float paired = std::min(m_lastXOfX.load(), m_lastXOfY.load());
            while (total > sendPosition && m_store->getX(total - 1) > paired)
                --total;
            if (static_cast<long long>(half) >= static_cast<long long>(total) - sendPosition)
                continue;
            const long long maxPoints = element->getMaxPoints();
            // Sends at most maxPoints of the newest rows and skips older unsent ones.
            const std::uint32_t from = static_cast<std::uint32_t>(
                std::max<long long>(sendPosition, static_cast<long long>(total) - maxPoints));
            if (from > total) {
                endWith(kBufferFailure);
                return;
            }
            IDataListener* listener = m_dataListener.load();
            if (kind == database::kElementScope) {
                const float newest = std::min(m_lastXOfX.load(), m_lastXOfY.load());
                // A newest time of 0 means nothing has paired yet: the position moves on and
                // nothing is sent.
                if (newest == 0.0f) {
                    sendPosition = from;
                    continue;
                }
                // The time window is in milliseconds: 2000 ms with newest 5.0 s selects rows from
                // 3.0 s to 5.0 s, with the start clamped at 0.
                const float start = std::max(0.0f, newest - element->getTimeWindow() / 1000.0f);
                const auto [first, last] = m_store->findIndexRange(start, newest);
                if (first == last) {
                    sendPosition = from;
                    continue;
                }
                mathcore::MultiChannelDataRange rows;
                m_store->copyRange(first, last, rows);
                if (rows.count > 0 && listener) {
                    auto slice = mathcore::SingleChannelDataRange::fromPair(rows);
                    slice.channel = scopeChannel;
                    listener->onRawValues(m_name, element->getId(), slice, rows.x[rows.count - 1]);
                }
                // A scope receives its whole window each time; the position only decides when a
                // send is due.
                sendPosition = total;
                continue;
            }
            mathcore::MultiChannelDataRange rows;
            m_store->copyRange(from, total, rows);
            // The frame names the y and x buffer indexes read at thread start.
            rows.channel = yIndex;
            rows.xChannel = xIndex;
            const std::string frame = mathcore::formatXYFrame(rows, 1, false);
            if (!frame.empty() && listener)
                listener->onDataFrame(m_name, element->getId(), "[" + frame + "]", static_cast<int>(total),
                                      rows.x[rows.count - 1]);
            sendPosition = total;
        }
        // Waits up to kIdleWait for rows newer than seen before the next round.
        if (waitForRows(&seen, kIdleWait))
            return;
    }
}

// Ignores its argument: every live element receives the whole store.
void CXAxisFilter::holdValue(float)
{
    for (const auto& element : liveVisualElements()) {
        if (m_store->getCount() == 0)
            continue;
        mathcore::MultiChannelDataRange rows;
        copyAllData(rows);
        if (rows.count == 0)
            continue;
        const std::string frame = mathcore::formatXYFrame(rows, 1, true);
        if (IDataListener* listener = m_dataListener.load(); listener && !frame.empty())
            listener->onDataFrame(m_name, element->getId(), "[" + frame + "]", static_cast<int>(rows.count),
                                  rows.x[rows.count - 1]);
    }
}

std::string CXAxisFilter::getDataSlice(int, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                                       float toX, float fromY, float toY, float)
{
    if (!element)
        return std::string();
    const float maxPoints = static_cast<float>(element->getMaxPoints());
    const float startTime = element->getStartTimestamp();
    // With no y index yet, the indexes come from the first descriptor. An x index of 0 makes y 1;
    // any other x index, including -1 when there is no descriptor, makes y 0.
    if (m_yBufferIndex < 0) {
        const mathcore::DataSetDescriptor* first =
            m_store->getDescriptorCount() > 0 ? m_store->getDataSetDescriptorList(0) : nullptr;
        m_xBufferIndex = first ? first->getXBufferIndex() : -1;
        m_yBufferIndex = m_xBufferIndex == 0 ? 1 : 0;
    }
    const int xIndex = m_xBufferIndex;
    const int yIndex = m_yBufferIndex;
    mathcore::MultiChannelDataRange selection;
    m_store->selectInRectangle(xIndex, yIndex, fromX, toX, fromY, toY, startTime, maxPoints, selection);
    selection.xChannel = xIndex;
    selection.channel = yIndex;
    std::ostringstream out;
    // The result is the selected points' frame followed by a dimension field holding the pair's
    // boundaries.
    out << mathcore::formatXYFrame(selection, yIndex, true) << ",\"dimension\":";
    writePairBoundaries(out, m_store->getPairBoundaries(xIndex, yIndex));
    return out.str();
}

void CXAxisFilter::copyAllData(mathcore::MultiChannelDataRange& range)
{
    m_store->copyRange(0, m_store->getCount(), range);
    range.xChannel = m_xBufferIndex;
    range.channel = m_yBufferIndex;
}

void CXAxisFilter::mergeData(const mathcore::MultiChannelDataRange& first,
                             const mathcore::MultiChannelDataRange& second, mathcore::DataSetDescriptor& descriptor,
                             unsigned flags)
{
    // The store lists the filter's own copy: the caller's descriptor may go.
    auto owned = std::make_unique<mathcore::DataSetDescriptor>(descriptor);
    CContainer::mergeData(first, second, *owned, flags);
    // The caller's descriptor learns which x buffer index the merge chose.
    descriptor.setXBufferIndex(owned->getXBufferIndex());
    std::vector<std::unique_ptr<mathcore::DataSetDescriptor>> listed;
    listed.push_back(std::move(owned));
    m_descriptors.swap(listed);  // the old copies go after the store stopped listing them
    // The range that brought an x channel decides the layout. The first range gives x 0 and y 1,
    // the second gives x 1 and y 0, and neither leaves the indexes as they were.
    if (first.xChannel >= 0) {
        m_xBufferIndex = 0;
        m_yBufferIndex = 1;
    } else if (second.xChannel >= 0) {
        m_xBufferIndex = 1;
        m_yBufferIndex = 0;
    }
}

void CXAxisFilter::setValueAt(int index, int channel, float value, float x)
{
    const mathcore::DataSetDescriptor* described = nullptr;
    // The first descriptor that names the channel as its x or y sensor channel decides; if it
    // names the channel as both, the y side wins.
    for (const auto* d : m_store->getDataSetDescriptors())
        if (d && (d->getXSensorChannelIndex() == channel || d->getSensorChannelIndex() == channel)) {
            described = d;
            break;
        }
    if (!described)
        return;
    const bool ySide = described->getSensorChannelIndex() == channel;
    // Unset buffer indexes fall back to 1 for y and 0 for x.
    const int storeChannel = ySide ? (m_yBufferIndex >= 0 ? m_yBufferIndex.load() : 1)
                                   : (m_xBufferIndex >= 0 ? m_xBufferIndex.load() : 0);
    int position = index;
    // The changed row is read back only after the store accepted the value.
    if (!m_store->setValueAt(position, storeChannel, value, x))
        return;
    mathcore::MultiChannelDataRange row;
    m_store->copyRange(static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(position) + 1, row);
    if (row.count == 0 || !row.x || !row.y || !row.y[0])
        return;
    IDataListener* listener = m_dataListener.load();
    if (!listener)
        return;
    for (const auto& element : liveVisualElements()) {
        std::string text;
        if (element->getType() == database::kElementDiagram) {
            std::ostringstream out;
            // A diagram gets text like {"channel": 2, "changevalue": true, ..., "timestamp":
            // 1.5,"value":3,"index":7}. The timestamp is the row's x when the element uses an x
            // axis, else the position.
            out << "{\"channel\": " << channel << ", \"changevalue\": true,\"settime\": true,\"XY\": true,\"timestamp\": ";
            if (element->getXAxisFlag())
                out << row.x[0];
            else
                out << position;
            out << ",\"value\":" << row.y[0][0] << ",\"index\":" << position << "}";
            text = out.str();
        }
        // Other element kinds are still called, with empty text.
        listener->onDataFrame(m_name, element->getId(), text, static_cast<int>(row.end), row.x[0]);
    }
}

void CXAxisFilter::createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files)
{
    try {
        const std::time_t now = std::time(nullptr);
        const mathcore::DataSetDescriptor d = *m_store->getDataSetDescriptorList(0);
        // All three files share the first descriptor's name text id and sample rate.
        auto makeFile = [&] {
            auto file = std::make_shared<database::DataPool>();
            file->setFileType(database::kFileDataPool);
            file->setName("/t{" + std::to_string(d.getNameTextId()) + "}");
            file->setCreationDate(now);
            file->setModifyDate(now);
            file->setSampleRate(d.getSampleRate());
            return file;
        };
        // The files plotted over time take the time class as their x unit.
        auto overTime = [&](database::DataPool& file) {
            file.setXSensorType(database::DataPool::kTimeAxisSensorType);
            file.setXSensorChannelIndex(0);
            file.setXSensorMode(0);
            file.setXUnit(m_timeClass);
        };
        // Empty texts leave the file's setting untouched.
        auto setIfAny = [](const std::string& text, auto&& setter) {
            if (!text.empty())
                setter(text);
        };

        auto xOverTime = makeFile();
        overTime(*xOverTime);
        xOverTime->setSensorType(d.getXSensorType());
        xOverTime->setSensorMode(d.getXSensorMode());
        xOverTime->setSensorChannelIndex(m_xBufferIndex);
        xOverTime->setYUnit(d.getXUnit());
        setIfAny(d.getXName(), [&](const std::string& t) { xOverTime->setYUnitText(t); });
        setIfAny(d.getXSensorTypeText(), [&](const std::string& t) { xOverTime->setStrYSensorType(t); });
        // Store channel 0 holds the x source, written against time.
        m_store->writeChannelToFile(0, *xOverTime);
        files.push_back(xOverTime);

        auto yOverTime = makeFile();
        overTime(*yOverTime);
        yOverTime->setSensorType(d.getSensorType());
        yOverTime->setSensorMode(d.getSensorMode());
        yOverTime->setSensorChannelIndex(m_yBufferIndex);
        yOverTime->setYUnit(d.getUnit());
        setIfAny(d.getName(), [&](const std::string& t) { yOverTime->setYUnitText(t); });
        setIfAny(d.getSensorTypeText(), [&](const std::string& t) { yOverTime->setStrYSensorType(t); });
        // Store channel 1 holds the y source.
        m_store->writeChannelToFile(1, *yOverTime);
        files.push_back(yOverTime);

        auto yOverX = makeFile();
        yOverX->setXSensorType(d.getXSensorType());
        yOverX->setStrXSensorType(d.getXSensorTypeText());
        yOverX->setXSensorMode(d.getXSensorMode());
        yOverX->setXUnit(d.getXUnit());
        yOverX->setXSensorChannelIndex(m_xBufferIndex);
        setIfAny(d.getXName(), [&](const std::string& t) { yOverX->setXUnitText(t); });
        yOverX->setSensorType(d.getSensorType());
        yOverX->setStrYSensorType(d.getSensorTypeText());
        yOverX->setSensorMode(d.getSensorMode());
        yOverX->setYUnit(d.getUnit());
        yOverX->setSensorChannelIndex(m_yBufferIndex);
        setIfAny(d.getName(), [&](const std::string& t) { yOverX->setYUnitText(t); });
        // The y-over-x file is written from the channel pair 0 and 1 and names them as its x and y
        // buffers.
        yOverX->setXBufferIndex(0);
        yOverX->setYBufferIndex(1);
        m_store->writeChannelPairToFile(0, 1, *yOverX);
        files.push_back(yOverX);

        // The reset comes only after all three files, so an exception leaves the store's data in
        // place.
        m_store->reset();
        m_descriptors.clear();
    } catch (...) {
        // A failed file ends the work; the files made so far stay.
    }
}

}  // namespace core
