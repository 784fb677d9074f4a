#include "mathcore/JsonText.h"
#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using mathcore::jsonEscape;
using mathcore::testing::kInf;
using mathcore::testing::kNaN;

namespace {

TEST(JsonEscape, Texts)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Spannung U1", "Spannung U1"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\data\\", "C:\\\\data\\\\"},
        {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\u0001\\u001f\\u0000"},
        {"/t{101} µs °C", "/t{101} µs °C"},  // UTF-8 and slashes pass
        {"\x7f", "\x7f"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(jsonEscape(text), expected) << text;
}

TEST(WriteBoundaries, CurrentFormattingAndNullForNonFinite)
{
    std::ostringstream out;
    out.precision(3);
    writeBoundaries(out, 0.12345f, -2, 1234.5f, 7);
    EXPECT_EQ(out.str(), R"("boundaries": {"maxX":1.23e+03,"minX":0.123,"maxY":7,"minY":-2})");

    std::ostringstream special;
    writeBoundaries(special, kNaN, -kInf, kInf, 1) << '!';
    EXPECT_EQ(special.str(), R"("boundaries": {"maxX":null,"minX":null,"maxY":1,"minY":null}!)");
}

}  // namespace
