/*
 * Builds the pH unit's single channel, number 1, and gives it a CT4ValCalpH built from the
 * calibration record's offset, gain and third factor.
 */
#include "sensors/tarvo4/T4SU_pH.h"

#include "sensors/tarvo4/T4ValCalpH.h"

namespace core {

namespace su_ph {

CT4Channel_pH::CT4Channel_pH(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    requestCalibration();
    setUnit(kPH);
    setChannelKind(kChannelKind);
}

void CT4Channel_pH::setValueCalculator(const CalibrationCoefficients& record)
{
    // No other field of the record is passed on.
    installCalculator(
        std::make_unique<CT4ValCalpH>(kPH, 1, record.offset, record.gain, record.thirdFactor, 1.0f, 0.0f));
}

}  // namespace su_ph

void CT4SU_pH::buildChannels()
{
    addChannel<su_ph::CT4Channel_pH>(m_adapter, 1);
}

}  // namespace core
