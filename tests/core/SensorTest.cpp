#include "core/T4Sensor.h"
#include "tests/core/ScriptedT4Adapter.h"

#include <gtest/gtest.h>

TEST(Sensor, ChannelUsersAndDependencies)
{
    auto adapter = std::make_shared<ScriptedT4Adapter>();
    auto* unit = core::attachSensor<core::CT4Sensor>(adapter, 5);
    EXPECT_EQ(unit->getAllowedChannelsMask(), 0x7FFFFFFF);

    unit->addChannelUser(0, -1);
    EXPECT_EQ(unit->countUsedChannels(), 0);
    unit->addChannelUser(0, 7);
    unit->addChannelUser(0, 7);
    unit->addChannelUser(2, 8);
    EXPECT_EQ(unit->countUsedChannels(), 2);
    unit->removeChannelUser(0, 7);
    unit->removeUserFromAllChannels(8);
    EXPECT_EQ(unit->countUsedChannels(), 0);

    EXPECT_TRUE(unit->getActiveChannelsWithDependents().empty());
    unit->setChannelDependencies(3, {4});  // channel 3 inactive: adds nothing yet
    unit->setChannelDependencies(0, {5, 6});
    unit->setChannelDependencies(0, {9});  // an existing entry stays
    unit->addChannelDependency(1, 2);
    unit->setActiveChannels(0x3);
    EXPECT_EQ(unit->getActiveChannelsWithDependents(), (std::set<int>{0, 1, 2, 5, 6}));
}
