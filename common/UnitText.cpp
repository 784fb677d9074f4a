#include "common/UnitText.h"

#include <climits>
#include <cstddef>

namespace {

struct UnitSymbol {
    const char* symbol;
    int code;
};

// Searched in order; the first equal symbol wins. Codes whose symbol is already
// taken by an earlier code (24 "A", 32 "m", 44 "s", 49 "T", 69 "%") can never be
// reached from a symbol and are left out.
// Non-ASCII symbols are spelled as UTF-8 bytes so the code points stay unambiguous:
// C2 B5 micro sign, CE BC Greek small mu, C2 B0 degree, C2 B2 / C2 B3 superscript
// two / three, CE A9 Greek capital omega, CF 89 Greek small omega.
const UnitSymbol kUnitSymbols[] = {
    {"ns", 2},
    {"\xC2\xB5" "s", 3},
    {"ms", 4},
    {"s", 5},
    {"m", 6},
    {"h", 7},
    {"\xC2\xB0" "C", 8},
    {"K", 9},
    {"\xC2\xB0" "F", 10},
    {"V", 11},
    {"A", 12},
    {"W", 13},
    {"Wh", 14},
    {"Ws", 15},
    {"mV", 16},
    {"mA", 17},
    {"\xC2\xB5" "S", 18},
    {"m/s\xC2\xB2", 19},
    {"g", 20},
    {"mW", 21},
    {"pH", 22},
    {"T", 23},
    {"Hz", 25},
    {"P", 26},
    {"w", 27},
    {"phi", 28},
    {"hPa", 29},
    {"%", 30},
    {"lx", 31},
    {"m/s", 33},
    {"N", 34},
    {"mS", 35},
    {"mN", 36},
    {"F/g", 37},
    {"F/kg", 38},
    {"ppm", 39},
    {"dB", 40},
    {"l/s", 41},
    {"l", 42},
    {"#", 43},
    {"p/m", 45},
    {"uS/cm", 46},
    {"mS/cm", 47},
    {"Vol %", 48},
    {"mT", 50},
    {"\xCE\xA9", 59},
    {"&Omega;", 59},
    {"mvar", 60},
    {"mVA", 61},
    {"au", 63},
    {"kPa", 65},
    {"cm", 70},
    {"\xC2\xB0", 72},
    {"cm\xC2\xB3", 73},
    {"rpm", 74},
    {"\xC2\xB0/s", 75},
    {"\xC2\xB0/s\xC2\xB2", 76},
    {"mg/l", 82},
    {"\xCF\x89", 83},
    {"g/m\xC2\xB3", 84},
    {"UV", 85},
    {"\xCE\xBCmol/m\xC2\xB2/s", 86},
    {"W/m\xC2\xB2", 86},
    {"mmHg", 92},
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading decimal integer as strtol reads it: white space, an optional sign, then
// digits up to the first non-digit. False when there are no digits or the number
// does not fit an int (not a unit code, so the text is left to the symbol lookup).
bool leadingInteger(const std::string& text, int& value)
{
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const std::size_t firstDigit = i;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (i == firstDigit)
        return false;
    const long long signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX || signedValue < INT_MIN)
        return false;
    value = static_cast<int>(signedValue);
    return true;
}

}  // namespace

int unitFromString(const std::string& text)
{
    int code = 0;
    if (leadingInteger(text, code))
        return code;
    for (const auto& entry : kUnitSymbols) {
        if (text == entry.symbol)
            return entry.code;
    }
    return 0;
}

namespace {

// Indexed by code - 1. UTF-8: C2 B0 degree, C2 B5 micro, C2 B2 / C2 B3
// superscript two / three, CE A9 capital omega.
const char* const kUnitTexts[92] = {
    "#", "s", "s", "s", "s", "m", "h", "\xC2\xB0" "C", "K", "\xC2\xB0" "F",  // 1-10
    "V", "A", "W", "Wh", "Ws", "mV", "mA", "\xC2\xB5" "S", "m/s\xC2\xB2", "g",  // 11-20
    "mW", "pH", "T", "A", "Hz", "P", "w", "phi", "hPa", "%",  // 21-30
    "lx", "m", "m/s", "N", "mS", "mN", "F/g", "F/kg", "ppm", "dB",  // 31-40
    "l/s", "l", "#", "s", "p/m", "uS/cm", "mS/cm", "Vol %", "T", "mT",  // 41-50
    "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "\xCE\xA9", "mvar",  // 51-60
    "mVA", "mg/l", "au", "NONE", "kPa", "mm", "NTU", "bpm", "%", "cm",  // 61-70
    "ml", "\xC2\xB0", "cm\xC2\xB3", "NONE", "\xC2\xB0/s", "\xC2\xB0/s\xC2\xB2",  // 71-76
    "mg/l", "mg/l", "mg/l", "mg/l",  // 77-80
    "mg/l", "mg/l", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE",  // 81-90
    "NONE", "mmHg",  // 91-92
};

}  // namespace

std::string unitToString(int code)
{
    // Codes below 1 wrap to large unsigned values and fall out with those above 92.
    const unsigned index = static_cast<unsigned>(code) - 1u;
    if (index > 91u)
        return "NONE";
    return kUnitTexts[index];
}
