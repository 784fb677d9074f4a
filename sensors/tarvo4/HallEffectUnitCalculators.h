#pragma once

// Value calculators of the channels built into the Hall-effect unit.
#include "core/T4ValueCalculator.h"

namespace core::vsu_halleffectunit {

// The sample temperature, sent in hundredths of a degree Celsius. The common
// gain-and-offset and calibration stages follow.
class CT4ValueCalculator_TEMP : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

}  // namespace core::vsu_halleffectunit
