/*
 * Runs one live device as a container: a recording thread reads the sensor's samples into the
 * multi-channel store, and a worker thread passes data on to bound visual elements and consumer
 * containers. While the state is 0 or 2 the worker polls current values; while recording it calls
 * streamOnce each time signalRows reports a new block of rows. start builds the store and
 * descriptors and launches the recording thread, which starts the device under m_deviceStartMutex;
 * stop either cancels that start or ends the recording, then joins the thread. Hold mode appends
 * one row per holdValue call and sends it at once. createDataFiles turns each stored channel into
 * a data pool and empties the store.
 */
#include "core/containers/DeviceContainer.h"
#include "common/ThreadPolicy.h"
#include "core/containers/FrameText.h"

#include "core/Adapter.h"
#include "core/Channel.h"
#include "core/DataListener.h"
#include "core/Device.h"
#include "core/GlobalDevicesManager.h"
#include "core/Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/DataSetDescriptor.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/ReducedFrames.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>
#include <sstream>

namespace core {

namespace {

using Clock = std::chrono::steady_clock;



}  // namespace

ContainerTiming& ContainerTiming::current()
{
    // A function-local static, so it is built once, on first use, even when several threads call
    // at the same moment; every thread reads the same delays.
    static ContainerTiming timing;
    return timing;
}

// Has no device, no sensor and no worker thread. A rate of -1 stays until setRate accepts a
// positive one.
CDeviceContainer::CDeviceContainer(const std::string& name) : CContainer()
{
    m_name = name;
    m_rate = -1.0f;
}

// Throws before the worker starts, so a failed construction leaves no running thread behind. The
// worker starts last, after m_sensor and m_name are set, because it reads both.
CDeviceContainer::CDeviceContainer(const std::string& name, std::shared_ptr<CDeviceWithSensor> device)
    : CContainer(), m_device(std::move(device))
{
    m_sensor = m_device ? m_device->getSensor() : nullptr;
    if (!m_sensor)
        throw std::runtime_error("sensor in device is null");
    m_name = name;
    m_rate = -1.0f;
    startWorker();
}

CDeviceContainer::~CDeviceContainer()
{
    try {
        // Set first, so that a recording thread whose device start fails does not call stop() from
        // inside the teardown.
        m_destroying = true;
        // The threads read the unit's channels, which unlocking frees.
        joinThreads();
        if (m_device && m_device->isLocked())
            CGlobalDevicesManager::getInstance()->unlockDevice(m_device);
        detachFromVisualElements();
    } catch (const std::exception& e) {
        // Every error is caught here, so the destructor never throws.
        std::cout << "container " << m_name << ": " << e.what() << std::endl;
    } catch (...) {
    }
}

void CDeviceContainer::joinThreads()
{
    {
        std::lock_guard lock(m_deviceStartMutex);
        // Taken under the start lock, so a recording thread that has not yet started the device
        // will not start it.
        m_startCancelled = true;
    }
    m_finished = true;
    m_stopRequested = true;
    if (m_device)
        if (auto adapter = m_device->getAdapter())
            adapter->notifyData();  // a recording thread waiting for data looks at the request at once
    wakeWorker();
    // A thread cannot join itself (that throws), so the join is skipped when the call runs on the
    // recording thread.
    if (m_recordingThread.joinable() && m_recordingThread.get_id() != std::this_thread::get_id())
        m_recordingThread.join();
    // The worker is stopped only after the recording thread is gone. The second wake makes its
    // waits see m_workerRunning as false.
    m_workerRunning = false;
    wakeWorker();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

void CDeviceContainer::stopThreads()
{
    // Shares m_stopMutex with stop(), so teardown and a stop never run at the same time.
    std::lock_guard serial(m_stopMutex);
    joinThreads();
}

void CDeviceContainer::setState(int state)
{
    CContainer::setState(state);
    // Wakes the worker so that its wait predicate sees the new state now, not after the poll
    // interval.
    wakeWorker();
}

void CDeviceContainer::wakeWorker()
{
    // Taking the lock orders the change the waiters look at before their wait.
    { std::lock_guard lock(m_wakeMutex); }
    m_wake.notify_all();
}

void CDeviceContainer::signalRows()
{
    bool wanted = false;
    {
        std::lock_guard lock(m_wakeMutex);
        // A counter rather than a flag: waitForRows compares it with the value the worker read
        // before its pass, so a block stored between that read and the wait still ends the wait.
        ++m_storedBlocks;
        wanted = m_rowsWanted;
    }
    // A worker that is not waiting for rows is left asleep.
    if (wanted)
        m_wake.notify_all();
}

std::uint64_t CDeviceContainer::storedBlocks()
{
    std::lock_guard lock(m_wakeMutex);
    return m_storedBlocks;
}

bool CDeviceContainer::waitForEvent(Clock::time_point until, const std::function<bool()>& done)
{
    std::unique_lock lock(m_wakeMutex);
    // Returns the predicate's value: true when done() became true, false when the time ran out
    // first.
    return m_wake.wait_until(lock, until, done);
}

bool CDeviceContainer::waitForRows(Clock::time_point until, std::uint64_t seen, const std::function<bool()>& done)
{
    std::unique_lock lock(m_wakeMutex);
    // m_rowsWanted is true only during this wait, so signalRows notifies only while someone waits
    // for rows.
    m_rowsWanted = true;
    const bool woken = m_wake.wait_until(lock, until, [&] { return m_storedBlocks != seen || done(); });
    m_rowsWanted = false;
    return woken;
}

bool CDeviceContainer::streamingEnded() const
{
    // True once the worker is stopping, the state is no longer 1, or the recording thread has
    // finished.
    return !m_workerRunning || getState() != 1 || !m_recording;
}

void CDeviceContainer::startWorker()
{
    // Set before the thread runs, so that workerLoop does not see false and return at once.
    m_workerRunning = true;
    try {
        m_worker = std::thread(&CDeviceContainer::workerLoop, this);
    } catch (const std::system_error&) {
        // Any failure to create the thread is reported as resource_unavailable_try_again.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
}

IChannel* CDeviceContainer::channelAt(int index) const
{
    if (!m_sensor)
        return nullptr;
    // Sensor type 10043 finds channels by their channel number; every other type finds them by
    // position.
    if (m_sensor->getSensorType() == 10043)
        return m_sensor->getChannelByNumber(index);
    return m_sensor->getChannelAt(index);
}

void CDeviceContainer::setDataListener(IDataListener* listener)
{
    // The adapter gets the same listener as the container.
    CContainer::setDataListener(listener);
    if (m_device)
        if (auto adapter = m_device->getAdapter())
            adapter->setListener(listener);
}

void CDeviceContainer::setRate(float rateHz)
{
    // The negated test also rejects NaN. Example: asking 500 Hz from a sensor whose maximum is 200
    // Hz sets 200 Hz, and only if the device accepts it.
    if (!(rateHz > 0.0f) || !m_device)
        return;
    if (m_sensor)
        rateHz = std::min(rateHz, m_sensor->getMaxMeasuringRate());
    if (m_device->setMeasuringRate(1, rateHz))
        m_rate = rateHz;
}

void CDeviceContainer::appendDescriptor(int channelIndex)
{
    IChannel* channel = channelAt(channelIndex);
    if (!channel)
        return;
    // The store keeps only the raw pointer and m_descriptors owns the descriptor. In this file
    // each clear of m_descriptors follows a reset of the store. A channel index with no channel
    // adds no descriptor.
    auto descriptor = std::make_unique<mathcore::DataSetDescriptor>(
        channel->getUnit(), m_xUnit, channelIndex, 0, channel->getNameTextId(), m_rate, m_sensor->getSensorMode(), 0,
        m_sensor->getSensorType(), 300);
    m_store->addDataSetDescriptor(descriptor.get());
    m_descriptors.push_back(std::move(descriptor));
}

void CDeviceContainer::resetReadPositions()
{
    // Held under each element's bindings lock; a zero sent index makes the next stream send from
    // the start of the store.
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        for (auto& binding : element->getChannels())
            binding.sentIndex = binding.sampleCount = 0;
        for (auto& binding : element->getVirtualChannels())
            binding.sentIndex = binding.sampleCount = 0;
    }
}

void CDeviceContainer::start()
{
    // Clears what the previous stop left set.
    m_stopRequested = false;
    m_streamingOff = false;
    if (!m_device || !m_device->getAdapter() || !m_sensor)
        return;
    // The recording thread of an earlier recording has ended by now: stop joins it.
    if (m_recordingThread.joinable()) {
        // A thread still recording from an earlier run is an error, not something to wait for.
        if (m_recording)
            throw std::runtime_error("container " + m_name + " is still recording");
        m_recordingThread.join();
    }
    {
        std::lock_guard lock(m_deviceStartMutex);
        m_startCancelled = false;
        m_deviceStarted = false;
    }

    // The store is rebuilt for the active channel count before any descriptor is added.
    m_store->reset();
    m_descriptors.clear();
    const int activeCount = std::max(0, m_sensor->getActiveChannelCount(0));
    m_store->init(activeCount, true);
    // Unattended means no live element, consumer or consumer channel.
    m_unattended = liveVisualElements().empty() && m_consumers.empty() && m_consumerChannels.empty();

    std::set<int> channels;
    if (m_sensor->countUsedChannels() > 0)
        channels = m_sensor->getActiveChannelsWithDependents();
    for (int channel : channels)
        appendDescriptor(channel);

    // Per-channel state is sized by the channel set, not by the number of descriptors made.
    const std::size_t count = channels.size();
    m_xRanges.assign(count, XRange{});
    m_spectra.assign(count, CScopeSpectrum());
    m_channelStartTimes.assign(count, {Clock::now()});
    m_sensor->onRecordingStarted();

    m_finished = false;
    const int type = m_sensor->getSensorType();
    // Without any descriptor, and for any sensor type other than 253, the store is emptied and the
    // state stays unchanged.
    if (m_store->getDescriptorCount() == 0 && type != 253) {
        m_store->reset();
        m_descriptors.clear();
        return;
    }
    // Types 253 and 254 do not stream unless a live element exists; restartConsumers turns
    // streaming back on when there is any consumer.
    m_streamingOff = type == 253 || type == 254;
    resetReadPositions();
    if (!liveVisualElements().empty())
        m_streamingOff = false;
    restartConsumers();

    if (m_unattended) {
        // This path runs only for type 254. It sets channel mask 1 and state 1 before starting the
        // thread.
        if (type != 254)
            return;  // nobody shows or consumes the device: it is not started
        m_sensor->setChannelMask(0, 1);
        setState(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The recording thread starts the device only once the start has
        // ended, so a refused start finds the state and the thread in place.
        std::lock_guard lock(m_deviceStartMutex);
        m_recordingThread = std::thread(&CDeviceContainer::recordingLoop, this);
        return;
    }
    // The lock is held until start returns, including setState(1), so the recording thread's
    // device start waits for it, as on the unattended path.
    std::lock_guard lock(m_deviceStartMutex);
    if (!m_streamingOff) {
        m_recording = true;  // set before the thread runs, so stop always waits for it
        m_recordingThread = std::thread(&CDeviceContainer::recordingLoop, this);
        // Restarts a worker that has ended, for example after an exception in workerLoop.
        if (!m_worker.joinable())
            startWorker();
    }
    setState(1);
}

void CDeviceContainer::recordingLoop()
{
    threadpolicy::runAsBatchThread();
    m_recording = true;
    auto adapter = m_device->getAdapter();
    // Rates default to 1, so without a descriptor rate x counts samples.
    int n = std::max(0, m_sensor->getActiveChannelCount(0));
    std::vector<float> rates(n, 1.0f);
    std::vector<int> sensorIndex(n, 0);
    for (int c = 0; c < n && !m_streamingOff; ++c) {
        // Records when each channel started; the descriptor's rate (1 when not positive) and
        // sensor channel index replace the defaults, and any failure keeps them.
        if (c < static_cast<int>(m_channelStartTimes.size()))
            m_channelStartTimes[c].push_back(Clock::now());
        try {
            IChannel* channel = m_sensor->getChannelAt(c);
            if (channel && channel->getChannelNumber() >= 0) {
                auto* descriptor = m_store->getDataSetDescriptorList(c);
                rates[c] = descriptor->getSampleRate() > 0.0f ? descriptor->getSampleRate() : 1.0f;
                sensorIndex[c] = descriptor->getSensorChannelIndex();
            }
        } catch (const std::exception&) {
        }
    }
    m_store->setPreTrigger(true, 0);

    const auto& timing = ContainerTiming::current();
    // The device is started under the start lock, so a stop either comes
    // first and cancels the start or comes after and ends what was started.
    bool started = false;
    try {
        std::lock_guard lock(m_deviceStartMutex);
        if (!m_startCancelled) {
            m_deviceStarted = true;
            // A result of -1 from startMeasurement counts as a refusal.
            started = m_device->startMeasurement() != -1;
        }
    } catch (const std::exception& e) {
        std::cout << "container " << m_name << ": " << e.what() << std::endl;
    }
    if (!started) {
        m_recording = false;
        m_finished = true;
        wakeWorker();
        // A device that refused to start (a unit without its sample, say)
        // leaves the container idle again at once, so idle polling goes on
        // without waiting for the tab's stop. A stop or an end already on its
        // way does that itself.
        if (!m_destroying && !m_stopping && !m_stopRequested)
            stop();
        return;
    }
    std::this_thread::sleep_for(timing.recordingStartDelay);

    // Time-stamped sensors deliver count values and then count times in one buffer. Example: n =
    // 2, count = 4 gives 2 rows; row 1, channel 0 has its value at samples[2] and its time at
    // samples[6].
    const bool timeStamped = m_sensor->hasSampleTimes();
    bool triggered = true;
    bool stopNow = false;
    int messageState = 0;
    long long sampleCounter = 0;
    long long triggerBase = 0;
    bool noSamplesYet = true;
    auto watchdog = Clock::now();
    try {
        // Adapters that signal arrivals wake the loop; the limit keeps the watchdog running.
        const auto dataWait = adapter && adapter->signalsData() ? timing.dataWait : timing.idleRead;
        while (!m_stopRequested && adapter && adapter->getMode() == 1) {
            // Read before the values, so the wait below compares against the arrival count from
            // before this read.
            const auto arrivals = adapter->dataArrivals();
            int result = m_device->readValues();
            auto [count, samples] = m_sensor->getSamples();
            bool processed = false;
            // Nothing is stored for less than one row, for no channels, or while streaming is off.
            // After the end, an empty read or a stop asked by the listener turns the result into
            // -2, which ends the loop below.
            if (count < n || n == 0 || m_streamingOff) {
                if (m_finished && (count == 0 || stopNow))
                    result = -2;
            } else if (count > 0 && !stopNow) {
                // Only whole rows are taken: count / n rows.
                const int rows = count / n;
                for (int row = 0; row < rows && !stopNow; ++row) {
                    // messageState 0 means nothing has been said and 1 means "Trigger is on" was
                    // sent; on the first row after that the fire message is sent, the state
                    // becomes 2, and x counts from triggerBase.
                    if (messageState == 1) {
                        if (auto* listener = m_dataListener.load())
                            listener->onError(101, "Trigger has Fired");
                        messageState = 2;
                        triggerBase = sampleCounter;
                    }
                    for (int i = 0; i < n && !stopNow; ++i) {
                        try {
                            const float value = samples[row * n + i];
                            // Without time stamps, x = (sampleCounter - triggerBase) / rate.
                            // Example: rate 100, counter 250, base 50 gives x = 2.0.
                            const float x = timeStamped ? samples[count + row * n + i]
                                                        : static_cast<float>(sampleCounter - triggerBase) / rates[i];
                            // The listener may clear triggered or set stopNow for this sample.
                            if (auto* listener = m_dataListener.load())
                                listener->onTriggerSample(m_triggerKey, sensorIndex[i], &triggered, m_store.get(),
                                                                &stopNow, value, x);
                            const bool stored = timeStamped ? m_store->insertValueSorted(i, triggered, x, value)
                                                            : m_store->appendValue(i, triggered, x, value);
                            // Only a full store ends the recording; an out-of-order sample is just dropped.
                            if (!stored && m_store->getCount() >= mathcore::MultiChannelDataBuffer::kHoldLimit)
                                adapter->setStopFlag();
                        } catch (const std::exception&) {
                        }
                    }
                    ++sampleCounter;
                }
                noSamplesYet = false;
                processed = true;
            }
            // New rows wake the worker; otherwise the thread waits for new data, for at most
            // dataWait.
            if (processed) {
                signalRows();
            } else {
                adapter->waitForData(arrivals, dataWait);
            }
            // A result of -3 ends the loop once the recording is finished. Before that, after the
            // first samples, any other result resets the watchdog.
            if (m_finished && result == -3)
                break;
            if (!noSamplesYet && result != -3)
                watchdog = Clock::now();
            // If -3 lasts for the whole watchdog time after samples have come in, an error is
            // reported and the adapter is told to stop.
            if (!noSamplesYet && result == -3 && Clock::now() - watchdog >= timing.watchdog) {
                adapter->reportError("measurement", 0);
                m_finished = true;
                adapter->setStopFlag();
            }
            // Sent once, before the first samples arrive.
            if (noSamplesYet && messageState == 0) {
                if (auto* listener = m_dataListener.load())
                    listener->onError(100, "Trigger is on");
                messageState = 1;
            }
            if (m_finished && result == -2)
                break;
        }
        // The end message is sent only if the trigger fired.
        if (auto* listener = m_dataListener.load(); messageState == 2 && listener)
            listener->onError(101, "Trigger end has Fired");
    } catch (const std::exception& e) {
        std::cout << "container " << m_name << ": " << e.what() << std::endl;
    }
    // Reached both after a normal end and after an exception, so stop's wait for !m_recording
    // always ends.
    m_recording = false;
    m_finished = true;
    wakeWorker();
}

void CDeviceContainer::stop()
{
    // A second caller waits for the first and then finds nothing recording.
    std::lock_guard serial(m_stopMutex);
    // recordingLoop checks this flag, so a failed start does not call stop a second time while
    // this stop runs.
    m_stopping = true;
    bool deviceStarted = false;
    {
        std::lock_guard lock(m_deviceStartMutex);
        m_startCancelled = true;
        // A device that was never started skips the adapter's stop sequence below.
        deviceStarted = m_deviceStarted;
    }
    const auto& timing = ContainerTiming::current();
    auto adapter = m_device ? m_device->getAdapter() : nullptr;
    // A missing sensor counts as type 255, which takes neither special branch below.
    const int type = m_sensor ? m_sensor->getSensorType() : 255;
    // The adapter's stop throws while it cannot stop; it is retried for a bounded time.
    auto stopAdapter = [&adapter, this] {
        try {
            return adapter->stopRecording();
        } catch (const std::exception& e) {
            std::cout << "container " << m_name << ": " << e.what() << std::endl;
            return -1;
        }
    };
    if (adapter && deviceStarted && m_recording && adapter->getMode() == 1) {
        // The unattended type-254 recording is stopped once, and the channel mask that start set
        // is cleared.
        if (m_unattended && type == 254) {
            stopAdapter();
            m_sensor->setChannelMask(0, 0);
        } else {
            // Retries every 10 ms until stopRecording returns a non-negative value or stopRetry
            // has passed.
            const auto until = Clock::now() + timing.stopRetry;
            while (stopAdapter() < 0 && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The adapter signals the end of its recording; the poll interval bounds
        // each wait for adapters that do not.
        const auto limit = Clock::now() + timing.stopModeLimit;
        for (auto arrivals = adapter->dataArrivals(); adapter->getMode() == 1; arrivals = adapter->dataArrivals()) {
            const auto now = Clock::now();
            if (now >= limit) {
                // After stopModeLimit the mode is forced to 0, so stop never waits longer.
                adapter->setMode(0);
                break;
            }
            // Never waits past the limit; the remaining time is rounded up to whole milliseconds.
            adapter->waitForData(arrivals, std::min(timing.stopModePoll,
                                                    std::chrono::ceil<std::chrono::milliseconds>(limit - now)));
        }
        // The recording thread's final wakeWorker notifies m_wake, so this returns as soon as
        // m_recording is false. At most it waits recordingEndPoll × recordingEndPolls.
        waitForEvent(Clock::now() + timing.recordingEndPoll * timing.recordingEndPolls, [this] { return !m_recording; });
    } else if (adapter && (type == 253 || type == 254)) {
        // Types 253 and 254 are stopped on the adapter even when no recording ran.
        stopAdapter();
    }
    // Never leave a recording thread behind.
    m_stopRequested = true;
    if (adapter)
        adapter->notifyData();
    if (m_recordingThread.joinable() && m_recordingThread.get_id() != std::this_thread::get_id())
        m_recordingThread.join();
    // Cleared after the join, so the flag lasts only while this stop ends the thread.
    m_stopRequested = false;

    if (m_sensor)
        m_sensor->onRecordingStopped();
    if (adapter)
        adapter->stopMeasurement();
    // State 0 sends the worker back to polling; the device is set to mode 0 afterwards.
    setState(0);
    if (m_device)
        m_device->setMode(0);
    if (m_sensor)
        m_sensor->getActiveChannelCount(0);
    m_stopping = false;
    m_store->enableTrimming(-1);
    m_store->disableTrimming();
}

void CDeviceContainer::restartConsumers()
{
    for (auto& consumer : m_consumers) {
        // Each consumer reads again from the start of the store. Its range callback gets no rows
        // and its sorted channel list. Any consumer turns streaming on.
        consumer.readPosition = 0;
        auto& list = m_consumerChannels[consumer.slot];
        std::sort(list.begin(), list.end());
        if (consumer.rangeCallback)
            consumer.rangeCallback(nullptr, list);
        m_streamingOff = false;
    }
}

void CDeviceContainer::startHold()
{
    m_streamingOff = false;
    resetReadPositions();
    if (!m_device || !m_device->getAdapter() || !m_sensor)
        return;
    // Rebuilt like start, but the descriptors come from the bits of the sensor's channel mask,
    // bits 0 to 31 below the channel count. Example: mask 5 with 4 channels gives channels 0 and
    // 2; a mask of 0 or less gives none.
    m_store->reset();
    m_descriptors.clear();
    m_store->init(std::max(0, m_sensor->getActiveChannelCount(0)), true);
    const int channelCount = m_sensor->getChannelCount(0);
    const int mask = m_sensor->readChannelMask();
    for (int c = 0; c < channelCount && c < 32; ++c)
        if (mask > 0 && (mask & (1 << c)))
            appendDescriptor(c);
    restartConsumers();
    setState(2);
}

void CDeviceContainer::holdValue(float x)
{
    // A negative poll result means no row is stored.
    if (!m_device || m_device->poll() < 0)
        return;
    // The set deduplicates and sorts the descriptors' sensor channel indexes; the k-th found
    // channel fills store channel k. Example: indexes {3, 1} put channel 1 in store channel 0 and
    // channel 3 in store channel 1.
    std::set<int> indexes;
    for (auto* descriptor : m_store->getDataSetDescriptors())
        indexes.insert(descriptor->getSensorChannelIndex());
    int k = 0;
    for (int index : indexes)
        if (IChannel* channel = channelAt(index))
            m_store->appendValue(k++, true, x, channel->getValue());

    // Only consumers with visual elements get rows, from their read position to the store's end;
    // the position moves on only when rows were sent.
    std::lock_guard lock(m_containerMutex);
    const unsigned total = m_store->getTotalCount();
    for (auto& consumer : m_consumers) {
        if (!consumer.consumer || consumer.consumer->getVisualElements().empty())
            continue;
        std::uint32_t end = m_store->getTotalCount();
        mathcore::MultiChannelDataRange rows;
        m_store->getNewRange(consumer.readPosition, end, rows);
        if (rows.count > 0 && consumer.rangeCallback) {
            consumer.rangeCallback(&rows, m_consumerChannels[consumer.slot]);
            consumer.readPosition = static_cast<int>(end);
        }
    }
    // Each consumer's value callbacks get the current value, tagged RECORD_HOLD at x.
    for (auto& consumer : m_consumers) {
        const auto& channels = m_consumerChannels[consumer.slot];
        auto& callbacks = m_consumerCallbacks[consumer.slot];
        for (std::size_t i = 0; i < channels.size() && i < callbacks.size(); ++i)
            if (IChannel* channel = channelAt(channels[i]))
                callbacks[i](channel->getValue(), RECORD_HOLD, x);
    }
    IDataListener* listener = m_dataListener.load();
    if (!listener || !m_sensor)
        return;
    const int type = m_sensor->getSensorType();
    const std::string serial = m_device->getSerial();
    for (const auto& element : liveVisualElements()) {
        std::string frames;
        float lastX = 0.0f;
        const int kind = element->getType();
        // Only bindings of this sensor type and serial that are streamed and sit at active
        // position 0 are sent. A diagram with its x-axis flag sends [x, y]; otherwise a diagram
        // uses the newest row index as x; a table sends [index, x, y]. The boundaries collapse
        // onto that one point.
        if (kind == database::kElementDiagram || kind == database::kElementTable) {
            const auto bindings = element->lockBindings();
            for (auto& binding : element->getChannels()) {
                if (binding.sensorId != type || !binding.streamed || binding.serial != serial ||
                    m_sensor->getActiveChannelPosition(binding.channel) != 0)
                    continue;
                std::uint32_t end = m_store->getTotalCount();
                mathcore::SingleChannelDataRange slice;
                m_store->getNewChannelSlice(binding.sentIndex, end, 0, slice, true);
                const int index = static_cast<int>(end) - 1;
                const float x0 = slice.count > 0 ? slice.x[0] : 0.0f;
                const float y0 = slice.count > 0 ? slice.y[0] : 0.0f;
                lastX = slice.count > 0 ? slice.x[slice.count - 1] : 0.0f;
                const std::string channelText = std::to_string(binding.channel);
                auto boundaries = [](float bx, float by) {
                    return "\"boundaries\": {\"maxX\":" + streamFloat(bx) + ",\"minX\":" + streamFloat(bx) +
                           ",\"maxY\":" + streamFloat(by) + ",\"minY\":" + streamFloat(by) + "}";
                };
                if (kind == database::kElementDiagram && element->getXAxisFlag())
                    frames += "{\"channel\":" + channelText + ",\"hold\":true," + boundaries(x0, y0) + ",\"data\":[[" +
                              fixed6(x0) + "," + fixed6(y0) + "]]},";
                else if (kind == database::kElementDiagram)
                    frames += "{\"channel\":" + channelText + ",\"hold\":true," +
                              boundaries(static_cast<float>(index), y0) + ",\"data\":[[" + std::to_string(index) + "," +
                              fixed6(y0) + "]]},";
                else
                    frames += "{\"channel\":" + channelText + ",\"hold\":true,\"data\":[" + std::to_string(index) +
                              "," + fixed6(x0) + "," + fixed6(y0) + "]},";
                binding.sentIndex = static_cast<int>(end);
            }
        }
        // Drops the trailing comma. Every live element gets a frame, even an empty "[]".
        if (!frames.empty())
            frames.pop_back();
        listener->onDataFrame(m_name, element->getId(), "[" + frames + "]", static_cast<int>(total), lastX);

        // Live virtual channels of this sensor and serial get the new rows with the channel's
        // active position; the sent index moves on only when rows went out.
        for (auto& binding : element->getVirtualChannels()) {
            if (!binding.live || binding.sensorId != type || binding.serial != serial)
                continue;
            std::uint32_t end = m_store->getTotalCount();
            mathcore::MultiChannelDataRange rows;
            m_store->getNewRange(binding.sentIndex, end, rows);
            const int position = m_sensor->getActiveChannelPosition(binding.channel);
            if (rows.count > 0 && position >= 0 && binding.dataSink) {
                binding.dataSink(rows, position);
                binding.sentIndex = static_cast<int>(end);
            }
        }
    }
}

// The mode, the element and the two unnamed floats play no part.
std::string CDeviceContainer::getDataSlice(int, const std::shared_ptr<database::CVisualElement>&, float fromX, float toX,
                                           float, float, float pointLimit)
{
    // The rows between the two x values, reduced to about the point limit.
    return mathcore::formatDatasetsXml(m_store->getDatasetsByTime(fromX, toX), static_cast<int>(pointLimit), 0, 0);
}

void CDeviceContainer::detachFromVisualElements()
{
    CContainer::detachFromVisualElements();
    // Consumer lists are cleared under the consumer lock that addConsumer and
    // removeConsumerChannel use.
    std::lock_guard lock(m_consumerMutex);
    m_consumers.clear();
    m_consumerChannels.clear();
    m_consumerCallbacks.clear();
}

int CDeviceContainer::wantedChannelMask()
{
    int mask = 0;
    // Consumer channels are folded into bits 0 to 31, negative ones too. Example: channel -1 sets
    // bit 31 and channel 33 sets bit 1.
    for (const auto& channels : m_consumerChannels)
        for (int channel : channels)
            mask |= 1 << (((channel % 32) + 32) % 32);
    const int type = m_sensor->getSensorType();
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        // Element bindings count only for this sensor type and non-negative channels.
        for (const auto& binding : element->getChannels())
            if (binding.sensorId == type && binding.channel >= 0)
                mask |= 1 << (binding.channel % 32);
    }
    return mask;
}

void CDeviceContainer::writeChannelMask(int mask)
{
    try {
        // Only allowed channels are written; any error comes back as a runtime_error with the same
        // message.
        m_sensor->setChannelMask(1, mask & m_sensor->getAllowedChannelsMask());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void CDeviceContainer::addVisualElement(const std::shared_ptr<database::CVisualElement>& element)
{
    // Each bound channel of this sensor type records the element's id as a user before the mask is
    // rewritten.
    CContainer::addVisualElement(element);
    if (!m_sensor)
        throw std::runtime_error("Sensor nullptr in CDeviceContainer");
    const int type = m_sensor->getSensorType();
    if (element) {
        const auto bindings = element->lockBindings();
        for (const auto& binding : element->getChannels())
            if (binding.sensorId == type)
                m_sensor->addChannelUser(binding.channel, element->getId());
    }
    writeChannelMask(wantedChannelMask());
}

void CDeviceContainer::addConsumer(const std::shared_ptr<CContainer>& consumer, RangeCallback rangeCallback,
                                   ValueCallback valueCallback, int channel, int option)
{
    {
        std::lock_guard lock(m_consumerMutex);
        ConsumerEntry* known = findConsumer(consumer);
        // An unknown consumer goes through the base class. A known one gets the channel once, and
        // a value callback only when the channel is new, so its callbacks grow along with its
        // channel list.
        if (!known)
            CContainer::addConsumer(consumer, std::move(rangeCallback), std::move(valueCallback), channel, option);
        else if (addConsumerChannelOnce(known->slot, channel))
            m_consumerCallbacks[known->slot].push_back(std::move(valueCallback));
    }
    if (m_sensor)
        writeChannelMask(wantedChannelMask());
}

bool CDeviceContainer::removeConsumerChannel(const std::shared_ptr<CContainer>& consumer, int channel)
{
    bool removed = false;
    {
        std::lock_guard lock(m_consumerMutex);
        removed = CContainer::removeConsumerChannel(consumer, channel);
    }
    if (m_sensor) {
        // The new mask is the current one OR the wanted one, so removing a channel never clears a
        // bit the sensor already has; a negative read counts as 0.
        const int current = m_sensor->readChannelMask();
        writeChannelMask((current > 0 ? current : 0) | wantedChannelMask());
    }
    return removed;
}

std::shared_ptr<database::DataPool> CDeviceContainer::makeDataFile(const mathcore::DataSetDescriptor& d, int sensorMode,
                                                                   std::time_t now, const std::vector<float>& x,
                                                                   const std::vector<float>& y)
{
    auto pool = std::make_shared<database::DataPool>();
    // The x sensor channel index is always 0. Creation and modify dates are both the time of the
    // call.
    pool->setFileType(6);
    pool->setName("/t{" + std::to_string(d.getNameTextId()) + "}");
    pool->setCreationDate(now);
    pool->setModifyDate(now);
    pool->setXSensorType(d.getXSensorType());
    pool->setXSensorChannelIndex(0);
    pool->setXSensorMode(d.getXSensorMode());
    pool->setSensorType(d.getSensorType());
    pool->setSensorMode(sensorMode);
    pool->setSensorChannelIndex(d.getSensorChannelIndex());
    pool->setYUnit(d.getUnit());
    pool->setXUnit(d.getXUnit());
    pool->setSampleRate(d.getSampleRate());
    pool->setStrYSensorType(d.getSensorTypeText());
    pool->setStrXSensorType(d.getXSensorTypeText());
    pool->setSamples(x, y);
    return pool;
}

void CDeviceContainer::readChannel(int channel, std::vector<float>& x, std::vector<float>& y)
{
    mathcore::SingleChannelDataRange slice;
    // Copies the whole channel, x and y, from row 0 to the store's count.
    m_store->getChannelSlice(0, m_store->getCount(), channel, slice, true, false);
    x.assign(slice.x, slice.x + slice.count);
    y.assign(slice.y, slice.y + slice.count);
}

void CDeviceContainer::collectDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files,
                                        const DataFileMaker& makeFile)
{
    const std::time_t now = std::time(nullptr);
    const auto descriptors = m_store->getDataSetDescriptors();
    // Makes one file per non-null descriptor, with the descriptor's position as the channel.
    // Afterwards the store and descriptors are emptied, so a second call makes no files.
    for (std::size_t c = 0; c < descriptors.size(); ++c) {
        if (!descriptors[c])
            continue;
        std::vector<float> x, y;
        readChannel(static_cast<int>(c), x, y);
        files.push_back(makeFile(descriptors, c, now, x, y));
    }
    m_store->reset();
    m_descriptors.clear();
}

void CDeviceContainer::createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files)
{
    collectDataFiles(files, [this](const std::vector<mathcore::DataSetDescriptor*>& descriptors, std::size_t c,
                                   std::time_t now, std::vector<float>& x, std::vector<float>& y) {
        float triggerX = 0.0f;
        bool ranged = false;
        // Applied only when the x ranges cover every descriptor and this channel's range is
        // non-empty. Samples inside the range, ends included, are kept. Example: range [0.1, 0.3]
        // over x = 0, 0.1, …, 0.5 keeps 0.1, 0.2 and 0.3.
        if (m_xRanges.size() >= descriptors.size() && m_xRanges[c].to > m_xRanges[c].from) {
            // Only the x range an oscilloscope showed is kept.
            std::vector<float> keptX, keptY;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i] >= m_xRanges[c].from && x[i] <= m_xRanges[c].to) {
                    keptX.push_back(x[i]);
                    keptY.push_back(y[i]);
                }
            x.swap(keptX);
            y.swap(keptY);
            triggerX = m_xRanges[c].triggerX;
            ranged = true;
        }
        auto pool = makeDataFile(*descriptors[c], m_sensor ? m_sensor->getSensorMode() : 0, now, x, y);
        pool->setDeviceId(m_sensor ? m_sensor->getAdapterSerial() : std::string());
        // The trigger time is stored only for a trimmed channel.
        if (ranged)
            pool->setTriggerTime(triggerX);
        return pool;
    });
}

void CDeviceContainer::pollCurrentValues()
{
    // A poll result of -1 means nothing is sent this time.
    if (!m_device || m_device->poll() == -1)
        return;
    std::lock_guard lock(m_containerMutex);
    {
        // Only tried: while another thread holds the consumer lock, this poll skips the consumer
        // callbacks.
        std::unique_lock consumers(m_consumerMutex, std::try_to_lock);
        if (consumers.owns_lock()) {
            for (auto& consumer : m_consumers) {
                const auto& channels = m_consumerChannels[consumer.slot];
                auto& callbacks = m_consumerCallbacks[consumer.slot];
                for (std::size_t i = 0; i < callbacks.size() && i < channels.size(); ++i)
                    if (IChannel* channel = channelAt(channels[i]))
                        callbacks[i](channel->getValue(), RECORD_POLLED, 0.0f);
            }
        }
    }
    IDataListener* listener = m_dataListener.load();
    if (!listener || !m_sensor)
        return;
    const int type = m_sensor->getSensorType();
    for (const auto& element : liveVisualElements()) {
        const int kind = element->getType();
        // Diagrams, tables and oscilloscopes get their data elsewhere. Every other element gets
        // its channels' values as JSON under "channelvalue.<channel>"; plain elements get them
        // under "temp" followed by the container's name.
        if (kind == database::kElementDiagram || kind == database::kElementTable || kind == database::kElementScope)
            continue;
        boost::property_tree::ptree tree;
        const auto bindings = element->lockBindings();
        for (const auto& binding : element->getChannels()) {
            if (binding.sensorId != type)
                continue;
            if (IChannel* channel = channelAt(binding.channel))
                tree.put("channelvalue." + std::to_string(binding.channel), channel->getValue());
        }
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, true);
        const std::string name = kind == database::kElementPlain ? "temp" + m_name : m_name;
        listener->onDataFrame(name, element->getId(), out.str(), 0, 0.0f);
    }
}

void CDeviceContainer::workerLoop()
{
    threadpolicy::runAsBatchThread();
    const auto& timing = ContainerTiming::current();
    try {
        while (m_workerRunning) {
            const int state = getState();
            // States 0 and 2 poll once per poll interval; a state change wakes the wait at once.
            if (state == 0 || state == 2) {
                pollCurrentValues();
                // The next poll after the interval; a recording or the end comes at once.
                waitForEvent(Clock::now() + timing.pollInterval, [this] {
                    const int now = getState();
                    return !m_workerRunning || (now != 0 && now != 2);
                });
            } else if (m_recording && !m_streamingOff) {
                const auto rowsSeen = storedBlocks();
                streamOnce();
                // The next pass comes with new rows, not before the pass interval
                // and not later than the poll interval: one wake per block of rows.
                const auto passEnd = Clock::now();
                // Waits for a new block of rows, at most the poll interval. If the rows come
                // sooner, it still waits until streamPass after the pass ended, so there is at
                // most one pass per stream interval.
                waitForRows(passEnd + timing.pollInterval, rowsSeen,
                            [this] { return streamingEnded() || m_streamingOff; });
                if (Clock::now() < passEnd + timing.streamPass)
                    waitForEvent(passEnd + timing.streamPass, [this] { return streamingEnded(); });
            } else {
                // Any other state, or recording with streaming off, only waits until streaming can
                // begin or the state changes.
                waitForEvent(Clock::now() + timing.pollInterval, [this] {
                    return !m_workerRunning || getState() != 1 || (m_recording && !m_streamingOff);
                });
            }
        }
    } catch (const std::exception& e) {
        std::cout << "container " << m_name << " worker: " << e.what() << std::endl;
        // An exception ends the worker and resets read positions; start creates a new worker.
        resetReadPositions();
    }
    m_workerRunning = false;
}


}  // namespace core
