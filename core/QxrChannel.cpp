#include "core/QxrChannel.h"

#include "core/Adapter.h"
#include "core/QXRAdapter.h"

#include <algorithm>

namespace core {

CQxrChannel::CQxrChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : IChannel(std::move(adapter), channelNumber)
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
    if (!m_calculator)
        return m_currentValue;
    float value = raw;
    m_calculator->calculate(value);
    const int window = static_cast<int>(m_averageBuffer.size());
    if (window > 1) {
        m_averageBuffer[m_averageFill++] = value;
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

void CQxrChannel::setNameTextId(int id)
{
    std::lock_guard lock(m_mutex);
    m_nameTextId = id;
}

int CQxrChannel::getNameTextId() const
{
    std::lock_guard lock(m_mutex);
    return m_nameTextId;
}

std::string CQxrChannel::getName() const
{
    std::lock_guard lock(m_mutex);
    return m_description.name;
}

std::string CQxrChannel::getSymbol() const
{
    std::lock_guard lock(m_mutex);
    return m_description.symbol;
}

std::string CQxrChannel::getDataSymbol() const
{
    std::lock_guard lock(m_mutex);
    return m_description.dataSymbol;
}

int CQxrChannel::getUnitAt(int position) const
{
    std::lock_guard lock(m_mutex);
    if (position < 0 || position >= static_cast<int>(m_description.units.size()))
        return 0;
    return m_description.units[position];
}

int CQxrChannel::getDecimalPlaces() const
{
    std::lock_guard lock(m_mutex);
    return m_description.decimalPlaces;
}

int CQxrChannel::getLineType() const
{
    std::lock_guard lock(m_mutex);
    return m_description.lineType;
}

float CQxrChannel::getLineThickness() const
{
    std::lock_guard lock(m_mutex);
    return m_description.lineThickness;
}

int CQxrChannel::getAverage() const
{
    std::lock_guard lock(m_mutex);
    return m_description.average;
}

ChannelRange CQxrChannel::getRangeAt(int position) const
{
    std::lock_guard lock(m_mutex);
    if (position < 0 || position >= static_cast<int>(m_description.ranges.size()))
        return {};
    return m_description.ranges[position];
}

int CQxrChannel::getValueUnit() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getUnit() : m_unit;
}

void CQxrChannel::setUnit(int unit)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_calculator->setUnit(unit);
    m_unit = unit;
}

void CQxrChannel::setCalibration(QxrCalibrationRecord record)
{
    std::lock_guard lock(m_mutex);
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
    std::unique_ptr<CQxrValueCalculator> next = createCalculator(unit, record);
    if (m_calculator && next) {
        next->setMode(m_calculator->getMode());
        next->setFactor(m_calculator->getFactor());
        next->setCompensationInput(m_calculator->getCompensationInput());
    }
    m_calculator = std::move(next);
}

int CQxrChannel::getSampleType() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getSampleType() : -1;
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
        record.tareValue = m_currentValue;
        installCalibration(record);
        m_tareValue = m_currentValue;
        m_tared = true;
    } else if (m_tared) {
        installCalibration(m_savedCalibration);
        m_tareValue = 0.0f;
        m_tared = false;
    }
}

void CQxrChannel::markTared()
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_tared = true;
}

std::string CQxrChannel::getColor() const
{
    std::lock_guard lock(m_mutex);
    return m_description.color;
}

int CQxrChannel::getRangeCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_description.ranges.size());
}

int CQxrChannel::getUnitCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_description.units.size());
}

ChannelDescription CQxrChannel::getDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_description;
}

void CQxrChannel::setDescription(const ChannelDescription& description)
{
    std::lock_guard lock(m_mutex);
    const int window = description.average < 0 ? m_description.average : description.average;
    const bool windowChanged = window != m_description.average;
    m_description = description;
    m_description.average = window;
    if (windowChanged)
        restartAverage(window);
}

void CQxrChannel::setValue(float value)
{
    std::lock_guard lock(m_mutex);
    m_currentValue = value;
}

float CQxrChannel::getTareValue() const
{
    std::lock_guard lock(m_mutex);
    return m_tareValue;
}

bool CQxrChannel::isTared() const
{
    std::lock_guard lock(m_mutex);
    return m_tared;
}

float CQxrChannel::getRawValue() const
{
    std::lock_guard lock(m_mutex);
    return m_rawValue;
}

float CQxrChannel::getRawStageValue() const
{
    std::lock_guard lock(m_mutex);
    float value = m_rawValue;
    if (m_calculator)
        m_calculator->convertRaw(value);
    return value;
}

QxrCalibrationRecord CQxrChannel::getCalibration() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getCalibration() : QxrCalibrationRecord{};
}

bool CQxrChannel::hasCalculator() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator != nullptr;
}

void CQxrChannel::setCalculatorValue(int value)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_calculator->setMode(value);
}

void CQxrChannel::setColor(const std::string& color)
{
    std::lock_guard lock(m_mutex);
    m_description.color = color;
}

void CQxrChannel::setDecimalPlaces(int places)
{
    std::lock_guard lock(m_mutex);
    if (places >= 0 && places <= m_description.maxDecimalPlaces)
        m_description.decimalPlaces = places;
}

void CQxrChannel::setLineType(int type)
{
    std::lock_guard lock(m_mutex);
    m_description.lineType = type;
}

void CQxrChannel::setLineThickness(float thickness)
{
    std::lock_guard lock(m_mutex);
    m_description.lineThickness = thickness;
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
    m_averageBuffer.assign(window > 1 ? static_cast<std::size_t>(window) : 0u, 0.0f);
    m_averageFill = 0;
}

int CQxrChannel::getRange() const
{
    std::lock_guard lock(m_mutex);
    return m_description.rangeIndex;
}

void CQxrChannel::setRange(int range)
{
    std::lock_guard lock(m_mutex);
    m_description.rangeIndex = range;
}

void CQxrChannel::registerWithAdapter(int code)
{
    if (auto* adapter = dynamic_cast<IQXRAdapter*>(m_adapter.get()))
        adapter->registerChannel(this, code, getChannelNumber());
}

}  // namespace core
