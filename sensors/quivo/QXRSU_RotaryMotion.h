#pragma once

#include "core/QxrChannel.h"
#include "sensors/quivo/QxrSensorUnit.h"

#include <cstdint>
#include <memory>

namespace core {

class CQxrBleRotaryMotionAdapter;

namespace su_qxr_RotaryMotion {

// One angle step of the sensor in degrees. The 32-bit word holds the bytes
// as sent, b0 lowest: b1 the sign (bit 7) and magnitude bits 16 to 22, b0
// bits 8 to 15, b3 bits 0 to 7 and b2 the hundredths (0 to 99).
float angleStep(std::uint32_t word);

// The rotary conversions, chosen by the channel number: 1 sums the steps
// into the angle, 2 turns a step into the angular velocity (step x rate), 3
// into the angular acceleration (the velocity's change x rate). The rate
// comes as the factor; the record has no effect.
class CQXRValCalRotaryMotion final : public CQxrValueCalculator {
public:
    CQXRValCalRotaryMotion(int unit, int variant, int channelNumber, QxrCalibrationRecord record);

    float calculate(float& value) override;
    void convertRaw(float& value) override;

    float runningSum() const { return m_runningSum; }
    float previousVelocity() const { return m_previousVelocity; }

private:
    int m_number;
    float m_runningSum = 0.0f;
    float m_previousVelocity = 0.0f;
};

// A rotary channel: its calculator is installed at construction (all-zero
// record) and re-created, with the unit code Unit, from every record it is
// given. The rate channels hand the adapter's current rate to the calculator
// before each conversion. None registers itself: the unit registers the
// angle channel.
template <int Unit, bool UsesRate>
class CRotaryChannel final : public CQxrChannel {
public:
    static constexpr int kUnit = Unit;

    CRotaryChannel(std::shared_ptr<CAdapter> adapter, int channelNumber) : CQxrChannel(std::move(adapter), channelNumber)
    {
        setUnit(Unit);
        std::lock_guard lock(m_mutex);
        installCalibration(QxrCalibrationRecord{});
    }

    float calculateValue(float raw) override
    {
        if constexpr (UsesRate) {
            if (auto adapter = getAdapter())
                toCalculator(&CQxrValueCalculator::setFactor, adapter->getMeasuringRateInHz());
        }
        return CQxrChannel::calculateValue(raw);
    }

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int, const QxrCalibrationRecord& record) override
    {
        return std::make_unique<CQXRValCalRotaryMotion>(Unit, 1, getChannelNumber(), record);
    }
};

// ° (72): the sum of the steps.
using CQXRChannel_degree = CRotaryChannel<72, false>;
// °/s (75).
using CQXRChannel_angular_velocity = CRotaryChannel<75, true>;
// °/s² (76).
using CQXRChannel_angular_acceleration = CRotaryChannel<76, true>;

}  // namespace su_qxr_RotaryMotion

// Rotary motion. Type id 10028, up to 100 Hz. The sensor streams angle steps
// all the time (10 Hz between recordings); every step passes through the
// three channels, the angle (1), the angular velocity (2) and the angular
// acceleration (3), in that order, so that none misses one. Velocity and
// acceleration bring the angle along. The sensor's clock is not set.
class CQXRSU_RotaryMotion : public CQxrUnit<CQXRSU_RotaryMotion, CQxrSensor> {
public:
    static constexpr int kTypeId = 10028;
    static constexpr float kMaxRate = 100.0f;
    // The idle values hold three integers per step: the first 42 steps fit.
    static constexpr int kIdleSteps = kSingleValueCount / 3;
    // Idle steps taken from the adapter per poll at most.
    static constexpr int kMaxIdleTake = 4096;

    explicit CQXRSU_RotaryMotion(std::shared_ptr<CAdapter> adapter);

    // On: the channels, the angle channel registered (the sensor configures
    // it), the adapter's mask 7 and its 10 Hz stream. Off: the channels go.
    void activate(bool on) override;
    // Stops the stream; the recording starts it again at its rate.
    void onMeasuringStarted() override;
    // Every step that streamed since the last poll through the three
    // channels; the adapter's result, -1 while inactive.
    int readCurrentValues() override;
    // Per recorded step the angle, then the velocity and the acceleration
    // when active (each converted anyway); the adapter's status.
    int readValues() override;
    // The sensor has mode 0 only: nothing before activation (false), another
    // mode refused (std::invalid_argument) without a change.
    bool setSensorMode(int mode) override;

protected:
    void buildChannels() override;

private:
    CQxrBleRotaryMotionAdapter* rotaryAdapter() const;
    // The step through the three channels; their values.
    void convertStep(float step, float (&values)[3]);
};

}  // namespace core
