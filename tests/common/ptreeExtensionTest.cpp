/*
 * Checks the property-tree readers on trees parsed from JSON strings. Each getter takes a dotted
 * path. It falls back to a fixed value when the path is missing or the text does not convert. The
 * child helpers return empty trees or shortened lists instead of failing.
 */
#include "common/ptreeExtension.h"

#include <boost/property_tree/json_parser.hpp>
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>


TEST(ptreeExtension, IntReadsOnlyWholeNumbers)
{
    struct Case {
        const char* json;
        int expected;
    } cases[] = {
        {R"({"type":"7"})", 7}, {R"({"type":7})", 7},      {R"({"type":" 7"})", 7},
        {R"({"type":"7x"})", -1}, {R"({"type":"seven"})", -1}, {R"({})", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ptreeExtension::getInt(testsupport::parseJson(c.json), "type"), c.expected) << c.json;
    EXPECT_EQ(ptreeExtension::getIntWithDefault(testsupport::parseJson("{}"), "a.b", 42), 42);
}

TEST(ptreeExtension, FloatsBoolsAndTexts)
{
    const auto tree = testsupport::parseJson(R"({"rate":"2.5","yes":"true","one":"1","word":"maybe","text":"hi","deep":{"x":"3"}})");
    EXPECT_FLOAT_EQ(ptreeExtension::getFloat(tree, "rate", 4.0f), 2.5f);
    EXPECT_FLOAT_EQ(ptreeExtension::getFloat(tree, "missing", 4.0f), 4.0f);
    EXPECT_TRUE(std::isnan(ptreeExtension::getFloatOrNaN(tree, "missing")));
    // Both "true" and "1" read as true, and any other word reads as false.
    EXPECT_TRUE(ptreeExtension::getBool(tree, "yes"));
    EXPECT_TRUE(ptreeExtension::getBool(tree, "one"));
    EXPECT_FALSE(ptreeExtension::getBool(tree, "word"));
    EXPECT_EQ(ptreeExtension::getString(tree, "text"), "hi");
    EXPECT_EQ(ptreeExtension::getString(tree, "missing"), "");
    EXPECT_EQ(ptreeExtension::getInt(tree, "deep.x"), 3);
}

TEST(ptreeExtension, ChildrenAndValues)
{
    const auto tree = testsupport::parseJson(R"({"list":["1","2","x","4"],"context":{"a":"b"}})");
    EXPECT_TRUE(ptreeExtension::getChild(tree, "missing").empty());
    EXPECT_EQ(ptreeExtension::getChild(tree, "context").get<std::string>("a"), "b");
    const auto list = ptreeExtension::getChild(tree, "list");
    // getChildValues stops at the first entry that is not an integer, so "x" ends the list and 4
    // is dropped. getChildStrings keeps every entry. The empty path means the list node itself.
    EXPECT_EQ(ptreeExtension::getChildValues(list, ""), (std::vector<int>{1, 2}));
    EXPECT_EQ(ptreeExtension::getChildStrings(list, ""), (std::vector<std::string>{"1", "2", "x", "4"}));
    EXPECT_EQ(ptreeExtension::getChildren(list, "").size(), 4u);
}
