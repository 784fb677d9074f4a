/*
 * Scales the raw readings of the Hall-effect unit's calculators by a fixed divisor: 100 for
 * temperature, Hall voltage and current, 1000 for sample voltage, and 10 for flux density.
 */
#include "sensors/tarvo4/HallEffectUnitCalculators.h"

namespace core::vsu_halleffectunit {

namespace {

void divide(float& value, float divisor)
{
    // Zero is left as it is. Any other value is divided.
    if (value != 0.0f)
        value = value / divisor;
}

}  // namespace

void CT4ValueCalculator_TEMP::convertRaw(float& value)
{
    divide(value, 100.0f);
}

void CT4ValueCalculator_HU::convertRaw(float& value)
{
    divide(value, 100.0f);
}

void CT4ValueCalculator_UP::convertRaw(float& value)
{
    divide(value, 1000.0f);
}

void CT4ValueCalculator_IP::convertRaw(float& value)
{
    divide(value, 100.0f);
}

void CT4ValueCalculator_Tesla::convertRaw(float& value)
{
    divide(value, 10.0f);
}

}  // namespace core::vsu_halleffectunit
