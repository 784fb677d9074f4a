/*
 * Computes a channel's values with a formula from other containers' channels. Rows arrive through
 * createSourceQueue callbacks into per-source queues, and evaluateQueued evaluates them row by row
 * into m_store. Single polled or hold values arrive through getStateCallback and are evaluated
 * once every variable has one. A thread started by startRecording runs streamRound periodically,
 * turning new rows into frames for the visual elements. Paths holding several locks take
 * m_evaluationMutex, m_stateMutex, then m_formulaMutex; m_streamMutex guards the thread and its
 * flags.
 */
#include "core/containers/CalculatedChannel.h"

#include "core/DataListener.h"
#include "core/containers/FrameText.h"
#include "database/DataPool.h"
#include "database/VisualElement.h"
#include "mathcore/AmplitudeSpectrum.h"
#include "mathcore/MathCore.h"
#include "mathcore/MultiChannelDataBuffer.h"
#include "mathcore/ReducedFrames.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace core {

namespace {

// Sensor id that marks element bindings referring to a calculated channel; such bindings carry the
// channel id in serial.
constexpr int kCalculatedSensorId = 256;

// The formula variable of a binding: its text up to the first "&".
std::string variableName(const std::string& text)
{
    // "a&b" gives "a"; text without "&" is returned whole, since find answers npos.
    return text.substr(0, text.find('&'));
}

// Writes the maxima before the minima.
std::string boundariesText(float minX, float minY, float maxX, float maxY)
{
    return "\"boundaries\": {\"maxX\":" + streamFloat(maxX) + ",\"minX\":" + streamFloat(minX) +
           ",\"maxY\":" + streamFloat(maxY) + ",\"minY\":" + streamFloat(minY) + "}";
}

}  // namespace

CCalculatedChannel::CCalculatedChannel(const std::string& name)
    : CVirtualDeviceContainer(name), m_math(std::make_unique<mathcore::CMathCore>())
{
    // The engine gets the base container's rate from the start.
    m_math->setHz(m_rate);
}

CCalculatedChannel::~CCalculatedChannel()
{
    // Joins the streaming thread whatever its state, so streamLoop never runs on a destroyed
    // object.
    endStreaming(true);
}

void CCalculatedChannel::setRate(float rateHz)
{
    CVirtualDeviceContainer::setRate(rateHz);
    std::lock_guard lock(m_formulaMutex);
    // Under the formula lock, because source threads evaluate the engine concurrently.
    m_math->setHz(rateHz);
}

// ---- description and wiring ----

void CCalculatedChannel::setChannelId(const std::string& id)
{
    std::lock_guard lock(m_evaluationMutex);
    m_channelId = id;
}

std::string CCalculatedChannel::getChannelId() const
{
    std::lock_guard lock(m_evaluationMutex);
    return m_channelId;
}

void CCalculatedChannel::setDataSetDescriptor(const mathcore::DataSetDescriptor& descriptor)
{
    std::lock_guard lock(m_evaluationMutex);
    m_xSensorTypeText = descriptor.getXSensorTypeText();
    m_sensorTypeText = descriptor.getSensorTypeText();
    m_nameText = descriptor.getName();
    m_xNameText = descriptor.getXName();
    // The store keeps raw pointers to descriptors that m_descriptors owns.
    const auto listed = m_store->getDataSetDescriptors();
    if (!m_descriptors.empty() && !listed.empty() && listed.front() == m_descriptors.front().get()) {
        // A rebuilt description: the store keeps listing the same object.
        *m_descriptors.front() = descriptor;
        return;
    }
    // The new copy is listed in the reset store before the old ones are freed, so the store never
    // lists a freed descriptor.
    auto own = std::make_unique<mathcore::DataSetDescriptor>(descriptor);
    m_store->reset();
    m_store->addDataSetDescriptor(own.get());
    m_descriptors.clear();  // after the store stopped listing them
    m_descriptors.push_back(std::move(own));
}

// A binding with the same source and variable text is refused. Otherwise it is added, and true is
// returned only when its source was not yet known.
bool CCalculatedChannel::addChannelBinding(const std::string& sourceName, const ChannelSourceReference& reference,
                                           CContainer* source)
{
    std::lock_guard lock(m_evaluationMutex);
    if (!m_sources)
        m_sources = std::make_unique<std::vector<SourceEntry>>();
    for (const auto& binding : m_bindings)
        if (binding.sourceName == sourceName && binding.variableText == reference.text)
            return false;
    ChannelBinding binding;
    binding.sourceName = sourceName;
    binding.reference = reference;
    binding.variableText = reference.text;
    // A binding added after its source's queue exists takes that queue's index from an earlier
    // binding of the same source.
    for (const auto& known : m_bindings)
        if (known.sourceName == sourceName) {
            binding.queueIndex = known.queueIndex;
            break;
        }
    m_bindings.push_back(std::move(binding));
    for (const auto& entry : *m_sources)
        if (entry.name == sourceName)
            return false;
    m_sources->push_back({sourceName, source});
    return true;
}

CContainer::RangeCallback CCalculatedChannel::createSourceQueue(const std::string& sourceName)
{
    int index = 0;
    {
        std::lock_guard lock(m_evaluationMutex);
        // The queue's position is its index. The callback captures this index together with this,
        // so the channel must outlive the callback.
        index = static_cast<int>(m_queues.size());
        auto queue = std::make_unique<SourceQueue>();
        queue->name = sourceName;
        m_queues.push_back(std::move(queue));
        for (auto& binding : m_bindings)
            if (binding.sourceName == sourceName)
                binding.queueIndex = index;
    }
    return [this, index](mathcore::MultiChannelDataRange* range, std::vector<int> channels) {
        onSourceRows(range, channels, index);
    };
}

CContainer::ValueCallback CCalculatedChannel::getStateCallback(const std::string& sourceName, int channel)
{
    // The third callback argument is not used.
    return [this, sourceName, channel](float value, ERecordState state, float) {
        onSourceValue(sourceName, channel, value, state);
    };
}

void CCalculatedChannel::setFormula(const std::string& formula)
{
    std::string error;
    {
        // All three locks together mean no evaluation can see cells from two different formulas.
        std::lock_guard evaluation(m_evaluationMutex);
        std::lock_guard states(m_stateMutex);
        std::lock_guard engine(m_formulaMutex);
        try {
            m_math->setFormula(formula);
            mathcore::CMathCore::Variables variables;
            m_math->getVariables(variables);
            for (auto& binding : m_bindings) {
                auto found = variables.find(variableName(binding.variableText));
                // A binding whose variable the formula lacks gets a null cell; evaluateQueued
                // detects this when such a source delivers a value.
                binding.cell = found == variables.end() ? nullptr : found->second;
            }
            // "time" and "index" that no source feeds follow the rows.
            auto builtIn = [&](const char* name) -> std::shared_ptr<float> {
                auto found = variables.find(name);
                if (found == variables.end())
                    return nullptr;
                for (const auto& binding : m_bindings)
                    if (variableName(binding.variableText) == name)
                        return nullptr;
                variables.erase(found->first);
                return found->second;
            };
            m_timeCell = builtIn("time");
            m_indexCell = builtIn("index");
            m_variableCount = variables.size();
            // Collected values were counted against the old variable count, so they are discarded.
            m_states.clear();
            m_unfedBinding = false;
            m_formulaSet = true;
        } catch (const std::exception& e) {
            for (auto& binding : m_bindings)
                binding.cell.reset();
            m_timeCell.reset();
            m_indexCell.reset();
            m_formulaSet = false;
            // The formula is cut to 200 characters in the message. The message is sent only after
            // the locks are released.
            error = "calculated channel " + m_channelId + ": the formula \"" + formula.substr(0, 200) +
                    "\" cannot be used: " + e.what();
        }
    }
    if (!error.empty())
        if (IDataListener* listener = m_dataListener.load())
            listener->onError(kFormulaErrorCode, error);
}

std::function<std::pair<int, int>()> CCalculatedChannel::getBufferIndexesFunction() const
{
    // Always (0, 0).
    return [] { return std::pair<int, int>(0, 0); };
}

std::vector<CCalculatedChannel::ChannelBinding> CCalculatedChannel::getBindings() const
{
    std::lock_guard lock(m_evaluationMutex);
    return m_bindings;
}

float CCalculatedChannel::getLastValue() const
{
    // m_lastValue is written under the formula lock in evaluateQueued.
    std::lock_guard lock(m_formulaMutex);
    return m_lastValue;
}

// ---- recording path ----

void CCalculatedChannel::onSourceRows(mathcore::MultiChannelDataRange* range, const std::vector<int>& channels,
                                      int queueIndex)
{
    {
        std::lock_guard lock(m_evaluationMutex);
        // An index no queue has is ignored.
        if (queueIndex < 0 || static_cast<std::size_t>(queueIndex) >= m_queues.size())
            return;
        SourceQueue& queue = *m_queues[static_cast<std::size_t>(queueIndex)];
        // A null range announces a new recording. Each of this queue's bindings then learns where
        // its reference channel sits in the announced channel order; a channel missing from that
        // order leaves valueIndex as it was.
        if (!range) {
            // The source starts recording: rows of an earlier recording would
            // pair with this one's. It announces the order of the channels in its rows.
            queue.rows.clear();
            for (auto& binding : m_bindings) {
                if (binding.queueIndex != queueIndex)
                    continue;
                for (std::size_t i = 0; i < channels.size(); ++i)
                    if (channels[i] == binding.reference.channel) {
                        binding.valueIndex = static_cast<int>(i);
                        break;
                    }
            }
        } else if (range->x) {
            // Example: 3 announced channels but a channelCount of 2 store 2 values per row. A
            // missing y column stores NaN.
            const std::size_t width = std::min(channels.size(), static_cast<std::size_t>(std::max(0, range->channelCount)));
            for (std::uint32_t i = 0; i < range->count; ++i) {
                mathcore::Dataset row;
                row.tag = 0;
                row.x = range->x[i];
                row.values.reserve(width);
                for (std::size_t j = 0; j < width; ++j)
                    row.values.push_back(range->y && range->y[j] ? range->y[j][i]
                                                                 : std::numeric_limits<float>::quiet_NaN());
                queue.rows.push_back(std::move(row));
            }
            // Beyond kMaxQueuedRows the oldest rows are dropped, so a stalled source cannot grow a
            // queue without bound.
            while (queue.rows.size() > kMaxQueuedRows)
                queue.rows.pop_front();
        }
    }
    // Runs after the scope ends, because evaluateQueued takes m_evaluationMutex itself.
    try {
        evaluateQueued();
    } catch (const std::exception&) {
        // A row that cannot be stored is dropped; the source's thread goes on.
    }
}

void CCalculatedChannel::evaluateQueued()
{
    // Waits for the lock: a thread that holds it to read the bindings or the
    // channel's id evaluates nothing, so rows left to it would wait for the
    // next rows, and the last rows of a recording would never be computed.
    std::unique_lock evaluation(m_evaluationMutex);
    if (m_queues.empty())
        return;
    if (!m_formulaSet) {
        // Nothing is computed without a usable formula; the rows are not kept for one.
        for (auto& queue : m_queues)
            queue->rows.clear();
        return;
    }
    // Rows are paired by position, not by x. Only as many rows as the shortest queue holds are
    // evaluated; the rest wait for their partners.
    std::size_t rows = std::numeric_limits<std::size_t>::max();
    for (const auto& queue : m_queues)
        rows = std::min(rows, queue->rows.size());
    if (rows == 0)
        return;
    IDataListener* listener = m_dataListener.load();
    // hasValueWithoutCell reads each queue's front, which exists because rows is at least 1 here.
    if (m_unfedBinding || hasValueWithoutCell()) {
        // A source channel whose variable the formula lacks: the channel computes
        // nothing this recording, and tells it once.
        for (auto& queue : m_queues)
            queue->rows.clear();
        // True only on the first time after setFormula or startRecording cleared the flag; later
        // rows are dropped silently.
        const bool report = !std::exchange(m_unfedBinding, true);
        // Released before calling the listener, which may call back into the channel.
        evaluation.unlock();
        if (report && listener) {
            listener->onError(kUnfedBindingCode, kUnfedBindingText);
            listener->onStopping();
        }
        return;
    }
    bool stop = false;
    std::vector<mathcore::Dataset> fronts(m_queues.size());
    for (std::size_t r = 0; r < rows; ++r) {
        float x = 0.0f;
        for (std::size_t q = 0; q < m_queues.size(); ++q) {
            fronts[q] = std::move(m_queues[q]->rows.front());
            m_queues[q]->rows.pop_front();
            // The row's x is that of the last queue's front.
            x = fronts[q].x;
        }
        float value = 0.0f;
        {
            std::lock_guard engine(m_formulaMutex);
            for (const auto& binding : m_bindings) {
                if (!binding.cell || binding.queueIndex < 0)
                    continue;  // nothing to feed
                const auto& values = fronts[static_cast<std::size_t>(binding.queueIndex)].values;
                // A valueIndex that no announcement set, or that lies outside the row, leaves the
                // cell at its previous value.
                if (binding.valueIndex >= 0 && static_cast<std::size_t>(binding.valueIndex) < values.size())
                    *binding.cell = values[static_cast<std::size_t>(binding.valueIndex)];
            }
            if (m_timeCell)
                *m_timeCell = x;
            if (m_indexCell)
                *m_indexCell = static_cast<float>(m_store->getTotalCount());
            value = m_math->calculate();
            m_lastValue = value;
        }
        bool triggered = true;
        // The listener may clear triggered, which is stored with the row, and may set stop.
        if (listener)
            listener->onTriggerSample(m_name, 0, &triggered, m_store.get(), &stop, value, x);
        m_store->appendValue(0, triggered, x, value);
    }
    evaluation.unlock();
    // Only the flag is set: the streaming thread ends itself after its pause.
    if (stop) {
        // The trigger that asked for the stop ends the measurement through the session.
        std::lock_guard lock(m_streamMutex);
        m_end = true;
        m_wake.notify_all();
    }
}

// Reports a binding with a queue but no cell whose source actually delivers a value. It requires
// every queue to hold at least one row.
bool CCalculatedChannel::hasValueWithoutCell() const
{
    for (const auto& binding : m_bindings) {
        if (binding.cell || binding.queueIndex < 0)
            continue;
        const auto& front = m_queues[static_cast<std::size_t>(binding.queueIndex)]->rows.front();
        if (binding.valueIndex >= 0 && static_cast<std::size_t>(binding.valueIndex) < front.values.size())
            return true;
    }
    return false;
}

// ---- value path ----

void CCalculatedChannel::onSourceValue(const std::string& sourceName, int channel, float value, ERecordState state)
{
    // m_formulaSet is read before the locks are taken; values of any state other than polled or
    // hold are ignored.
    if (!m_formulaSet || (state != RECORD_POLLED && state != RECORD_HOLD))
        return;
    std::unique_lock evaluation(m_evaluationMutex);
    std::unique_lock lock(m_stateMutex);
    m_states[StateKey(sourceName, channel, state)] = {true, value};
    // Example: with a+b and two keys, the first value only stores itself and returns. The second
    // completes the count and triggers the calculation.
    std::size_t keys = 0;
    bool complete = true;
    for (const auto& [key, entry] : m_states) {
        if (std::get<2>(key) != state)
            continue;
        ++keys;
        complete = complete && entry.received;
    }
    if (!complete || keys != m_variableCount)
        return;
    float result = 0.0f;
    {
        std::lock_guard engine(m_formulaMutex);
        for (const auto& binding : m_bindings) {
            if (!binding.cell)
                continue;
            auto found = m_states.find(StateKey(binding.sourceName, binding.reference.channel, state));
            if (found != m_states.end())
                *binding.cell = found->second.value;
        }
        result = m_math->calculate();
    }
    // The round for this state is emptied, so the next calculation needs a full set of fresh
    // values.
    for (auto& [key, entry] : m_states)
        if (std::get<2>(key) == state)
            entry = StateValue{};
    // Frames go out without the channel's locks: a paced push may wait.
    lock.unlock();
    evaluation.unlock();
    if (!m_dataListener.load())
        return;
    sendValueFrames(result);
    // Hold frames go out only while the channel holds (state 2) and only for values that arrived
    // as hold.
    if (getState() == 2 && state == RECORD_HOLD)
        sendHoldFrames();
}

// ---- recording lifecycle ----

void CCalculatedChannel::restoreDescriptor(bool reinit)
{
    // Throws the store's "index out of range" error when no descriptor is listed.
    auto copy = std::make_unique<mathcore::DataSetDescriptor>(*m_store->getDataSetDescriptorList(0));
    // reinit chooses init over reset.
    if (reinit)
        m_store->init(1, false);
    else
        m_store->reset();
    m_store->addDataSetDescriptor(copy.get());
    m_descriptors.clear();  // after the store stopped listing them
    m_descriptors.push_back(std::move(copy));
}

void CCalculatedChannel::start()
{
    // State 1 resets every binding of the shown elements, not only this channel's.
    startRecording(1, true);
}

void CCalculatedChannel::startHold()
{
    // State 2 resets only the bindings that name this channel.
    startRecording(2, false);
}

void CCalculatedChannel::startRecording(int state, bool allBindings)
{
    {
        std::lock_guard engine(m_formulaMutex);
        // Engine constants are reset and the rate applied even when the channel then does not
        // record.
        m_math->initConstants();
        m_math->setHz(m_rate);
    }
    // Nobody shows the channel: it does not record.
    if (liveVisualElements().empty())
        return;
    // Joins any earlier thread before the new one is created.
    endStreaming(true);  // the thread of an earlier recording
    std::string channelId;
    {
        std::lock_guard lock(m_evaluationMutex);
        // Without a description (its build failed) the channel does not record.
        if (getState() != 0 || m_store->getDataSetDescriptors().empty())
            return;
        restoreDescriptor(true);
        setState(state);
        m_unfedBinding = false;
        channelId = m_channelId;
    }
    for (const auto& element : liveVisualElements()) {
        const auto bindings = element->lockBindings();
        for (auto& binding : element->getChannels())
            if (allBindings || (binding.sensorId == kCalculatedSensorId && binding.serial == channelId))
                binding.sentIndex = 0;
        for (auto& binding : element->getVirtualChannels())
            if (allBindings || (binding.sensorId == kCalculatedSensorId && binding.serial == channelId))
                binding.sentIndex = 0;
    }
    // Streaming starts from the store's first row.
    m_previousIndex = 0;
    std::lock_guard lock(m_streamMutex);
    // m_end is cleared under the stream lock before the thread starts, so it does not see an old
    // end request.
    m_end = false;
    m_streamDone = false;
    m_streamThread = std::thread(&CCalculatedChannel::streamLoop, this);
}

void CCalculatedChannel::stop()
{
    bool recording = false;
    {
        std::lock_guard lock(m_evaluationMutex);
        // Only a running recording (state 1) is stopped; a hold is left to stopHold.
        if (getState() == 1) {
            setState(0);
            recording = true;
        }
    }
    if (recording)
        endStreaming(false);
}

void CCalculatedChannel::stopHold()
{
    bool holding = false;
    {
        std::lock_guard lock(m_evaluationMutex);
        if (getState() == 2) {
            setState(0);
            holding = true;
        }
    }
    if (holding)
        endStreaming(false);
}

// The value is not used.
void CCalculatedChannel::holdValue(float)
{
    // Hold values arrive through the sources' value callbacks; the streaming round ends.
    std::lock_guard lock(m_streamMutex);
    m_end = true;
    m_wake.notify_all();
}

void CCalculatedChannel::endStreaming(bool always)
{
    std::unique_lock lock(m_streamMutex);
    m_end = true;
    m_wake.notify_all();
    // Returns when there is no thread to join. It also returns on the streaming thread itself,
    // which cannot join itself.
    if (!m_streamThread.joinable() || m_streamThread.get_id() == std::this_thread::get_id())
        return;  // a stop that the streaming thread itself caused: joined by the next start or the destructor
    // always joins unconditionally. Otherwise a thread that already finished is joined at once,
    // and one still running gets up to kJoinWait.
    if (!always && !m_streamDone) {
        // The thread may be asking the session, which can be running this very
        // stop on its behalf: it is then joined by the next start or the destructor.
        if (m_askingListener)
            return;
        if (!m_wake.wait_for(lock, kJoinWait, [this] { return m_streamDone; }))
            return;
    }
    // The thread is moved out and the lock released before joining, because streamLoop needs
    // m_streamMutex to finish.
    std::thread finished = std::move(m_streamThread);
    lock.unlock();
    finished.join();
}

bool CCalculatedChannel::isStreaming() const
{
    std::lock_guard lock(m_streamMutex);
    // Streaming means a thread exists and no end has been requested.
    return m_streamThread.joinable() && !m_end.load();
}

void CCalculatedChannel::streamLoop()
{
    // A round that throws does not end the thread.
    for (;;) {
        try {
            streamRound();
        } catch (const std::exception&) {
            // A round that failed is tried again after the pause.
        }
        std::unique_lock lock(m_streamMutex);
        // Sleeps kStreamPause, or less if an end is requested. m_streamDone plus the notify wake
        // an endStreaming that is waiting to join.
        if (m_wake.wait_for(lock, kStreamPause, [this] { return m_end.load(); })) {
            m_streamDone = true;
            m_wake.notify_all();
            return;
        }
    }
}

// ---- frames ----

void CCalculatedChannel::streamRound()
{
    IDataListener* listener = m_dataListener.load();
    const std::string channelId = getChannelId();
    // m_previousIndex advances only after every element has been served, so all elements see the
    // same new rows.
    std::uint32_t newest = m_previousIndex;
    for (const auto& element : liveVisualElements()) {
        if (!listener)
            continue;
        const int kind = element->getType();
        const float visibleWidth = element->getXAxisWidth();
        std::vector<int> windows;
        float windowX = 0.0f, windowLength = 0.0f;
        // Set while inside the session, so that an endStreaming(false) the session runs meanwhile
        // does not wait for this thread.
        m_askingListener = true;
        const int query = listener->onTriggerStopped(m_store.get(), channelId, windows, &windowX, &windowLength,
                                                     &m_spectrum);
        m_askingListener = false;
        // A nonzero answer means the listener wants triggered windows drawn instead of live rows.
        if (query != 0) {
            const unsigned limit = visibleWidth > 0.0f ? static_cast<unsigned>(visibleWidth) : 0u;
            // Later windows reuse the stored length. A spectrum round takes the listener's length
            // only on its first window after a non-spectrum round, then keeps it.
            for (std::size_t i = 0; i < windows.size(); ++i) {
                if (i > 0) {
                    windowLength = m_windowLength;
                } else if (m_spectrum && !m_firstWindow) {
                    windowLength = m_windowLength;
                } else {
                    m_windowLength = windowLength;
                }
                m_firstWindow = !m_spectrum;
                mathcore::SingleChannelDataRange slice;
                m_store->getChannelSliceByTime(static_cast<int>(i), slice, windowX, windowX + windowLength);
                if (m_spectrum) {
                    try {
                        // A window whose transform throws runtime_error is skipped; the other
                        // windows still go out.
                        mathcore::amplitudeSpectrum(slice, m_store->getSamplesPerSecond(), 0.0f);
                    } catch (const std::runtime_error&) {
                        continue;  // no transform for this window
                    }
                } else {
                    // x relative to the window's start.
                    for (std::uint32_t k = 0; k < slice.count && slice.x; ++k)
                        slice.x[k] -= windowX;
                }
                const std::string frame = mathcore::formatChannelJsonNotHold(slice, limit, windows[i]);
                listener->onDataFrame(m_name, element->getId(), frame, static_cast<int>(slice.end),
                                      slice.count > 0 && slice.x ? slice.x[slice.count - 1] : 0.0f);
            }
            feedVirtualBindings(*element, true);
            continue;
        }

        int channel = -1;
        bool enabled = false;
        {
            const auto bindings = element->lockBindings();
            for (const auto& binding : element->getChannels())
                if (binding.container.get() == this) {
                    channel = binding.channel;
                    enabled = binding.isStreamed();
                    break;
                }
        }
        // Live frames need no active trigger and an element that streams this channel.
        if (listener->hasActiveTrigger() || channel < 0 || !enabled) {
            feedVirtualBindings(*element, true);
            continue;
        }
        const std::uint32_t total = m_store->getTotalCount();
        // Needs at least two rows and a newest row that was not sent in the last round.
        if (total < 2 || total - 1 == m_previousIndex)
            continue;
        newest = total - 1;
        std::uint32_t end = newest;
        mathcore::SingleChannelDataRange slice;
        m_store->getNewChannelSlice(m_previousIndex, end, 0, slice, true);
        const std::string channelText = std::to_string(channel);
        std::string frame;
        if (kind == database::kElementDiagram) {
            if (slice.count > 0) {
                const float span = slice.x[slice.count - 1] - slice.x[0];
                const float xSpan = element->getXSpan();
                // Without an axis span the point count has no base; a frame never grows without bound.
                constexpr unsigned kPointsWithoutSpan = 2000;
                // Example: new rows spanning 2 s on an axis of 10 s drawn 800 wide allow 2*80 =
                // 160 points.
                const unsigned limit = xSpan > 0.0f && visibleWidth > 0.0f
                                           ? static_cast<unsigned>(span * (visibleWidth / xSpan) + 0.5f)
                                           : kPointsWithoutSpan;
                frame = "[" + mathcore::formatChannelJson(slice, limit, channel, true) + "]";
            }
        } else if (kind == database::kElementTable && m_rate > 10.0f && getState() != 2) {
            const auto last = m_store->getLastRow();
            frame = "{\"channel\":" + channelText + ",\"tofast\": true,\"index\":" + std::to_string(last.tag) +
                    ",\"time\":" + fixed6(last.x) + "}";
        } else if (kind == database::kElementTable) {
            if (slice.count >= 2) {
                frame = "[";
                // Each row's index counts on from m_previousIndex.
                for (std::uint32_t i = 0; i < slice.count; ++i)
                    frame += std::string(i ? "," : "") + "{\"channel\":" + channelText + ",\"hold\":true,\"data\":[" +
                             std::to_string(m_previousIndex + i) + "," + fixed6(slice.x[i]) + "," +
                             fixed6(slice.y[i]) + "]}";
                frame += "]";
            }
        } else if (kind == database::kElementDigitalScale || kind == database::kElementAnalogScale) {
            if (slice.count == 0)
                continue;
            // Scales show the mean of the new values; one NaN value makes the mean NaN, and no
            // frame is sent.
            const float mean = std::accumulate(slice.y, slice.y + slice.count, 0.0f) / static_cast<float>(slice.count);
            if (std::isnan(mean))
                continue;
            frame = "{\"channelvalue\":{\"" + channelText + "\":" + fixed6(mean) + "}}";
        }
        if (!frame.empty())
            listener->onDataFrame(m_name, element->getId(), frame, static_cast<int>(end),
                                  slice.count > 0 ? slice.x[slice.count - 1] : 0.0f);
        feedVirtualBindings(*element, true);
    }
    m_previousIndex = newest;
}

// A live virtual binding of a calculated channel with a sink receives the stored rows from its
// sentIndex up to the store's count, then moves sentIndex to that count.
void CCalculatedChannel::feedVirtualBindings(database::CVisualElement& element, bool requireChannelId)
{
    const std::string channelId = getChannelId();
    const auto bindings = element.lockBindings();
    for (auto& binding : element.getVirtualChannels()) {
        if (!binding.isLive() || binding.sensorId != kCalculatedSensorId || !binding.dataSink)
            continue;
        // serial need only contain the channel id, not equal it.
        if (requireChannelId && binding.serial.find(channelId) == std::string::npos)
            continue;
        const std::uint32_t end = m_store->getCount();
        // Negative or caught-up indexes send nothing.
        if (binding.sentIndex < 0 || static_cast<std::uint32_t>(binding.sentIndex) >= end)
            continue;
        mathcore::MultiChannelDataRange rows;
        m_store->copyRange(static_cast<std::uint32_t>(binding.sentIndex), end, rows);
        if (rows.count == 0)
            continue;
        binding.dataSink(rows, 0);
        binding.sentIndex = static_cast<int>(end);
    }
}

void CCalculatedChannel::sendValueFrames(float value)
{
    IDataListener* listener = m_dataListener.load();
    for (const auto& element : liveVisualElements()) {
        const int kind = element->getType();
        // Diagrams and tables get rows from the streaming thread or sendHoldFrames, not single
        // values.
        if (kind == database::kElementDiagram || kind == database::kElementTable)
            continue;
        std::vector<std::string> frames;
        {
            const auto bindings = element->lockBindings();
            for (const auto& binding : element->getChannels())
                if (binding.sensorId == kCalculatedSensorId && binding.container.get() == this)
                    frames.push_back("{\"channelvalue\": {\"" + std::to_string(binding.channel) +
                                     "\":" + fixed6(value) + "}}");
        }
        for (const auto& frame : frames)
            listener->onDataFrame(m_name, element->getId(), frame, 0, 0.0f);
    }
}

void CCalculatedChannel::sendHoldFrames()
{
    IDataListener* listener = m_dataListener.load();
    for (const auto& element : liveVisualElements()) {
        const int kind = element->getType();
        if (kind != database::kElementDiagram && kind != database::kElementTable)
            continue;
        const bool usesX = element->getXAxisFlag();
        std::vector<std::pair<std::string, std::pair<int, float>>> frames;
        {
            const auto bindings = element->lockBindings();
            auto& channels = element->getChannels();
            auto own = std::find_if(channels.begin(), channels.end(),
                                    [this](const database::VEChannel& b) { return b.container.get() == this; });
            // The element must stream its binding to this channel; every equal binding then gets
            // the newest stored row.
            if (own == channels.end() || !own->isStreamed())
                continue;
            for (auto& binding : channels) {
                if (binding.sensorId != kCalculatedSensorId || !binding.equals(*own))
                    continue;
                const std::uint32_t total = m_store->getTotalCount();
                if (total == 0)
                    continue;
                std::uint32_t end = total;
                mathcore::SingleChannelDataRange slice;
                m_store->getNewChannelSlice(total - 1, end, 0, slice, true);
                if (slice.count == 0)
                    continue;
                const float x = slice.x[slice.count - 1], y = slice.y[slice.count - 1];
                const std::string channel = std::to_string(binding.channel);
                std::string record;
                if (kind == database::kElementDiagram) {
                    // Without its own x axis a diagram plots the row's index, total - 1, and the
                    // boundaries collapse to that single point.
                    const float shownX = usesX ? x : static_cast<float>(total - 1);
                    record = "{\"channel\":" + channel + ",\"hold\":true," +
                             boundariesText(shownX, y, shownX, y) + ",\"data\":[[" + fixed6(shownX) + "," +
                             fixed6(y) + "]]}";
                } else {
                    // A table labels the row with total, one past its 0-based index.
                    record = "{\"channel\":" + channel + ",\"hold\":true,\"data\":[" + std::to_string(total) + "," +
                             fixed6(x) + "," + fixed6(y) + "]}";
                }
                frames.push_back({"[" + record + "]", {static_cast<int>(end), x}});
                binding.sentIndex = static_cast<int>(end);
            }
        }
        for (const auto& [frame, position] : frames)
            listener->onDataFrame(m_name, element->getId(), frame, position.first, position.second);
        feedVirtualBindings(*element, false);
    }
}

// ---- stored data ----

std::string CCalculatedChannel::getDataSlice(int, const std::shared_ptr<database::CVisualElement>&, float fromX,
                                             float toX, float, float, float pointLimit)
{
    // Only the x range and the point limit are used; the element and the other arguments are
    // ignored.
    return mathcore::formatDatasetsXml(m_store->getDatasetsByTime(fromX, toX), static_cast<int>(pointLimit), 0, 0);
}

void CCalculatedChannel::createDataFiles(std::vector<std::shared_ptr<database::DataPool>>& files)
{
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(m_evaluationMutex);
    // A channel whose build failed has no description and recorded nothing.
    if (m_store->getDataSetDescriptors().empty())
        return;
    const mathcore::DataSetDescriptor* d = m_store->getDataSetDescriptorList(0);
    if (d) {
        auto file = std::make_shared<database::DataPool>();
        file->setFileType(database::kFileDataPool);
        file->setName("/t{" + std::to_string(d->getNameTextId()) + "}");
        file->setCreationDate(now);
        file->setModifyDate(now);
        file->setXSensorType(300);
        file->setXSensorChannelIndex(0);
        file->setXSensorMode(0);
        file->setXUnit(m_timeClass);
        file->setStrXSensorType(m_xSensorTypeText);
        file->setSensorType(d->getSensorType());
        file->setSensorMode(d->getSensorMode());
        file->setSensorChannelIndex(d->getSensorChannelIndex());
        file->setYUnit(d->getUnit());
        file->setYUnitText(d->getName());
        file->setStrYSensorType(d->getSensorTypeText());
        file->setSampleRate(d->getSampleRate());
        m_store->writeChannelToFile(0, *file);
        files.push_back(std::move(file));
    }
    // Resets the store and lists a copy of its descriptor again, so the channel keeps its
    // description after the rows went to the file.
    restoreDescriptor(false);
}

}  // namespace core
