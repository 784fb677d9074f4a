/*
 * Checks three text writers against exact expected text: jsonEscape against a table of inputs,
 * writeBoundaries for the stream's current precision and for non-finite values, and TextBuilder
 * against a classic-locale std::ostringstream over the same sequence of floats, integers and
 * strings.
 */
#include "mathcore/JsonText.h"
#include "tests/mathcore/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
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
    // With the default float field, precision 3 means three significant digits, so 1234.5 is
    // written as 1.23e+03 and 0.12345 as 0.123.
    out.precision(3);
    writeBoundaries(out, 0.12345f, -2, 1234.5f, 7);
    EXPECT_EQ(out.str(), R"("boundaries": {"maxX":1.23e+03,"minX":0.123,"maxY":7,"minY":-2})");

    std::ostringstream special;
    // The returned stream lets '!' follow the closing brace. NaN and both infinities are each
    // written as null, while the finite 1 keeps its place as maxY.
    writeBoundaries(special, kNaN, -kInf, kInf, 1) << '!';
    EXPECT_EQ(special.str(), R"("boundaries": {"maxX":null,"minX":null,"maxY":1,"minY":null}!)");
}

// The builder writes every float as a classic-locale stream of the same
// precision does: edge values and a sweep over random bit patterns.
TEST(TextBuilder, FloatsAsTheStreamWritesThem)
{
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-7f, 123456789.0f, 1234567.0f, 0.000123456f,
                                 3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 99999.99f, 1e6f, 1e5f, 2.5f,
                                 kNaN, -kNaN, kInf, -kInf};
    // The fixed seed keeps the sweep repeatable. Each round adds one raw bit pattern, which may be
    // NaN, infinite or subnormal, and one value with three decimals in [-1000, 999.999].
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t bits = random();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
        values.push_back(static_cast<float>(random() % 2000000) / 1000.0f - 1000.0f);
    }
    for (const int precision : {0, 1, 3, 6, 9}) {
        std::ostringstream stream;
        // Without the classic locale, the reference text could take its decimal point from the
        // global locale.
        stream.imbue(std::locale::classic());
        stream.precision(precision);
        mathcore::TextBuilder built(precision);
        for (const float value : values) {
            stream << value << ';';
            built << value << ';';
        }
        ASSERT_EQ(built.text(), stream.str()) << "precision " << precision;
    }
}

TEST(TextBuilder, IntegersTextsAndTheLastCharacter)
{
    mathcore::TextBuilder out;
    // The int64 minimum has no positive counterpart in the same type, and the uint32 maximum is
    // above the int32 range.
    out << "[" << 0 << ',' << -17 << ',' << std::numeric_limits<std::int64_t>::min() << ','
        << std::numeric_limits<std::uint32_t>::max() << std::string(",x");
    out.replaceLast(']');
    EXPECT_EQ(out.text(), "[0,-17,-9223372036854775808,4294967295,]");
    mathcore::TextBuilder empty;
    // On an empty builder, replaceLast has no character to replace, and take() yields just "]".
    empty.replaceLast(']');
    EXPECT_EQ(empty.take(), "]");
}

}  // namespace
