/*
 * Converts the oxygen probe's concentration and temperature words and handles its sensor mode and
 * settings changes. applySettingsDiff either applies an ordinary change (the checked mode, then
 * the base's channel fields) or passes a calibration request on. setSensorMode stores the mode
 * under m_settingsMutex and sends command 255 after releasing it.
 */
#include "sensors/tarvo4/T4SU_Oxygen.h"

#include "common/InputLimits.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/T4Adapter.h"
#include "sensors/tarvo4/T4RawValue.h"
#include "sensors/tarvo4/T4Temperature.h"

#include <optional>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace core {

namespace oxy {

void CT4ValCalConcentration::convertRaw(float& value)
{
    constexpr int kTransmittance = 23;
    const bool tenths = m_unit == CT4Channel_Concentration::kVolumePercent || m_unit == kTransmittance;
    // E.g. raw 209 in unit 48 gives 20.9; in another unit, 2090 gives 20.9.
    value /= tenths ? 10.0f : 100.0f;
}

void CT4ValCalOxyTemperature::convertRaw(float& value)
{
    // The word itself is subtracted: 33018 gives (32768 − 33018) / 10 = −25.0 °C.
    value = (truncatedRaw(value) >= 32768 ? 32768.0f - value : value) / 10.0f;
}

CT4Channel_Concentration::CT4Channel_Concentration(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, kVolumePercent)
{
}

CT4Channel_OxyTemperature::CT4Channel_OxyTemperature(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4CalibratedChannel(std::move(adapter), channelNumber, t4temperature::kCelsius)
{
}

}  // namespace oxy

namespace {

// The mode a settings change asks for; none when it names none ("-1" too).
std::optional<int> requestedMode(const pt::ptree& diff)
{
    const auto text = diff.get_optional<std::string>("additional.mode");
    if (!text || *text == "-1")
        return std::nullopt;
    const int mode = inputLimits::parseIndex(*text);
    // Thrown before setSensorMode and the base change run, so a refused mode changes no setting.
    if (mode < 0 || mode > CT4SU_Oxygen::kLargestMode)
        throw std::invalid_argument("the sensor mode must be a whole number from 0 to 65535");
    return mode;
}

}  // namespace

void CT4SU_Oxygen::activate(bool on)
{
    CT4Sensor::activate(on);
    if (on)
        setSensorMode(0);
}

bool CT4SU_Oxygen::setSensorMode(int mode)
{
    if (mode < 0 || mode > kLargestMode)
        return false;
    {
        std::lock_guard lock(m_settingsMutex);
        if (mode == m_sensorMode)
            return false;
        m_sensorMode = mode;
    }
    // The mode stays stored even when the adapter is gone or is not an IT4Adapter, and true is
    // still returned.
    const std::shared_ptr<CAdapter> adapter = m_adapter.lock();
    if (auto* tarvo4 = dynamic_cast<IT4Adapter*>(adapter.get()))
        tarvo4->setSensorCommand(1, kModeCommand, mode);
    return true;
}

void CT4SU_Oxygen::applySettingsDiff(const pt::ptree& diff)
{
    std::lock_guard lock(m_channelLock);
    // Status -1 marks an ordinary settings change; any other status is a calibration request.
    if (ptreeExtension::getInt(diff, "additional.calibrationStatus") == -1) {
        checkSettingsDiffs(diff);
        if (const std::optional<int> mode = requestedMode(diff))
            setSensorMode(*mode);
        CT4Sensor::applySettingsDiff(diff);
        return;
    }
    // One point or a reset; there is no second point.
    const CalibrationRequest request = CalibrationRequest::from(diff);
    // Type 1 or 3, or point 1, is passed on; any other request is ignored.
    if (request.type == 1 || request.point == 1 || request.type == 3)
        calibrateFromRequest(diff);
}

void CT4SU_Oxygen::buildChannels()
{
    addChannel<oxy::CT4Channel_Concentration>(m_adapter, 1);
    addChannel<oxy::CT4Channel_OxyTemperature>(m_adapter, 2);
}

}  // namespace core
