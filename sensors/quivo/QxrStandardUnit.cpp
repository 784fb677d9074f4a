/*
 * Drives the standard single-channel Quivo units. Switch-on sends the mask and the mode to the
 * adapter, and setSensorMode guards mode changes and forwards them. The by-name and settings-diff
 * paths parse or read a mode, reject one the unit lacks with std::invalid_argument, and then reuse
 * setSensorMode.
 */
#include "sensors/quivo/QxrStandardUnit.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"

#include <cctype>
#include <climits>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

void CQxrStandardUnit::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        if (!maskToAdapterOnly())
            setChannelMask(0, channelMask());
        else if (IQXRAdapter* adapter = quivoAdapter())
            adapter->setChannelMask(0, channelMask());
        if (selectsModeOnSwitchOn())
            tellAdapterMode(1);
        setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

void CQxrStandardUnit::tellAdapterMode(int sensorMode)
{
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, sensorMode);
}

bool CQxrStandardUnit::setSensorMode(int mode)
{
    // Before the first switch-on and after a switch-off there is no channel
    // to follow the mode: nothing changes.
    if (!m_active || !getChannel(0) || !hasMode(mode) || getSensorMode() == mode)
        return false;
    CQxrSensor::setSensorMode(mode);
    const int stored = getSensorMode();
    // The adapter receives the stored mode plus one, so mode 0 goes out as 1, the same value
    // switch-on sends.
    tellAdapterMode(stored + 1);
    if (CQxrChannel* channel = getChannel(0))
        channel->setCalculatorValue(stored);
    return true;
}

int CQxrStandardUnit::leadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value <= INT_MAX)
            value = value * 10 + (text[i] - '0');
    if (negative)
        value = -value;
    // Clamping after the sign lets "-2147483648" reach INT_MIN exactly: the digits give
    // 2147483648, and negation brings it into range.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

void CQxrStandardUnit::requireMode(int mode) const
{
    static_assert(kModeCount == 1, "the refusal names the one mode");
    if (!hasMode(mode))
        throw std::invalid_argument("sensor mode " + std::to_string(mode) +
                                    " is not a mode of this sensor: it has mode 0 only");
}

bool CQxrStandardUnit::setSensorModeByName(const std::string& name)
{
    const int mode = leadingNumber(name);
    requireMode(mode);
    return setSensorMode(mode);
}

void CQxrStandardUnit::applySettingsDiff(const pt::ptree& diff)
{
    // A calibration status of -1 marks a diff outside a calibration. Only then may its mode switch
    // the unit, and the mode is checked before any other field is applied.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") == -1) {
        const int mode = ptreeExtension::getInt(diff, "additional.mode");
        if (mode != -1) {
            requireMode(mode);
            setSensorMode(mode);
        }
    }
    CQxrSimpleUnit::applySettingsDiff(diff);
}

}  // namespace core
