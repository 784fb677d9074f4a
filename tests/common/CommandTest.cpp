/*
 * Checks the command registry: a name registers once, a second registration is refused with -1 and
 * leaves the first callable, execute returns 0 after running it and -1 for unknown names, and an
 * empty callable throws only when executed.
 */
#include "common/Command.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

TEST(Command, RegistersOnceAndExecutesByName)
{
    zelvo::command registry;
    int calls = 0;
    EXPECT_EQ(registry.registerCommand("shutdown", [&](boost::property_tree::ptree) { ++calls; return std::string("x"); }), 0);
    EXPECT_EQ(registry.registerCommand("shutdown", [&](boost::property_tree::ptree) { calls += 100; return std::string(); }), -1);

    // An unknown name runs nothing.
    EXPECT_EQ(registry.execute("unknown", {}), -1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(registry.execute("shutdown", {}), 0);
    EXPECT_EQ(calls, 1);  // the first callable stayed

    registry.unregisterCommand("shutdown");
    EXPECT_EQ(registry.execute("shutdown", {}), -1);
}

TEST(Command, EmptyCallableThrowsToTheCaller)
{
    zelvo::command registry;
    registry.registerCommand("empty", nullptr);
    EXPECT_THROW(registry.execute("empty", {}), std::bad_function_call);
}
