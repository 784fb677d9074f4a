/*
 * Implements the Tarvo4 channel base. The channel asks the adapter for its calibration block, and
 * the adapter answers by installing a calculator. Readings then pass through that calculator under
 * the channel's mutex. Taring shifts the calculator's offset and keeps the pre-tare offset so that
 * untaring can restore it.
 */
#include "core/T4Channel.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

namespace core {

CT4Channel::CT4Channel(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CUnitChannel(std::move(adapter), channelNumber)
{
}

CT4Channel::~CT4Channel() = default;

float CT4Channel::calculateValue(float raw)
{
    std::lock_guard lock(m_mutex);
    // Without a calculator the raw reading passes through unchanged, and m_currentValue, which
    // taring uses, keeps its old value.
    if (!m_calculator)
        return raw;
    float value = raw;
    m_currentValue = m_calculator->calculate(value);
    return m_currentValue;
}

void CT4Channel::setValueCalculator(const CalibrationCoefficients& coefficients)
{
    installCalculator(std::make_unique<CT4ValueCalculator>(0, 1, coefficients));
}

void CT4Channel::requestCalibration(int port)
{
    requestCalibrationBlock(getChannelNumber(), port);
}

void CT4Channel::requestCalibrationBlock(int block, int port)
{
    // Held for the call: the adapter calls back into this channel.
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->getSensorCalibrationParameters(this, port, block);
}

void CT4Channel::installCalculator(std::unique_ptr<CT4ValueCalculator> calculator)
{
    std::lock_guard lock(m_mutex);
    m_calculator = std::move(calculator);
}

void CT4Channel::setTare(bool on)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return;
    if (on) {
        // A second tare re-zeroes again but keeps the offset saved by the first,
        // so switching taring off restores the calibrated offset.
        if (!m_tared)
            m_tareOffset = m_calculator->getOffset();
        // Example: offset 2 and current value 5 give offset -3; the saved 2 comes back when taring
        // is switched off.
        m_calculator->setOffset(m_calculator->getOffset() - m_currentValue);
        m_tared = true;
    } else if (m_tared) {
        m_calculator->setOffset(m_tareOffset);
        m_tareOffset = 0.0f;
        m_tared = false;
    }
}

void CT4Channel::tareWithOffset(float offset)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return;
    if (!m_tared)
        m_tareOffset = m_calculator->getOffset();
    // The offset is set as given, not shifted by the current value.
    m_calculator->setOffset(offset);
    m_tared = true;
}

void CT4Channel::setTareOffset(float offset)
{
    std::lock_guard lock(m_mutex);
    m_tareOffset = offset;
    // Only the saved value and the flag change, not the calculator; an offset of 0 counts as
    // untared.
    m_tared = offset != 0.0f;
}

void CT4Channel::setOffsetAndGain(float offset, float gain)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return;
    m_calculator->setOffset(offset);
    m_calculator->setGain(gain);
}

std::pair<float, float> CT4Channel::restoreDefaultCalibration()
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return {0.0f, 0.0f};
    m_calculator->setOffset(m_calculator->getCalibrationOffset());
    m_calculator->setGain(m_calculator->getCalibrationGain());
    return {m_calculator->getCalibrationOffset(), m_calculator->getCalibrationGain()};
}

}  // namespace core
