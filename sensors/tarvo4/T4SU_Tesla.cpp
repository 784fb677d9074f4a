/*
 * Handles the magnetic-field sensor's flux-density channel in dc or ac mode and one of three
 * ranges. The channel asks for calibration blocks 1 to 3; the first record to arrive builds a
 * CT4ValCalFluxDensity and each later one becomes its next set. applyRange sends a range code and
 * a zero value taken from the chosen set's offset, then tells the calculator which set's gain to
 * use.
 */
#include "sensors/tarvo4/T4SU_Tesla.h"

#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4RawValue.h"
#include "sensors/tarvo4/T4SettingValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace magnet {

namespace {

constexpr int kTesla = 49;

}  // namespace

CalibrationCoefficients CT4ValCalFluxDensity::unfilledSet()
{
    return {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -1};
}

CT4ValCalFluxDensity::CT4ValCalFluxDensity(int unit, int gainMode, const CalibrationCoefficients& record)
    : CT4ValueCalculator(unit, gainMode, record)
{
    m_sets.fill(unfilledSet());
    m_sets[0] = record;
}

void CT4ValCalFluxDensity::convertRaw(float& value)
{
    const std::int64_t raw = truncatedRaw(value);
    // Raw 0x8000 gives 32768 × 4920 / 65535 ≈ 2460.04, minus 4920 is -2459.96, so -2.46; raw 65535
    // gives 0 and raw 100 about 0.0075.
    float v = static_cast<float>(static_cast<float>(raw * 4920) / 65535.0);
    if (raw >= 0x8000)
        v -= 4920.0f;
    value = v / 1000.0f;
}

void CT4ValCalFluxDensity::applyGainAndOffset(float& value)
{
    // Only the selected set's gain is applied; its offset reaches the interface as the zero value
    // in applyRange instead.
    value *= m_sets[static_cast<std::size_t>(m_rangeIndex)].gain;
}

void CT4ValCalFluxDensity::applyCalibration(float& value)
{
    value = -value;
}

void CT4ValCalFluxDensity::addCoefficientSet(const CalibrationCoefficients& record)
{
    // m_setCount starts at 1 because the constructor already stored the first record in set 0.
    if (m_setCount >= kSetCount)
        return;
    m_sets[static_cast<std::size_t>(m_setCount++)] = record;
}

CalibrationCoefficients CT4ValCalFluxDensity::getCoefficientSet(int index) const
{
    if (index < 0 || index >= kSetCount)
        return unfilledSet();
    return m_sets[static_cast<std::size_t>(index)];
}

void CT4ValCalFluxDensity::setRangeIndex(int index)
{
    if (index >= 0 && index < kSetCount)
        m_rangeIndex = index;
}

CT4Channel_FluxDensity::CT4Channel_FluxDensity(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kTesla);
    for (int block = 1; block <= CT4ValCalFluxDensity::kSetCount; ++block)
        requestCalibrationBlock(block);
}

void CT4Channel_FluxDensity::setValueCalculator(const CalibrationCoefficients& record)
{
    std::lock_guard lock(m_mutex);
    // The calculator is assigned directly under m_mutex, so a later record extends the existing
    // calculator instead of replacing it.
    if (auto* flux = dynamic_cast<CT4ValCalFluxDensity*>(m_calculator.get()))
        flux->addCoefficientSet(record);
    else
        m_calculator = std::make_unique<CT4ValCalFluxDensity>(kTesla, 1, record);
}

CalibrationCoefficients CT4Channel_FluxDensity::getCoefficientSet(int index) const
{
    std::lock_guard lock(m_mutex);
    if (auto* flux = dynamic_cast<const CT4ValCalFluxDensity*>(m_calculator.get()))
        return flux->getCoefficientSet(index);
    return CT4ValCalFluxDensity::unfilledSet();
}

void CT4Channel_FluxDensity::setRangeIndex(int index)
{
    std::lock_guard lock(m_mutex);
    if (auto* flux = dynamic_cast<CT4ValCalFluxDensity*>(m_calculator.get()))
        flux->setRangeIndex(index);
}

}  // namespace magnet

void CT4SU_Tesla::buildChannels()
{
    addChannel<magnet::CT4Channel_FluxDensity>(m_adapter, 1);
}

void CT4SU_Tesla::activate(bool on)
{
    std::lock_guard lock(m_channelLock);
    CT4Sensor::activate(on);
    // Calls the base setSensorMode, not this class's, so no range code or zero value is sent when
    // activated.
    if (on)
        CT4Sensor::setSensorMode(0);
}

bool CT4SU_Tesla::setSensorMode(int mode)
{
    if ((mode != 0 && mode != 1) || mode == getSensorMode())
        return false;
    std::lock_guard lock(m_channelLock);
    CT4Sensor::setSensorMode(mode);
    applyRange(m_rangeIndex);
    return true;
}

bool CT4SU_Tesla::setSensorModeByName(const std::string& name)
{
    if (name == "ac")
        return setSensorMode(1);
    if (name == "dc")
        return setSensorMode(0);
    return false;
}

void CT4SU_Tesla::applyRange(int range)
{
    std::lock_guard lock(m_channelLock);
    // Range 2 is code 3 in dc and code 6 in ac.
    const int code = getSensorMode() == 1 ? range + 4 : range + 1;
    auto* channel = dynamic_cast<magnet::CT4Channel_FluxDensity*>(getChannel(0));
    const CalibrationCoefficients set =
        channel ? channel->getCoefficientSet(range) : magnet::CT4ValCalFluxDensity::unfilledSet();
    // The command carries a 16-bit value: an offset no block holds is kept inside it.
    const float offset = std::isfinite(set.offset) ? std::clamp(set.offset, -65536.0f, 65536.0f) : 0.0f;
    // The interface's zero sits at 8192: an offset of -100 sends 8092, and 60000 would pass 0xFFFF
    // and goes out as 65535.
    const int zero = std::clamp(static_cast<int>(offset) + 8192, 0, 0xFFFF);

    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (auto* adapter = dynamic_cast<IT4Adapter*>(held.get())) {
        // The range code goes before its zero command; an adapter that is gone or is no IT4Adapter
        // gets neither, yet the calculator still switches set.
        adapter->setSensorChannelRange(1, 255, code);
        adapter->setSensorCommand(1, 255, zero);
    }
    if (channel)
        channel->setRangeIndex(range);
}

void CT4SU_Tesla::applySettingsDiff(const pt::ptree& diff)
{
    // The mode and ranges are checked, and the channel changes read, before anything is applied,
    // so a throw leaves the sensor unchanged.
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const int mode = t4setting::wholeNumber(diff, "additional.mode", -1, -1, 1, "the magnetic-field mode");
    checkSettingsDiffs(diff, kRanges);

    std::lock_guard lock(m_channelLock);
    const auto changes = t4setting::readCheckedChanges<ChannelChange>(
        diff, channelField, [this](const pt::ptree& change, int field) { return readChange(change, field); },
        [](int) { return kRangeCount; }, "the magnetic-field range");
    // setSensorMode refuses -1 and the current mode, so in those cases the stored mode stays.
    setSensorMode(mode);
    t4setting::applyCheckedChanges(
        changes, [this](int, int range) { applyRange(range); }, &applyDisplayChange);
}

}  // namespace core
