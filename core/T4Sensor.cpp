/*
 * Implements the Tarvo4 sensor unit. A settings diff is first checked as a whole, throwing before
 * anything changes, and then applied change by change under the channel lock. A diff that carries
 * a calibration status is instead a two-point calibration: the first point stores its state in the
 * base's calibration fields, and the second point uses that state. readValues pulls whole rows of
 * raw values from the interface into the sample area and converts each value through the channel
 * at its position in the active list, which the channel masks set.
 */
#include "core/T4Sensor.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/T4Adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace core {

namespace {

enum class FieldKind { wholeNumber, text, flag, reportedOnly, unknown };

// How a channel field of a settings diff is read; the tests follow the order
// in which the units tell the fields apart.
FieldKind fieldKind(const std::string& field, unsigned applied)
{
    const auto has = [&](const char* part) { return field.find(part) != std::string::npos; };
    if (field == "unit")
        return FieldKind::wholeNumber;
    if (has("sampletype"))
        return applied & CT4Sensor::kSampleTypes ? FieldKind::wholeNumber : FieldKind::unknown;
    if (has("tare"))
        return FieldKind::flag;
    if (has("color"))
        return FieldKind::text;
    if (has("lineThickness") || has("lineType") || has("decimalplaces"))
        return FieldKind::wholeNumber;
    if (has("range"))
        return applied & CT4Sensor::kRanges ? FieldKind::wholeNumber : FieldKind::unknown;
    for (const char* reported : {"name", "calibrationGain", "dataSymbol", "symbol", "average", "channel", "function"})
        if (field == reported)
            return FieldKind::reportedOnly;
    return FieldKind::unknown;
}

bool isWholeNumberOfZeroOrMore(const pt::ptree& node)
{
    // Text that is not an int, such as "abc", or a negative number such as "-3" fails the test.
    const auto value = node.get_value_optional<int>();
    return value && *value >= 0;
}

IT4Adapter* tarvo4(const std::shared_ptr<CAdapter>& adapter)
{
    return dynamic_cast<IT4Adapter*>(adapter.get());
}

// The index after "channel" in a properties request's channel key, read as
// strtol reads leading digits; -1 when there is none or it is negative or
// beyond the int range.
int leadingChannelIndex(const std::string& key)
{
    // The first seven characters are skipped without being compared. Examples: "channel12x" gives
    // 12, while "channel" and "channel-1" give -1.
    if (key.size() <= 7)
        return -1;
    char* end = nullptr;
    const long index = std::strtol(key.c_str() + 7, &end, 10);
    if (end == key.c_str() + 7 || index < 0 || index > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(index);
}

}  // namespace

CT4Sensor::CT4Sensor(std::shared_ptr<CAdapter> adapter) : CUnitSensor(std::move(adapter))
{
    // A mask of 0 starts the active list empty.
    m_measuringMode = 0;
    m_maxRate = 1000.0f;
    setActiveChannels(0);
}

CT4Sensor::CT4Sensor(std::shared_ptr<CAdapter> adapter, int sensorType)
    : CUnitSensor(std::move(adapter), sensorType)
{
    m_measuringMode = 0;
}

CT4Sensor::~CT4Sensor() = default;

void CT4Sensor::activate(bool on)
{
    activateChannels(on);
}

int CT4Sensor::readCurrentValues()
{
    // Units with a channel of the interface's own in front of theirs count it
    // here: the interface answers one value per interface channel.
    const int count = getChannelCount(1);
    // An inactive unit, or one without an adapter, reads nothing and answers -1.
    if (!m_active || !m_adapter)
        return -1;
    // At most kSingleValueCount (128) values are converted.
    return convertIdleValues(std::min(count, kSingleValueCount));
}

pt::ptree CT4Sensor::getSettings()
{
    pt::ptree settings;
    putChannelSettings(settings, &CT4Channel::getUnit, &CT4Channel::getGain, &CT4Channel::getTareOffset);
    return settings;
}

void CT4Sensor::applySettingsDiff(const pt::ptree& diff)
{
    // A calibration status other than -1 makes the whole diff a calibration request, and its other
    // changes are not applied.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") != -1) {
        calibrateFromRequest(diff);
        return;
    }
    // Validation runs over every change before any change is applied, so a refused diff changes
    // nothing.
    checkSettingsDiffs(diff);
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyChange(change, channelField);
}

void CT4Sensor::checkSettingsDiffs(const pt::ptree& diff, unsigned applied) const
{
    int channelField = -1;
    if (const auto node = diff.get_child_optional("additional.channelField")) {
        if (!isWholeNumberOfZeroOrMore(*node))
            throw std::invalid_argument("settings refused: the channel field \"" + node->data() +
                                        "\" is not a whole number");
        channelField = node->get_value<int>();
    }
    const auto changes = diff.get_child_optional("diffs");
    // Without diffs or a channel field, nothing is checked here.
    if (!changes || channelField < 0)
        return;
    const auto at = static_cast<std::size_t>(channelField);
    for (const auto& [key, change] : *changes) {
        const auto pathTree = change.get_child_optional("path");
        if (!pathTree)
            continue;
        const std::vector<std::string> path = ptreeExtension::getChildStrings(*pathTree, "");
        // Example: channel field 2 with the path a, b, 3, unit checks channel "3" and field
        // "unit"; a path of three elements ends above the channels and is skipped.
        if (at + 1 >= path.size())
            continue;  // a change above the channels
        if (inputLimits::parseIndex(path[at]) < 0)
            throw std::invalid_argument("settings refused: \"" + path[at] + "\" names no channel");
        const std::string& field = path[at + 1];
        switch (fieldKind(field, applied)) {
        case FieldKind::unknown:
            throw std::invalid_argument("settings refused: \"" + field + "\" is not a setting of this sensor");
        case FieldKind::wholeNumber: {
            // The new value is read from lhs.
            const auto value = change.get_child_optional("lhs");
            if (!value || !isWholeNumberOfZeroOrMore(*value))
                throw std::invalid_argument("settings refused: \"" + field + "\" needs a whole number of 0 or more" +
                                            (value ? ", not \"" + value->data() + "\"" : std::string()));
            break;
        }
        // Colour, tare and reported-only fields pass without a value test.
        default: break;
        }
    }
}

void CT4Sensor::applyChange(const pt::ptree& change, int channelField)
{
    const ChannelChange c = readChange(change, channelField);
    // A change that names no channel is skipped.
    if (!c.channel)
        return;
    // The branch order follows fieldKind. A sample type sets the calculator's range, and "untare"
    // reaches the tare branch with taring switched off.
    if (c.field == "unit")
        c.channel->setUnit(c.number);
    else if (c.fieldHas("sampletype"))
        c.channel->setCalculatorRange(c.number);
    else if (c.fieldHas("tare"))
        c.channel->setTare(!c.fieldHas("untare"));
    else if (!applyDisplayChange(c) && c.fieldHas("range"))
        c.channel->setRange(c.number);
}

void CT4Sensor::calibrateFromRequest(const pt::ptree& diff)
{
    const CalibrationRequest request = CalibrationRequest::from(diff);
    const int index = request.channelIndex;
    const float soll1 = request.target1;
    const float soll2 = request.target2;
    const float ist1 = request.reading1;
    const float ist2 = request.reading2;

    CT4Channel* channel = getChannel(index);
    if (!channel)
        return;
    // Point one. Example: gain 2, offset 1, reading 5 and target 10 give u 2 and offset 8. Gain 2,
    // offset 1, offset 8 and reading 13 are kept for point two, and the channel gets offset 8 with
    // gain 1.
    if (request.type == 1 || request.point == 1) {
        const float g0 = channel->getGain();
        const float o0 = channel->getOffset();
        // Checked before u divides by the gain.
        if (g0 == 0.0f || !std::isfinite(g0))
            throw std::runtime_error("calibration refused: the channel has no valid gain");
        const float u = (ist1 - o0) / g0;
        const float o1 = soll1 - u;
        if (!std::isfinite(o1))
            throw std::runtime_error("calibration refused: the values give no valid offset");
        m_savedGain = g0;
        m_savedOffset = o0;
        m_pointOneOffset = o1;
        m_pointOneReading = ist1 + o1;
        calibrateOffset(index, o1);
    } else if (request.type == 3) {
        resetCalibration(index);
    } else if (request.type == 2) {
        // Example, following the point-one numbers: reading 12 and target 20 give w 9 and q 5, so
        // the gain is 10 / 4 * 2 = 5 and the offset is 20 - 8 * 5 / 2 = 0. Without an earlier
        // point one the saved gain is still 0, and the check below refuses the request.
        const float w = (ist2 - m_pointOneOffset) * m_savedGain + m_savedOffset;
        float q = m_pointOneReading - m_pointOneOffset;
        // Equal values would divide by zero; the 0.1 nudge keeps the gain finite.
        if (w == q)
            q = static_cast<float>(static_cast<double>(q) + 0.1);
        const float gain = (soll2 - soll1) / (w - q) * m_savedGain;
        const float offset = soll2 - (w - m_savedOffset) * gain / m_savedGain;
        if (!std::isfinite(gain) || !std::isfinite(offset) || gain == 0.0f)
            throw std::runtime_error("calibration refused: the values give no valid gain");
        calibrateOffsetAndGain(index, offset, gain);
    }
}

int CT4Sensor::getActiveChannelCount(int)
{
    std::lock_guard lock(m_channelLock);
    return m_activeChannelCount;
}

void CT4Sensor::setChannelMask(int port, int mask)
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    if (IT4Adapter* adapter = tarvo4(held)) {
        // Only answers of -100 or below fail, and they leave the active list as it was; a unit
        // whose adapter is not a Tarvo4 adapter still updates the list.
        if (adapter->setSensorChannelMask(port, mask) <= -100)
            throw std::runtime_error("could not set channelmask");
    }
    setActiveChannels(mask);
}

int CT4Sensor::readChannelMask()
{
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    if (!adapter)
        return -1;
    const int mask = adapter->getSensorChannelMask();
    setActiveChannels(mask);
    return mask;
}

int CT4Sensor::getActiveChannelPosition(int channelIndex)
{
    std::lock_guard lock(m_channelLock);
    // Bounded both by the count and by the 32 slots of the list.
    for (int i = 0; i < m_activeChannelCount && i < kActiveListSize; ++i)
        if (m_activeChannels[i] == channelIndex)
            return i;
    return -1;
}

int CT4Sensor::readRawRows(int perRow, int& firstSampleIndex)
{
    firstSampleIndex = -1;
    const std::shared_ptr<CAdapter> held = m_adapter.lock();
    IT4Adapter* adapter = tarvo4(held);
    // perRow 0, as with no active channels, counts as a failed read.
    if (!adapter || perRow <= 0)
        return -1;
    // count goes in as the area's capacity and comes back as the number of values written; it is
    // clamped before use.
    int count = m_sampleCapacity;
    int valuesPerRow = perRow;
    const int answer = adapter->readMeasuredValues(&firstSampleIndex, &valuesPerRow, rawSamples(), &count);
    if (answer < 0)
        return answer;
    return wholeRows(std::clamp(count, 0, m_sampleCapacity), perRow);
}

int CT4Sensor::wholeRows(int count, int perRow)
{
    if (perRow <= 0 || count <= 0)
        return 0;
    // exchange makes the message appear only once per unit. Example: 10 values in rows of 3 give 3
    // rows, and the last value is dropped.
    if (count % perRow != 0 && !m_shortRowLogged.exchange(true))
        std::cout << "Tarvo4 sensor unit " << getSensorType() << ": a row of " << count % perRow
                  << " values, shorter than its " << perRow << ", dropped" << std::endl;
    return count / perRow;
}

int CT4Sensor::readValues()
{
    // Cleared first, so a failed read reports no samples.
    m_sampleCount = 0;
    const int n = getActiveChannelCount(1);
    int firstSampleIndex = -1;
    // A failed read hands nothing over; the container must not take the area's
    // old contents for new samples.
    const int rows = readRawRows(n, firstSampleIndex);
    if (rows < 0)
        return rows;
    const std::int32_t* raw = rawSamples();
    float* converted = convertedSamples();

    std::lock_guard lock(m_channelLock);
    m_sampleCount = rows * n;
    for (int r = 0; r < rows; ++r) {
        // Each row holds one value per active channel, in active-list order. The raw value is
        // copied into the converted half and converted there in place.
        for (int k = 0; k < n && k < kActiveListSize; ++k) {
            float& cell = converted[r * n + k];
            cell = static_cast<float>(raw[r * n + k]);
            convertChannelValue(m_activeChannels[k], cell, firstSampleIndex);
        }
    }
    return firstSampleIndex;
}

int CT4Sensor::setActiveChannels(int mask)
{
    return listActiveChannels(static_cast<std::uint32_t>(mask), 8);
}

int CT4Sensor::calibrateOffset(int channelIndex, float offset)
{
    return calibrateOffsetAndGain(channelIndex, offset, 1.0f);
}

int CT4Sensor::calibrateOffsetAndGain(int channelIndex, float offset, float gain)
{
    // An inactive unit changes neither the channel nor the interface, and answers 0.
    if (!m_active)
        return 0;
    CT4Channel* channel = getChannel(channelIndex);
    if (!channel || !m_adapter)
        return 0;
    // The channel takes the values first; the interface's answer to the same values is what is
    // returned.
    channel->setOffsetAndGain(offset, gain);
    return m_adapter->setCalibrationValues(1, channelIndex, offset, gain);
}

int CT4Sensor::resetCalibration(int channelIndex)
{
    CT4Channel* channel = getChannel(channelIndex);
    if (!channel)
        return 0;
    // The calibration pair goes back to the interface as well as to the channel.
    const auto [offset, gain] = channel->restoreDefaultCalibration();
    return calibrateOffsetAndGain(channelIndex, offset, gain);
}

pt::ptree CT4Sensor::getSensorProperties(const pt::ptree& request)
{
    return propertiesAnswer(request, &leadingChannelIndex, RequestKeys::withChannelsOnly);
}

}  // namespace core
