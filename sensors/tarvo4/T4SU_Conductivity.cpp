/*
 * Converts conductivity-probe words into µS and °C and gives both conductivity units their shared
 * settings handling. A settings diff either runs a calibration and stops, or checks every range
 * change and then lets the base apply the fields, with range changes diverted into
 * setMeasuringRange. The range reaches the conductance calculator as a divisor of 1 or 1000.
 */
#include "sensors/tarvo4/T4SU_Conductivity.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4RawValue.h"

#include <cmath>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_conductivity {

void CT4ValCalConductivity::convertRaw(float& value)
{
    static constexpr float kDecades[] = {0.1f, 1.0f, 10.0f, 100.0f};
    const std::int64_t word = truncatedRaw(value);
    // Example: word 0x8064 has decade bits 2 (×10) and magnitude 100, so it gives 1000 µS with
    // divisor 1, or 1 with divisor 1000.
    const float magnitude = static_cast<float>(word & 0x3FFF);
    value = magnitude * kDecades[(word >> 14) & 3] / static_cast<float>(m_divisor);
}

void CT4ValCalConductivity::setDivisor(int divisor)
{
    // A zero or negative divisor leaves the old one, so the division never sees zero.
    if (divisor > 0)
        m_divisor = divisor;
}

void CT4ValCalTemperature::convertRaw(float& value)
{
    // Raw 250 gives 25 - 20 = 5 °C.
    value = value / 10.0f + -20.0f;
}

void CT4ConductanceChannel::setDivisor(int divisor)
{
    std::lock_guard lock(m_mutex);
    // A calculator installed later starts again at divisor 1, since the divisor lives in the
    // calculator.
    if (auto* calculator = dynamic_cast<CT4ValCalConductivity*>(m_calculator.get()))
        calculator->setDivisor(divisor);
}

CT4Channel_Conductivity::CT4Channel_Conductivity(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, kMicrosiemens)
{
}

float CT4Channel_Conductivity::getValue() const
{
    const float value = CT4Channel::getValue();
    return getUnit() == kMillisiemens ? value * 1000.0f : value;
}

CT4Channel_Temperature::CT4Channel_Temperature(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, t4temperature::kCelsius)
{
}

}  // namespace su_conductivity

namespace conductivityplus {

CT4Channel_ConductivityPlusConductance::CT4Channel_ConductivityPlusConductance(std::shared_ptr<CAdapter> adapter,
                                                                               int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, kMicrosiemens)
{
}

CT4Channel_ConductivityPlusTemperature::CT4Channel_ConductivityPlusTemperature(std::shared_ptr<CAdapter> adapter,
                                                                               int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, t4temperature::kCelsius)
{
}

}  // namespace conductivityplus

namespace {

// The range a change carries, refused unless it is one of the six steps.
int checkedRange(const std::string& text)
{
    const int range = inputLimits::parseIndex(text);
    // The same check guards setMeasuringRange, so both entry points refuse values such as 6 or -1.
    if (range < 0 || range >= CT4ConductivityUnit::kRangeCount)
        throw std::invalid_argument("the measuring range must be a whole number from 0 to 5");
    return range;
}

}  // namespace

bool CT4ConductivityUnit::isRangeChange(const ChannelChange& change)
{
    // The base's order of field tests: only a field that none of the others
    // claims is a range.
    for (const char* earlier : {"sampletype", "tare", "color", "lineThickness", "lineType", "decimalplaces"})
        if (change.fieldHas(earlier))
            return false;
    return change.field != "unit" && change.fieldHas("range");
}

void CT4ConductivityUnit::applySettingsDiff(const pt::ptree& diff)
{
    std::lock_guard lock(m_channelLock);
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1) {
        const CalibrationRequest request = CalibrationRequest::from(diff);
        // A calibration request applies nothing else in the diff: type 1 or point 1 on the
        // conductance channel sets its gain, and any other request takes the common calibration
        // path.
        if ((request.type == 1 || request.point == 1) && request.channelIndex == kConductancePosition)
            calibrateConductanceGain(request);
        else
            calibrateFromRequest(diff);
        return;
    }
    // Every range is checked before the first change is made.
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    if (const auto changes = diff.get_child_optional("diffs")) {
        // This pass only validates, so a bad range in any entry throws before the base applies the
        // first change.
        for (const auto& [key, change] : *changes) {
            const ChannelChange c = readChange(change, channelField);
            if (c.channel && isRangeChange(c))
                checkedRange(c.text);
        }
    }
    CT4Sensor::applySettingsDiff(diff);
}

void CT4ConductivityUnit::applyChange(const pt::ptree& change, int channelField)
{
    const ChannelChange c = readChange(change, channelField);
    if (c.channel && isRangeChange(c))
        setMeasuringRange(checkedRange(c.text));
    else
        CT4Sensor::applyChange(change, channelField);
}

void CT4ConductivityUnit::calibrateConductanceGain(const CalibrationRequest& request)
{
    CT4Channel* channel = getChannel(kConductancePosition);
    if (!channel)
        return;
    const float g = channel->getGain();
    const float o = channel->getOffset();
    // The division by the gain below needs it to be nonzero and finite.
    if (g == 0.0f || !std::isfinite(g))
        throw std::runtime_error("calibration refused: the channel has no valid gain");
    const float s1 = request.target1;
    const float i1 = request.reading1;
    // Example: gain 1, offset 0, target 1000 and reading 800 give a = 200 and a new gain of 1000 /
    // 800 = 1.25; a reading of 0 makes the gain infinite and is refused.
    const float a = s1 - (i1 - o) / g;
    const float gain = s1 / ((1.0f - g) * i1 + i1);
    if (!std::isfinite(a) || !std::isfinite(gain) || gain == 0.0f)
        throw std::runtime_error("calibration refused: the values give no valid gain");
    // The old gain and offset, the point's shift and the shifted reading are kept in the unit
    // before the channel is changed.
    m_savedGain = g;
    m_savedOffset = o;
    m_pointOneOffset = a;
    m_pointOneReading = i1 + a;
    m_calibrationSpare = gain;
    calibrateOffsetAndGain(kConductancePosition, 0.0f, gain);
}

void CT4ConductivityUnit::setMeasuringRange(int range)
{
    checkedRange(std::to_string(range));
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get());
    // Without a Tarvo4 interface nothing is sent and the divisor stays as it was.
    if (!tarvo4)
        return;
    tarvo4->setSensorChannelRange(1, 255, range + 1);
    std::lock_guard lock(m_channelLock);
    auto* conductance = dynamic_cast<su_conductivity::CT4ConductanceChannel*>(getChannel(kConductancePosition));
    if (!conductance)
        return;
    // Ranges 3 to 5 are the sensor's three ranges once more, a thousand times larger.
    const bool larger = range >= 3;
    // Example: range 4 sends sensor range 2 and divisor 1000; range 1 sends sensor range 2 and
    // divisor 1.
    tarvo4->setSensorChannelRange(1, 255, larger ? range - 2 : range + 1);
    conductance->setDivisor(larger ? 1000 : 1);
}

void CT4SU_Conductivity::buildChannels()
{
    // Added in this order, so temperature sits at kTemperaturePosition and conductance at
    // kConductancePosition, the position the calibration and range code look up.
    addChannel<su_conductivity::CT4Channel_Temperature>(m_adapter, 1);
    addChannel<su_conductivity::CT4Channel_Conductivity>(m_adapter, 2);
}

void CT4SU_ConductivityPlus::buildChannels()
{
    addChannel<conductivityplus::CT4Channel_ConductivityPlusTemperature>(m_adapter, 1);
    addChannel<conductivityplus::CT4Channel_ConductivityPlusConductance>(m_adapter, 2);
}

}  // namespace core
