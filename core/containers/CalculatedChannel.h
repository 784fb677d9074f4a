#pragma once

#include "core/containers/VirtualDeviceContainer.h"
#include "mathcore/Dataset.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace mathcore {
class CMathCore;
}

namespace core {

// One source of a calculated channel's formula: the variable it feeds and
// the device channel (or software time base) it comes from.
struct ChannelSourceReference {
    std::string text;  // formula variable, optionally followed by "&..."
    int sensor = -1;
    int channel = -1;
    int duplicateIndex = 0;
    std::string symbol;
    std::string serial;  // "software": the session's time base
};

// A channel computed by a formula over channels of other containers.
//
// Two paths feed it. The recording path: sources hand over blocks of new rows,
// queued per source and evaluated row by row as far as every queue reaches;
// the results go into the channel's own store and a streaming thread sends
// them to the bound displays. The value path: sources hand over single
// current or hold values; once every variable has one of that state the
// formula is evaluated once and pushed to the displays. A recording whose
// sources deliver a channel that no formula variable takes computes nothing:
// the listener hears onError(-10) and onStopping once.
//
// Locks: the evaluation mutex (queues, bindings) before the state mutex
// (value table) before the formula mutex (the engine and its cells). The
// value path never takes the container mutex. A build takes these locks
// step by step, never while it registers the channel at a source: a
// source's worker calls in under its own consumer lock.
class CCalculatedChannel : public CVirtualDeviceContainer {
public:
    // A formula variable fed by one channel of a source container.
    struct ChannelBinding {
        std::string sourceName;
        ChannelSourceReference reference;
        std::shared_ptr<float> cell;  // the variable's cell; null while the formula lacks it
        int queueIndex = -1;
        int valueIndex = 0;  // position of the channel in the source's rows
        std::string variableText;
    };

    // Rows a source delivered that are not evaluated yet.
    struct SourceQueue {
        std::string name;
        std::deque<mathcore::Dataset> rows;
    };

    // A queue holds at most this many rows; beyond it the oldest go (a
    // source far ahead of another must not grow without bound).
    static constexpr std::size_t kMaxQueuedRows = 1u << 18;
    // Pause between two streaming rounds.
    static constexpr std::chrono::milliseconds kStreamPause{500};
    // Longest wait of a stop for the streaming thread's end.
    static constexpr std::chrono::milliseconds kJoinWait{2000};
    // Code of the errors reported through the data listener.
    static constexpr int kFormulaErrorCode = 12;
    // Reported when a recording delivers a source channel whose variable the formula lacks.
    static constexpr int kUnfedBindingCode = -10;
    static constexpr const char* kUnfedBindingText = "Container nullptr";

    explicit CCalculatedChannel(const std::string& name);
    ~CCalculatedChannel() override;

    void setRate(float rateHz) override;
    // Re-initialises the store, resets every send position and starts the streaming thread.
    void start() override;
    void stop() override;
    void startHold() override;
    void stopHold() override;
    void holdValue(float x) override;
    std::string getDataSlice(int mode, const std::shared_ptr<database::CVisualElement>& element, float fromX,
                             float toX, float a, float b, float pointLimit) override;
    // One file of channel 0; the store keeps its descriptor but loses its samples.
    void createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files) override;

    void setChannelId(const std::string& id);
    std::string getChannelId() const;
    // Copies the descriptor's texts and lists it in the store (replacing an earlier one).
    void setDataSetDescriptor(const mathcore::DataSetDescriptor& descriptor);
    // True when the source is new: the caller then creates its queue and
    // registers this channel at the source.
    bool addChannelBinding(const std::string& sourceName, const ChannelSourceReference& reference,
                           CContainer* source);
    RangeCallback createSourceQueue(const std::string& sourceName);
    ValueCallback getStateCallback(const std::string& sourceName, int channel);
    // Compiles the formula and binds every variable to its cell. A formula
    // that cannot be compiled is reported through the data listener's
    // onError; the channel then computes nothing until a usable one is set.
    void setFormula(const std::string& formula);
    bool hasFormula() const { return m_formulaSet; }
    std::function<std::pair<int, int>()> getBufferIndexesFunction() const;

    std::vector<ChannelBinding> getBindings() const;
    float getLastValue() const;
    // Whether the streaming thread runs (for tests and the owner's checks).
    bool isStreaming() const;

private:
    // Key of the value table: (source name, channel number, record state).
    using StateKey = std::tuple<std::string, int, int>;
    struct StateValue {
        bool received = false;
        float value = 0.0f;
    };

    void onSourceRows(mathcore::MultiChannelDataRange* range, const std::vector<int>& channels, int queue);
    void evaluateQueued();
    // Whether a binding without a cell has a value in the rows at the queues' fronts.
    bool hasValueWithoutCell() const;
    void onSourceValue(const std::string& sourceName, int channel, float value, ERecordState state);
    // Starts a recording (state 1) or hold measurement (state 2) of a channel
    // that is shown: a fresh store, send positions at 0 (all, or only this
    // channel's), and the streaming thread.
    void startRecording(int state, bool allBindings);
    // Ends the streaming thread and joins it, unless called on the thread
    // itself; without `always` the wait is bounded and skipped while the thread
    // asks the session (which may be running this stop for it).
    void endStreaming(bool always);
    void streamLoop();
    void streamRound();
    void sendValueFrames(float value);
    void sendHoldFrames();
    // Feeds the element's virtual-channel bindings of this channel with the rows since their send positions.
    void feedVirtualBindings(database::CVisualElement& element, bool requireChannelId);
    // Empties the store (with `reinit` prepared for one channel that is not
    // time-based) and lists a copy of its channel's descriptor again.
    void restoreDescriptor(bool reinit);

    std::unique_ptr<mathcore::CMathCore> m_math;
    std::atomic<bool> m_formulaSet{false};
    mutable std::mutex m_evaluationMutex;  // guards queues and bindings
    std::string m_nameText, m_xNameText, m_sensorTypeText, m_xSensorTypeText;
    std::string m_channelId;  // guarded by m_evaluationMutex
    std::vector<std::unique_ptr<SourceQueue>> m_queues;
    std::vector<ChannelBinding> m_bindings;
    bool m_unfedBinding = false;  // reported for this recording; guarded by m_evaluationMutex
    mutable std::mutex m_formulaMutex;  // guards the engine, its cells and m_lastValue
    float m_lastValue = 0.0f;
    std::shared_ptr<float> m_timeCell, m_indexCell;  // built-in variables the rows feed; null when unused
    std::mutex m_stateMutex;  // guards m_states and m_variableCount
    std::map<StateKey, StateValue> m_states;
    std::size_t m_variableCount = 0;

    // Streaming.
    std::atomic<bool> m_end{false};
    mutable std::mutex m_streamMutex;  // guards m_streamThread and the wake-up
    std::condition_variable m_wake;
    std::thread m_streamThread;
    bool m_streamDone = true;                 // the thread has left its loop
    std::atomic<bool> m_askingListener{false};  // the thread is inside the trigger query
    std::uint32_t m_previousIndex = 0;  // the streaming thread's alone
    // Trigger windows, the streaming thread's alone: spectrum mode keeps the
    // length of its first window.
    bool m_spectrum = false;
    bool m_firstWindow = true;
    float m_windowLength = 0.0f;
};

}  // namespace core
