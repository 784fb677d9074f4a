/*
 * Adds the thermodynamics sensor's pressure channel after the thermocouples that the compensation
 * base sets up.
 */
#include "sensors/tarvo4/T4SU_Thermodynamics.h"

namespace core {

namespace su_thermodynamics {

namespace {
constexpr int kHectopascal = 29;
}

void CT4ValCalPressure::convertRaw(float& value)
{
    // Full scale 65535 gives 78 / 35 × 1000 ≈ 2228.6 hPa before gain and offset.
    value = value * 78.0f / 65535.0f / 35.0f * 1000.0f;
}

CT4Channel_Pressure::CT4Channel_Pressure(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kHectopascal);
    requestCalibration();
}

void CT4Channel_Pressure::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCalPressure>(kHectopascal, 1, record));
}

}  // namespace su_thermodynamics

void CT4SU_Thermodynamics::buildChannels()
{
    // The thermocouples go first, so the pressure channel comes last in the list.
    addThermocouples();
    addChannel<su_thermodynamics::CT4Channel_Pressure>(m_adapter, 4);
}

}  // namespace core
