/*
 * Serves as the session's time base. While recording, a generator thread appends one row per
 * sample period to a two-channel store, and a worker thread periodically hands new rows to
 * consumer containers. start joins any earlier generator and rebuilds the store through
 * prepareStore. It launches threads only when visual elements are attached. stop only raises
 * m_finished, which the generator checks each round. In hold mode, startHold rebuilds the store
 * without threads, and each holdValue appends one row and pushes it straight to consumers, value
 * callbacks and bindings. m_feedMutex keeps the worker's feeding and hold's feeding apart.
 */
#include "core/containers/FrameText.h"
#include "core/containers/SoftwareContainer.h"

#include "core/Adapter.h"
#include "core/DataListener.h"
#include "core/Device.h"
#include "core/containers/ContainerTiming.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/MultiChannelDataBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace core {

namespace {

using Clock = std::chrono::steady_clock;
// Name text id given to both time-base descriptors.
constexpr int kTimeNameTextId = 111;


}  // namespace

CSoftwareContainer::CSoftwareContainer(const std::string& name, std::shared_ptr<CDevice> device)
    : CDeviceContainer(name), m_timeDevice(std::move(device))
{
    // A negative rate means none is set yet. The generator returns at once for it, and setRate
    // replaces it only with a positive value.
    m_rate = -1.0f;
    m_xUnit = 3;
    m_workerRunning = true;
}

CSoftwareContainer::~CSoftwareContainer()
{
    // Exceptions from joining or detaching are swallowed so the destructor never throws.
    try {
        joinThreads();
        detachFromVisualElements();
    } catch (...) {
    }
}

void CSoftwareContainer::setRate(float rateHz)
{
    // The negated comparison also refuses NaN.
    if (!(rateHz > 0.0f))
        return;
    m_xUnit = timeClassOf(rateHz);
    m_rate = rateHz;
}

bool CSoftwareContainer::prepareStore(bool reset)
{
    if (reset)
        m_store->reset();
    m_descriptors.clear();
    // The store receives raw pointers into m_descriptors, which owns the descriptors and keeps
    // them alive while listed.
    m_store->init(2, true);
    m_descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(m_xUnit, m_xUnit, 0, 0, kTimeNameTextId,
                                                                          m_rate, 0, 0, 300, 300));
    m_descriptors.push_back(std::make_unique<mathcore::DataSetDescriptor>(m_xUnit, m_xUnit, 1, 0, kTimeNameTextId,
                                                                          m_rate, 0, 0, 255, 300));
    for (auto& descriptor : m_descriptors)
        m_store->addDataSetDescriptor(descriptor.get());
    m_finished = false;
    // A store that accepted no descriptor is reset, and the caller abandons the start.
    if (m_store->getDescriptorCount() == 0) {
        m_store->reset();
        return false;
    }
    m_store->getDataSetDescriptorList(0)->setSampleRate(m_rate);
    return true;
}

void CSoftwareContainer::start()
{
    // Streaming stays off unless a device with an adapter exists and a visual element is attached;
    // while it is off, no thread starts.
    m_streamingOff = true;
    if (!m_timeDevice || !m_timeDevice->getAdapter())
        return;
    // An earlier generator is joined before the store is rebuilt under it.
    if (m_recordingThread.joinable()) {
        // Raising m_finished makes the old generator leave its loop; the flag is cleared again
        // before the new run.
        m_finished = true;
        wakeWorker();
        m_recordingThread.join();
        m_finished = false;
    }
    if (!prepareStore(true))
        return;
    resetReadPositions();
    {
        std::lock_guard lock(m_elementsMutex);
        if (!m_visualElements.empty())
            m_streamingOff = false;
    }
    // Consumers are restarted even when streaming stays off.
    restartConsumers();
    if (m_streamingOff)
        return;
    // The worker is reused across starts and is created only when none is running.
    if (!m_worker.joinable()) {
        m_workerRunning = true;
        m_worker = std::thread(&CSoftwareContainer::runWorker, this);
    }
    m_recordingThread = std::thread(&CSoftwareContainer::runGenerator, this);
    setState(1);
    // An adapter that fails to start (-1) ends the new run through stop.
    if (m_timeDevice->startAdapter() == -1)
        stop();
}

void CSoftwareContainer::runGenerator()
{
    // The rate is read once, so a later setRate does not change a running generator.
    const float rate = m_rate;
    if (!(rate > 0.0f))
        return;
    bool triggered = true;
    bool triggerStop = false;
    const auto start = Clock::now();
    long long produced = 0;  // samples offered so far, also those the trigger skipped
    long long n = 0;         // sample number of the next stored row
    const auto& timing = ContainerTiming::current();
    auto adapter = m_timeDevice->getAdapter();
    while (!m_finished) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (triggerStop)
            break;
        // Due samples follow from the time since the start, so the time base never falls behind.
        const long long due = static_cast<long long>(elapsed * rate) - produced;
        // Example: at 100 Hz, 0.257 s after the start 25 samples are due; with 20 already
        // produced, 5 rows follow.
        if (due > 0) {
            for (long long i = 0; i < due; ++i, ++produced) {
                const float t = static_cast<float>(n) / rate;
                // The listener may clear triggered, which is stored with the rows. It may also
                // raise triggerStop, which skips the rest of the batch and ends the loop at its
                // next check.
                if (auto* listener = m_dataListener.load())
                    listener->onTriggerSample(m_triggerKey, 0, &triggered, m_store.get(), &triggerStop, t, t);
                if (triggerStop)
                    continue;
                const bool first = m_store->appendValue(0, triggered, t, t);
                const bool second = m_store->appendValue(1, triggered, t, static_cast<float>(n));
                // A store that refuses either value asks the adapter to stop.
                if ((!first || !second) && adapter)
                    adapter->setStopFlag();
                ++n;
            }
            waitForEvent(Clock::now() + timing.generatorBatch, [this] { return m_finished.load(); });
        } else {
            // Nothing due yet: wait until the next sample instead of spinning.
            const double next = (produced + 1) / static_cast<double>(rate) - elapsed;
            waitForEvent(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::max(next, 0.0001))),
                         [this] { return m_finished.load(); });
        }
    }
}

void CSoftwareContainer::runWorker()
{
    const auto& timing = ContainerTiming::current();
    while (m_workerRunning) {
        // Any non-zero state keeps the worker polling. It feeds only while a generator thread
        // exists and streaming is on; in hold mode, holdValue feeds instead.
        if (getState() != 0) {
            if (m_recordingThread.joinable() && !m_streamingOff)
                feedConsumers(m_store->getTotalCount());
            waitForEvent(Clock::now() + timing.consumerFeed, [this] { return !m_workerRunning; });
        } else {
            // Idle until a start or the end wakes the worker.
            waitForEvent(Clock::now() + timing.pollInterval, [this] { return !m_workerRunning || getState() != 0; });
        }
    }
}

// Each consumer gets rows on its own channels, from its read position up to total. The position
// advances only when a range callback took rows, so undelivered rows are offered again. Consumers
// without visual elements are skipped and keep their position.
void CSoftwareContainer::feedConsumers(unsigned total)
{
    std::lock_guard lock(m_feedMutex);
    for (auto& consumer : m_consumers) {
        if (!consumer.consumer || consumer.consumer->getVisualElements().empty())
            continue;
        mathcore::MultiChannelDataRange rows;
        m_store->copyRangeOfChannels(consumer.readPosition, total, rows, m_consumerChannels[consumer.slot]);
        if (rows.count > 0 && consumer.rangeCallback) {
            consumer.rangeCallback(&rows, m_consumerChannels[consumer.slot]);
            consumer.readPosition = static_cast<int>(total);
        }
    }
}

void CSoftwareContainer::stop()
{
    // Returns without joining or changing the state; the generator sees the flag at its next
    // check.
    m_finished = true;
    wakeWorker();
}

void CSoftwareContainer::startHold()
{
    m_streamingOff = false;
    if (!m_timeDevice || !m_timeDevice->getAdapter())
        return;
    // Hold appends to the existing store (no reset) and starts no thread.
    if (!prepareStore(false))
        return;
    const std::string serial = m_timeDevice->getSerial();
    // Every binding of this device (sensor id 256 and its serial) starts over at zero, under the
    // element's binding lock.
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        for (auto& binding : element->getChannels())
            if (binding.sensorId == 256 && binding.serial == serial)
                binding.sentIndex = binding.sampleCount = 0;
        for (auto& binding : element->getVirtualChannels())
            if (binding.sensorId == 256 && binding.serial == serial)
                binding.sentIndex = binding.sampleCount = 0;
    }
    restartConsumers();
    setState(2);
}

void CSoftwareContainer::holdValue(float x)
{
    // x serves as both the time and the channel 0 value; channel 1 gets the store's total taken
    // after the first append.
    m_store->appendValue(0, true, x, x);
    m_store->appendValue(1, true, x, static_cast<float>(m_store->getTotalCount()));
    const unsigned total = m_store->getTotalCount();
    feedConsumers(total);
    std::uint32_t end = total;
    mathcore::MultiChannelDataRange last;
    // Reads back only the newest row, from total - 1, or from 0 when the store is empty.
    m_store->getNewRange(total > 0 ? total - 1 : 0, end, last);
    if (last.count == 0)
        return;
    for (auto& consumer : m_consumers) {
        const auto& channels = m_consumerChannels[consumer.slot];
        auto& callbacks = m_consumerCallbacks[consumer.slot];
        for (std::size_t i = 0; i < callbacks.size() && i < channels.size(); ++i) {
            const int channel = channels[i];
            // A channel outside the row, or one without values, reports NaN.
            const float value = channel >= 0 && channel < last.channelCount && last.y[channel]
                                    ? last.y[channel][0]
                                    : std::nanf("");
            callbacks[i](value, RECORD_HOLD, x);
        }
    }
    const std::string serial = m_timeDevice ? m_timeDevice->getSerial() : std::string();
    for (const auto& element : liveVisualElements()) {
        const int kind = element->getType();
        const auto bindings = element->lockBindings();
        for (auto& binding : element->getChannels()) {
            if (binding.sensorId != 256 || binding.serial != serial)
                continue;
            // Only diagrams and tables receive hold frames.
            if (kind != database::kElementDiagram && kind != database::kElementTable)
                continue;
            // The time base's store holds the time in channel 0 and the sample number in channel 1.
            const int channel = binding.channel == 1 ? 1 : 0;
            binding.sampleCount = static_cast<int>(total);
            std::uint32_t sliceEnd = total;
            mathcore::SingleChannelDataRange slice;
            m_store->getNewChannelSlice(binding.sentIndex, sliceEnd, channel, slice, true);
            const float x0 = slice.count > 0 ? slice.x[0] : 0.0f;
            const float y0 = slice.count > 0 ? slice.y[0] : 0.0f;
            // The frame carries the binding's channel, index sampleCount - 1, and the first x and
            // y of the unsent slice.
            const std::string frame = "{\"channel\":" + std::to_string(binding.channel) + ",\"hold\":true,\"data\":[" +
                                      std::to_string(binding.sampleCount - 1) + "," + fixed6(x0) + "," + fixed6(y0) +
                                      "]}";
            if (auto* listener = m_dataListener.load())
                listener->onDataFrame(m_name, element->getId(), frame, static_cast<int>(sliceEnd),
                                            slice.count > 0 ? slice.x[slice.count - 1] : 0.0f);
            binding.sentIndex = binding.sampleCount;
            for (auto& virtualBinding : element->getVirtualChannels()) {
                if (!virtualBinding.live || virtualBinding.sensorId != 256)
                    continue;
                virtualBinding.sampleCount = static_cast<int>(total);
                std::uint32_t rowsEnd = total;
                mathcore::MultiChannelDataRange rows;
                m_store->getNewRange(virtualBinding.sentIndex, rowsEnd, rows);
                // sentIndex moves only when a sink took the rows, so undelivered rows are offered
                // again.
                if (rows.count > 0 && virtualBinding.dataSink) {
                    virtualBinding.dataSink(rows, virtualBinding.channel);
                    virtualBinding.sentIndex = virtualBinding.sampleCount;
                }
            }
            feedConsumers(total);
        }
    }
}

void CSoftwareContainer::addVisualElement(const std::shared_ptr<database::CVisualElement>& element)
{
    CContainer::addVisualElement(element);
}

void CSoftwareContainer::addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                                     ValueCallback valueCallback, int channel, int option)
{
    // Holding m_feedMutex keeps the worker from feeding while an entry changes.
    std::lock_guard lock(m_feedMutex);
    ConsumerEntry* known = findConsumer(consumer);
    if (!known) {
        CContainer::addConsumer(consumer, std::move(rangeCallback), std::move(valueCallback), channel, option);
        return;
    }
    // A known consumer gains the channel at most once, and its value callbacks become only the new
    // one; its range callback is kept.
    addConsumerChannelOnce(known->slot, channel);
    m_consumerCallbacks[known->slot] = {std::move(valueCallback)};
}

bool CSoftwareContainer::removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel)
{
    std::lock_guard lock(m_feedMutex);
    return CContainer::removeConsumerChannel(consumer, channel);
}

void CSoftwareContainer::createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files)
{
    collectDataFiles(files, [](const std::vector<mathcore::DataSetDescriptor*>& descriptors, std::size_t c,
                               std::time_t now, std::vector<float>& x, std::vector<float>& y) {
        // Each descriptor becomes one file through makeDataFile.
        return makeDataFile(*descriptors[c], 0, now, x, y);
    });
}

}  // namespace core
