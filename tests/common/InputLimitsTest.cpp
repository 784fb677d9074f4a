/*
 * Checks the input guards: depth and node counters scan raw JSON or XML without parsing and skip
 * text inside strings, comments, CDATA and attribute values, and the readers refuse text over the
 * depth or node limits before parsing, with the parser's own error type. Further checks bound the
 * size of written trees, parse indexes, read ids and id lists under length and count caps, and
 * refuse control characters in ids and names.
 */
#include "common/InputLimits.h"

#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace pt = boost::property_tree;

// Depth is the highest number of brackets open at once outside strings.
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
    // 100000 levels of arrays and 20000 of elements both throw the parser's own exception types.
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
    // For a short tree with escapes and for a wide nested one, the bound is at least the length of
    // the indented JSON that write_json produces.
    for (const std::string& text : {std::string(R"({"a":"x","b":{"c":["1","\"/\n"]}})"),
                                    testsupport::wideNestedJson(30, 500)}) {
        const pt::ptree tree = testsupport::parseJson(text);
        std::ostringstream out;
        pt::write_json(out, tree, true);
        EXPECT_GE(inputLimits::jsonTextSizeBound(tree), out.str().size()) << text.substr(0, 40);
    }
    // A much larger tree throws length_error instead.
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
    // 256 characters pass and 257 throw; a missing key gives empty text.
    EXPECT_EQ(inputLimits::readId(context, "ok").size(), 256u);
    EXPECT_EQ(inputLimits::readId(context, "missing"), "");
    EXPECT_THROW(inputLimits::readId(context, "long"), std::invalid_argument);
}

TEST(InputLimits, IdListsAreReadUpToTheCap)
{
    auto tree = testsupport::parseJson(R"({"ids":[3,5,"x",7],"one":{"id":4,"id":6},"text":"9"})");
    // Reading stops at the first entry that is no integer, so the 7 after "x" is dropped.
    EXPECT_EQ(inputLimits::readIdList(tree, "ids", ""), (std::vector<int>{3, 5}));
    // With a child key, every child of that name is read.
    EXPECT_EQ(inputLimits::readIdList(tree, "one", "id"), (std::vector<int>{4, 6}));
    EXPECT_TRUE(inputLimits::readIdList(tree, "missing", "").empty());
    // A plain value has no entries, so its list is empty.
    EXPECT_TRUE(inputLimits::readIdList(tree, "text", "").empty());

    pt::ptree list;
    // A list of exactly kMaxListEntries entries, 256, is read whole, and one more throws.
    for (std::size_t i = 0; i < inputLimits::kMaxListEntries; ++i)
        list.push_back({"", pt::ptree(std::to_string(i))});
    pt::ptree full;
    full.add_child("ids", list);
    EXPECT_EQ(inputLimits::readIdList(full, "ids", "").size(), 256u);
    full.get_child("ids").push_back({"", pt::ptree("1")});
    EXPECT_THROW(inputLimits::readIdList(full, "ids", ""), std::length_error);
}

TEST(InputLimits, NodeBoundsCoverEveryNodeTheReadersBuild)
{
    // Counts every node of the tree, the root included.
    struct Count {
        // Recursive count, root included.
        static std::size_t of(const pt::ptree& tree)
        {
            std::size_t n = 1;
            for (const auto& child : tree)
                n += of(child.second);
            return n;
        }
    };
    struct Case {
        std::string text;
        std::size_t bound;
    } json[] = {
        {"17", 1},
        {"[]", 2},                                  // an empty array counts one too many
        {"[0,0,0]", 4},
        {R"({"a":[1,{"b":"x"}],"c":"y,z[{"})", 6}, // commas and brackets in strings do not count
        {R"({"a":"\",[{","b":1})", 3},            // nor after an escaped quote
    };
    // The JSON bound is one plus the opening brackets and commas outside strings, so "[0,0,0]"
    // gives 1 + 1 + 2 = 4; it must never fall below the nodes the parser builds.
    for (const auto& c : json) {
        EXPECT_EQ(inputLimits::jsonNodeBound(c.text), c.bound) << c.text;
        EXPECT_GE(c.bound, Count::of(testsupport::parseJson(c.text))) << c.text;
    }
    const Case xml[] = {
        {"<a/>", 3},
        {R"(<a x="1" y='>='><b>t</b><!-- c --></a>)", 14},
        {"<a><![CDATA[<b/><b/>]]></a>", 7},
    };
    for (const auto& c : xml) {
        EXPECT_EQ(inputLimits::xmlNodeBound(c.text), c.bound) << c.text;
        std::istringstream in(c.text);
        pt::ptree tree;
        pt::read_xml(in, tree);
        EXPECT_GE(c.bound, Count::of(tree)) << c.text;
    }
}

TEST(InputLimits, TextsWithTooManyNodesAreRefusedWithoutParsing)
{
    auto zeros = [](std::size_t count) {
        std::string text = "{\"context\":[";
        for (std::size_t i = 0; i < count; ++i)
            text += i == 0 ? "0" : ",0";
        return text + "]}";
    };
    // Root, "context" and its values.
    const std::size_t fits = inputLimits::kMaxTreeNodes - 2;
    // parsedTexts grows only for texts actually parsed, so an unchanged count after a refusal
    // shows the refusal came before parsing.
    std::size_t parsed = inputLimits::parsedTexts();
    // kMaxTreeNodes - 2 values plus the root and "context" fill the limit exactly.
    EXPECT_EQ(inputLimits::readJson(zeros(fits)).get_child("context").size(), fits);
    EXPECT_EQ(inputLimits::parsedTexts(), ++parsed);
    try {
        inputLimits::readJson(zeros(fits + 1));
        ADD_FAILURE() << "one value more was read";
    } catch (const pt::json_parser_error& e) {
        EXPECT_EQ(e.message(), "more than 262144 values");
    }
    EXPECT_EQ(inputLimits::parsedTexts(), parsed);

    std::string xml = "<a>";
    for (std::size_t i = 0; i < inputLimits::kMaxTreeNodes / 2; ++i)
        xml += "<b/>";
    // Half the limit in empty elements already exceeds it, since an element is bounded by more
    // than one node, as "<a/>" counts 3.
    EXPECT_THROW(inputLimits::readXml(xml + "</a>"), pt::xml_parser_error);
    EXPECT_EQ(inputLimits::parsedTexts(), parsed);
}

TEST(InputLimits, IdsAndNamesRefuseControlCharactersOnly)
{
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"Cart A", true},
        {"Wägen Ω 😀 ~!", true},
        {"", true},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"line\nbreak", false},
        {"a\rb", false},
        {"\x1f", false},
        {"del\x7f", false},
        {"\x80\xff", true},  // bytes of other encodings are no control characters
    };
    // Control characters are 0x00 to 0x1F and 0x7F, tab and line breaks included; higher bytes
    // pass.
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(inputLimits::checkId(c.text)) << c.text;
        } else {
            try {
                inputLimits::checkId(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "id or name holds a control character");
            }
        }
        // Texts that may hold line breaks are checked for their length only.
        EXPECT_NO_THROW(inputLimits::checkLength(c.text)) << c.text;
    }
    pt::ptree context;
    context.put("name", std::string("a\0b", 3));
    // readId applies the same control-character check.
    EXPECT_THROW(inputLimits::readId(context, "name"), std::invalid_argument);
    // 257 characters are too long for checkLength as well.
    EXPECT_THROW(inputLimits::checkLength(std::string(257, 'a')), std::invalid_argument);
}
