/*
 * Converts CO2 readings to ppm. The standard channel applies a cubic polynomial to the raw value.
 * The 60K channel applies a quadratic to the reading divided by 10000, less the third factor. The
 * standard channel divides ppm by 10000 while its unit is kVolumePercent. The standard unit keeps
 * interface channels 0 and 1 on after activation and counts the extra interface channel in its
 * totals. It also reads raw rows itself and converts only the first column of each row through
 * channel index 0.
 */
#include "sensors/tarvo4/T4SU_CO2.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <cstdint>

namespace core {

namespace {

constexpr int kPpm = 39;
constexpr int kVolumePercent = 53;
// Interface channels 0 (the reading) and 1 (unused), on from activation.
constexpr int kRawMask = 0b11;

}  // namespace

namespace su_co2 {

void CT4ValCalCO2::convertRaw(float& value)
{
    const float x = value;
    value = x * -67.5795f + (x * x * 0.018303733f + x * (x * x) * -1.69875e-6f) + 85535.87f;
}

CT4Channel_CO2::CT4Channel_CO2(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kPpm);
    requestCalibration();
}

float CT4Channel_CO2::getValue() const
{
    const float value = CT4Channel::getValue();
    return getUnit() == kVolumePercent ? value / 10000.0f : value;
}

void CT4Channel_CO2::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalCO2>(kPpm, 1, record));
}

}  // namespace su_co2

namespace su_co2_60K {

void CT4ValCalCO2_60K::convertRaw(float& value)
{
    // Example with third factor 0: a reading of 5000 gives d = 0.5, so the result is 123312 -
    // 115575.5 + 27149.75 = 34886.25.
    const float d = value / 10000.0f - m_thirdFactor;
    value = ((d * -231151.0f) + (d * d * 108599.0f)) + 123312.0f;
}

CT4Channel_CO2_60K::CT4Channel_CO2_60K(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kPpm);
    // Calibration comes from block 1 whatever the channel's number.
    requestCalibrationBlock(1);
}

void CT4Channel_CO2_60K::setValueCalculator(const CalibrationCoefficients& record)
{
    // Only the record's offset, gain and third factor reach this calculator. The last two
    // arguments are fixed at 1 and 0.
    installCalculator(
        std::make_unique<CT4ValCalCO2_60K>(kPpm, 1, record.offset, record.gain, record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_co2_60K

void CT4SU_CO2_60K::buildChannels()
{
    addChannel<su_co2_60K::CT4Channel_CO2_60K>(m_adapter, 1);
}

void CT4SU_CO2::buildChannels()
{
    addChannel<su_co2::CT4Channel_CO2>(m_adapter, 1);
}

void CT4SU_CO2::activate(bool on)
{
    CT4Sensor::activate(on);
    if (!on)
        return;
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    // The mask is sent only through an IT4Adapter, but the active set below is stored in every
    // case.
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->setSensorChannelMask(0, kRawMask);
    // What the interface now sends is what readValues expects.
    setActiveChannels(kRawMask);
}

int CT4SU_CO2::getChannelCount(int withInterfaceChannels)
{
    std::lock_guard lock(m_channelLock);
    // With interface channels, the count is one more than the list, which holds only the CO2
    // channel.
    return static_cast<int>(m_channels.size()) + (withInterfaceChannels ? 1 : 0);
}

int CT4SU_CO2::getActiveChannelCount(int withInterfaceChannels)
{
    std::lock_guard lock(m_channelLock);
    if (withInterfaceChannels)
        return m_activeChannelCount;
    // Without interface channels, every listed channel counts as active once any raw channel is.
    return m_activeChannelCount > 0 ? static_cast<int>(m_channels.size()) : 0;
}

void CT4SU_CO2::setChannelMask(int port, int mask)
{
    // Only bit 0 of the request matters. Mask 1 sends 3, while mask 0 or 2 sends 1, so raw channel
    // 0 stays on.
    CT4Sensor::setChannelMask(port, 2 * (mask & 1) + 1);
}

int CT4SU_CO2::readValues()
{
    // Cleared first, so an early return reports no samples.
    m_sampleCount = 0;
    int perSample = 0;
    {
        std::lock_guard lock(m_channelLock);
        if (m_channels.empty())
            return -1;
        // The row width is the active raw channel count, capped at kActiveListSize.
        perSample = std::min(m_activeChannelCount, kActiveListSize);
    }
    int firstSampleIndex = -1;
    // A negative count is an error and goes straight back to the caller.
    const int samples = readRawRows(perSample, firstSampleIndex);
    if (samples < 0)
        return samples;
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();

    for (int s = 0; s < samples; ++s) {
        // Each row is perSample values wide and only its first column is used. With two active
        // channels, raw[0], raw[2] and so on are read.
        float value = static_cast<float>(raw[s * perSample]);
        // Every row is converted with firstSampleIndex as its status.
        convertChannelValue(0, value, firstSampleIndex);
        converted[s] = value;
    }
    m_sampleCount = samples;
    return firstSampleIndex;
}

void CT4SU_CO2::convertChannelValue(int channelIndex, float& value, int status)
{
    // Only channel index 0 is converted. Any other index leaves the value as read.
    if (channelIndex == 0)
        CT4Sensor::convertChannelValue(0, value, status);
}

}  // namespace core
