/*
 * A data listener for tests that stores frames, raw block summaries and errors behind one mutex.
 * Frames, raw blocks, stop reports and trigger queries notify a condition variable, so a test
 * thread can block until a container's worker threads have reported enough. Trigger sampling goes
 * to an optional CTrigger, and the trigger-stopped query answers from scopeTriggerX. The other
 * callbacks are empty or return fixed values.
 */
#pragma once

#include "core/DataListener.h"
#include "core/Trigger.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A data listener that records what containers report and can hold a trigger.
class RecordingListener : public IDataListener {
public:
    // Holds one onDataFrame call: which container sent it, which element it is for, and the frame
    // text.
    struct Frame {
        std::string container;
        int element;
        std::string text;
    };

    void onChannelValues(const std::string&, const ChannelValue*, int) override {}
    void onRawValues(const std::string&, int element, const mathcore::SingleChannelDataRange& block,
                     float triggerX) override
    {
        std::lock_guard lock(m_mutex);
        // Only the element, the sample count and the trigger x are kept, not the samples
        // themselves.
        rawBlocks.push_back({element, block.count, triggerX});
        m_changed.notify_all();
    }
    void onDataFrame(const std::string& container, int element, const std::string& frame, int, float) override
    {
        std::lock_guard lock(m_mutex);
        frames.push_back({container, element, frame});
        m_changed.notify_all();
    }
    void onError(int code, const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        // Errors are stored without a notify, so no wait is woken by an error alone.
        errors.emplace_back(code, text);
    }
    void onErrorTree(int, const boost::property_tree::ptree&) override {}
    int getMeasurementState() override { return 0; }
    void onStopping() override
    {
        std::lock_guard lock(m_mutex);
        ++m_stopsReported;
        m_changed.notify_all();
    }
    int getSessionNumber() override { return 0; }
    void onProgress(const std::string&, float) override {}
    bool startMeasurement() override { return false; }
    void onRecordingEnded(int) override {}
    void onScopeAnalysis(const std::string&, int, const std::string&, const ScopeAnalysis&) override {}
    void onTriggerSample(const std::string& name, int channel, bool* fired, mathcore::MultiChannelDataBuffer* buffer,
                         bool* stopped, float value, float time) override
    {
        // Without a trigger, fired, buffer and stopped are left untouched.
        if (trigger)
            trigger->evaluate(name, channel, fired, buffer, stopped, value, time);
    }
    int onTriggerStopped(mathcore::MultiChannelDataBuffer*, const std::string&, std::vector<int>& channels,
                         float* triggerX, float*, bool*) override
    {
        {
            // The count goes up and waiters are woken before the answer is written. The inner
            // scope releases the lock before the output pointers are touched.
            std::lock_guard lock(m_mutex);
            ++m_triggerQueries;
            m_changed.notify_all();
        }
        // A negative scopeTriggerX means no trigger point: the method returns 0 and leaves
        // channels and triggerX as they were.
        if (scopeTriggerX < 0.0f)
            return 0;
        // For example, scopeTriggerX 0.25 gives channels {0}, *triggerX 0.25 and a return of 1.
        channels = {0};
        *triggerX = scopeTriggerX;
        return 1;
    }
    // A trigger counts as active exactly when one is set.
    bool hasActiveTrigger() override { return trigger != nullptr; }
    database::CVisualElement* getVisualElement(int) override { return nullptr; }

    // Waits until some frame satisfies the predicate.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        // The predicate runs again over every frame on each wakeup. The result is false if the
        // timeout passes first, and the default wait is 30 s.
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& frame : frames)
                if (predicate(frame))
                    return true;
            return false;
        });
    }
    // Waits until count frames satisfy the predicate.
    template <class Predicate>
    bool waitForCount(Predicate predicate, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            // Frames recorded before the call count too, not only those that arrive while waiting.
            return std::size_t(std::count_if(frames.begin(), frames.end(), predicate)) >= count;
        });
    }
    bool waitForRaw(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        // Returns true as soon as one raw block has arrived.
        return m_changed.wait_for(lock, timeout, [this] { return !rawBlocks.empty(); });
    }
    // The first raw block; blocks may still be arriving.
    auto firstRawBlock()
    {
        std::lock_guard lock(m_mutex);
        // Needs at least one block, so call it only after waitForRaw has returned true.
        return rawBlocks.front();
    }
    // The trigger queries so far: a container's stream loop asks once per element and pass.
    int triggerQueries()
    {
        std::lock_guard lock(m_mutex);
        return m_triggerQueries;
    }
    bool waitForTriggerQueries(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        // Compares against the total queries so far, not against those made since the call.
        return m_changed.wait_for(lock, timeout, [&] { return m_triggerQueries >= count; });
    }
    // Waits until adapters have told `count` times that a recording ended on the device side.
    bool waitForStopping(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        // Woken by onStopping, which counts each report.
        return m_changed.wait_for(lock, timeout, [&] { return m_stopsReported >= count; });
    }
    int stopsReported()
    {
        std::lock_guard lock(m_mutex);
        return m_stopsReported;
    }
    std::vector<Frame> snapshot()
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so the caller can inspect frames while containers keep adding under the
        // lock.
        return frames;
    }

    struct RawBlock {
        int element;
        unsigned count;
        float triggerX;
    };
    std::vector<RawBlock> rawBlocks;
    // When not negative, the trigger query reports a trigger point at this x on channel 0.
    float scopeTriggerX = -1.0f;
    // When set, it both answers onTriggerSample and makes hasActiveTrigger true.
    std::shared_ptr<CTrigger> trigger;
    std::vector<Frame> frames;
    std::vector<std::pair<int, std::string>> errors;

private:
    int m_triggerQueries = 0;  // guarded by m_mutex
    int m_stopsReported = 0;   // guarded by m_mutex
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
