#pragma once

#include "core/T4Channel.h"
#include "core/T4ValueCalculator.h"

#include <memory>
#include <utility>

namespace core {

// A channel of one unit code whose calculator of kind Calculator is built from
// the calibration block of the channel's own number, with the channel's unit
// code, gain mode 1 and the record as delivered.
template <class Calculator, class Base = CT4Channel>
class CT4CalibratedChannel : public Base {
public:
    CT4CalibratedChannel(std::shared_ptr<CAdapter> adapter, int channelNumber, int unit)
        : Base(std::move(adapter), channelNumber)
    {
        this->setUnit(unit);
        this->requestCalibration();
    }

    void setValueCalculator(const CalibrationCoefficients& record) override
    {
        this->installCalculator(std::make_unique<Calculator>(this->getUnit(), 1, record));
    }
};

}  // namespace core
