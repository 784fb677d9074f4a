#pragma once

#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// An adapter whose unit reports interface channels 1 to `channels`, each
// with a calibration block of gain 1 and nothing else.
inline std::shared_ptr<ScriptedT4Adapter> plainAdapter(int channels)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    adapter->maxMask = (1 << channels) - 1;
    for (int block = 1; block <= channels; ++block)
        adapter->calibration[block] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, block};
    return adapter;
}

// The range codes a unit sent to its sensor (port 1, channel 0), in order;
// any other write fails the test.
inline std::vector<int> sentRanges(const ScriptedT4Adapter& adapter)
{
    std::vector<int> sent;
    for (const ScriptedT4Adapter::SensorCommand& command : adapter.sensorCommands) {
        EXPECT_EQ(command.code, 0x4C);
        EXPECT_EQ(command.port, 1);
        EXPECT_EQ(command.what, 0);
        sent.push_back(command.value);
    }
    return sent;
}
