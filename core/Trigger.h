#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mathcore {
class MultiChannelDataBuffer;
}

enum triggerType { TRIGGER_TYPE_NONE = 0 };
enum TriggerSlope { SLOPE_NONE = 0, SLOPE_RISING = 1, SLOPE_FALLING = 2, SLOPE_ABOVE = 3, SLOPE_BELOW = 4,
                    SLOPE_CLOCK = 5, SLOPE_DURATION = 6 };

// One trigger condition on one channel of a container.
struct TriggerCondition {
    struct HistoryEntry {
        float time = -1.0f;
        float value = 0.0f;
    };
    static constexpr int kHistorySize = 400;  // positions 1 to 399 are used

    bool listen = false;
    bool command = false;
    float time = 0.0f;
    float value_start = 0.0f;
    int triggerslope_start = 0;
    float value_stop = 0.0f;
    int triggerslope_stop = 0;
    int triggertype = 0;
    int channel = 0;
    int count_start = 0;
    int countStartWorking = 0;
    int count_stop = 0;
    int countStopWorking = 0;
    bool armed = false;
    bool counted = false;
    bool startFired = false;
    bool fft = false;
    bool start_percent = false;
    bool stop_percent = false;
    float referenceValue = 0.0f;
    bool referencePending = true;
    boost::posix_time::ptime time_start;  // not_a_date_time never counts as reached
    boost::posix_time::ptime time_stop;
    float time_duration_start = 0.0f;
    float time_duration_stop = 0.0f;
    std::array<HistoryEntry, kHistorySize> history{};
    int writePosition = 1;
    int written = 0;  // samples written since the last reset
    bool filled = false;
    float startTime = 0.0f;  // the start time found for the front end
};

// Decides, sample by sample, when a recording really begins and ends.
//
// Locks, in this order: the conditions mutex (every access to the
// conditions and the evaluation state), the state mutex (the started flag),
// the pre-trigger mutex (the pre-trigger times).
class CTrigger {
public:
    using WallClock = std::function<boost::posix_time::ptime()>;

    CTrigger();
    virtual ~CTrigger() = default;

    void setRate(float rateHz);
    int getTrendWindow() const;
    void setPretriggerWindow(bool flag, int size);
    void updateCondition(const std::string& containerName, TriggerCondition condition);
    // A copy of the first condition of the container, if any.
    std::optional<TriggerCondition> getCondition(const std::string& containerName);
    // True when the name had no condition; otherwise whether conditions remain.
    bool removeConditions(const std::string& containerName);
    void reset();
    void evaluate(const std::string& containerName, int channelIndex, bool* fired,
                  mathcore::MultiChannelDataBuffer* buffer, bool* stopped, float value, float time);
    bool getPretriggerData(mathcore::MultiChannelDataBuffer* buffer, const std::string& containerName,
                           std::vector<int>& channelsOut, float* startTime, float* window, bool* fft);
    bool isStopReached();
    bool hasType1Condition();
    bool isStarted();

    // Local time with microseconds; replaceable for tests.
    void setWallClock(WallClock clock);

private:
    void fireStart(TriggerCondition& condition, float time, bool* fired);
    void fireStop(float time);
    // Consumes the start (or level stop) count; true when it fires.
    static bool countDown(int& working);
    bool startedLocked();
    void setStarted(bool started);
    // The reference of a percent test; false when the buffer holds no sample for it.
    bool percentReference(TriggerCondition& condition, float duration, mathcore::MultiChannelDataBuffer* buffer,
                          float value, float time, float& reference);
    // Returns false when the rest of this condition's evaluation is skipped.
    bool evaluateChannel(TriggerCondition& condition, bool* fired, mathcore::MultiChannelDataBuffer* buffer,
                         float value, float time, bool& endSample);

    mutable std::mutex m_conditionsMutex;
    std::mutex m_stateMutex;
    std::mutex m_pretriggerMutex;
    WallClock m_wallClock;

    int m_savedWindow = 0;
    bool m_savedWindowFlag = true;
    float m_fireTime = 0.0f;
    float m_stopTime = 0.0f;
    int m_completionCount = 0;
    bool m_type1 = false;
    float m_referenceTime = 0.0f;
    int m_trendWindow = 1;
    bool m_firstSamplePending = true;
    boost::posix_time::ptime m_firstSampleClock;
    boost::posix_time::ptime m_startClock;
    bool m_startClockTaken = false;
    int m_pretriggerConditions = 0;
    int m_pendingPretrigger = 0;
    bool m_finished = false;
    bool m_started = false;  // guarded by m_stateMutex
    bool m_stopped = false;
    bool m_startedByCondition = false;
    bool m_commandingStart = false;
    float m_window = 0.0f;
    std::multimap<std::string, TriggerCondition> m_conditions;
    std::vector<float> m_pretriggerTimes;  // guarded by m_pretriggerMutex
};
