/*
 * Turns the electrode's signed word into millivolts and then pH, keeping one calculator per view:
 * block 4 feeds pH, block 5 voltage, and setUnit swaps which one is shown while switching the
 * range of interface channel 3.
 */
#include "sensors/tarvo4/T4SU_Chemistry.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

namespace core {

namespace su_chemistry {

namespace {

constexpr int kPH = 22;
constexpr int kMillivolt = 16;
constexpr int kPHBlock = 4;
constexpr int kVoltageBlock = 5;
constexpr int kElectrodeChannel = 3;  // interface channel of the electrode

}  // namespace

void CT4ValCalChemistrypH::convertRaw(float& value)
{
    // Half the scale is the span on each side of zero: raw 32767 gives about +625 mV in the pH
    // view, 32768 about -625 mV, and 65535 gives 0.
    const float scale = m_unit == kPH ? 1250.0f : 5000.0f;
    const bool negative = value > 32767.0f;
    value = value * scale / 65535.0f;
    if (negative)
        value -= scale;
}

void CT4ValCalChemistrypH::applyGainAndOffset(float& value)
{
    // Zero mV reads pH 7, and each -59.2 mV adds one pH unit (59.2 × 0.016892 ≈ 1.00); the voltage
    // view keeps its mV.
    if (m_unit == kPH)
        value = value * -0.016892f + 7.0f;
    value = m_offset + m_gain * value;
}

CT4Channel_ChemistrypH::CT4Channel_ChemistrypH(std::shared_ptr<CAdapter> adapter, int channelNumber,
                                               su_2t::CT4Channel_TemperatureComp* compensation)
    : CT4Channel(std::move(adapter), channelNumber), m_compensation(compensation)
{
    setUnit(kPH);
    requestCalibrationBlock(kPHBlock);
    requestCalibrationBlock(kVoltageBlock);
}

void CT4Channel_ChemistrypH::setUnit(int unit)
{
    const bool voltage = unit == kMillivolt;
    {
        // The range is switched before the lock is taken, and only on a Tarvo4 interface: range 1
        // for voltage, 0 for pH.
        const std::shared_ptr<CAdapter> adapter = getAdapter();
        if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
            tarvo4->setSensorChannelRange(1, kElectrodeChannel, voltage ? 1 : 0);
    }
    std::lock_guard lock(m_mutex);
    if (voltage != m_showsVoltage) {
        std::swap(m_calculator, m_otherView);
        m_showsVoltage = voltage;
    }
    m_unit = unit;  // the calculators keep their own units
}

void CT4Channel_ChemistrypH::setValueCalculator(const CalibrationCoefficients& record)
{
    const bool voltage = record.blockNumber == kVoltageBlock;
    // Records of any other block are dropped.
    if (!voltage && record.blockNumber != kPHBlock)
        return;
    auto calculator = std::make_unique<CT4ValCalChemistrypH>(voltage ? kMillivolt : kPH, 1, record);
    calculator->setCompensationChannel(m_compensation);
    std::lock_guard lock(m_mutex);
    // A block replaces its own view's calculator wherever it sits, so the
    // shown one never points at a freed calculator.
    (voltage == m_showsVoltage ? m_calculator : m_otherView) = std::move(calculator);
}

bool CT4Channel_ChemistrypH::showsVoltage() const
{
    std::lock_guard lock(m_mutex);
    return m_showsVoltage;
}

}  // namespace su_chemistry

void CT4SU_Chemistry::buildChannels()
{
    // The compensation channel is built first so the electrode's calculators can be handed it.
    auto* compensation = addThermocouples();
    addChannel<su_chemistry::CT4Channel_ChemistrypH>(m_adapter, 4, compensation);
}

int CT4SU_Chemistry::calibrationChannel(int position)
{
    // The electrode keeps one calibration per view: pH in 3, voltage in 4.
    if (position == 2) {
        // Falls through to position + 1 when position 2 is not the electrode, as for the
        // thermocouples: position 0 maps to 1.
        auto* electrode = dynamic_cast<su_chemistry::CT4Channel_ChemistrypH*>(getChannel(position));
        if (electrode)
            return electrode->showsVoltage() ? 4 : 3;
    }
    return position + 1;
}

}  // namespace core
