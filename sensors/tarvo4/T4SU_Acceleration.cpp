#include "sensors/tarvo4/T4SU_Acceleration.h"

#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace core {

namespace {

constexpr int kAxisMask = 0b111;

// Full scale in g of the 16-bit axes, by variant; a variant outside the
// table reads the nearest entry.
float fullScale(int variant)
{
    constexpr float kFullScale[] = {2.0f, 4.0f, 8.0f};
    return kFullScale[std::clamp(variant, 0, 2)];
}

// A 16-bit axis reading in g: above 32767 it is negative (65535 less), and
// the second axis is inverted. An axis other than 1 to 3 is left as read.
void fullScaleAxis(float& value, int direction, int variant)
{
    float divisor;
    if (direction == 1 || direction == 3)
        divisor = 32767.0f;
    else if (direction == 2)
        divisor = -32767.0f;
    else
        return;
    const float r = value > 32767.0f ? value - 65535.0f : value;
    value = fullScale(variant) * (r / divisor);
}

}  // namespace

namespace su_acceleration {

void CT4ValCalDirection::convertRaw(float& value)
{
    // Readings no interface sends (not finite or beyond 32 bits) count as 0.
    const std::int64_t r = std::fabs(value) < 2147483648.0f ? static_cast<std::int64_t>(value) : 0;
    float v = r < 4096 ? (std::isfinite(value) ? value : 0.0f) : static_cast<float>(r & 0xFFF) - 4095.0f;
    v /= m_variant == 0 ? 1024.0f : 341.0f;
    value = m_direction == 2 ? -v : v;
}

}  // namespace su_acceleration

void su_acceleration_8G::CT4ValCalDirection_8G::convertRaw(float& value)
{
    fullScaleAxis(value, m_direction, m_variant);
}

void trekko_accel::CT4ValCaltrekkoAcceleration::convertRaw(float& value)
{
    fullScaleAxis(value, m_direction, m_variant);
}

template <class Unit, class Channel>
void CT4AccelerationUnit<Unit, Channel>::activate(bool on)
{
    CT4Sensor::activate(on);
    if (!on)
        return;
    const std::shared_ptr<CAdapter> held = this->m_adapter.lock();
    if (auto* adapter = dynamic_cast<IT4Adapter*>(held.get())) {
        adapter->setSensorChannelMask(0, kAxisMask);
        adapter->setSensorChannelRange(1, 0, 1);
    }
    // Stored only: range code 1 has just been sent. The calculators of
    // channels kept from an earlier activation go back to 2 g as well.
    CT4Sensor::setSensorMode(0);
    std::lock_guard lock(this->m_channelLock);
    onSensorModeChanged(0);
}

template <class Unit, class Channel>
void CT4AccelerationUnit<Unit, Channel>::buildChannels()
{
    for (int number = 1; number <= 3; ++number)
        this->template addChannel<Channel>(this->m_adapter, number);
}

template <class Unit, class Channel>
void CT4AccelerationUnit<Unit, Channel>::onSensorModeChanged(int mode)
{
    for (const auto& channel : this->m_channels)
        if (channel)
            channel->setCalculatorVariant(mode);
}

template class CT4AccelerationUnit<CT4SU_Acceleration, su_acceleration::CT4Channel_AccelerationDirection>;
template class CT4AccelerationUnit<CT4SU_Acceleration_8G, su_acceleration_8G::CT4Channel_AccelerationDirection_8G>;
template class CT4AccelerationUnit<CT4SU_TrekkoAcceleration, trekko_accel::CT4Channel_trekkoAcceleration>;

}  // namespace core
