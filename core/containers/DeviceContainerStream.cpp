// The stream loop of a recording device container: what is new in the
// sample store goes to every bound visual element in the form it shows, and
// new rows go to the consumers.
#include "core/Channel.h"
#include "core/DataListener.h"
#include "core/Device.h"
#include "core/Sensor.h"
#include "core/containers/ContainerTiming.h"
#include "core/containers/DeviceContainer.h"
#include "core/containers/FrameText.h"
#include "database/VisualElement.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/ReducedFrames.h"
#include "mathcore/StreamFrames.h"

#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <thread>

namespace core {

namespace {

using Clock = std::chrono::steady_clock;



// Wraps frames that are already formatted into one JSON array text, with commas only between
// items: {"a","b"} gives "[a,b]" and an empty vector gives "[]".
std::string joinFrames(const std::vector<std::string>& frames)
{
    std::string text = "[";
    for (std::size_t i = 0; i < frames.size(); ++i)
        text += (i ? "," : "") + frames[i];
    return text + "]";
}

}  // namespace

// Runs one streaming pass: each live visual element gets the rows added since its bindings'
// `sentIndex`, in the form its kind shows, and the consumers then get their rows. It returns at
// once without a listener, a sensor or a device.
void CDeviceContainer::streamOnce()
{
    // The listener is loaded once, so the whole pass talks to the same listener even if another
    // thread swaps it.
    IDataListener* listener = m_dataListener.load();
    if (!listener || !m_sensor || !m_device)
        return;
    const int type = m_sensor->getSensorType();
    const std::string serial = m_device->getSerial();
    // Units whose every value is an event of its own (the gates of the
    // photogates) stream each value: no stride, no reduction.
    const bool everySample = m_sensor->streamsEverySample();
    // The rate used for reduction is 1 for every-sample units; otherwise it is `m_rate`, or 1 when
    // the rate is not positive.
    const float rateFactor = everySample ? 1.0f : (m_rate > 0.0f ? m_rate : 1.0f);
    const auto& timing = ContainerTiming::current();
    // A binding belongs to this container only when both its sensor type and its device serial
    // match.
    auto matches = [&](const database::VEChannel& binding) {
        return binding.sensorId == type && binding.serial == serial;
    };

    for (const auto& element : liveVisualElements()) {
        // The worker flag is checked per element, so a stopping worker leaves between elements
        // rather than after the whole pass.
        if (!m_workerRunning)
            return;
        const int kind = element->getType();
        const float visibleWidth = element->getXAxisWidth();
        float window = element->getXSpan();
        // The stride is how many samples fall on half of the visible width. For example, a 10 s
        // span at 1000 Hz over a width of 500 gives 10*1000/1000 = 10. It is at least 1, and it is
        // exactly 1 when nothing is reduced or the width is not positive; the `!(>0)` form also
        // catches NaN.
        const int stride = rateFactor == 1.0f || !(visibleWidth > 0.0f)
                               ? 1
                               : std::max(1L, std::lround(window * rateFactor / (2.0f * visibleWidth)));
        std::vector<int> triggerChannels;
        float triggerX = 0.0f;
        bool prepared = false;
        // The listener may overwrite the trigger channels, the trigger x, the window and the
        // prepared flag. A window set to -1 marks the first pass after the trigger fired.
        const int query =
            listener->onTriggerStopped(m_store.get(), m_triggerKey, triggerChannels, &triggerX, &window, &prepared);
        const bool firstAfterTrigger = window == -1.0f;
        // Scope elements with a non-zero trigger query take the windowed path, with the time
        // window converted from milliseconds to seconds.
        if (kind == database::kElementScope && query != 0) {
            streamScope(*element, triggerChannels, triggerX, element->getTimeWindow() / 1000.0f, prepared);
            continue;
        }
        const std::uint32_t total = m_store->getTotalCount();

        // Digital and analog displays: one averaged value per second.
        if (kind == database::kElementAnalogScale || kind == database::kElementDigitalScale) {
            const auto last = m_store->getLastRow();
            // Nothing is sent until the newest row's x plus 0.7 reaches the element's stream
            // threshold.
            if (last.x + 0.7f >= element->getStreamThreshold()) {
                std::vector<std::string> values;
                auto bindings = element->lockBindings();
                for (auto& binding : element->getChannels()) {
                    const int position = m_sensor->getActiveChannelPosition(binding.channel);
                    if (!matches(binding) || !binding.streamed || position < 0)
                        continue;
                    // The sample count is recorded for every matching binding, even one that sends
                    // nothing this pass.
                    binding.sampleCount = static_cast<int>(total);
                    // Each binding sends at most once per second, and only when samples lie beyond
                    // its `sentIndex`.
                    if (Clock::now() - binding.lastSent < std::chrono::seconds(1) ||
                        static_cast<std::uint32_t>(binding.sentIndex) >= total)
                        continue;
                    std::uint32_t end = total;
                    mathcore::SingleChannelDataRange slice;
                    m_store->getNewChannelSlice(binding.sentIndex, end, position, slice, true);
                    binding.lastSent = Clock::now();
                    float value = 0.0f;
                    // The value is the mean when there are at least 4 samples, else the newest
                    // one. {1,2,3,4} gives 2.5, while {1,2,3} gives 3.
                    if (slice.count >= 4)
                        value = std::accumulate(slice.y, slice.y + slice.count, 0.0f) / static_cast<float>(slice.count);
                    else if (slice.count > 0)
                        value = slice.y[slice.count - 1];
                    values.push_back("{\"channelvalue\":{\"" + std::to_string(binding.channel) + "\":" + fixed6(value) +
                                     "}}");
                    // The next slice starts at the total read before the slice, not at the `end`
                    // the slice call returned.
                    binding.sentIndex = binding.sampleCount;
                }
                // Paced pushes wait: never with the element's bindings locked.
                bindings.unlock();
                for (const auto& value : values)
                    listener->onDataFrame(m_name, element->getId(), value, 0, 0.0f);
            }
            continue;
        }

        // Virtual-channel bindings (x-axis filters, calculated channels) get the new rows.
        if (kind == database::kElementScope && !m_stopping)
            m_store->enableTrimming(static_cast<int>(element->getTimeWindow() / 1000.0f * m_rate));
        // Live matching virtual bindings get the rows from their `sentIndex` up to the last row,
        // capped to the newest `getMaxPoints`. With total 5000, sentIndex 0 and max 1000, `from`
        // becomes 3999 and `end` 4999. `sentIndex` advances only when rows reached a sink.
        auto feedVirtualBindings = [&] {
            const auto bindings = element->lockBindings();
            for (auto& binding : element->getVirtualChannels()) {
                if (!binding.live || !matches(binding))
                    continue;
                const int end = static_cast<int>(total) - 1;
                // `from` is clamped into [0, end], and `end` is never below 0, so an empty store
                // gives an empty range.
                int from = std::min(std::max(binding.sentIndex, 0), std::max(end, 0));
                if (end - from > element->getMaxPoints())
                    from = end - element->getMaxPoints();
                mathcore::MultiChannelDataRange rows;
                m_store->copyRange(from, end, rows);
                const int position = m_sensor->getActiveChannelPosition(binding.channel);
                if (rows.count > 0 && position >= 0 && binding.dataSink) {
                    binding.dataSink(rows, position);
                    binding.sentIndex = end;
                }
            }
        };
        if (listener->hasActiveTrigger() && !firstAfterTrigger) {
            feedVirtualBindings();
            // Until the trigger fires the samples are pre-trigger data on
            // another time base: diagrams and tables get no frames of them.
            continue;
        }

        // The x-axis filters of an XY diagram pair the rows in any case.
        if (kind == database::kElementDiagram)
            feedVirtualBindings();

        const bool usesX = element->getXAxisFlag();
        const float span = element->getXSpan();
        std::vector<std::string> frames;
        std::uint32_t lastEnd = 0;
        float lastX = 0.0f;
        // Tables at more than 10 Hz get only the newest row's tag and x, one frame per streamed
        // channel, and no values.
        if (kind == database::kElementTable && rateFactor > 10.0f) {
            // Fast tables only hear of the newest row.
            std::vector<int> channels;
            {
                const auto bindings = element->lockBindings();
                for (const auto& binding : element->getChannels())
                    if (matches(binding) && binding.streamed)
                        channels.push_back(binding.channel);
            }
            for (int channel : channels) {
                const auto last = m_store->getLastRow();
                listener->onDataFrame(m_name, element->getId(),
                                      "{\"channel\":" + std::to_string(channel) +
                                          ",\"tofast\": true,\"index\":" + std::to_string(last.tag) +
                                          ",\"time\":" + streamFloat(last.x) + "}",
                                      last.tag, last.x);
            }
            continue;
        }
        // Sampled diagrams and tables collect their frames without pausing between bindings. Other
        // kinds wait one `streamPass` after each binding.
        const bool sampleFrames = (kind == database::kElementDiagram && usesX) || kind == database::kElementTable;
        // Tables below 500 Hz send every sample with its absolute index, each frame marked `hold`.
        const bool slowTable = kind == database::kElementTable && rateFactor < 500.0f;
        auto bindings = element->lockBindings();
        // By index: the bindings are unlocked while a pass waits between them.
        for (std::size_t b = 0; b < element->getChannels().size(); ++b) {
            auto& binding = element->getChannels()[b];
            const int position = m_sensor->getActiveChannelPosition(binding.channel);
            if (!matches(binding) || !binding.streamed || position < 0)
                continue;
            // On the first pass after the trigger, the store's time is rebased to the trigger plus
            // the pre-trigger time. A non-zero result becomes the binding's new start index.
            if (firstAfterTrigger) {
                const int rebased = m_store->rebaseTime(triggerX + m_pretriggerSeconds);
                if (rebased != 0)
                    binding.sentIndex = rebased;
            }
            // The count is read again per binding, because the store grows while earlier bindings
            // waited.
            const std::uint32_t available = m_store->getTotalCount();
            if (available <= static_cast<std::uint32_t>(binding.sentIndex))
                continue;
            // Sampled diagrams wait until more than `stride` new samples exist. With stride 10, 10
            // new samples are skipped and 11 are sent. Tables are exempt.
            if (sampleFrames && !everySample && !(static_cast<std::uint32_t>(stride) < available - binding.sentIndex) &&
                kind != database::kElementTable)
                continue;
            std::uint32_t end = available;
            mathcore::SingleChannelDataRange slice;
            m_store->getNewChannelSlice(binding.sentIndex, end, position, slice, true);
            if (slice.count == 0)
                continue;
            if (slowTable) {
                for (std::uint32_t i = 0; i < slice.count && m_workerRunning; ++i)
                    frames.push_back("{\"channel\":" + std::to_string(binding.channel) + ",\"hold\":true,\"data\":[" +
                                     std::to_string(binding.sentIndex + static_cast<int>(i)) + "," +
                                     streamFloat(slice.x[i]) + "," + streamFloat(slice.y[i]) + "]}");
            } else if (everySample) {
                frames.push_back(mathcore::formatChannelJson(slice, 0, binding.channel, false));
            } else if (slice.count <= static_cast<std::uint32_t>(2 * stride)) {
                for (auto& frame : mathcore::formatStreamFrame(slice, 0, binding.channel))
                    frames.push_back(std::move(frame));
            } else {
                float width = slice.x[slice.count - 1] - slice.x[0];
                // Without an axis span the point count has no base; a frame never grows without bound.
                constexpr unsigned kPointsWithoutSpan = 2000;
                // The point count scales the slice's x width to pixels. A 2 s slice over a 10 s
                // span on a width of 500 gives 100 points.
                const unsigned points = span > 0.0f && visibleWidth > 0.0f
                                            ? std::max(1u, static_cast<unsigned>(width * visibleWidth / span + 0.5f))
                                            : kPointsWithoutSpan;
                frames.push_back(mathcore::formatChannelJson(slice, points, binding.channel, false));
            }
            // `end` is taken as the slice call left it, so the next slice starts where this one
            // stopped.
            binding.sentIndex = static_cast<int>(end);
            lastEnd = end;
            lastX = slice.x[slice.count - 1];
            // Kinds other than sampled diagrams and tables release the bindings lock and wait one
            // stream pass, or until streaming ends, before the next binding.
            if (!sampleFrames) {
                bindings.unlock();
                waitForEvent(Clock::now() + timing.streamPass, [this] { return streamingEnded(); });
                bindings.lock();
            }
        }
        bindings.unlock();
        // One combined frame goes out per element, tagged with the end index and newest x of the
        // last binding that sent data.
        if (!frames.empty())
            listener->onDataFrame(m_name, element->getId(), joinFrames(frames), static_cast<int>(lastEnd), lastX);
    }

    // Consumers that show something get the new rows of their channels.
    std::lock_guard lock(m_consumerMutex);
    // The consumers are walked under `m_consumerMutex`, and the walk stops early once the worker
    // is no longer running.
    for (auto& consumer : m_consumers) {
        if (!m_workerRunning)
            break;
        if (!consumer.consumer || consumer.consumer->getVisualElements().empty())
            continue;
        const std::uint32_t total = m_store->getTotalCount();
        std::vector<int> positions;
        // Each consumer channel is mapped to its active position in the sensor, in the consumer's
        // own channel order.
        for (int channel : m_consumerChannels[consumer.slot])
            positions.push_back(m_sensor->getActiveChannelPosition(channel));
        mathcore::MultiChannelDataRange rows;
        m_store->copyRangeOfChannels(consumer.readPosition, total, rows, positions);
        // `readPosition` advances only when rows were handed to a callback, so undelivered rows
        // are offered again on the next pass.
        if (rows.count > 0 && consumer.rangeCallback) {
            consumer.rangeCallback(&rows, m_consumerChannels[consumer.slot]);
            consumer.readPosition = static_cast<int>(total);
        }
    }
}

// For each triggered channel, finds its live virtual binding and waits until the window after the
// trigger is recorded. It then cuts the window centred on the trigger x and sends it to the
// spectrum analysis, the binding's sink or the listener's raw values, in that order of precedence.
void CDeviceContainer::streamScope(database::CVisualElement& element, const std::vector<int>& triggerChannels,
                                   float triggerX, float window, bool prepared)
{
    IDataListener* listener = m_dataListener.load();
    const int type = m_sensor->getSensorType();
    const std::string serial = m_device->getSerial();
    const float timeBaseMs = element.getTimeWindow();
    for (std::size_t entry = 0; entry < triggerChannels.size() && m_workerRunning; ++entry) {
        const int channel = triggerChannels[entry];
        database::VEVirtualChannel* binding = nullptr;
        for (auto& candidate : element.getVirtualChannels())
            if (candidate.live && candidate.sensorId == type && candidate.serial == serial &&
                candidate.channel == channel) {
                binding = &candidate;
                break;
            }
        // Only the first channel settles the window. If `prepared` is set, the window saved in
        // `m_startTime` is reused and the pending flag cleared. Otherwise the current window is
        // saved and marked pending. Later channels use the same window.
        if (entry == 0) {
            if (prepared) {
                m_startTimePending = false;
                window = m_startTime;
            } else {
                m_startTime = window;
                m_startTimePending = true;
            }
        }
        // Wait until the window after the trigger point has been recorded, but
        // never longer than the window itself and two seconds more.
        const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000) +
                               std::chrono::milliseconds(static_cast<long long>(std::max(0.0f, window) * 1000.0f));
        // The loop waits while the container is measuring. It ends once the newest x reaches the
        // trigger x, or, for time bases of 100 ms or less, the trigger x plus the window.
        while (m_workerRunning && getState() == 1 && std::chrono::steady_clock::now() < waitLimit) {
            const auto rowsSeen = storedBlocks();
            const float newest = m_store->getLastRow().x;
            if (!(newest < triggerX || (timeBaseMs <= 100.0f && newest < triggerX + window)))
                break;
            // This wakes on new rows beyond the count seen, at the time limit, or when measuring
            // stops.
            waitForRows(waitLimit, rowsSeen, [this] { return !m_workerRunning || getState() != 1; });
        }
        m_store->disableTrimming();
        // The range is centred on the trigger: trigger 5 s and window 0.2 s give 4.9 to 5.1 s.
        const auto [first, last] = m_store->findIndexRange(triggerX - window / 2.0f, triggerX + window / 2.0f);
        mathcore::MultiChannelDataRange rows;
        // Rows start no earlier than the binding's `sentIndex`, and that index moves to `last`, so
        // one binding never gets the same rows twice.
        if (binding && binding->sentIndex < static_cast<int>(last)) {
            m_store->copyRange(std::max<std::uint32_t>(binding->sentIndex, first), last, rows);
            binding->sentIndex = static_cast<int>(last);
        }
        mathcore::SingleChannelDataRange slice;
        m_store->getChannelSlice(first, last, channel, slice, true, false);
        // A window is skipped when it is empty, when it starts after the trigger, or when it
        // starts at x 0 while the trigger lies after 0.
        if (slice.count == 0 || !slice.x || slice.x[0] > triggerX || (triggerX > 0.0f && slice.x[0] == 0.0f))
            continue;
        // The channel's x range is stored only when the slice holds the full window at the rate.
        // At 1000 Hz, a 0.2 s window needs at least 200 samples.
        if (channel >= 0 && static_cast<std::size_t>(channel) < m_xRanges.size() &&
            static_cast<float>(slice.count) >= m_rate * window)
            m_xRanges[channel] = {slice.x[0], slice.x[slice.count - 1], triggerX};
        if (m_fftMode) {
            if (channel < 0 || static_cast<std::size_t>(channel) >= m_spectra.size())
                continue;
            // `addWindow` yields a report only for some windows. Only then does the listener get
            // the spectrum text and the five measures.
            if (auto report = m_spectra[channel].addWindow(slice.y, static_cast<int>(slice.count), m_rate))
                if (listener)
                    listener->onScopeAnalysis(m_name, channel, report->spectrumText,
                                              {report->frequency, report->period, report->peakPeak, report->rms,
                                               report->offset});
        } else if (binding) {
            const int position = m_sensor->getActiveChannelPosition(binding->channel);
            if (rows.count > 0 && position >= 0 && binding->dataSink)
                binding->dataSink(rows, position);
        } else if (m_recording && listener) {
            // The x values are shifted so that the window begins at 0: with trigger 5 and window
            // 0.2, x 4.9 becomes 0.
            for (std::uint32_t i = 0; i < slice.count; ++i)
                slice.x[i] -= triggerX - window / 2.0f;
            listener->onRawValues(m_name, element.getId(), slice, triggerX);
        }
    }
}

}  // namespace core
