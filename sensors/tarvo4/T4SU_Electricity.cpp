/*
 * Converts 12-bit voltage and current words into volts and amperes, and shows either in its milli
 * unit by scaling at read time, not in the calculator.
 */
#include "sensors/tarvo4/T4SU_Electricity.h"

namespace core {

namespace su_electricity {

namespace {

constexpr int kVolt = 11;
constexpr int kAmpere = 12;
constexpr int kMillivolt = 16;
constexpr int kMilliampere = 17;

}  // namespace

void CT4CalValUIVoltage::convertRaw(float& value)
{
    // Example: 2047 gives +30 V, 2048 gives -30 V, 4095 gives 0 V, and 1023 about +15 V.
    if (value > 2047.0f)
        value = (value - 2048.0f) * 30.0f / 2047.0f - 30.0f;
    else
        value = value * 30.0f / 2047.0f;
}

void CT4CalValUICurrent::convertRaw(float& value)
{
    if (value > 2047.0f)
        value = static_cast<float>(static_cast<double>(value - 2048.0f) * 6.0 / 2047.0 - 6.0);
    else
        value = static_cast<float>(static_cast<double>(value) * 6.0 / 2047.0);
}

CT4ChannelUI::CT4ChannelUI(std::shared_ptr<CAdapter> adapter, int channelNumber, int milliUnit)
    : CT4Channel(std::move(adapter), channelNumber), m_milliUnit(milliUnit)
{
}

float CT4ChannelUI::calculateValue(float raw)
{
    // Without a calculator the raw word is stored before the base runs, so getValue still has a
    // value.
    if (!hasCalculator())
        setCurrentValue(raw);
    return CT4Channel::calculateValue(raw);
}

float CT4ChannelUI::getValue() const
{
    std::lock_guard lock(m_mutex);
    // Once a calculator is installed, its unit, not the channel's, decides the ×1000; for example,
    // 0.25 A reads 250 under unit 17.
    const int unit = m_calculator ? m_calculator->getUnit() : m_unit;
    return unit == m_milliUnit ? m_currentValue * 1000.0f : m_currentValue;
}

CT4ChannelUI_Voltage::CT4ChannelUI_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelUI(std::move(adapter), channelNumber, kMillivolt)
{
    requestCalibration();
    setUnit(kVolt);
}

void CT4ChannelUI_Voltage::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(
        std::make_unique<CT4CalValUIVoltage>(kVolt, 1, record.offset, record.gain, record.thirdFactor, 1.0f, 0.0f));
}

CT4ChannelUI_Current::CT4ChannelUI_Current(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4ChannelUI(std::move(adapter), channelNumber, kMilliampere)
{
    requestCalibration();
    setUnit(kAmpere);
}

void CT4ChannelUI_Current::setValueCalculator(const CalibrationCoefficients& record)
{
    // Same record layout as the voltage channel; only the converter and the unit, amperes, differ.
    installCalculator(std::make_unique<CT4CalValUICurrent>(kAmpere, 1, record.offset, record.gain,
                                                           record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_electricity

void CT4SU_Electricity::buildChannels()
{
    // Voltage is position 0 and current position 1.
    addChannel<su_electricity::CT4ChannelUI_Voltage>(m_adapter, 1);
    addChannel<su_electricity::CT4ChannelUI_Current>(m_adapter, 2);
}

}  // namespace core
