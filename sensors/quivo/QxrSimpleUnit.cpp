/*
 * Gives the simple Quivo units their switch-on sequence, their mode changes and their front-end
 * settings. Each mode reaches the adapter as mode + 1 on sensor 1, channel 0.
 */
#include "sensors/quivo/QxrSensorUnit.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"

#include <cstdlib>

namespace pt = boost::property_tree;

namespace core {

void CQxrSimpleUnit::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        setChannelMask(0, channelMask());
        // Mode 1 is sent directly because the next call returns early when the unit is already in
        // mode 0. In that case it would send nothing to the adapter.
        applySensorMode(1);
        setSensorMode(0);
    }
    m_idleValuesEnabled = true;
}

void CQxrSimpleUnit::applySensorMode(int mode)
{
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, mode);
}

bool CQxrSimpleUnit::setSensorMode(int mode)
{
    if (getSensorMode() == mode)
        return false;
    CQxrSensor::setSensorMode(mode);
    applySensorMode(mode + 1);
    const int stored = getSensorMode();
    for (int index = 0; index < modeChannels(); ++index)
        if (CQxrChannel* channel = getChannel(index))
            channel->setCalculatorValue(stored);
    return true;
}

int CQxrSimpleUnit::setSensorModeText(const std::string& text)
{
    // Non-numeric text reads as 0 through atoi, so "abc" selects mode 0, and the result is 1 only
    // if the mode actually changed.
    return setSensorMode(std::atoi(text.c_str())) ? 1 : 0;
}

void CQxrSimpleUnit::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyUnitTareOrDisplay(change, channelField);
}

}  // namespace core
