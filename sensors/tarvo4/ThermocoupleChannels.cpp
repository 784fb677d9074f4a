/*
 * Converts thermocouple readings to °C. Cold-junction channels scale a signed 16-bit reading and
 * apply offset, gain and third factor. Thermocouple channels scale to volts, look the voltage up
 * in a piecewise-linear type K table, then add the linked cold-junction channel's value. Both
 * channel kinds build their calculator when the calibration record arrives.
 */
#include "sensors/tarvo4/ThermocoupleChannels.h"

#include <iterator>

namespace core::su_2t {

namespace {

struct Segment {
    double upTo;      // V, the bound belongs to the segment
    float slope;      // V per °C
    float intercept;  // °C
};

constexpr Segment kTypeK[] = {
    {-0.003554, 2.8e-05f, 31.62f},  {-0.002587, 3.2e-05f, 11.1f},   {-0.001527, 3.5e-05f, 3.856f},
    {-0.000392, 3.8e-05f, 1.0f},    {0.001203, 4.0e-05f, 0.0f},     {0.005735, 4.1e-05f, 0.543f},
    {0.009747, 4.0e-05f, -3.515f},  {0.012209, 4.1e-05f, 2.339f},   {0.018516, 4.2e-05f, 9.41f},
    {0.021924, 4.3e-05f, 19.776f},  {0.02533, 4.3e-05f, 20.544f},   {0.031628, 4.2e-05f, 6.689f},
    {0.035313, 4.1e-05f, -11.439f}, {0.039314, 4.0e-05f, -32.972f}, {0.043211, 3.9e-05f, -58.189f},
    {0.046249, 3.8e-05f, -87.215f}, {0.048838, 3.7e-05f, -120.05f}, {0.051, 3.6e-05f, -156.72f},
    {0.053106, 3.5e-05f, -197.31f},
};
// Used for any voltage above the last table bound; its upTo is never read.
constexpr Segment kAboveTable = {0.0, 3.4e-05f, -242.14f};

// A signed 16-bit reading scaled to ±fullScale / 2.
float signedScaled(float raw, float fullScale)
{
    // Raw values above 32767 wrap negative; with fullScale 312, raw 32768 gives about -156.
    float u = fullScale * raw / 65535.0f;
    if (raw > 32767.0f)
        u -= fullScale;
    return u;
}

}  // namespace

float thermocoupleTemperature(float volts)
{
    const Segment* segment = &kAboveTable;
    // The first row whose bound is at or above the voltage wins, so anything below the first bound
    // uses the first row. For example, 0.001 V selects the 0.001203 row and gives 0.001 / 4e-5 + 0
    // = 25 °C.
    for (const Segment& row : kTypeK) {
        if (static_cast<double>(volts) <= row.upTo) {
            segment = &row;
            break;
        }
    }
    return volts / segment->slope + segment->intercept;
}

void CT4ValCalTemperatureComp::convertRaw(float& value)
{
    value = signedScaled(value, 312.0f);
}

void CT4ValCalTemperatureComp::applyGainAndOffset(float& value)
{
    value = m_offset + m_gain * (value - m_thirdFactor);
}

void CT4ValCalT2Temperature::convertRaw(float& value)
{
    // Raw 100 gives 156 × 100 / 65535 ≈ 0.238 mV, which is 0.000238 V and comes out at about 5.95
    // °C.
    const float volts = signedScaled(value, 156.0f) / 1000.0f;
    value = thermocoupleTemperature(volts);
}

void CT4ValCalT2Temperature::applyGainAndOffset(float& value)
{
    CT4ValueCalculator::applyGainAndOffset(value);
    // With no compensation channel linked, the temperature stays uncompensated.
    if (m_compensation)
        value += m_compensation->getValue();
}

CT4Channel_TemperatureComp::CT4Channel_TemperatureComp(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(t4temperature::kCelsius);
    // This constructor installs no calculator; one arrives only through setValueCalculator, and
    // each new record replaces the previous one.
    requestCalibration();
}

void CT4Channel_TemperatureComp::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalTemperatureComp>(t4temperature::kCelsius, 1, record.offset,
                                                                 record.gain, record.thirdFactor, 1.0f, 0.0f));
}

CT4ChannelT2_Temperature::CT4ChannelT2_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber,
                                                   CT4Channel_TemperatureComp* compensation)
    : CT4TemperatureChannel(std::move(adapter), channelNumber), m_compensation(compensation)
{
    setUnit(t4temperature::kCelsius);
    requestCalibration();
}

void CT4ChannelT2_Temperature::setValueCalculator(const CalibrationCoefficients& record)
{
    auto calculator = std::make_unique<CT4ValCalT2Temperature>(t4temperature::kCelsius, 1, record);
    calculator->setCompensationChannel(m_compensation);
    installCalculator(std::move(calculator));
}

}  // namespace core::su_2t
