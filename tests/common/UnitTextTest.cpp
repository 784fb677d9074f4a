/*
 * Checks the conversion between unit texts and integer unit codes in both directions.
 * unitFromString first tries a leading integer, which may have surrounding whitespace, a sign and
 * trailing text. Otherwise it compares the whole text byte for byte against the known symbols, and
 * it gives 0 when nothing matches. unitToString maps a code to its display text, or to "NONE"
 * outside the table and for codes without text. Several codes share one display text, while the
 * reverse lookup returns a single code for that text.
 */
#include "common/UnitText.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

namespace {

struct Case {
    std::string text;
    int code;
};

// Runs every case in [begin, end) and quotes the text in the failure message, so leading or
// trailing spaces are visible.
void expectCodes(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c)
        EXPECT_EQ(unitFromString(c->text), c->code) << '"' << c->text << '"';
}

}  // namespace

TEST(UnitText, LeadingIntegerWins)
{
    // A number is taken as the code as written: signs, leading zeros and trailing unit text are
    // accepted. Both int limits come back unchanged; the minimum is written as an expression so
    // that it stays an int.
    const Case cases[] = {
        {"5", 5},
        {" 5", 5},
        {"\t\n5", 5},
        {"5 V", 5},
        {"12", 12},
        {"99", 99},  // no range check
        {"-3", -3},
        {"+7", 7},
        {"007", 7},
        {"23mV", 23},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    expectCodes(std::begin(cases), std::end(cases));
}

TEST(UnitText, SymbolsMatchWholeTextExactly)
{
    // Symbols are compared exactly, so a change of case, an extra or missing space, or an embedded
    // NUL byte all give 0. A lone sign does not count as a number either.
    const Case cases[] = {
        {"ns", 2},
        {"s", 5},
        {"m", 6},  // minutes
        {"h", 7},
        {"K", 9},
        {"V", 11},
        {"mV", 16},
        {"mS", 35},
        {"mS/cm", 47},
        {"uS/cm", 46},
        {"w", 27},
        {"W", 13},
        {"P", 26},
        {"phi", 28},
        {"l", 42},
        {"l/s", 41},
        {"#", 43},
        {"Vol %", 48},
        {"mmHg", 92},
        // Case matters, and the whole text has to match.
        {"NS", 0},
        {"mv", 0},
        {"V ", 0},
        {" V", 0},
        {"Vol  %", 0},
        {"Vol%", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {" ", 0},
        {"furlong", 0},
        {std::string("V\0", 2), 0},
    };
    expectCodes(std::begin(cases), std::end(cases));
}

TEST(UnitText, FirstSymbolWinsForSharedSymbols)
{
    // When codes share a display text, the reverse lookup gives one fixed code; DisplayTexts pairs
    // "A" with both 12 and 24. The UTF-8 capital omega and "&Omega;" both give 59, and two
    // different texts both give 86.
    const Case cases[] = {
        {"A", 12},   // never 24
        {"m", 6},    // never 32
        {"s", 5},    // never 44
        {"T", 23},   // never 49
        {"%", 30},   // never 69
        {"\xCE\xA9", 59},  // U+03A9 capital omega
        {"&Omega;", 59},
        {"\xCE\xBCmol/m\xC2\xB2/s", 86},  // U+03BC mu, U+00B2
        {"W/m\xC2\xB2", 86},
    };
    expectCodes(std::begin(cases), std::end(cases));
}

TEST(UnitText, NonAsciiSymbolsNeedTheirExactCodePoints)
{
    // Look-alike characters do not match. The micro sign and Greek mu are different code points,
    // and so are the superscripts and plain digits, the degree sign and the ordinal, and capital
    // omega and the ohm sign. Different code points mean different bytes, so the exact comparison
    // tells them apart.
    const Case cases[] = {
        {"\xC2\xB5s", 3},  // U+00B5 micro sign
        {"\xCE\xBCs", 0},  // U+03BC Greek mu
        {"us", 0},
        {"\xC2\xB5S", 18},
        {"\xCE\xBCS", 0},
        {"m/s\xC2\xB2", 19},
        {"m/s2", 0},
        {"\xC2\xB0" "C", 8},
        {"\xC2\xB0" "F", 10},
        {"\xC2\xB0", 72},
        {"\xC2\xB0/s", 75},
        {"\xC2\xB0/s\xC2\xB2", 76},
        {"\xC2\xBA" "C", 0},  // U+00BA masculine ordinal, a common look-alike
        {"cm\xC2\xB3", 73},
        {"cm3", 0},
        {"g/m\xC2\xB3", 84},
        {"\xCF\x89", 83},  // U+03C9 small omega
        {"\xE2\x84\xA6", 0},  // U+2126 ohm sign is not the omega
        {"\xCE\xBCmol/m2/s", 0},
        {"\xC2\xB5mol/m\xC2\xB2/s", 0},
    };
    expectCodes(std::begin(cases), std::end(cases));
}

TEST(UnitText, OutOfRangeNumberIsNotACode)
{
    // Digits that overflow an int are not read as a code, and match no symbol.
    EXPECT_EQ(unitFromString("2147483648"), 0);
    EXPECT_EQ(unitFromString("-2147483649"), 0);
    EXPECT_EQ(unitFromString("99999999999999999999 V"), 0);
}

TEST(UnitText, DisplayTexts)
{
    // Negative codes, 0, 93 and both int limits all give "NONE". Several codes share one text: for
    // example 2, 3, 4, 5 and 44 all display as "s".
    const std::pair<int, std::string> cases[] = {
        {0, "NONE"},   {-1, "NONE"},  {93, "NONE"}, {-2147483647 - 1, "NONE"}, {2147483647, "NONE"},
        {1, "#"},      {43, "#"},     {2, "s"},     {3, "s"},   {4, "s"},     {5, "s"},    {44, "s"},
        {6, "m"},      {32, "m"},     {12, "A"},    {24, "A"},  {23, "T"},    {49, "T"},   {30, "%"},
        {69, "%"},     {8, "\xC2\xB0" "C"},        {18, "\xC2\xB5" "S"},    {19, "m/s\xC2\xB2"},
        {59, "\xCE\xA9"}, {73, "cm\xC2\xB3"},    {76, "\xC2\xB0/s\xC2\xB2"}, {48, "Vol %"},
        {50, "mT"},    {60, "mvar"},  {77, "mg/l"}, {82, "mg/l"}, {92, "mmHg"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(unitToString(code), text) << code;
    // Codes inside the table that have no text.
    for (int code : {51, 58, 64, 74, 83, 91})
        EXPECT_EQ(unitToString(code), "NONE") << code;
}
