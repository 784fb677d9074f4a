#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace t4unit {

constexpr core::CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

// Runs the calculator's three stages on one raw value.
inline float run(core::CT4ValueCalculator& calculator, float raw)
{
    float value = raw;
    return calculator.calculate(value);
}

// A scripted interface whose calibration blocks 1 to `blocks` hold the record.
inline std::shared_ptr<ScriptedT4Adapter> adapterWithBlocks(int blocks,
                                                            core::CalibrationCoefficients record = kPlain)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    for (int block = 1; block <= blocks; ++block)
        adapter->calibration[block] = record;
    return adapter;
}

// A scripted interface whose unit reports interface channels 1 to `channels`,
// each with a plain calibration block; no channel is switched on yet.
inline std::shared_ptr<ScriptedT4Adapter> adapterWithChannels(int channels)
{
    auto adapter = adapterWithBlocks(channels);
    adapter->maxMask = (1 << channels) - 1;
    return adapter;
}

// The unit attached to the interface and switched on; the interface owns it.
template <class Unit>
Unit* activated(const std::shared_ptr<ScriptedT4Adapter>& adapter)
{
    Unit* unit = core::attachSensor<Unit>(adapter);
    unit->activate(true);
    return unit;
}

// A scripted interface that counts the stop requests its unit makes and,
// with wholeRows off, hands over every pending value, not only whole rows.
class StopCountingAdapter : public ScriptedT4Adapter {
public:
    bool stopMeasurement() override
    {
        ++stopRequests;
        return true;
    }
    int readMeasuredValues(int* firstSampleIndex, int* valuesPerRow, int* buffer, int* count) override
    {
        int single = 1;
        return ScriptedT4Adapter::readMeasuredValues(firstSampleIndex, wholeRows ? valuesPerRow : &single, buffer,
                                                     count);
    }

    int stopRequests = 0;
    bool wholeRows = true;
};

// Queues raw rows, reads them through the unit and returns its converted values.
inline std::vector<float> readRows(core::CT4Sensor& unit, ScriptedT4Adapter& adapter,
                                   std::initializer_list<int> raw)
{
    adapter.pending.insert(adapter.pending.end(), raw.begin(), raw.end());
    unit.readValues();
    const auto [count, values] = unit.getSamples();
    return std::vector<float>(values, values + count);
}

// A range (0x4C) or sensor (0x63) command the interface received, without
// its port, for comparing as one list.
struct SentCommand {
    static constexpr int kRange = 0x4C;
    static constexpr int kCommand = 0x63;

    int code;
    int what;
    int value;
    bool operator==(const SentCommand& o) const { return code == o.code && what == o.what && value == o.value; }
};

inline std::ostream& operator<<(std::ostream& out, const SentCommand& s)
{
    return out << "{" << s.code << "," << s.what << "," << s.value << "}";
}

inline std::vector<SentCommand> sentCommands(const ScriptedT4Adapter& adapter)
{
    std::vector<SentCommand> result;
    for (const auto& c : adapter.sensorCommands)
        result.push_back({c.code, c.what, c.value});
    return result;
}

// The range codes sent to the sensor (port 1, channel 0), in order. Any other
// write throws, which fails the test that asked.
inline std::vector<int> sentRanges(const ScriptedT4Adapter& adapter)
{
    std::vector<int> sent;
    for (const ScriptedT4Adapter::SensorCommand& c : adapter.sensorCommands) {
        if (c.code != SentCommand::kRange || c.port != 1 || c.what != 0)
            throw std::logic_error("not a range write to the sensor: code " + std::to_string(c.code) + ", port " +
                                   std::to_string(c.port) + ", channel " + std::to_string(c.what));
        sent.push_back(c.value);
    }
    return sent;
}

}  // namespace t4unit
