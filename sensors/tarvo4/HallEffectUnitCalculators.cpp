#include "sensors/tarvo4/HallEffectUnitCalculators.h"

namespace core::vsu_halleffectunit {

void CT4ValueCalculator_TEMP::convertRaw(float& value)
{
    value = value / 100.0f;
}

}  // namespace core::vsu_halleffectunit
