#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace core {

namespace su_timercounter {

// A gate channel shows exactly the value its unit hands it.
class CT4ValCalDirection_TimerCounter : public CT4ValueCalculator {
public:
    CT4ValCalDirection_TimerCounter(int unit, int gainMode, int channelNumber,
                                    const CalibrationCoefficients& record);

    void convertRaw(float&) override {}
    void applyGainAndOffset(float&) override {}
    void applyCalibration(float&) override {}

protected:
    float m_spare = 0.0f;
    int m_channelNumber;
    std::array<float, 4> m_steps{2.0f, 4.0f, 8.0f, 12.0f};
    std::int32_t m_reserved[2] = {0, 0};
};

// The status channel shows the raw status word; converting notes its parts.
class CT4ValCalInfo_TimerCounter : public CT4ValueCalculator {
public:
    CT4ValCalInfo_TimerCounter(int unit, int gainMode, int channelNumber, const CalibrationCoefficients& record);

    void convertRaw(float& value) override;
    void applyGainAndOffset(float&) override {}
    void applyCalibration(float&) override {}

protected:
    int m_channelNumber;
    bool m_lowNibble = false;
    int m_statusNibble = 0;
    int m_gateBits = 0;
    int m_gateCount = 0;
};

// Gate channels 1 to 4: calibration block = the channel's number, seconds
// (unit code 5) through the calculator.
class CT4Channel_TimerCounter : public CT4Channel {
public:
    CT4Channel_TimerCounter(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

// Status channel 5: the status word of the last low record.
class CT4ChannelInfo_TimerCounter : public CT4Channel {
public:
    CT4ChannelInfo_TimerCounter(std::shared_ptr<CAdapter> adapter, int channelNumber);

    void setValueCalculator(const CalibrationCoefficients& record) override;
};

}  // namespace su_timercounter

// Timer/counter with up to four gates. Sensor id 18, up to 50 Hz.
//
// | position | number | channel                      | shows                         |
// |----------|--------|------------------------------|-------------------------------|
// | 0 to 3   | 1 to 4 | CT4Channel_TimerCounter      | the gate's time or count      |
// | 4        | 5      | CT4ChannelInfo_TimerCounter  | the status word               |
//
// Every raw row has five values: a high record (fifth value 1) carries each
// gate's high word, a low record each gate's low word and the status word
// (gate bits 8 to 11, the status nibble in bits 4 to 7). The unit pairs the
// records and computes per gate, by sensor mode (0 to 6, chosen by its
// decimal text): 0 a time, 1 the time between two events, 2 counts of gates 1
// and 2. In modes 0 and 1 it asks the adapter to stop the recording once
// every connected gate has its result.
//
// Every row handed to the container carries the gates' current results and
// the last status word at the five fixed positions, whatever channel mask the
// interface was given.
class CT4SU_TimerCounter : public CT4Unit<CT4SU_TimerCounter, CT4Sensor> {
public:
    static constexpr int kSensorId = 18;
    static constexpr float kMaxRate = 50.0f;
    static constexpr int kRowValues = 5;
    static constexpr int kGates = 4;

    using CT4Unit::CT4Unit;

    // Channel mask 7, mode 1, then setting command 2.
    void onCreated() override;
    // The start command, then the results are cleared.
    void onMeasuringStarted() override;
    // The stop command.
    void onRecordingStopped() override;
    // The text's leading decimal number (0 without one) becomes the mode; the
    // modes 0 to 6 go to the interface. False, with nothing changed, for the
    // current mode or a number beyond the int range.
    bool setSensorModeByName(const std::string& text) override;
    int getActiveChannelCount(int withInterfaceChannels) override;
    // The five fixed positions, whatever the mask.
    int setActiveChannels(int mask) override;
    int readValues() override;

    // Records, results, the trigger and the done mask back to their start.
    void clearValues();

protected:
    void buildChannels() override;

private:
    using Record = std::array<float, kRowValues>;

    // Evaluates the held high and low record; true when the recording is to stop.
    bool evaluatePair(int mode);
    void showGate(int gate, float value);
    // The setting command k (1 to 5), unless k is the current mode.
    void sendSettingCommand(int k);

    std::mutex m_modeMutex;  // makes compare-and-send of the mode one step

    // Guarded by m_channelLock.
    int m_connectedGates = 1;
    int m_connectedCount = 1;
    int m_statusNibble = 0;
    bool m_triggered = false;
    std::array<std::int32_t, kGates> m_highParts{};
    std::array<std::int32_t, kGates> m_startValues{};
    int m_doneMask = 0;
    std::array<float, kGates> m_results{};
    Record m_high{};
    Record m_low{};
    bool m_highArrived = false;
    bool m_lowArrived = false;
    // What the five positions of every handed-over row carry.
    std::array<float, kRowValues> m_shown{};
    bool m_stopAsked = false;        // once per recording
};

}  // namespace core
