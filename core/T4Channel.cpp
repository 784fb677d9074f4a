#include "core/T4Channel.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

namespace core {

CT4Channel::CT4Channel(std::shared_ptr<CAdapter> adapter, int channelNumber)
{
    m_adapter = adapter;
    m_channelNumber = channelNumber;
}

CT4Channel::~CT4Channel() = default;

float CT4Channel::calculateValue(float raw)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return raw;
    float value = raw;
    m_currentValue = m_calculator->calculate(value);
    return m_currentValue;
}

float CT4Channel::getValue() const
{
    std::lock_guard lock(m_mutex);
    return m_currentValue;
}

int CT4Channel::getUnit() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getUnit() : m_unit;
}

void CT4Channel::setUnit(int unit)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_calculator->setUnit(unit);
    m_unit = unit;
}

int CT4Channel::getNameTextId() const
{
    std::lock_guard lock(m_mutex);
    return m_nameTextId;
}

void CT4Channel::setNameTextId(int id)
{
    std::lock_guard lock(m_mutex);
    m_nameTextId = id;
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

bool CT4Channel::hasCalculator() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator != nullptr;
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
    m_calculator->setOffset(offset);
    m_tared = true;
}

std::string CT4Channel::getName() const
{
    std::lock_guard lock(m_mutex);
    return m_description.name;
}

std::string CT4Channel::getSymbol() const
{
    std::lock_guard lock(m_mutex);
    return m_description.symbol;
}

std::string CT4Channel::getDataSymbol() const
{
    std::lock_guard lock(m_mutex);
    return m_description.dataSymbol;
}

int CT4Channel::getUnitAt(int position) const
{
    std::lock_guard lock(m_mutex);
    if (position < 0 || position >= static_cast<int>(m_description.units.size()))
        return 0;
    return m_description.units[position];
}

std::string CT4Channel::getColor() const
{
    std::lock_guard lock(m_mutex);
    return m_description.color;
}

int CT4Channel::getDecimalPlaces() const
{
    std::lock_guard lock(m_mutex);
    return m_description.decimalPlaces;
}

int CT4Channel::getLineType() const
{
    std::lock_guard lock(m_mutex);
    return m_description.lineType;
}

float CT4Channel::getLineThickness() const
{
    std::lock_guard lock(m_mutex);
    return m_description.lineThickness;
}

int CT4Channel::getAverage() const
{
    std::lock_guard lock(m_mutex);
    return m_description.average;
}

ChannelRange CT4Channel::getRangeAt(int position) const
{
    std::lock_guard lock(m_mutex);
    if (position < 0 || position >= static_cast<int>(m_description.ranges.size()))
        return {};
    return m_description.ranges[position];
}

int CT4Channel::getRangeCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_description.ranges.size());
}

int CT4Channel::getUnitCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_description.units.size());
}

ChannelDescription CT4Channel::getDescription() const
{
    std::lock_guard lock(m_mutex);
    return m_description;
}

void CT4Channel::setDescription(const ChannelDescription& description)
{
    std::lock_guard lock(m_mutex);
    m_description = description;
}

void CT4Channel::setCurrentValue(float value)
{
    std::lock_guard lock(m_mutex);
    m_currentValue = value;
}

float CT4Channel::getTareOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_tareOffset;
}

void CT4Channel::setTareOffset(float offset)
{
    std::lock_guard lock(m_mutex);
    m_tareOffset = offset;
    m_tared = offset != 0.0f;
}

bool CT4Channel::isTared() const
{
    std::lock_guard lock(m_mutex);
    return m_tared;
}

float CT4Channel::getOffset() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getOffset() : 0.0f;
}

float CT4Channel::getGain() const
{
    std::lock_guard lock(m_mutex);
    return m_calculator ? m_calculator->getGain() : 0.0f;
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

void CT4Channel::setCalculatorRange(int range)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_calculator->setRange(range);
}

void CT4Channel::setCalculatorVariant(int variant)
{
    std::lock_guard lock(m_mutex);
    if (m_calculator)
        m_calculator->setVariant(variant);
}

void CT4Channel::setColor(const std::string& color)
{
    std::lock_guard lock(m_mutex);
    m_description.color = color;
}

void CT4Channel::setDecimalPlaces(int places)
{
    std::lock_guard lock(m_mutex);
    m_description.decimalPlaces = places;
}

void CT4Channel::setLineType(int type)
{
    std::lock_guard lock(m_mutex);
    m_description.lineType = type;
}

void CT4Channel::setLineThickness(float thickness)
{
    std::lock_guard lock(m_mutex);
    m_description.lineThickness = thickness;
}

void CT4Channel::setAverage(int average)
{
    std::lock_guard lock(m_mutex);
    m_description.average = average;
}

int CT4Channel::getRange() const
{
    std::lock_guard lock(m_mutex);
    return m_description.rangeIndex;
}

void CT4Channel::setRange(int range)
{
    std::lock_guard lock(m_mutex);
    m_description.rangeIndex = range;
}

void CT4Channel::setScaleFactor(float factor)
{
    std::lock_guard lock(m_mutex);
    m_scaleFactor = factor;
}

float CT4Channel::getScaleFactor() const
{
    std::lock_guard lock(m_mutex);
    return m_scaleFactor;
}

void CT4Channel::setFlag(bool flag)
{
    std::lock_guard lock(m_mutex);
    m_flag = flag;
}

bool CT4Channel::getFlag() const
{
    std::lock_guard lock(m_mutex);
    return m_flag;
}

void CT4Channel::setChannelKind(int kind)
{
    std::lock_guard lock(m_mutex);
    m_channelKind = kind;
}

int CT4Channel::getChannelKind() const
{
    std::lock_guard lock(m_mutex);
    return m_channelKind;
}

}  // namespace core
