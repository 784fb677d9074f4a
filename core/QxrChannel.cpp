/*
 * Implements the Quivo channel's value path: calculateValue stores a raw reading, runs it through
 * the calculator and a sliding average, and getValue subtracts the tare. Taring and calibration
 * both replace the calculator through installCalibration, while m_savedCalibration holds the
 * record to return to on untare. Every public method takes the channel mutex, and the helpers
 * expect it held.
 */
#include "core/QxrChannel.h"

#include "core/Adapter.h"
#include "core/QXRAdapter.h"

#include <algorithm>

namespace core {

CQxrChannel::CQxrChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CUnitChannel(std::move(adapter), channelNumber)
{
}

CQxrChannel::~CQxrChannel() = default;

float CQxrChannel::getValue() const
{
    std::lock_guard lock(m_mutex);
    return m_currentValue - m_tareValue;
}

float CQxrChannel::calculateValue(float raw)
{
    std::lock_guard lock(m_mutex);
    m_rawValue = raw;
    // Without a calculator the raw reading is still kept, but the previous converted value is
    // returned unchanged.
    if (!m_calculator)
        return m_currentValue;
    float value = raw;
    m_calculator->calculate(value);
    const int window = static_cast<int>(m_averageBuffer.size());
    if (window > 1) {
        m_averageBuffer[m_averageFill++] = value;
        // Example with window 4: the first three calls return plain conversions. The fourth
        // averages all four, rotates the oldest to the end and sets the fill to 3, so each later
        // call overwrites the oldest and averages the last four.
        if (m_averageFill == window) {
            double sum = 0.0;
            for (float buffered : m_averageBuffer)
                sum += buffered;
            value = static_cast<float>(sum / window);
            std::rotate(m_averageBuffer.begin(), m_averageBuffer.begin() + 1, m_averageBuffer.end());
            m_averageFill = window - 1;
        }
    }
    m_currentValue = value;
    return value;
}

void CQxrChannel::setCalibration(QxrCalibrationRecord record)
{
    std::lock_guard lock(m_mutex);
    // While tared, the incoming record becomes the untare target with its tare zeroed. The
    // installed copy keeps the current tare, so readings stay zeroed.
    if (m_tared) {
        // Untaring returns to this calibration, not to the one before it.
        m_savedCalibration = record;
        m_savedCalibration.tareValue = 0.0f;
        record.tareValue = m_tareValue;
    }
    installCalibration(record);
}

std::unique_ptr<CQxrValueCalculator> CQxrChannel::createCalculator(int unit, const QxrCalibrationRecord& record)
{
    return std::make_unique<CQxrValueCalculator>(unit, 1, record);
}

void CQxrChannel::installCalibration(const QxrCalibrationRecord& record)
{
    // Without a calculator the channel's own unit code stands for the calculator's.
    const int unit = m_calculator ? m_calculator->getUnit() : m_unit;
    // A new calculator starts anew: its mode, factor and compensation input
    // are its own defaults, whatever the one it replaces had been given.
    m_calculator = createCalculator(unit, record);
}

void CQxrChannel::setTare(bool on)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return;
    if (on) {
        QxrCalibrationRecord record = m_calculator->getCalibration();
        // A second tare re-zeroes but keeps the record saved by the first.
        if (!m_tared)
            m_savedCalibration = record;
        // The tare is stored both in the record and in m_tareValue; getValue subtracts the latter.
        record.tareValue = m_currentValue;
        installCalibration(record);
        m_tareValue = m_currentValue;
        m_tared = true;
    } else if (m_tared) {
        // Reached only while tared; setTare(false) on an untared channel changes nothing.
        installCalibration(m_savedCalibration);
        m_tareValue = 0.0f;
        m_tared = false;
    }
}

void CQxrChannel::markTared()
{
    std::lock_guard lock(m_mutex);
    // Sets only the flag. The tare value and saved record stay as they are, so a later untare
    // installs whatever m_savedCalibration holds.
    if (m_calculator)
        m_tared = true;
}

void CQxrChannel::setDescription(const ChannelDescription& description)
{
    std::lock_guard lock(m_mutex);
    // A negative window keeps the current one. With a current window of 5, a description of -1
    // stays 5 and leaves the buffer alone, while 8 restarts it.
    const int window = description.average < 0 ? m_description.average : description.average;
    const bool windowChanged = window != m_description.average;
    m_description = description;
    m_description.average = window;
    if (windowChanged)
        restartAverage(window);
}

float CQxrChannel::getRawStageValue() const
{
    std::lock_guard lock(m_mutex);
    float value = m_rawValue;
    // Without a calculator the raw reading is returned as it arrived.
    if (m_calculator)
        m_calculator->convertRaw(value);
    return value;
}

void CQxrChannel::setDecimalPlaces(int places)
{
    std::lock_guard lock(m_mutex);
    // Checked against the current maximum.
    if (places >= 0 && places <= m_description.maxDecimalPlaces)
        m_description.decimalPlaces = places;
}

void CQxrChannel::setAverage(int window)
{
    std::lock_guard lock(m_mutex);
    if (window < 0)
        return;
    m_description.average = window;
    restartAverage(window);
}

void CQxrChannel::restartAverage(int window)
{
    // Windows 0 and 1 leave the buffer empty, which calculateValue treats as no averaging.
    m_averageBuffer.assign(window > 1 ? static_cast<std::size_t>(window) : 0u, 0.0f);
    m_averageFill = 0;
}

void CQxrChannel::registerWithAdapter(int code)
{
    // If the adapter is not a Quivo adapter, the channel stays unregistered.
    if (auto* adapter = dynamic_cast<IQXRAdapter*>(m_adapter.get()))
        adapter->registerChannel(this, code, getChannelNumber());
}

}  // namespace core
