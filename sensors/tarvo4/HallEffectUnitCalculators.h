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

// The Hall voltage, sent in hundredths of a millivolt.
class CT4ValueCalculator_HU : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The voltage across the sample, sent in millivolts; shown in volts.
class CT4ValueCalculator_UP : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The current through the sample, sent in hundredths of a milliampere.
class CT4ValueCalculator_IP : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

// The magnetic flux density, sent in tenths of a millitesla.
class CT4ValueCalculator_Tesla : public CT4ValueCalculator {
public:
    using CT4ValueCalculator::CT4ValueCalculator;

    void convertRaw(float& value) override;
};

}  // namespace core::vsu_halleffectunit
