#include "common/InputLimits.h"

#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

namespace pt = boost::property_tree;

TEST(InputLimits, JsonNestingCountsOnlyBracketsOutsideStrings)
{
    struct Case {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"17", 0},
        {R"({"a":[1,{"b":[]}]})", 4},
        {R"({"a":"[[[{{{"})", 1},
        {R"({"a":"\"[[[","b":[]})", 2},      // an escaped quote does not end the string
        {R"({"a":"\\","b":[[]]})", 3},       // an escaped backslash does
        {"]]]}}}[", 1},                      // stray closers never go below zero
        {"[[[", 3},                          // unclosed still counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(inputLimits::jsonNesting(c.text), c.depth) << c.text;
}

TEST(InputLimits, XmlNestingCountsOnlyElements)
{
    struct Case {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {R"(<?xml version="1.0"?><a><b><c/></b></a>)", 3},
        {"<a><b/><b/><b/></a>", 2},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c><d>]]></a>", 1},
        {R"(<a x="<b><c>" y='>'><b/></a>)", 2},
        {"<!DOCTYPE a><a></a>", 1},
        {"<a><b><c>", 3},  // unclosed still counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(inputLimits::xmlNesting(c.text), c.depth) << c.text;
}

TEST(InputLimits, ReadersRefuseDeepTextWithTheirOwnErrors)
{
    const std::string deepJson = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(inputLimits::readJson(deepJson), pt::json_parser_error);
    std::string deepXml;
    for (int i = 0; i < 20000; ++i)
        deepXml += "<a>";
    EXPECT_THROW(inputLimits::readXml(deepXml), pt::xml_parser_error);

    // The limit itself passes.
    const std::string limit = "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_NO_THROW(inputLimits::readJson(limit));
    std::string xml;
    for (int i = 0; i < 64; ++i)
        xml += "<a>";
    for (int i = 0; i < 64; ++i)
        xml += "</a>";
    EXPECT_NO_THROW(inputLimits::readXml(xml));
}

TEST(InputLimits, TreeSizeBoundsTheIndentedText)
{
    for (const std::string& text : {std::string(R"({"a":"x","b":{"c":["1","\"/\n"]}})"),
                                    testsupport::wideNestedJson(30, 500)}) {
        const pt::ptree tree = testsupport::parseJson(text);
        std::ostringstream out;
        pt::write_json(out, tree, true);
        EXPECT_GE(inputLimits::jsonTextSizeBound(tree), out.str().size()) << text.substr(0, 40);
    }
    EXPECT_THROW(inputLimits::checkTreeSize(testsupport::parseJson(testsupport::wideNestedJson(60, 20000))),
                 std::length_error);
}

TEST(InputLimits, IndexesAndIds)
{
    struct Case {
        const char* text;
        int index;
    } cases[] = {{"0", 0}, {"7", 7}, {"2147483647", 2147483647}, {"2147483648", -1}, {"4294967296", -1},
                 {"-1", -1}, {"", -1}, {"3x", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(inputLimits::parseIndex(c.text), c.index) << c.text;

    pt::ptree context;
    context.put("ok", std::string(256, 'a'));
    context.put("long", std::string(257, 'a'));
    EXPECT_EQ(inputLimits::readId(context, "ok").size(), 256u);
    EXPECT_EQ(inputLimits::readId(context, "missing"), "");
    EXPECT_THROW(inputLimits::readId(context, "long"), std::invalid_argument);
}

TEST(InputLimits, IdListsAreReadUpToTheCap)
{
    auto tree = testsupport::parseJson(R"({"ids":[3,5,"x",7],"one":{"id":4,"id":6},"text":"9"})");
    EXPECT_EQ(inputLimits::readIdList(tree, "ids", ""), (std::vector<int>{3, 5}));
    EXPECT_EQ(inputLimits::readIdList(tree, "one", "id"), (std::vector<int>{4, 6}));
    EXPECT_TRUE(inputLimits::readIdList(tree, "missing", "").empty());
    EXPECT_TRUE(inputLimits::readIdList(tree, "text", "").empty());

    pt::ptree list;
    for (std::size_t i = 0; i < inputLimits::kMaxListEntries; ++i)
        list.push_back({"", pt::ptree(std::to_string(i))});
    pt::ptree full;
    full.add_child("ids", list);
    EXPECT_EQ(inputLimits::readIdList(full, "ids", "").size(), 256u);
    full.get_child("ids").push_back({"", pt::ptree("1")});
    EXPECT_THROW(inputLimits::readIdList(full, "ids", ""), std::length_error);
}
