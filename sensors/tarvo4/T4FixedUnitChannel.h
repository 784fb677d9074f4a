#pragma once

#include "core/T4Channel.h"

#include <memory>
#include <utility>

namespace core {

// Whether a channel's calculator takes the block's calibration gain or 1.0
// (only the block's calibration offset then applies).
enum class BlockGain { kept, one };

// A channel of one fixed unit code whose calibration block is its number and
// whose calculator is built with that unit, gain mode 1 and the block.
// Base is CT4Channel or a channel class derived from it.
template <class Calculator, int Unit, BlockGain Gain = BlockGain::kept, class Base = CT4Channel>
class CT4FixedUnitChannel : public Base {
public:
    static constexpr int kUnit = Unit;

    CT4FixedUnitChannel(std::shared_ptr<CAdapter> adapter, int channelNumber)
        : Base(std::move(adapter), channelNumber)
    {
        this->setUnit(Unit);
        this->requestCalibration();
    }

    void setValueCalculator(const CalibrationCoefficients& record) override
    {
        CalibrationCoefficients used = record;
        if (Gain == BlockGain::one)
            used.calibrationGain = 1.0f;
        this->installCalculator(std::make_unique<Calculator>(Unit, 1, used));
    }
};

}  // namespace core
