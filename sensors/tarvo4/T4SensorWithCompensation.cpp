/*
 * Keeps the cold-junction compensation channel outside the channel list and translates between
 * front-end list positions and interface channel numbers, where interface channel 0 is the
 * compensation reading. Masks go to the interface shifted up one bit with bit 0 set, and the
 * stored active count leaves the compensation channel out. readValues converts each row in
 * interface order, compensation first, and keeps only the unit's own values. Several methods take
 * m_channelLock while the same thread already holds it (readValues through getActiveChannelCount
 * and convertChannelValue), so the lock has to allow re-entry.
 */
#include "sensors/tarvo4/T4SensorWithCompensation.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <array>

namespace core {

CT4SensorWithCompensation::~CT4SensorWithCompensation()
{
    // Qualified so that this class's version runs, freeing the thermocouple channels before the
    // compensation channel they refer to.
    CT4SensorWithCompensation::clearChannels();
}

su_2t::CT4Channel_TemperatureComp* CT4SensorWithCompensation::createCompensationChannel()
{
    std::lock_guard lock(m_channelLock);
    // Any earlier compensation channel is destroyed here.
    m_compensation = std::make_unique<su_2t::CT4Channel_TemperatureComp>(m_adapter, 1);
    return m_compensation.get();
}

su_2t::CT4Channel_TemperatureComp* CT4SensorWithCompensation::addThermocouples()
{
    auto* compensation = createCompensationChannel();
    // Both thermocouples get the same compensation pointer, so that channel must outlive them,
    // which the order in clearChannels keeps.
    addChannel<su_2t::CT4ChannelT2_Temperature>(m_adapter, 2, compensation);
    addChannel<su_2t::CT4ChannelT2_Temperature>(m_adapter, 3, compensation);
    return compensation;
}

su_2t::CT4Channel_TemperatureComp* CT4SensorWithCompensation::getCompensationChannel()
{
    std::lock_guard lock(m_channelLock);
    return m_compensation.get();
}

void CT4SensorWithCompensation::clearChannels()
{
    std::lock_guard lock(m_channelLock);
    CT4Sensor::clearChannels();
    m_compensation.reset();
}

int CT4SensorWithCompensation::getChannelCount(int withCompensation)
{
    std::lock_guard lock(m_channelLock);
    // For example, with two listed channels the answer is 3 with the flag while active, and 2
    // without the flag or while inactive.
    return static_cast<int>(m_channels.size()) + (withCompensation && m_active ? 1 : 0);
}

int CT4SensorWithCompensation::getActiveChannelCount(int withCompensation)
{
    std::lock_guard lock(m_channelLock);
    return m_activeChannelCount + (withCompensation && m_active ? 1 : 0);
}

int CT4SensorWithCompensation::setActiveChannels(int mask)
{
    std::lock_guard lock(m_channelLock);
    // The base counts the compensation bit too: front mask 0b11 is sent as 0b111, the base answers
    // 3 and 2 is stored.
    const int withCompensation = CT4Sensor::setActiveChannels(mask);
    m_activeChannelCount = withCompensation - 1;
    return withCompensation;
}

// For example, front mask 0b101 reaches the interface as 0b1011.
void CT4SensorWithCompensation::setChannelMask(int port, int mask)
{
    // Unsigned, so that no front-end mask overflows.
    CT4Sensor::setChannelMask(port, static_cast<int>((static_cast<unsigned>(mask) << 1) | 1u));
}

int CT4SensorWithCompensation::readChannelMask()
{
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get());
    // Without a Tarvo4 interface it answers -1 and leaves the active list as it is; otherwise
    // interface mask 0b111 is reported as 0b11.
    if (!tarvo4)
        return -1;
    const int mask = tarvo4->getSensorChannelMask();
    setActiveChannels(mask);
    return mask >> 1;
}

int CT4SensorWithCompensation::getActiveChannelPosition(int channelIndex)
{
    std::lock_guard lock(m_channelLock);
    // The list still holds the compensation channel; the stored count does not.
    const int listed = std::min(m_activeChannelCount + 1, kActiveListSize);
    // Entries are compared with channelIndex + 1 and the slot found is shifted down by one, since
    // slot 0 holds the compensation channel: a value of 2 in slot 2 gives position 1; no match
    // gives -2.
    for (int i = 0; i < listed; ++i)
        if (m_activeChannels[i] == channelIndex + 1)
            return i - 1;
    return -2;
}

int CT4SensorWithCompensation::readValues()
{
    int perRow = 0;
    std::array<int, kActiveListSize> active{};
    {
        std::lock_guard lock(m_channelLock);
        // perRow includes the compensation value and is capped to the list size.
        perRow = std::min(getActiveChannelCount(1), kActiveListSize);
        // A copy, so the rows are converted with the list as it was when the read began.
        std::copy(m_activeChannels.begin(), m_activeChannels.end(), active.begin());
    }
    // Reset first, so a failed read leaves no samples counted.
    m_sampleCount = 0;
    int firstSampleIndex = -1;
    const int rows = readRawRows(perRow, firstSampleIndex);
    if (rows < 0)
        return rows;
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();
    std::lock_guard lock(m_channelLock);
    for (int r = 0; r < rows; ++r) {
        // The compensation value comes first, so this row's thermocouple
        // values use this row's cold-junction temperature.
        for (int j = 0; j < perRow; ++j) {
            float value = static_cast<float>(raw[r * perRow + j]);
            convertChannelValue(active[j], value, firstSampleIndex);
            if (j > 0)
                converted[r * (perRow - 1) + (j - 1)] = value;
        }
    }
    // Counts values, not rows.
    m_sampleCount = rows * (perRow - 1);
    return firstSampleIndex;
}

void CT4SensorWithCompensation::convertChannelValue(int channelIndex, float& value, int)
{
    std::lock_guard lock(m_channelLock);
    // While inactive, the value stays raw.
    if (!m_active)
        return;
    if (channelIndex == 0) {
        if (m_compensation)
            m_compensation->calculateValue(value);
        return;
    }
    // Interface channel n is list position n - 1; for an unknown channel the value stays raw.
    CT4Channel* channel = getChannel(channelIndex - 1);
    if (!channel)
        return;
    channel->calculateValue(value);
    value = channel->getValue();
}

// position is a list position; the calibration is stored at the interface channel given by
// calibrationChannel. The answer is 0 when inactive, when there is no such channel or when the
// adapter is gone, and otherwise the adapter's answer. The channel's own offset and gain are set
// before the values are sent.
int CT4SensorWithCompensation::calibrateOffsetAndGain(int position, float offset, float gain)
{
    if (!m_active)
        return 0;
    CT4Channel* channel = getChannel(position);
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (!channel || !adapter)
        return 0;
    channel->setOffsetAndGain(offset, gain);
    return adapter->setCalibrationValues(1, calibrationChannel(position), offset, gain);
}

}  // namespace core
