/*
 * Drives a counting tube with a count channel and a tube-voltage channel. The tube voltage is
 * stored as the sensor mode, sent as a command and shown by the voltage channel. Gate modes 1 and
 * 2 sum counts over gates of 10 or 60 samples and show each completed gate's sum. m_gateNumber,
 * m_gateSum and m_gateSamples hold the open gate under m_channelLock and are reset at measuring
 * start and on a gate-mode change. readValues converts each raw cell with its sample's running
 * number, which places it in a gate.
 */
#include "sensors/tarvo4/T4SU_Radioactivity.h"

#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace {

constexpr int kCounts = 51;
constexpr int kVolts = 11;
constexpr int kStartVoltage = 500;
// Interface channels 0 to 2, on from activation.
constexpr int kRawMask = 0b111;
constexpr int kGateModes = 4;

// Samples per gate of a gate mode; 0 where every count is shown.
int gateLength(int mode)
{
    // Modes 0 and 3 give 0, and so does any number outside 0 to 3.
    return mode == 1 ? 10 : mode == 2 ? 60 : 0;
}

IT4Adapter* tarvo4(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IT4Adapter*>(adapter.get());
}

// The integer at the path: nothing when it is missing, INT_MIN when it is
// there but no whole number.
std::optional<int> presentInt(const pt::ptree& tree, const std::string& path)
{
    if (!tree.get_child_optional(path))
        return std::nullopt;
    // INT_MIN lies outside every accepted voltage, so applySettingsDiff refuses a mode that is not
    // a whole number.
    return ptreeExtension::readValue<int>(tree, path, INT_MIN);
}

}  // namespace

namespace su_radioactivity {

CT4Channel_Radioactivity::CT4Channel_Radioactivity(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    // Counts use calibration block 1, and the voltage channel uses block 2.
    requestCalibrationBlock(1);
    setUnit(kCounts);
}

void CT4Channel_Radioactivity::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalRadioactivity>(kCounts, 1, record.offset, record.gain,
                                                               record.thirdFactor, 1.0f, 0.0f));
}

CT4Channel_RadioVoltage::CT4Channel_RadioVoltage(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibrationBlock(2);
}

void CT4Channel_RadioVoltage::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalRadioVoltage>(kVolts, 1, record.offset, record.gain,
                                                              record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_radioactivity

void CT4SU_Radioactivity::buildChannels()
{
    addChannel<su_radioactivity::CT4Channel_Radioactivity>(m_adapter, 1);
    addChannel<su_radioactivity::CT4Channel_RadioVoltage>(m_adapter, 2);
}

void CT4SU_Radioactivity::onMeasuringStarted()
{
    std::lock_guard lock(m_channelLock);
    m_gateNumber = 1;
    m_gateSum = 0.0f;
    m_gateSamples = 0;
}

void CT4SU_Radioactivity::activate(bool on)
{
    CT4Sensor::activate(on);
    if (!on)
        return;
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (IT4Adapter* interface = tarvo4(adapter))
        interface->setSensorChannelMask(0, kRawMask);
    // Sends nothing when 500 V is already the stored mode.
    setTubeVoltage(kStartVoltage);
}

bool CT4SU_Radioactivity::setTubeVoltage(int volts)
{
    std::lock_guard lock(m_voltageMutex);
    // An unchanged voltage returns false and sends no command.
    if (volts < 0 || volts > kMaxTubeVoltage || volts == getSensorMode())
        return false;
    // The base setter stores the voltage as the mode; convertChannelValue shows it on channel
    // index 1.
    CSensor::setSensorMode(volts);
    // E.g. 500 V gives trunc(1751 − 1428.5) = 322, and 0 V gives 1751.
    const int command = static_cast<int>(std::trunc(volts * -2.857 + 1751.0));
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (IT4Adapter* interface = tarvo4(adapter))
        interface->setSensorCommand(1, 0, command);
    return true;
}

void CT4SU_Radioactivity::setGateMode(int mode)
{
    {
        std::lock_guard lock(m_channelLock);
        // Range and gate state change even for a mode outside 0 to 3, which then sends no command.
        if (CT4Channel* counts = getChannel(0))
            counts->setRange(mode);
        // The next sample starts a gate of the new length.
        m_gateSum = 0.0f;
        m_gateSamples = 0;
    }
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    IT4Adapter* interface = tarvo4(adapter);
    if (!interface || mode < 0 || mode >= kGateModes)
        return;
    // Mode 3 sets parameter 2 to 2 and sends no gate length; modes 0 to 2 set it to 0 and send 0,
    // 10 or 60.
    if (mode == 3) {
        interface->setSensorCommand(1, 2, 2);
        return;
    }
    interface->setSensorCommand(1, 2, 0);
    interface->setSensorCommand(1, 1, gateLength(mode));
}

void CT4SU_Radioactivity::applySettingsDiff(const pt::ptree& diff)
{
    const std::optional<int> volts = presentInt(diff, "additional.mode");
    // -1 passes this check and setTubeVoltage then refuses it, leaving the voltage as it is.
    if (volts && *volts != -1 && (*volts < 0 || *volts > kMaxTubeVoltage))
        throw std::invalid_argument("tube voltage refused: a whole number of volts from 0 to " +
                                    std::to_string(kMaxTubeVoltage) + " is needed");
    checkSettingsDiffs(diff, kRanges);

    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    std::lock_guard lock(m_channelLock);
    std::vector<ChannelChange> changes;
    if (const auto entries = diff.get_child_optional("diffs")) {
        for (const auto& entry : *entries) {
            ChannelChange change = readChange(entry.second, channelField);
            if (!change.channel)
                continue;
            // Every gate mode is checked before any change, so one refused entry leaves all
            // settings unchanged.
            if (change.field != "unit" && change.fieldHas("range") &&
                (change.number < 0 || change.number >= kGateModes))
                throw std::invalid_argument("gate mode refused: 0 to 3 is needed");
            changes.push_back(std::move(change));
        }
    }

    // The voltage goes first, then each channel change in the order of diffs.
    if (volts)
        setTubeVoltage(*volts);
    for (const ChannelChange& change : changes) {
        if (change.field == "unit") {
            change.channel->setUnit(change.number);
        } else if (change.fieldHas("range")) {
            change.channel->setRange(change.number);
            setGateMode(change.number);
        } else if (change.fieldHas("tare")) {
            change.channel->setTare(!change.fieldHas("untare"));
        } else {
            applyDisplayChange(change);
        }
    }
}

int CT4SU_Radioactivity::readValues()
{
    m_sampleCount = 0;
    int perSample = 0;
    std::array<int, kActiveListSize> active{};
    {
        std::lock_guard lock(m_channelLock);
        // Capped at kActiveListSize, the size of the copied list.
        perSample = std::min(m_activeChannelCount, kActiveListSize);
        std::copy(m_activeChannels.begin(), m_activeChannels.end(), active.begin());
    }
    int firstSampleIndex = -1;
    const int samples = readRawRows(perSample, firstSampleIndex);
    // A negative result is passed on with m_sampleCount left at 0.
    if (samples < 0)
        return samples;
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    for (int s = 0; s < samples; ++s) {
        // The sample's own running number.
        const int number = firstSampleIndex < 0
                               ? 0
                               : static_cast<int>(std::min<std::int64_t>(firstSampleIndex + std::int64_t{s}, INT_MAX));
        for (int k = 0; k < perSample; ++k) {
            float& cell = converted[s * perSample + k];
            cell = static_cast<float>(raw[s * perSample + k]);
            convertChannelValue(active[k], cell, number);
        }
    }
    m_sampleCount = samples * perSample;
    return firstSampleIndex;
}

void CT4SU_Radioactivity::convertChannelValue(int channelIndex, float& value, int status)
{
    std::lock_guard lock(m_channelLock);
    CT4Channel* channel = getChannel(channelIndex);
    if (!channel)
        return;
    // Channel index 1 ignores its raw cell and shows the stored tube voltage.
    if (channelIndex == 1)
        channel->calculateValue(static_cast<float>(getSensorMode()));
    else
        countChannelValue(*channel, value, status);
    // Between completed gates getValue keeps the last shown sum, so each cell of an open gate
    // repeats it.
    value = channel->getValue();
}

void CT4SU_Radioactivity::countChannelValue(CT4Channel& channel, float value, int sampleNumber)
{
    const std::int64_t g = gateLength(channel.getRange());
    if (g == 0 || sampleNumber <= 0) {
        channel.calculateValue(value);
        return;
    }
    const std::int64_t n = sampleNumber;
    const std::int64_t gateEnd = m_gateNumber * g;
    // E.g. with g = 10 and gate 1, samples 1 to 10 add up. Sample 11 shows their sum, moves to
    // gate (11 − 1) / 10 + 1 = 2 and opens it with its own value.
    if (n > gateEnd - g && n <= gateEnd) {
        m_gateSum += value;
        ++m_gateSamples;
        return;
    }
    // Past the gate: it is complete. Before it (numbers restarted): it is dropped.
    if (n > gateEnd && m_gateSamples > 0)
        channel.calculateValue(m_gateSum);
    // A number before the gate, e.g. 3 after gate 5 with g = 10, reopens gate 1 and drops the
    // partial sum.
    m_gateNumber = static_cast<int>((n - 1) / g + 1);
    m_gateSum = value;
    m_gateSamples = 1;
}

}  // namespace core
