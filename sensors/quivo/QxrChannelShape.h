#pragma once

#include "core/QxrChannel.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace core {

// The common shape of a Quivo channel class: the channel takes its unit code
// and registers with its adapter, `Registration` being the number of channels
// the unit registers in one run (0: it does not register; the unit
// configures it); every record the channel is given installs a Calculator
// built with `CalculatorUnit`, 1 (and the channel's number, for the
// calculators that take it) and the record.
//
// A channel class is this template with its parameters: registering is the
// constructor's last step, so a configuration that the adapter installs at
// once finds the channel complete.
template <class Calculator, int Unit, int Registration, int CalculatorUnit = Unit>
class CQxrChannelOf final : public CQxrChannel {
public:
    static constexpr int kUnit = Unit;
    static constexpr int kRegistrationCount = Registration;

    CQxrChannelOf(std::shared_ptr<CAdapter> adapter, int channelNumber) : CQxrChannel(std::move(adapter), channelNumber)
    {
        setUnit(Unit);
        if (Registration > 0)
            registerWithAdapter(Registration);
    }

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int, const QxrCalibrationRecord& record) override
    {
        if constexpr (std::is_constructible_v<Calculator, int, int, int, QxrCalibrationRecord>)
            return std::make_unique<Calculator>(CalculatorUnit, 1, getChannelNumber(), record);
        else
            return std::make_unique<Calculator>(CalculatorUnit, 1, record);
    }
};

}  // namespace core
