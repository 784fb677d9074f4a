#pragma once

#include "core/T4Sensor.h"
#include "core/ZelPhysics.h"
#include "sensors/tarvo4/T4SensorUnit.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

namespace su_energy {

// A calculator scaled by one entry of its factor table; the variant (the
// channel's range) selects it. A variant outside the table is not taken.
template <std::size_t N>
class CT4TableCalculator : public CT4ValueCalculator {
public:
    static constexpr int kVariantCount = static_cast<int>(N);

    CT4TableCalculator(int unit, int gainMode, const CalibrationCoefficients& record, const std::array<float, N>& table)
        : CT4ValueCalculator(unit, gainMode, record), m_table(table)
    {
    }

    void setVariant(int variant) override
    {
        if (variant >= 0 && variant < kVariantCount)
            m_variant = variant;
    }

protected:
    float tableEntry() const { return m_table[static_cast<std::size_t>(m_variant)]; }

private:
    std::array<float, N> m_table;
};

// Sign-magnitude words (bit 15 the sign) times the table entry.
class CT4SignMagnitudeCalculator : public CT4TableCalculator<2> {
public:
    using CT4TableCalculator::CT4TableCalculator;
    void convertRaw(float& value) override;
};

// Volts: 0.00141907 or 0.04714966 per step.
class CT4CalValEnergyVoltage : public CT4SignMagnitudeCalculator {
public:
    CT4CalValEnergyVoltage(int unit, int gainMode, const CalibrationCoefficients& record);
};

// Amperes: 0.000265975 or 0.0269273 per step.
class CT4CalValEnergyCurrent : public CT4SignMagnitudeCalculator {
public:
    CT4CalValEnergyCurrent(int unit, int gainMode, const CalibrationCoefficients& record);
};

// Power words: bit 15 dropped, never negative; times 0.01, 0.001, 0.1 or 0.01.
class CT4CalValActivePower : public CT4TableCalculator<4> {
public:
    CT4CalValActivePower(int unit, int gainMode, const CalibrationCoefficients& record);
    void convertRaw(float& value) override;
};

class CT4ValCalApparentPower : public CT4CalValActivePower {
public:
    using CT4CalValActivePower::CT4CalValActivePower;
};

class CT4ValCalReactivePower : public CT4CalValActivePower {
public:
    using CT4CalValActivePower::CT4CalValActivePower;
};

// A power value into work per sample: power / (divisor × rate), the divisor
// 1 (Ws) or 3600 (Wh), the rate (Hz) the calculator's factor. Without a
// usable rate a sample adds no work.
class CT4CalValElectricWork : public CT4TableCalculator<2> {
public:
    CT4CalValElectricWork(int unit, int gainMode, const CalibrationCoefficients& record);
    void convertRaw(float& value) override;
};

// Tenths of a hertz.
class CT4ValCalFrequency : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
    void convertRaw(float& value) override;
};

// Tenths of a degree; bit 15 dropped.
class CT4ValCalPhaseShift : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
    void convertRaw(float& value) override;
};

// A channel of the energy unit: calibration block = its number, a calculator
// of its kind built from the whole block with `BuildUnit`, then unit `Unit`.
template <class Calculator, int Unit, int BuildUnit = Unit>
class CT4EnergyChannel : public CT4Channel {
public:
    CT4EnergyChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
        : CT4Channel(std::move(adapter), channelNumber)
    {
        requestCalibration();
        setUnit(Unit);
    }

    void setValueCalculator(const CalibrationCoefficients& record) override
    {
        installCalculator(std::make_unique<Calculator>(BuildUnit, 1, record));
    }
};

class CT4ChannelEnergy_Voltage : public CT4EnergyChannel<CT4CalValEnergyVoltage, 11> {
public:
    CT4ChannelEnergy_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

class CT4ChannelEnergy_Current : public CT4EnergyChannel<CT4CalValEnergyCurrent, 12> {
public:
    CT4ChannelEnergy_Current(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

class CT4Channel_ActivePower : public CT4EnergyChannel<CT4CalValActivePower, 13> {
public:
    CT4Channel_ActivePower(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

class CT4Channel_Frequency : public CT4EnergyChannel<CT4ValCalFrequency, 25> {
public:
    using CT4EnergyChannel::CT4EnergyChannel;
};

class CT4Channel_ApparentPower : public CT4EnergyChannel<CT4ValCalApparentPower, 26> {
public:
    using CT4EnergyChannel::CT4EnergyChannel;
};

class CT4Channel_ReactivePower : public CT4EnergyChannel<CT4ValCalReactivePower, 27> {
public:
    using CT4EnergyChannel::CT4EnergyChannel;
};

class CT4Channel_PhaseShift : public CT4EnergyChannel<CT4ValCalPhaseShift, 28> {
public:
    using CT4EnergyChannel::CT4EnergyChannel;
};

// Electric work in Ws (15) or Wh (14): its value is the sum of the work steps
// while it accumulates, 0 otherwise.
class CT4Channel_ElectricWork : public CT4EnergyChannel<CT4CalValElectricWork, 15, 14> {
public:
    CT4Channel_ElectricWork(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // Converts a power value into a step and adds it while accumulating;
    // returns the sum (accumulating) or the step (current value 0).
    float calculateValue(float raw) override;
    virtual void setAccumulating(int on);
    // Adds a step divided by the scale factor and hands back the sum while
    // accumulating; otherwise zeroes the sum and leaves the step.
    void accumulate(float& value);
    int isAccumulating() const { return locked(m_accumulating); }
    void resetValue() { setCurrentValue(0.0f); }
    // The rate (Hz) each power value is a sample of.
    void setMeasuringRate(float rate);
    float getMeasuringRate() const { return locked(m_measuringRate); }

private:
    int m_accumulating = 0;       // guarded by m_mutex
    float m_measuringRate = 1.0f;  // guarded by m_mutex
};

}  // namespace su_energy

// Voltage, current, power and work of a circuit. Sensor id 20.
//
// | mode   | channels (numbers)                              | command          | highest rate |
// |--------|-------------------------------------------------|------------------|--------------|
// | dc (0) | V 1, A 2, W 3, Ws 4                             | 0                | 4 Hz         |
// | ac (1) | as dc, and 5 by the channel mode: Hz, apparent  | 1 + 8 × channel  | 4 Hz         |
// |        | power, reactive power, phase shift (0..3)       | mode             |              |
// | ui (2) | V 1, A 2                                        | 2                | 2000 Hz      |
//
// The work channel sums the power: in ac through its calculator from each
// row's power value, in dc as power × the sample period.
class CT4SU_Energy : public CT4Unit<CT4SU_Energy, CT4Sensor> {
public:
    static constexpr int kSensorId = 20;
    static constexpr float kMaxRate = 4.0f;
    static constexpr float kUiMaxRate = 2000.0f;
    static constexpr int kWorkPosition = 3;

    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit CT4SU_Energy(std::shared_ptr<CAdapter> adapter);

    void onRecordingStarted() override;
    void onRecordingStopped() override;
    void activate(bool on) override;
    // Five idle values, the work position taking the power word.
    int readCurrentValues() override;
    void setMode(int mode) override;
    // 0, 1 or 2 other than the current mode: rebuilds the channels; false otherwise.
    bool setSensorMode(int mode) override;
    bool setSensorModeByName(const std::string& name) override;
    boost::property_tree::ptree getSettings() override;
    // Calibration, "additional.mode" and "additional.channelMode", and the
    // channels' unit, range, tare and display fields. A mode, channel mode or
    // range outside the unit's throws std::invalid_argument before anything
    // changes.
    void applySettingsDiff(const boost::property_tree::ptree& diff) override;
    // The work channel needs the power channel: bit 3 brings bit 2.
    void setChannelMask(int port, int mask) override;
    int readValues() override;
    void convertChannelValue(int position, float& value, int status) override;

    int getChannelMode();
    // Replaces the waits (tests).
    void setSleeper(Sleeper sleeper) { m_sleep = std::move(sleeper); }

private:
    su_energy::CT4Channel_ElectricWork* workChannel();
    void addWorkStep(float& value);
    // Voltage and current inputs take a range command of their own.
    static constexpr int kSwitchedInputs = 2;
    using InputRanges = std::array<int, kSwitchedInputs>;  // -1: no switch asked

    // Selects the channel's factor at once; an input's range is noted in
    // inputRanges, the last one asked winning.
    void switchRange(int position, int range, InputRanges& inputRanges);

    CZelPhysics m_physics;
    int m_channelMode = 0;    // guarded by m_channelLock
    int m_requestedMode = 0;  // guarded by m_channelLock
    float m_sampleRate = 0.0f;  // Hz of the values being converted; guarded by m_channelLock
    std::mutex m_energySettingsMutex;
    Sleeper m_sleep;
};

}  // namespace core
