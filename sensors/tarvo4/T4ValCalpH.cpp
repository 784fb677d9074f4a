/*
 * Turns a raw reading into pH: 7000 gives 7.0, and 6990 gives 7.016892.
 */
#include "sensors/tarvo4/T4ValCalpH.h"

namespace core::su_ph {

void CT4ValCalpH::convertRaw(float& value)
{
    value = (value - 7000.0f) / -10.0f * 0.016892f + 7.0f;
}

}  // namespace core::su_ph
