#pragma once

#include "core/T4ValueCalculator.h"

namespace core::su_ph {

// pH from a reading centred on 7000: every 10 steps below it add 0.016892.
// The common gain-and-offset and calibration stages follow.
class CT4ValCalpH : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

}  // namespace core::su_ph
