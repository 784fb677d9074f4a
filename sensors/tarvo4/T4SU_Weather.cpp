/*
 * Gives each weather channel its presentation from one fixed table entry and configures the
 * weather unit itself: name, icon, a fixed rate of one sample per second, colour and five channels
 * numbered 1 to 5. A channel's constructor first lets its fixed-unit base set it up, then describe
 * overwrites the description with the entry's name, symbols, unit list and single range.
 * Temperature alone gets a raw conversion of its own. When the unit is activated it also asks the
 * interface to switch on all five quantities.
 */
#include "sensors/tarvo4/T4SU_Weather.h"

#include "core/T4Adapter.h"

#include <string>
#include <vector>

namespace core {

namespace su_weather {

namespace {

// One channel's presentation: units is the list of unit codes offered, range the only range the
// channel gets.
struct Display {
    const char* name;
    const char* symbol;
    const char* dataSymbol;
    std::vector<int> units;
    ChannelRange range;
};

const Display kPressure{"pressure", "p", "/t{101}", {29, 35}, {"10..1100", 20, 10.0f, 1100.0f, 0.1f}};
const Display kTemperature{"temperature", "T", "/t{101}", {8, 10, 9}, {"-10..125", 20, -10.0f, 125.0f, 0.1f}};
const Display kHumidity{"humidity", "RH", "/t{102}", {30}, {"-5000..5000", 32, -5000.0f, 5000.0f, 0.1f}};
const Display kIlluminance{"brightness", "E", "/t{101}", {31}, {"0..100000", 20, 0.0f, 100000.0f, 1.0f}};
const Display kAltitude{"altitude", "A", "/t{101}", {32}, {"-5000..5000", 32, -5000.0f, 5000.0f, 1.0f}};

// Starts from the channel's current description, so any field that Display does not carry keeps
// its value; the range list is replaced by one entry, which makes 0 the only valid range index.
void describe(CT4Channel& channel, const Display& display)
{
    ChannelDescription description = channel.getDescription();
    description.name = display.name;
    description.symbol = display.symbol;
    description.dataSymbol = display.dataSymbol;
    description.units = display.units;
    description.ranges = {display.range};
    description.rangeIndex = 0;
    channel.setDescription(description);
}

}  // namespace

// The raw word arrives as an unsigned 16-bit number; above 32767 it is the negative half, so 65535
// becomes -1 and 32768 becomes -32768, while 32767 and below pass unchanged.
void CT4ValCalWeatherTemperature::convertRaw(float& value)
{
    if (value > 32767.0f)
        value -= 65536.0f;
}

CT4ChannelWeather_Pressure::CT4ChannelWeather_Pressure(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    // Runs after the base constructor, so the table entry replaces whatever description the base
    // left.
    describe(*this, kPressure);
}

CT4ChannelWeather_Temperature::CT4ChannelWeather_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    describe(*this, kTemperature);
}

CT4Channel_Humidity::CT4Channel_Humidity(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    describe(*this, kHumidity);
}

CT4Channel_Iluminance::CT4Channel_Iluminance(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    describe(*this, kIlluminance);
}

CT4Channel_Altitude::CT4Channel_Altitude(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    describe(*this, kAltitude);
}

}  // namespace su_weather

CT4SU_Weather::CT4SU_Weather(std::shared_ptr<CAdapter> adapter) : CT4Unit(std::move(adapter))
{
    m_name = "weather";
    m_iconPath = "img/layout/icons/sensors/SU_Weather.svg";
    // With kMaxRate also 1, the lowest, default and highest rates are equal, so the rate cannot be
    // changed.
    m_minRate = 1.0f;
    m_defaultRate = 1.0f;
    m_color = 0xABC837;
}

void CT4SU_Weather::activate(bool on)
{
    // The base activation comes first; when switching off, nothing more is done.
    CT4Sensor::activate(on);
    if (!on)
        return;
    // All five quantities; the answer is not needed.
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    // If the adapter is gone or is not a Tarvo4 interface, no mask is sent; 0x1F sets bits 0 to 4,
    // one bit for each of the channels 1 to 5.
    if (auto* adapter = dynamic_cast<IT4Adapter*>(held.get()))
        adapter->setSensorChannelMask(0, 0x1F);
}

void CT4SU_Weather::buildChannels()
{
    // The order of the calls gives list positions 0 to 4 to channel numbers 1 to 5.
    addChannel<su_weather::CT4ChannelWeather_Pressure>(m_adapter, 1);
    addChannel<su_weather::CT4ChannelWeather_Temperature>(m_adapter, 2);
    addChannel<su_weather::CT4Channel_Humidity>(m_adapter, 3);
    addChannel<su_weather::CT4Channel_Iluminance>(m_adapter, 4);
    addChannel<su_weather::CT4Channel_Altitude>(m_adapter, 5);
}

}  // namespace core
