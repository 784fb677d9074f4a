#pragma once

// What the function generator's built-in unit asks of its adapter, beyond the
// common adapter operations: the generator parameters and the pause after a
// change.
#include <chrono>
#include <cstdint>
#include <optional>

namespace core {

class IDigiFGAdapter {
public:
    // Ids of the generator parameters.
    enum Parameter : int {
        kOutput = 3,
        kSignal = 4,
        kFreq = 5,
        kAmpl = 6,
        kOffset = 7,
        kStartFreq = 8,
        kStopFreq = 9,
        kPauseTimeFreq = 10,
        kIncrementFreq = 11,
        kSubSignal = 12,
        kStartVolt = 13,
        kStopVolt = 14,
        kPauseTimeVolt = 15,
        kIncrementVolt = 16,
        kAutoRampFreq = 19,
        kAutoRampVolt = 20,
        kOutScale = 21,
        kSweep = 22,
        kUf = 23,
        kAmplFreq = 24,
        kOffsetFreq = 25,
    };

    virtual ~IDigiFGAdapter() = default;

    // The parameter's value: signed for the offsets and ramp voltages
    // (offset, startvolt, stopvolt, offsetfreq), the plain width bytes
    // otherwise; none when the generator did not answer or the id is not a
    // generator parameter's.
    virtual std::optional<std::int64_t> readGeneratorParameter(int id) = 0;
    // Writes a value in the encoding the generator keeps for the parameter:
    // 1 acknowledged, -1 otherwise (also for a value outside the parameter's
    // range, which is not sent).
    virtual int writeGeneratorParameter(int id, std::int64_t value) = 0;
    // Whether the value fits the parameter.
    virtual bool fitsGeneratorParameter(int id, std::int64_t value) const = 0;
    // The pause the generator needs after a change, on the adapter's clock.
    virtual void pauseAfterChange(std::chrono::milliseconds pause) = 0;
};

}  // namespace core
