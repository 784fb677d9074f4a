#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <initializer_list>
#include <memory>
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

}  // namespace t4unit
