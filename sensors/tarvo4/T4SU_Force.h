#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorWithCompensation.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <memory>

namespace core {

namespace force {

constexpr int kNewton = 34;

// The block without its calibration gain (the force sensors' usual channel).
CalibrationCoefficients withoutCalibrationGain(CalibrationCoefficients record);
// The block without its offset (the force plate's channel).
CalibrationCoefficients withoutOffset(CalibrationCoefficients record);

// A force channel: N, calibration block = its number, converted by a
// Calculator built from the block as `alter` leaves it.
template <class Calculator, CalibrationCoefficients (*alter)(CalibrationCoefficients)>
class CT4ForceChannel : public CT4Channel {
public:
    CT4ForceChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
        : CT4Channel(std::move(adapter), channelNumber)
    {
        setUnit(kNewton);
        requestCalibration();
    }

    void setValueCalculator(const CalibrationCoefficients& record) final
    {
        installCalculator(std::make_unique<Calculator>(kNewton, 1, alter(record)));
    }

protected:
    // Hands the value to the calculator, under the channel's mutex; nothing without one.
    void toOwnCalculator(void (Calculator::*write)(float), float value)
    {
        std::lock_guard lock(m_mutex);
        if (auto* calculator = dynamic_cast<Calculator*>(m_calculator.get()))
            (calculator->*write)(value);
    }
};

}  // namespace force

namespace su_force4n {

// 0.01 N per count; a word of 32768 or more counts down from 65535.
class CT4ValCalForce : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

class CT4Channel_Force : public force::CT4ForceChannel<CT4ValCalForce, force::withoutCalibrationGain> {
public:
    using CT4ForceChannel::CT4ForceChannel;
};

}  // namespace su_force4n

namespace su_force40n {

// The 40 N sensor reports in the 4 N sensor's steps.
class CT4ValCal40NForce : public su_force4n::CT4ValCalForce {
public:
    using CT4ValCalForce::CT4ValCalForce;
};

class CT4Channel40N_Force : public force::CT4ForceChannel<CT4ValCal40NForce, force::withoutCalibrationGain> {
public:
    using CT4ForceChannel::CT4ForceChannel;
};

}  // namespace su_force40n

namespace su_forceplate {

// 0.1 N per count, pointing the other way when the direction word is 1.
class CT4ValCalFPForce : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    void setDirection(float direction) { m_direction = direction; }
    float getDirection() const { return m_direction; }

private:
    float m_direction = 0.0f;
};

class CT4ChannelFP_Force : public force::CT4ForceChannel<CT4ValCalFPForce, force::withoutOffset> {
public:
    using CT4ForceChannel::CT4ForceChannel;

    // The direction word of the current sample; nothing without a calculator.
    void setDirection(float direction) { toOwnCalculator(&CT4ValCalFPForce::setDirection, direction); }
};

}  // namespace su_forceplate

namespace su_force10n {

// A 31-bit sign-and-magnitude reading in 1/154280 N steps: bit 15 of the
// high word is the sign, its low 15 bits and the raw word the magnitude.
class CT4ValCal10NForce : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
    // Keeps the value, truncated toward zero, as the high word of the next reading.
    void setHighWord(float value);
    int getHighWord() const { return m_highWord; }

private:
    int m_highWord = 0;
    int m_magnitudeHigh = 0;
    int m_negative = 0;
};

class CT4Channel10N_Force : public force::CT4ForceChannel<CT4ValCal10NForce, force::withoutCalibrationGain> {
public:
    using CT4ForceChannel::CT4ForceChannel;

    // The high word of the current sample; nothing without a calculator.
    void setHighWord(float value) { toOwnCalculator(&CT4ValCal10NForce::setHighWord, value); }
};

}  // namespace su_force10n

// Force sensor 4 N. Sensor id 7, up to 15 Hz; one channel, number 1.
class CT4SU_Force4N : public CT4Unit<CT4SU_Force4N, CT4Sensor> {
public:
    static constexpr int kSensorId = 7;
    static constexpr float kMaxRate = 15.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

// Force sensor 40 N. Sensor id 8, up to 15 Hz; one channel, number 1.
class CT4SU_Force40N : public CT4Unit<CT4SU_Force40N, CT4Sensor> {
public:
    static constexpr int kSensorId = 8;
    static constexpr float kMaxRate = 15.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
};

// Base of the force units whose interface delivers two words per sample: a
// side word (interface channel 0) that the force channel's calculator keeps
// for the force word after it (interface channel 1). It is laid out as a
// unit with a compensation reading ahead of its channels, without the
// compensation channel: the front end sees the one force channel, the
// interface always sends both words (mask 3) and each row yields one force
// value.
class CT4SensorWithSideWord : public CT4SensorWithCompensation {
public:
    using CT4SensorWithCompensation::CT4SensorWithCompensation;

    // Mask 3, whatever is asked for.
    void setChannelMask(int port, int mask) override;
    // channelIndex is an interface channel: 0 the side word, 1 the force.
    void convertChannelValue(int channelIndex, float& value, int firstSampleIndex) override;

protected:
    // Hands the side word to the force channel.
    virtual void takeSideWord(CT4Channel& force, float value) = 0;
};

// Force plate. Sensor id 31, up to 100 Hz; one force channel, number 1, whose
// side word is the direction.
class CT4SU_Forceplate : public CT4Unit<CT4SU_Forceplate, CT4SensorWithSideWord> {
public:
    static constexpr int kSensorId = 31;
    static constexpr float kMaxRate = 100.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
    void takeSideWord(CT4Channel& force, float value) override;
};

// Force sensor 10 N. Sensor id 37, up to 25 Hz; one force channel, number 1,
// whose side word is the high word of the reading.
class CT4SU_Force10N : public CT4Unit<CT4SU_Force10N, CT4SensorWithSideWord> {
public:
    static constexpr int kSensorId = 37;
    static constexpr float kMaxRate = 25.0f;

    using CT4Unit::CT4Unit;

protected:
    void buildChannels() override;
    void takeSideWord(CT4Channel& force, float value) override;
};

}  // namespace core
