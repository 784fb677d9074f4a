#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <boost/property_tree/json_parser.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace scriptedunit {

constexpr core::CalibrationCoefficients kPlain{0.0f, 1.0f, 0.0f, 1.0f, 0.0f};

// Records the calibration block of every read.
class BlockRecordingAdapter : public ScriptedT4Adapter {
public:
    void getSensorCalibrationParameters(core::CT4Channel* channel, int port, int block) override
    {
        blocksRead.push_back(block);
        ScriptedT4Adapter::getSensorCalibrationParameters(channel, port, block);
    }
    std::vector<int> blocksRead;
};

// Runs the calculator's three stages on one raw value.
inline float run(core::CT4ValueCalculator& calculator, float raw)
{
    float value = raw;
    return calculator.calculate(value);
}

// A scripted interface with plain calibration blocks 1 to `blocks`, all
// channels of `maxMask` available.
inline std::shared_ptr<ScriptedT4Adapter> adapterWith(int maxMask, int blocks)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->maxMask = maxMask;
    for (int block = 1; block <= blocks; ++block)
        adapter->calibration[block] = kPlain;
    return adapter;
}

// The unit, owned by the adapter, switched on.
template <class Unit>
Unit* activated(const std::shared_ptr<ScriptedT4Adapter>& adapter)
{
    Unit* unit = core::attachSensor<Unit>(adapter);
    unit->activate(true);
    return unit;
}

inline std::vector<int> numbers(core::CT4Sensor& unit)
{
    std::vector<int> result;
    for (int i = 0; i < unit.getChannelCount(0); ++i)
        result.push_back(unit.getChannel(i)->getChannelNumber());
    return result;
}

inline std::vector<int> units(core::CT4Sensor& unit)
{
    std::vector<int> result;
    for (int i = 0; i < unit.getChannelCount(0); ++i)
        result.push_back(unit.getChannel(i)->getUnit());
    return result;
}

// The converted values of one read of the scripted rows.
inline std::vector<float> readRows(core::CT4Sensor& unit, ScriptedT4Adapter& adapter, std::vector<int> raw)
{
    adapter.pending.assign(raw.begin(), raw.end());
    unit.readValues();
    auto [count, values] = unit.getSamples();
    return std::vector<float>(values, values + count);
}

// A settings diff written as JSON.
inline boost::property_tree::ptree json(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace scriptedunit
