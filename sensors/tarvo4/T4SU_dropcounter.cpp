/*
 * Builds the drop counter's single channel, number 1, with unit code 43 and a calculator that
 * raises negative raw values to zero before the common stages.
 */
#include "sensors/tarvo4/T4SU_dropcounter.h"

namespace core {

namespace drop {

namespace {

constexpr int kCount = 43;

}  // namespace

void CT4ValCaldropcounter::convertRaw(float& value)
{
    // For example, -3 becomes 0; zero and positive counts pass unchanged.
    if (value < 0.0f)
        value = 0.0f;
}

CT4Channel_dropcounter::CT4Channel_dropcounter(std::shared_ptr<CAdapter> adapter, int channelNumber)
    : CT4Channel(std::move(adapter), channelNumber)
{
    setUnit(kCount);
    requestCalibration();
}

void CT4Channel_dropcounter::setValueCalculator(const CalibrationCoefficients& record)
{
    installCalculator(std::make_unique<CT4ValCaldropcounter>(kCount, 1, record));
}

}  // namespace drop

void CT4SU_dropcounter::buildChannels()
{
    addChannel<drop::CT4Channel_dropcounter>(m_adapter, 1);
}

}  // namespace core
