/*
 * Raw-value conversion and channel building for the weather and force/acceleration units, plus the
 * sensor-mode and settings handling of the all-channels unit base. Each channel takes its unit
 * code from its number and, once a record arrives, gets a calculator: the channel-specific classes
 * rescale raw words before the record's linear stage, and the rest use the plain base calculator.
 * A mode change reaches every channel's calculator first, then the channel mask, then the adapter.
 */
#include "sensors/quivo/QXRSU_Weather.h"

#include "common/ptreeExtension.h"
#include "core/QXRAdapter.h"
#include "sensors/quivo/QXRSU_SimpleUnits.h"

#include <cstdlib>
#include <utility>

namespace pt = boost::property_tree;

namespace core {

namespace su_qxr_Weather {

CQXRValCalc_Weather::CQXRValCalc_Weather(int unit, int variant, int channel, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_channel(channel)
{
}

void CQXRValCalc_Weather::convertRaw(float& value)
{
    // Channels 14 and 15 are in ten-thousandths: 16767216 becomes -10000, then -1.0. Channel 4 is
    // in tenths, channel 3 in hundredths, and the others pass unchanged.
    if (m_channel == 14 || m_channel == 15) {
        // A signed 24-bit reading; 8388608 itself stays positive.
        double v = value;
        if (v > 8388608.0)
            v -= 16777216.0;
        value = static_cast<float>(v / 10000.0);
    } else if (m_channel == 4) {
        value /= 10.0f;
    } else if (m_channel == 3) {
        value /= 100.0f;
    }
}

int CQXRChannel_Weather::unitOf(int channelNumber)
{
    // Indexed by channel number minus one. A number outside 1 to 17 gives 0, meaning no unit.
    static constexpr int kUnits[17] = {56, 72, 8, 30, 84, 8, 8, 29, 31, 85, 86, 87, 88, 89, 90, 56, 91};
    return channelNumber >= 1 && channelNumber <= 17 ? kUnits[channelNumber - 1] : 0;
}

CQXRChannel_Weather::CQXRChannel_Weather(std::shared_ptr<CAdapter> adapter, int channelNumber, int channelCount)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    // A number without a unit code skips setUnit but still registers with the adapter.
    if (const int unit = unitOf(channelNumber))
        setUnit(unit);
    registerWithAdapter(channelCount);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Weather::createCalculator(int, const QxrCalibrationRecord& record)
{
    const int number = getChannelNumber();
    const int unit = unitOf(number);
    if (unit == 0)
        return nullptr;
    // Only the four channels that have a rescaling step get the weather calculator.
    if (number == 3 || number == 4 || number == 14 || number == 15)
        return std::make_unique<CQXRValCalc_Weather>(unit, 1, number, record);
    return std::make_unique<CQxrValueCalculator>(unit, 1, record);
}

}  // namespace su_qxr_Weather

namespace su_qxr_force_acceleration {

CQXRValCalc_Force_Acceleration::CQXRValCalc_Force_Acceleration(int unit, int variant, int channel,
                                                               QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_channel(channel)
{
}

void CQXRValCalc_Force_Acceleration::convertRaw(float& value)
{
    // A channel of 0 or below leaves the value as it is.
    if (m_channel <= 0)
        return;
    if (m_channel == 1) {
        // Numbers up to 1 use the record's own point, offset, gain and divisor instead of a signed
        // word.
        value = (static_cast<float>(m_valuePoint1) + (value - static_cast<float>(m_rawOffset)) * m_gain) /
                static_cast<float>(m_divisor);
        return;
    }
    // Channels 2 to 4 scale by 1/2048, so 4096 gives 2.0. Channel 5 and up scale by 1/100.
    value = signedWord(value);
    if (m_channel <= 4)
        value *= 0.00048828125f;
    else
        value /= 100.0f;
}

int CQXRChannel_Force_Acceleration::unitOf(int channelNumber)
{
    // Unit 34 up to channel 1, 20 for 2 to 4, and 83 above, following the calculator's branches.
    if (channelNumber <= 1)
        return 34;
    return channelNumber <= 4 ? 20 : 83;
}

CQXRChannel_Force_Acceleration::CQXRChannel_Force_Acceleration(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CQxrChannel(std::move(adapter), channelNumber)
{
    setUnit(unitOf(channelNumber));
    registerWithAdapter(CQXRSU_Force_Acceleration::kChannelCount);
}

std::unique_ptr<CQxrValueCalculator> CQXRChannel_Force_Acceleration::createCalculator(int,
                                                                                     const QxrCalibrationRecord& record)
{
    const int number = getChannelNumber();
    // Numbers up to 1 are passed as channel 1, so they take the record-formula branch.
    return std::make_unique<CQXRValCalc_Force_Acceleration>(unitOf(number), 1, number <= 1 ? 1 : number, record);
}

}  // namespace su_qxr_force_acceleration

void CQxrAllChannelsUnit::activate(bool on)
{
    CQxrSensor::activate(on);
    if (on) {
        // Sends mode 0 as value 1 even when setSensorMode(0) returns early because the mode is
        // already 0.
        if (IQXRAdapter* adapter = quivoAdapter())
            adapter->applySensorMode(1, 0, 1);
        setSensorMode(0);
    }
    // Idle values are enabled on deactivation as well.
    m_idleValuesEnabled = true;
}

bool CQxrAllChannelsUnit::setSensorMode(int mode)
{
    // An unchanged mode returns false and tells no one.
    checkQxrSensorMode(mode);
    if (getSensorMode() == mode)
        return false;
    {
        // Before the first activation and after a deactivation there are no
        // channels to tell: the mode stays as it is.
        std::lock_guard lock(m_channelLock);
        if (m_channels.empty())
            return false;
    }
    CQxrSensor::setSensorMode(mode);
    // The stored mode is read back and used in place of the argument.
    const int stored = getSensorMode();
    {
        std::lock_guard lock(m_channelLock);
        for (int position = 0; position < unitChannelCount(); ++position)
            if (CQxrChannel* channel = getChannel(position))
                channel->setCalculatorValue(stored);
    }
    // After a mode change every allowed channel is selected again.
    setChannelMask(0, getAllowedChannelsMask());
    if (IQXRAdapter* adapter = quivoAdapter())
        adapter->applySensorMode(1, 0, stored + 1);
    return true;
}

bool CQxrAllChannelsUnit::setSensorModeByName(const std::string& name)
{
    // A non-numeric name gives 0 from atoi, so it selects mode 0.
    return setSensorMode(std::atoi(name.c_str()));
}

void CQxrAllChannelsUnit::applySettingsDiff(const pt::ptree& diff)
{
    const int channelField = ptreeExtension::getInt(diff, "additional.channelField");
    if (takesModeInDiff()) {
        const int mode = ptreeExtension::getInt(diff, "additional.mode");
        // A mode of -1 means none was given.
        if (mode != -1)
            setSensorMode(mode);
    }
    const auto changes = diff.get_child_optional("diffs");
    if (!changes)
        return;
    // The lock is held across all changes, so each one sees the same channel list.
    std::lock_guard lock(m_channelLock);
    for (const auto& [key, change] : *changes)
        applyUnitTareOrDisplay(change, channelField);
}

int CQXRSU_Weather::getAllowedChannelsMask()
{
    const int bits = m_channelCount % 32;
    // The low m_channelCount bits: 17 channels give 0x1FFFF. A count that is a multiple of 32
    // gives 0.
    return bits == 0 ? 0 : static_cast<int>((1u << bits) - 1u);
}

void CQXRSU_Weather::buildChannels()
{
    // Each channel gets the count for its adapter registration.
    for (int number = 1; number <= m_channelCount; ++number)
        addChannel<su_qxr_Weather::CQXRChannel_Weather>(m_adapter, number, m_channelCount);
}

void CQXRSU_Force_Acceleration::buildChannels()
{
    for (int number = 1; number <= kChannelCount; ++number)
        addChannel<su_qxr_force_acceleration::CQXRChannel_Force_Acceleration>(m_adapter, number);
}

}  // namespace core
