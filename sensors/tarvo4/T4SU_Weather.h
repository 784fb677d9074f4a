#pragma once

#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4FixedUnitChannel.h"
#include "sensors/tarvo4/T4SensorUnit.h"
#include "sensors/tarvo4/T4Temperature.h"

namespace core {

namespace su_weather {

// Pressure, humidity, illuminance and altitude arrive as the value itself:
// the raw word passes to the common stages unchanged.
class CT4ValCalWeatherPressure : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
};

class CT4ValCalHumidity : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
};

class CT4ValCalIluminance : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
};

class CT4ValCalAltitude : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;
};

// A 16-bit two's-complement reading.
class CT4ValCalWeatherTemperature : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// Every channel carries its name, symbol, data symbol, unit list and one
// range; the calibration block is its number.

// hPa (29, or 35); the block's calibration gain is not used.
class CT4ChannelWeather_Pressure : public CT4FixedUnitChannel<CT4ValCalWeatherPressure, 29, BlockGain::one> {
public:
    CT4ChannelWeather_Pressure(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// °C, shown in °C, °F or K; the block's calibration gain is not used.
class CT4ChannelWeather_Temperature
    : public CT4FixedUnitChannel<CT4ValCalWeatherTemperature, t4temperature::kCelsius, BlockGain::one,
                                 t4temperature::CT4TemperatureChannel> {
public:
    CT4ChannelWeather_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// Relative humidity in % (30); the block's calibration gain is not used.
class CT4Channel_Humidity : public CT4FixedUnitChannel<CT4ValCalHumidity, 30, BlockGain::one> {
public:
    CT4Channel_Humidity(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// lx (31).
class CT4Channel_Iluminance : public CT4FixedUnitChannel<CT4ValCalIluminance, 31> {
public:
    CT4Channel_Iluminance(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

// m (32).
class CT4Channel_Altitude : public CT4FixedUnitChannel<CT4ValCalAltitude, 32> {
public:
    CT4Channel_Altitude(std::shared_ptr<CAdapter> adapter, int channelNumber);
};

}  // namespace su_weather

// Weather station. Sensor id 6, one sample per second; pressure,
// temperature, humidity, illuminance and altitude (numbers 1 to 5), all five
// switched on at the interface when activated.
class CT4SU_Weather : public CT4Unit<CT4SU_Weather, CT4Sensor> {
public:
    static constexpr int kSensorId = 6;
    static constexpr float kMaxRate = 1.0f;

    explicit CT4SU_Weather(std::shared_ptr<CAdapter> adapter);

    void activate(bool on) override;

protected:
    void buildChannels() override;
};

}  // namespace core
