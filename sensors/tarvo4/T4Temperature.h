#pragma once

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

}  // namespace core::t4temperature
