#pragma once

#include "core/T4Channel.h"
#include "core/T4ValueCalculator.h"

#include <mutex>

namespace core::t4temperature {

constexpr int kCelsius = 8;
constexpr int kKelvin = 9;
constexpr int kFahrenheit = 10;

// A temperature kept in °C, shown in the channel's unit (°F, K, else °C).
inline float inUnit(float celsius, int unit)
{
    if (unit == kFahrenheit)
        return celsius * 1.8f + 32.0f;
    if (unit == kKelvin)
        return celsius + 273.15f;
    return celsius;
}

// A channel whose temperature is kept in °C and shown in its unit.
class CT4TemperatureChannel : public CT4Channel {
public:
    using CT4Channel::CT4Channel;

    float getValue() const override
    {
        std::lock_guard lock(m_mutex);
        return inUnit(m_currentValue, m_calculator ? m_calculator->getUnit() : m_unit);
    }
};

}  // namespace core::t4temperature
