/*
 * Converts skin-conductance and electro-physiology readings and drives the amplifier's mode and
 * gain. m_mode and m_gain live under m_settingsMutex, and their commands go out through onTarvo4
 * while it is held. Activation asks for mode 0, which is sent only when another mode is stored,
 * and always sends gain 2. applySettingsDiff checks mode, gain and the display fields first, then
 * sets mode, gain and display in that order.
 */
#include "sensors/tarvo4/T4SU_Physiology.h"

#include "sensors/tarvo4/T4RawValue.h"

#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace su_gsr {

void CT4ValCalGSRConductivity::convertRaw(float& value)
{
    value = value / 1000.0f;
}

CT4Channel_GSR::CT4Channel_GSR(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    setChannelKind(106);
}

}  // namespace su_gsr

namespace su_ep {

void CT4ValCalElectroPhysiology::convertRaw(float& value)
{
    const std::int64_t reading = truncatedRaw(value);
    float volts = static_cast<float>(reading) * 2.047f / 2047.0f;
    // 2048 and up are the negative half: 2048 gives −2.047 V and 4095 gives 0 V. 2047 gives 2.047
    // V, which the sign flip turns into −2047 mV.
    if (reading >= 2048)
        volts = static_cast<float>(reading - 2048) * 2.047f / 2047.0f - 2.047f;
    value = volts * -1000.0f;
}

CT4Channel_ePhysiology::CT4Channel_ePhysiology(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4FixedUnitChannel(std::move(adapter), channelNumber)
{
    setNameTextId(101);
    setChannelKind(101);
}

}  // namespace su_ep

void CT4SU_GSR::buildChannels()
{
    addChannel<su_gsr::CT4Channel_GSR>(m_adapter, 1);
}

namespace {

constexpr int kModeCount = 3;
// Indexed by mode: the channel range sent for it.
constexpr int kModeRange[kModeCount] = {1, 2, 4};
constexpr const char* kModeNames[kModeCount] = {"ekg", "eog", "emg"};

// The gain command's parameter ('!', '1', 'A'); -1 for a gain the amplifier lacks.
int gainParameter(int gain)
{
    switch (gain) {
    case 2:
        return 0x21;
    case 5:
        return 0x31;
    case 10:
        return 0x41;
    default:
        return -1;
    }
}

}  // namespace

void CT4SU_ePhysiology::buildChannels()
{
    addChannel<su_ep::CT4Channel_ePhysiology>(m_adapter, 1);
}

void CT4SU_ePhysiology::activate(bool on)
{
    CT4SettingsSensor::activate(on);
    if (!on)
        return;
    setSensorMode(0);
    setGain(2);
}

int CT4SU_ePhysiology::getSensorMode()
{
    std::lock_guard lock(m_settingsMutex);
    return m_mode;
}

bool CT4SU_ePhysiology::setSensorMode(int mode)
{
    std::lock_guard lock(m_settingsMutex);
    if (mode < 0 || mode >= kModeCount || mode == m_mode)
        return false;
    // m_mode changes whatever onTarvo4 reports, so a failed send still counts as the current mode.
    onTarvo4([mode](IT4Adapter& adapter) { return adapter.setSensorChannelRange(1, 1, kModeRange[mode]); });
    m_mode = mode;
    return true;
}

bool CT4SU_ePhysiology::setSensorModeByName(const std::string& name)
{
    // Names are compared exactly, so "EKG" is refused.
    for (int mode = 0; mode < kModeCount; ++mode)
        if (name == kModeNames[mode])
            return setSensorMode(mode);
    return false;
}

void CT4SU_ePhysiology::setGain(int gain)
{
    std::lock_guard lock(m_settingsMutex);
    // Any gain is stored, even one with no command, so getGain and getSettings report it.
    m_gain = gain;
    const int parameter = gainParameter(gain);
    if (parameter >= 0)
        onTarvo4([parameter](IT4Adapter& adapter) { return adapter.sendSensorCommand(1, 1, parameter); });
}

int CT4SU_ePhysiology::getGain()
{
    std::lock_guard lock(m_settingsMutex);
    return m_gain;
}

pt::ptree CT4SU_ePhysiology::getSettings()
{
    pt::ptree settings = CT4SettingsSensor::getSettings();
    settings.put("gain", getGain());
    return settings;
}

void CT4SU_ePhysiology::applySettingsDiff(const pt::ptree& diff)
{
    // Without a channelField entry, -1 is passed to applyDisplayDiffs.
    const int channelField = settingInt(diff, "additional.channelField").value_or(-1);
    const std::optional<int> mode = settingInt(diff, "additional.mode");
    const std::optional<int> gain = settingInt(diff, "additional.gain");
    if (mode && (*mode < 0 || *mode >= kModeCount))
        throw std::invalid_argument("the electro-physiology mode must be 0, 1 or 2");
    // Mode and gain are checked before any setter runs, so a refused value leaves both unchanged.
    if (gain && gainParameter(*gain) < 0)
        throw std::invalid_argument("the electro-physiology gain must be 2, 5 or 10");
    checkSettingsDiffs(diff, kUnitTareAndDisplay);

    // Absent values leave the mode and gain as they are.
    if (mode)
        setSensorMode(*mode);
    if (gain)
        setGain(*gain);
    applyDisplayDiffs(diff, channelField);
}

}  // namespace core
