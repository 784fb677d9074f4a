/*
 * Builds the colorimeter's four channels for the chosen mode and converts detector readings into
 * transmittance or absorbance. Activation sets the interface range and then absorbance. A mode
 * change, whether from a call or from a settings diff, clears and rebuilds every channel under the
 * channel lock.
 */
#include "sensors/tarvo4/T4SU_Colorimeter.h"

#include <cmath>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_color {

namespace {

constexpr int kTransmittance = 23;

}  // namespace

void CT4ValCalColorimeter::convertRaw(float& value)
{
    // A dark-corrected reading of 10000 gives 100 % transmittance or absorbance 0; 1000 gives 10 %
    // or absorbance 1.
    const float reading = value + m_thirdFactor;
    if (m_defaultUnit == kTransmittance)
        value = reading / 100.0f;
    else
        value = static_cast<float>(std::log10(1.0 / (static_cast<double>(reading) / 10000.0)));
}

CT4Channel_ColorimeterTransmittance::CT4Channel_ColorimeterTransmittance(std::shared_ptr<CAdapter> adapter,
                                                                         int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibration();
}

void CT4Channel_ColorimeterTransmittance::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalColorimeter>(kTransmittance, 1, record));
}

}  // namespace su_color

void CT4SU_Colorimeter::activate(bool on)
{
    // The base runs first both ways; switching off stops there and leaves the channels as they
    // are.
    CT4SettingsSensor::activate(on);
    if (!on)
        return;
    onTarvo4([](IT4Adapter& adapter) { return adapter.setSensorChannelRange(1, 1, 0); });
    setSensorMode(0);
}

int CT4SU_Colorimeter::getSensorMode()
{
    // The stored value is the mode + 1; -1 until a mode is set.
    std::lock_guard lock(m_settingsMutex);
    // Fills in mode 0 on the first read, so later reads agree.
    if (m_sensorMode < 0)
        m_sensorMode = 1;
    return m_sensorMode - 1;
}

bool CT4SU_Colorimeter::setSensorMode(int mode)
{
    if (mode != 0 && mode != 1)
        return false;
    // Channel lock first, as the settings readers take them.
    std::lock_guard channels(m_channelLock);
    {
        std::lock_guard lock(m_settingsMutex);
        m_sensorMode = mode + 1;
    }
    // The old channels are replaced while the channel lock is held, so no reader sees a half-built
    // list.
    clearChannels();
    for (int number = 1; number <= 4; ++number) {
        if (mode == 0)
            addChannel<su_color::CT4Channel_ColorimeterAbsorbance>(m_adapter, number);
        else
            addChannel<su_color::CT4Channel_ColorimeterTransmittance>(m_adapter, number);
    }
    return true;
}

bool CT4SU_Colorimeter::setSensorModeByName(const std::string& name)
{
    return setSensorMode(name == "0" ? 0 : 1);
}

void CT4SU_Colorimeter::applySettingsDiff(const pt::ptree& diff)
{
    // -1 when the diff names no channel field.
    const int channelField = settingInt(diff, "additional.channelField").value_or(-1);
    const std::optional<int> mode = settingInt(diff, "additional.mode");
    // A bad mode throws before the other fields are checked and before anything is applied.
    if (mode && *mode != 0 && *mode != 1)
        throw std::invalid_argument("the colorimeter mode must be 0 (absorbance) or 1 (transmittance)");
    checkSettingsDiffs(diff, kUnitTareAndDisplay);

    // The mode goes first, so display changes land on the rebuilt channels.
    if (mode)
        setSensorMode(*mode);
    applyDisplayDiffs(diff, channelField);
}

}  // namespace core
