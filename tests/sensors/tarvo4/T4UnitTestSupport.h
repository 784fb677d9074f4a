#pragma once

#include "core/DeviceWithT4Sensor.h"
#include "core/T4Sensor.h"
#include "sensors/tarvo4/T4SensorUnits.h"
#include "tests/core/ScriptedT4Adapter.h"
#include "tests/sensors/tarvo4/T4UnitFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Shared helpers of the sensor-unit tests: interfaces with plain calibration
// blocks, the front end's settings trees, and checks of what units wrote.
namespace t4unittest {

using t4unit::activated;
using t4unit::kPlain;

// An interface whose blocks 1 to `blocks` are plain (offset 0, gain 1).
inline std::shared_ptr<ScriptedT4Adapter> plainAdapter(int blocks, int maxMask)
{
    auto adapter = t4unit::adapterWithBlocks(blocks);
    adapter->maxMask = maxMask;
    adapter->channelMask = maxMask;
    return adapter;
}

// A settings change of one channel field: path ["channels", position, field].
inline std::string fieldChange(int position, const std::string& field, const std::string& lhs)
{
    return R"({"path":["channels",")" + std::to_string(position) + R"(",")" + field + R"("],"lhs":)" + lhs + "}";
}

// The front end's settings tree: "additional" members and, when given, "diffs".
inline boost::property_tree::ptree settings(const std::string& additional, const std::vector<std::string>& diffs = {})
{
    std::string text = R"({"additional":{"channelField":"1")" + (additional.empty() ? "" : "," + additional) + "}";
    if (!diffs.empty()) {
        text += R"(,"diffs":[)";
        for (std::size_t i = 0; i < diffs.size(); ++i)
            text += (i ? "," : "") + diffs[i];
        text += "]";
    }
    return testsupport::parseJson(text + "}");
}

// A calibration request of the given type and point for the channel position.
inline std::string calibration(int type, int point, int position, const std::string& values)
{
    return R"("calibrationStatus":"0","calibrationType":")" + std::to_string(type) + R"(","calibrationPoint":")" +
           std::to_string(point) + R"(","channelNumber":")" + std::to_string(position) + "\"" +
           (values.empty() ? "" : "," + values);
}

inline void expectWrites(const std::vector<ScriptedT4Adapter::CalibrationWrite>& writes,
                         const std::vector<ScriptedT4Adapter::CalibrationWrite>& expected)
{
    ASSERT_EQ(writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].port, expected[i].port) << i;
        EXPECT_EQ(writes[i].channel, expected[i].channel) << i;
        EXPECT_NEAR(writes[i].offset, expected[i].offset, 1e-4f) << i;
        EXPECT_NEAR(writes[i].gain, expected[i].gain, 1e-6f) << i;
    }
}

// The (code, port, what, value) of every range and command write.
inline std::vector<std::vector<int>> commands(const ScriptedT4Adapter& adapter)
{
    std::vector<std::vector<int>> result;
    for (const auto& c : adapter.sensorCommands)
        result.push_back({c.code, c.port, c.what, c.value});
    return result;
}

// One raw value through the channel at the position, as a recording converts it.
inline float converted(core::CT4Sensor& unit, int position, float raw)
{
    unit.convertChannelValue(position, raw, 0);
    return raw;
}

// The factory builds the unit of the id, with its rate and no channels yet.
inline void expectFactoryBuilds(int sensorId, float maxRate)
{
    core::registerT4SensorUnits();
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    core::CSensor* unit = core::CT4SensorFactory::instance().create(sensorId, adapter);
    ASSERT_NE(unit, nullptr) << sensorId;
    EXPECT_EQ(unit->getSensorType(), sensorId);
    EXPECT_FLOAT_EQ(unit->getMaxMeasuringRate(), maxRate) << sensorId;
    EXPECT_EQ(unit->getChannelCount(1), 0) << sensorId;
}

}  // namespace t4unittest
