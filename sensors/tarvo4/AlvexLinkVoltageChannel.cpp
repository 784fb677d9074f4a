/*
 * Turns a voltage reading into volts. Each reading carries its own range code above the 12 count
 * bits, and a ten-float record holds one gain and offset pair per range code 1 to 5. At
 * construction the channel installs a calculator with the default record. setRangeCalibration
 * later replaces that calculator with one built from the delivered record and keeps the unit.
 * calculateValue runs the calculator under the channel mutex and adds the tare shift. getValue
 * scales the stored volts by 1000 while the unit is kMillivolt.
 */
#include "sensors/tarvo4/AlvexLinkVoltageChannel.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace core::vsu_alvex {

namespace {

constexpr int kVolt = 11;
constexpr int kMillivolt = 16;
// Full scale in V of range codes 1 to 5.
constexpr float kFullScale[5] = {35.0242729f, 12.3493176f, 1.23373497f, 0.121832244f, 0.0122502688f};
constexpr float kPerCount = 0.00048828125f;  // 1 / 2048

}  // namespace

AlvexCalibrationRecord defaultRecord()
{
    return {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
}

AlvexCalibrationRecord usableRecord(const AlvexCalibrationRecord& record)
{
    // Only a record whose floats are all NaN counts as erased. A record with a single NaN among
    // numbers is kept whole, NaN included.
    const bool erased = std::all_of(record.begin(), record.end(), [](float value) { return std::isnan(value); });
    return erased ? defaultRecord() : record;
}

std::vector<ChannelRange> rangeTable(int autoUnit, std::initializer_list<FixedRange> fixed)
{
    // Auto always comes first, so the rangeIndex 0 set by the voltage channel selects it. The
    // fixed ranges follow in the order given.
    std::vector<ChannelRange> table{{"Auto", autoUnit, -10.0f, 10.0f, 1e-7f}};
    for (const FixedRange& range : fixed)
        table.push_back({range.label, range.unit, -range.bound, range.bound, 1e-6f});
    return table;
}

AlvexLinkSonderWurstChannel::AlvexLinkSonderWurstChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
}

CT4ValueCalculator_Voltage::CT4ValueCalculator_Voltage(const AlvexCalibrationRecord& record)
    : CT4ValueCalculator(kVolt, 1, 1.0f, 2.0f, 3.0f, 1.0f, 0.0f), m_record(usableRecord(record))
{
}

float CT4ValueCalculator_Voltage::calculateRanged(float& value, int channelNumber)
{
    // truncatedRaw turns a non-finite or out-of-range reading into 0, so this cast always sees a
    // defined integer.
    const auto r = static_cast<std::uint32_t>(truncatedRaw(value));
    // Channel 3 carries the code's third bit in bit 15.
    const unsigned code = channelNumber == 3 ? ((r >> 12) & 3u) + 4u * ((r >> 15) & 1u) : (r >> 12) & 7u;
    const unsigned count = r & 0xFFFu;
    // Counts from 2048 up are negative. 4000 gives -95, 4095 gives 0 and 2048 gives -2047.
    const float e = count < 2048 ? static_cast<float>(count) : static_cast<float>(count) - 4095.0f;
    float v = e;
    if (code >= 1 && code <= 5) {
        // Code c reads its gain at record index 2(c-1) and its offset at the next index, so code 3
        // uses indices 4 and 5.
        const float gain = m_record[2 * (code - 1)];
        const float offset = m_record[2 * (code - 1) + 1];
        // Example: code 2, count 1024 and gain 1 give 1024 × 12.3493176 / 2048 = 6.1746588 V
        // before the offset.
        const float scaled = e * kFullScale[code - 1] * kPerCount * gain;
        double offsetTerm = 0.0;
        // The offset is skipped whenever m_range is 2 and record index 1 (code 1's offset) is
        // positive, whatever this reading's code is.
        if (!(m_range == 2 && m_record[1] > 0.0f))
            offsetTerm = code <= 2 ? offset : offset / 1000.0f;
        // The sum is formed in double and rounded to float once.
        v = static_cast<float>(static_cast<double>(scaled) + offsetTerm);
    }
    value = v;
    // applyGainAndOffset is empty in this calculator, so only the calibration stage still changes
    // the value.
    applyGainAndOffset(value);
    applyCalibration(value);
    return value;
}

CT4ChannelAX_Voltage::CT4ChannelAX_Voltage(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : AlvexLinkSonderWurstChannel(std::move(adapter), channelNumber)
{
    installCalculator(std::make_unique<CT4ValueCalculator_Voltage>(defaultRecord()));
    ChannelDescription description = getDescription();
    description.name = "voltage";
    description.symbol = "U";
    description.dataSymbol = "/t{101}";
    description.average = 1;
    description.units = {kVolt, kMillivolt};
    description.ranges =
        rangeTable(kVolt, {{"30", kVolt, 30.0f}, {"10", kVolt, 10.0f}, {"1", kVolt, 1.0f}, {"10", kMillivolt, 10.0f},
                           {"1", kMillivolt, 1.0f}});
    description.rangeIndex = 0;
    setDescription(description);
    setUnit(kVolt);
}

float CT4ChannelAX_Voltage::calculateValue(float raw)
{
    std::lock_guard lock(m_mutex);
    // Any other kind of calculator, or none, returns the raw reading unconverted and leaves
    // m_currentValue as it was.
    auto* calculator = dynamic_cast<CT4ValueCalculator_Voltage*>(m_calculator.get());
    if (!calculator)
        return raw;
    float value = raw;
    m_currentValue = calculator->calculateRanged(value, getChannelNumber()) + m_tareShift;
    return m_currentValue;
}

float CT4ChannelAX_Voltage::getValue() const
{
    std::lock_guard lock(m_mutex);
    // When a calculator is installed, its unit wins over the channel's m_unit.
    const int unit = m_calculator ? m_calculator->getUnit() : m_unit;
    return unit == kMillivolt ? m_currentValue * 1000.0f : m_currentValue;
}

void CT4ChannelAX_Voltage::setRangeCalibration(const AlvexCalibrationRecord& record)
{
    std::lock_guard lock(m_mutex);
    // The new calculator keeps the channel's unit.
    const int unit = m_calculator ? m_calculator->getUnit() : m_unit;
    // The previous calculator and its record are dropped here.
    m_calculator = std::make_unique<CT4ValueCalculator_Voltage>(record);
    m_calculator->setUnit(unit);
}

void CT4ChannelAX_Voltage::setTare(bool on)
{
    std::lock_guard lock(m_mutex);
    if (!m_calculator)
        return;
    if (on) {
        // The shift accumulates. A tare at 2 V gives a shift of -2. A second tare while the tared
        // reading is 0.5 gives a shift of -2.5 and an offset of 2.5.
        m_tareShift -= m_currentValue;
        m_tareOffset = -m_tareShift;
        m_tared = true;
    } else if (m_tared) {
        // Reached only after a tare, so untaring an untared channel changes nothing.
        m_tareShift = 0.0f;
        m_tareOffset = 0.0f;
        m_tared = false;
    }
}

}  // namespace core::vsu_alvex
