/*
 * Decides when a recording starts and stops from per-channel conditions grouped by container name,
 * evaluating one sample at a time. reset rebuilds each condition's working counters and history
 * and derives run-wide flags from the conditions stored at that moment, so conditions added later
 * only affect those flags after the next reset. evaluate feeds each sample to its container's
 * conditions, firing start and stop and counting completions until the run is finished. Type 2
 * conditions instead record crossing times, which getPretriggerData turns into a start time for a
 * window of buffered data. m_started and the crossing-time list have their own mutexes, which this
 * file takes only while holding m_conditionsMutex.
 */
#include "core/Trigger.h"

#include "mathcore/MultiChannelDataBuffer.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>

namespace pt = boost::posix_time;

namespace {

// Types 1, 3 and 5 may start a recording and types 1, 4 and 5 may stop one, so types 1 and 5 do
// both.
bool isStartType(int type)
{
    return type == 1 || type == 3 || type == 5;
}

bool isStopType(int type)
{
    return type == 1 || type == 4 || type == 5;
}

// A not-a-date-time on either side never counts as reached, so an unset clock target never fires.
bool reached(const pt::ptime& now, const pt::ptime& target)
{
    return !target.is_special() && !now.is_special() && now >= target;
}

}  // namespace

// The default wall clock is local time with microsecond resolution; setWallClock replaces it under
// the conditions lock.
CTrigger::CTrigger() : m_wallClock([] { return pt::microsec_clock::local_time(); }) {}

void CTrigger::setWallClock(WallClock clock)
{
    std::lock_guard lock(m_conditionsMutex);
    m_wallClock = std::move(clock);
}

void CTrigger::setRate(float rateHz)
{
    std::lock_guard lock(m_conditionsMutex);
    // The trend window is one sample per 500 Hz, at least 1, and 200 above 20 kHz: 10000 Hz gives
    // 20, 300 Hz gives 1, 20000 Hz gives 40 and 25000 Hz gives 200.
    if (rateHz > 20000.0f)
        m_trendWindow = 200;
    else if (!(rateHz > 0.0f))  // a missing (NaN) or negative rate
        m_trendWindow = 1;
    else
        m_trendWindow = std::max(1, static_cast<int>(rateHz / 500.0f));
}

int CTrigger::getTrendWindow() const
{
    std::lock_guard lock(m_conditionsMutex);
    return m_trendWindow;
}

// The stored size is pushed to the buffer by getPretriggerData before the buffer is read.
void CTrigger::setPretriggerWindow(bool flag, int size)
{
    std::lock_guard lock(m_conditionsMutex);
    m_savedWindowFlag = flag;
    m_savedWindow = size;
}

void CTrigger::updateCondition(const std::string& containerName, TriggerCondition condition)
{
    std::lock_guard lock(m_conditionsMutex);
    // Working counters restart from the configured counts. A condition of the same container and
    // channel is replaced; otherwise one more is added, so this path keeps at most one condition
    // per channel in each container.
    condition.countStartWorking = condition.count_start;
    condition.countStopWorking = condition.count_stop;
    auto range = m_conditions.equal_range(containerName);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.channel == condition.channel) {
            it->second = std::move(condition);
            return;
        }
    }
    m_conditions.emplace(containerName, std::move(condition));
}

// Returns a copy of one condition stored under the name, not all of them, and nothing when none is
// stored.
std::optional<TriggerCondition> CTrigger::getCondition(const std::string& containerName)
{
    std::lock_guard lock(m_conditionsMutex);
    auto it = m_conditions.find(containerName);
    if (it == m_conditions.end())
        return std::nullopt;
    return it->second;
}

// Returns true when the container had no conditions, and otherwise whether conditions of other
// containers remain, so false means the last conditions were just removed.
bool CTrigger::removeConditions(const std::string& containerName)
{
    std::lock_guard lock(m_conditionsMutex);
    if (m_conditions.count(containerName) == 0)
        return true;
    m_conditions.erase(containerName);
    return !m_conditions.empty();
}

void CTrigger::reset()
{
    std::lock_guard lock(m_conditionsMutex);
    m_fireTime = 0.0f;
    m_stopTime = 0.0f;
    m_completionCount = 0;
    m_firstSamplePending = true;
    m_startClockTaken = false;
    m_finished = false;
    setStarted(false);
    m_stopped = false;
    m_startedByCondition = false;
    m_commandingStart = false;
    m_pretriggerConditions = 0;
    m_type1 = false;
    {
        std::lock_guard pretrigger(m_pretriggerMutex);
        m_pretriggerTimes.clear();
    }
    for (auto& [name, condition] : m_conditions) {
        condition.referencePending = true;
        condition.referenceValue = 0.0f;
        condition.counted = false;
        condition.startFired = false;
        condition.countStartWorking = condition.count_start;
        condition.countStopWorking = condition.count_stop;
        // Writes start at position 1; evaluateChannel never writes slot 0.
        condition.writePosition = 1;
        condition.written = 0;
        condition.filled = false;
        condition.history.fill({});
        const int type = condition.triggertype;
        // A commanding condition of start type 1, 2, 3 or 5 makes listening conditions wait for a
        // trigger; without one, evaluate starts them on their first sample. Listening type 2
        // conditions are counted to learn how many getPretriggerData calls one pretrigger start
        // spans.
        if (condition.command && (type == 1 || type == 2 || type == 3 || type == 5))
            m_commandingStart = true;
        if (condition.listen && type == 2)
            ++m_pretriggerConditions;
        if (condition.command && type == 1)
            m_type1 = true;
    }
}

// Reads m_started under its own mutex; callers in this file already hold m_conditionsMutex.
bool CTrigger::startedLocked()
{
    std::lock_guard lock(m_stateMutex);
    return m_started;
}

void CTrigger::setStarted(bool started)
{
    std::lock_guard lock(m_stateMutex);
    m_started = started;
}

bool CTrigger::isStarted()
{
    std::lock_guard lock(m_conditionsMutex);
    return startedLocked();
}

bool CTrigger::isStopReached()
{
    std::lock_guard lock(m_conditionsMutex);
    return m_finished;
}

bool CTrigger::hasType1Condition()
{
    std::lock_guard lock(m_conditionsMutex);
    return m_type1;
}

// A counter below 1 passes at once. Otherwise the call passes only when it takes the counter from
// 1 to 0: a count of 3 fails twice, passes on the third call, and passes on every call after that.
bool CTrigger::countDown(int& working)
{
    if (working < 1)
        return true;
    return working-- == 1;
}

void CTrigger::fireStart(TriggerCondition& condition, float time, bool* fired)
{
    // The condition is armed even when no start follows; the start is ignored while already
    // started or after a stop. The wall clock is taken only on the first start after reset, and
    // m_referenceTime moves to this sample's time, from which the duration stop measures.
    condition.armed = true;
    if (startedLocked() || m_stopped)
        return;
    m_startedByCondition = true;
    condition.startFired = true;
    m_fireTime = time;
    if (fired)
        *fired = true;
    condition.counted = false;
    setStarted(true);
    if (!m_startClockTaken) {
        m_startClock = m_wallClock();
        m_startClockTaken = true;
    }
    m_referenceTime = time;
}

void CTrigger::fireStop(float time)
{
    if (!startedLocked() || m_stopped)
        return;
    m_stopped = true;
    m_fireTime = time;
    m_stopTime = time;
}

bool CTrigger::percentReference(TriggerCondition& condition, float duration, mathcore::MultiChannelDataBuffer* buffer,
                                float value, float time, float& reference)
{
    // Without a duration or a buffer, the first value seen after reset becomes the fixed
    // reference.
    if (duration <= 0.0f || !buffer) {
        if (condition.referencePending) {
            condition.referenceValue = value;
            condition.referencePending = false;
        }
        reference = condition.referenceValue;
        return true;
    }
    // The reference is the buffer's value one duration before this sample. The pretrigger is
    // widened to hold that span, so 1000 samples per second and a duration of 0.5 need 500
    // samples. The result is false when the buffer has no value at that time (x of -1).
    const float needed = buffer->getSamplesPerSecond() * duration;
    if (needed > static_cast<float>(buffer->getPreTrigger())) {
        buffer->setPreTrigger(true, static_cast<int>(needed));
        // The widened size is saved so that getPretriggerData applies it again.
        m_savedWindow = static_cast<int>(buffer->getPreTrigger());
        m_savedWindowFlag = true;
    }
    const auto [x, y] = buffer->getValueAt(condition.channel, time - duration);
    if (x == -1.0f)
        return false;
    reference = y;
    return true;
}

bool CTrigger::evaluateChannel(TriggerCondition& c, bool* fired, mathcore::MultiChannelDataBuffer* buffer,
                               float value, float time, bool& endSample)
{
    // History ring over positions 1 to 399.
    const int position = c.writePosition;
    c.history[position] = {time, value};
    c.writePosition = position >= TriggerCondition::kHistorySize - 1 ? 1 : position + 1;
    ++c.written;
    // filled is set once the write position reaches the trend window and stays set, even after a
    // wrap back to 1, until reset.
    if (c.writePosition >= m_trendWindow)
        c.filled = true;
    // The previous sample, also across the wrap from 399 to 1.
    const bool hasPrevious = c.written >= 2;
    // The slot is read even before two writes; hasPrevious keeps the value from being used until
    // then.
    const float previous = c.history[position == 1 ? TriggerCondition::kHistorySize - 1 : position - 1].value;
    // The previous sample must lie strictly on the other side of the level: a falling crossing of
    // 5 passes for 6 then 5, but not for 5 then 4.
    auto crossing = [&](int slope, float level) {
        if (!hasPrevious)
            return false;
        if (slope == SLOPE_FALLING)
            return value <= level && previous > level;
        if (slope == SLOPE_RISING)
            return value >= level && previous < level;
        return false;
    };

    const int type = c.triggertype;
    // Commanding type 2 conditions only record pretrigger crossings. Here the previous side is
    // inclusive, so 5 then 4 does count as falling through 5. Each hit sets started, records the
    // time and the pending count, and clears *fired. endSample with false makes evaluate return
    // without visiting the remaining conditions.
    if (type == 2 && c.command) {
        const int slope = c.triggerslope_start;
        const bool met = hasPrevious && ((slope == SLOPE_FALLING && value <= c.value_start && previous >= c.value_start) ||
                                         (slope == SLOPE_RISING && value >= c.value_start && previous <= c.value_start));
        if (met) {
            m_fireTime = time;
            m_pendingPretrigger = m_pretriggerConditions;
            setStarted(true);
            {
                std::lock_guard lock(m_pretriggerMutex);
                m_pretriggerTimes.push_back(time);
            }
            if (fired)
                *fired = false;
        }
        endSample = true;
        return false;
    }

    const bool mayStart = isStartType(type) && c.command;
    const bool mayStop = isStopType(type) && c.command;
    auto running = [this] { return startedLocked() && !m_stopped; };

    // The tests run in order, so a start fired here lets later stop tests on the same call see
    // startFired. With start above 5, stop above 3, a stop count of 0 and a value of 6, the
    // recording starts and stops on the same sample.
    if (mayStart && !c.startFired && !c.start_percent && c.triggerslope_start == SLOPE_ABOVE &&
        value >= c.value_start && countDown(c.countStartWorking))
        fireStart(c, time, fired);
    if (mayStart && !c.startFired && !c.start_percent && crossing(c.triggerslope_start, c.value_start) &&
        countDown(c.countStartWorking))
        fireStart(c, time, fired);
    // Unlike countDown, a crossing stop with a count of N lets N crossings pass and stops on the
    // next one: a count of 2 stops on the third crossing, where the level stops would stop on the
    // second hit.
    if (mayStop && c.startFired && !c.stop_percent && crossing(c.triggerslope_stop, c.value_stop) && running()) {
        if (c.countStopWorking < 1)
            fireStop(time);
        else
            --c.countStopWorking;
    }
    if (mayStop && c.startFired && !c.stop_percent && c.triggerslope_stop == SLOPE_ABOVE && value >= c.value_stop &&
        running() && countDown(c.countStopWorking))
        fireStop(time);
    if (mayStart && !c.startFired && !c.start_percent && c.triggerslope_start == SLOPE_BELOW &&
        value <= c.value_start && countDown(c.countStartWorking))
        fireStart(c, time, fired);
    if (mayStop && c.startFired && !c.stop_percent && c.triggerslope_stop == SLOPE_BELOW && value <= c.value_stop &&
        running() && countDown(c.countStopWorking))
        fireStop(time);

    // The wall clock is read only when a clock or duration slope needs it; otherwise now stays
    // not-a-date-time and reached() is false.
    const pt::ptime now = (c.triggerslope_start == SLOPE_CLOCK || c.triggerslope_stop == SLOPE_CLOCK ||
                           c.triggerslope_start == SLOPE_DURATION)
                              ? m_wallClock()
                              : pt::ptime();
    if (mayStart && !c.startFired && !c.start_percent && c.triggerslope_start == SLOPE_CLOCK &&
        reached(now, c.time_start))
        fireStart(c, time, fired);
    if (mayStop && c.startFired && !c.stop_percent && c.triggerslope_stop == SLOPE_CLOCK && reached(now, c.time_stop) &&
        running())
        fireStop(time);
    // time_duration_start counts microseconds of wall clock time from the first sample after
    // reset.
    if (mayStart && !c.startFired && !c.start_percent && c.triggerslope_start == SLOPE_DURATION &&
        !m_firstSampleClock.is_special() &&
        (now - m_firstSampleClock).total_microseconds() >= static_cast<long long>(c.time_duration_start))
        fireStart(c, time, fired);

    // Percent tests against a reference value.
    float reference = 0.0f;
    // With reference 200 and percent 10, rises needs a value of at least 220. With reference -200
    // it needs at least -180, because fabs keeps the step upward for negative references.
    auto rises = [&](float percent) { return value >= reference + std::fabs(reference) * percent / 100.0f; };
    auto falls = [&](float percent) { return value <= reference - std::fabs(reference) * percent / 100.0f; };
    // SLOPE_NONE makes a percent condition test both above and below.
    auto startSlope = [&c](int slope) { return c.triggerslope_start == slope || c.triggerslope_start == SLOPE_NONE; };
    auto stopSlope = [&c](int slope) { return c.triggerslope_stop == slope || c.triggerslope_stop == SLOPE_NONE; };
    if (mayStart && !c.startFired && c.start_percent && startSlope(SLOPE_ABOVE)) {
        // When no reference is available, the rest of this condition is skipped, including joining
        // and, in evaluate, the duration stop and completion checks.
        if (!percentReference(c, c.time_duration_start, buffer, value, time, reference))
            return false;
        if (rises(c.value_start) && countDown(c.countStartWorking))
            fireStart(c, time, fired);
    }
    if (mayStop && c.startFired && c.stop_percent && stopSlope(SLOPE_ABOVE)) {
        if (!percentReference(c, c.time_duration_stop, buffer, value, time, reference))
            return false;
        if (rises(c.value_stop) && running() && countDown(c.countStopWorking))
            fireStop(time);
    }
    if (mayStart && !c.startFired && c.start_percent && startSlope(SLOPE_BELOW)) {
        if (!percentReference(c, c.time_duration_start, buffer, value, time, reference))
            return false;
        if (falls(c.value_start) && countDown(c.countStartWorking))
            fireStart(c, time, fired);
    }
    // A channel just stopped by a falling percent test does not rejoin below.
    bool fallStopFired = false;
    if (mayStop && c.startFired && c.stop_percent && stopSlope(SLOPE_BELOW)) {
        if (!percentReference(c, c.time_duration_stop, buffer, value, time, reference))
            return false;
        if (falls(c.value_stop) && running() && countDown(c.countStopWorking)) {
            fireStop(time);
            fallStopFired = true;
        }
    }
    // Every listening channel joins a running recording.
    if (!fallStopFired && m_startedByCondition && c.listen && time >= m_fireTime) {
        c.startFired = true;
        c.armed = true;
    }
    return true;
}

void CTrigger::evaluate(const std::string& containerName, int channelIndex, bool* fired,
                        mathcore::MultiChannelDataBuffer* buffer, bool* stopped, float value, float time)
{
    std::lock_guard lock(m_conditionsMutex);
    // The first sample after reset fixes the wall clock that the duration start counts from, and
    // the sample time that the duration stop measures from until a start moves it.
    if (m_firstSamplePending) {
        m_firstSampleClock = m_wallClock();
        m_referenceTime = time;
        m_firstSamplePending = false;
    }
    auto range = m_conditions.equal_range(containerName);
    for (auto it = range.first; it != range.second; ++it) {
        TriggerCondition& c = it->second;
        // Without any commanding start condition, each listening condition of the container arms
        // and starts on its first sample.
        if (!m_commandingStart && c.listen) {
            c.armed = true;
            fireStart(c, time, fired);
        }
        // Conditions for other channels skip evaluateChannel but still take the duration stop and
        // completion checks at this sample's time.
        if (c.channel == channelIndex) {
            bool endSample = false;
            if (!evaluateChannel(c, fired, buffer, value, time, endSample)) {
                if (endSample)
                    return;
                continue;
            }
        }
        // Duration stop, whatever the channel.
        if (c.triggerslope_stop == SLOPE_DURATION && isStopType(c.triggertype) && c.command && c.startFired &&
            !c.stop_percent && (time - m_referenceTime) >= c.time_duration_stop * 1e-6f && startedLocked() &&
            !m_stopped) {
            // time_duration_stop is scaled by 1e-6 before it is compared with sample time: 2000000
            // stops once the time has advanced 2 past m_referenceTime.
            fireStop(time);
            if (stopped)
                *stopped = true;
        }
        // Completion: every condition has reached the stop.
        if (c.armed && c.listen && m_stopped && time >= m_stopTime && !c.counted) {
            // Each armed listening condition counts once, from the stop time on. The total
            // compared is every stored condition of every container, so the run finishes only when
            // that many have counted.
            c.counted = true;
            if (++m_completionCount == static_cast<int>(m_conditions.size())) {
                setStarted(false);
                m_finished = true;
                if (stopped)
                    *stopped = true;
            }
        }
    }
}

bool CTrigger::getPretriggerData(mathcore::MultiChannelDataBuffer* buffer, const std::string& containerName,
                                 std::vector<int>& channelsOut, float* startTime, float* window, bool* fft)
{
    std::lock_guard lock(m_conditionsMutex);
    // A saved size is applied first and then read back, so the next call applies again whatever
    // the buffer actually holds.
    if (buffer && m_savedWindow > 0)
        buffer->setPreTrigger(m_savedWindowFlag, m_savedWindow);
    if (buffer)
        m_savedWindow = static_cast<int>(buffer->getPreTrigger());

    bool taken = false;
    auto range = m_conditions.equal_range(containerName);
    for (auto it = range.first; it != range.second; ++it) {
        TriggerCondition& c = it->second;
        if (!c.listen)
            continue;
        if (c.triggertype == 2) {
            channelsOut.push_back(c.channel);
            if (fft)
                *fft = c.fft;
            const float newest = buffer ? buffer->getLastRow().x : 0.0f;
            if (!taken) {
                std::lock_guard pretrigger(m_pretriggerMutex);
                // Recorded times are scanned from the newest. The first one lying at least a
                // window before the newest buffered sample becomes the start, and it and every
                // older time are dropped. With times 1, 4 and 9, newest 10 and window 5, the start
                // is 4 and only 9 is kept.
                for (auto g = m_pretriggerTimes.rbegin(); g != m_pretriggerTimes.rend(); ++g) {
                    if (newest - *window >= *g) {
                        *startTime = *g;
                        m_pretriggerTimes.erase(m_pretriggerTimes.begin(), g.base());
                        taken = true;
                        break;
                    }
                }
            }
            // While still started, the fire time wins. m_pendingPretrigger falls by one per call,
            // and the call that finds it at 1 or less clears the start: with 2, the second call
            // clears it.
            if (startedLocked()) {
                *startTime = m_fireTime;
                if (m_pendingPretrigger-- <= 1)
                    setStarted(false);
            }
            bool noTimes = false;
            {
                std::lock_guard pretrigger(m_pretriggerMutex);
                noTimes = m_pretriggerTimes.empty();
            }
            // With nothing started and no recorded times left, the start is the newest sample
            // minus the window, but not below 0.
            if (!startedLocked() && noTimes)
                *startTime = std::max(0.0f, newest - *window);
            m_window = *window;
        } else if (startedLocked()) {
            channelsOut.push_back(c.channel);
            *window = -1.0f;
            *startTime = m_fireTime;
        }
        // Every listening condition records the start reported after its own handling.
        c.startTime = *startTime;
    }
    // The return value is true only when a recorded crossing time was consumed.
    if (channelsOut.size() > 1)
        std::sort(channelsOut.begin(), channelsOut.end());
    return taken;
}
