#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"

#include <boost/property_tree/json_parser.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace scriptedunit {

using t4unit::activated;
using t4unit::kPlain;
using t4unit::run;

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

// A scripted interface with plain calibration blocks 1 to `blocks`, all
// channels of `maxMask` available.
inline std::shared_ptr<ScriptedT4Adapter> adapterWith(int maxMask, int blocks)
{
    auto adapter = t4unit::adapterWithBlocks(blocks);
    adapter->maxMask = maxMask;
    return adapter;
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
