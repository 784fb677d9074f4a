/*
 * Converts values between time units through a table of single-precision steps, scales by 1000
 * between milli and non-milli units, and maps unit codes to display symbols. The time table is
 * indexed by each code minus kNanoseconds, so both codes must lie between kNanoseconds and kHours,
 * and any other code yields 0. The symbol table has one entry per code from 0 to 92, checked at
 * compile time, and codes outside it fall back to the no-symbol text.
 */
#include "core/ZelPhysics.h"

#include <cstddef>

namespace {

// The codes count up from 2, kMicroseconds being 3 up to kHours at 7. The table's rows and columns
// follow this order.
enum TimeUnit { kNanoseconds = 2, kMicroseconds, kMilliseconds, kSeconds, kMinutes, kHours };

// These are the only two codes convertMilli treats as milli units; every other code counts as a
// base unit.
enum MilliUnit { kMillivolt = 16, kMilliampere = 17 };

struct Step {
    bool multiply;
    float factor;
};

// count gives how many of the three steps apply. Unused steps stay value-initialised and are never
// read.
struct TimeConversion {
    std::size_t count;
    Step steps[3];
};

constexpr Step mul(float factor) { return {true, factor}; }
constexpr Step div(float factor) { return {false, factor}; }

// [target][source], both relative to ns. Applied one constant at a time in single
// precision; the order of the steps is part of the result.
const TimeConversion kTimeConversions[6][6] = {
    // target ns
    {{0, {}},
     {1, {mul(1000.0f)}},
     {1, {mul(1000000.0f)}},
     {1, {mul(1e9f)}},
     {2, {mul(1e9f), mul(60.0f)}},
     {3, {mul(1e9f), mul(60.0f), mul(60.0f)}}},
    // target µs
    {{1, {div(1000.0f)}},
     {0, {}},
     {1, {mul(1000.0f)}},
     {1, {mul(1000000.0f)}},
     {2, {mul(1000000.0f), mul(60.0f)}},
     {3, {mul(1000000.0f), mul(60.0f), mul(60.0f)}}},
    // target ms
    {{1, {div(1000000.0f)}},
     {1, {div(1000.0f)}},
     {0, {}},
     {1, {mul(1000.0f)}},
     {2, {mul(1000.0f), mul(60.0f)}},
     {3, {mul(60.0f), mul(1000.0f), mul(60.0f)}}},
    // target s
    {{1, {div(1e9f)}},
     {1, {div(1000000.0f)}},
     {1, {div(1000.0f)}},
     {0, {}},
     {1, {mul(60.0f)}},
     {2, {mul(60.0f), mul(60.0f)}}},
    // target min
    {{2, {div(1e9f), div(60.0f)}},
     {2, {div(1000000.0f), div(60.0f)}},
     {2, {div(1000.0f), div(60.0f)}},
     {1, {div(60.0f)}},
     {0, {}},
     {1, {mul(60.0f)}}},
    // target h
    {{3, {div(1e9f), div(60.0f), div(60.0f)}},
     {3, {div(1000000.0f), div(60.0f), div(60.0f)}},
     {3, {div(1000.0f), div(60.0f), div(60.0f)}},
     {2, {div(60.0f), div(60.0f)}},
     {1, {div(60.0f)}},
     {0, {}}},
};

// Guards the table index: codes outside 2..7 would read past kTimeConversions.
bool isTimeUnit(int code) { return code >= kNanoseconds && code <= kHours; }

bool isMilliUnit(int code) { return code == kMillivolt || code == kMilliampere; }

// Returned both for table entries without a symbol and for codes outside the table.
const char* const kNoSymbol = "SensorUnit not present";

// Indexed by unit code. UTF-8: CF 86 phi, E2 88 86 increment (delta), CF 83 sigma,
// CF 89 omega, C2 B0 degree, C2 B2 superscript two.
const char* const kSensorTypeSymbols[] = {
    "X",                      // 0
    kNoSymbol,                // 1
    "t", "t", "t", "t", "t", "t",  // 2-7
    "T", "T", "T",            // 8-10
    "U",                      // 11
    "I",                      // 12
    "P",                      // 13
    "W", "W",                 // 14-15
    "U",                      // 16
    "I",                      // 17
    "S",                      // 18
    "a", "a",                 // 19-20
    "P",                      // 21
    "pH",                     // 22
    "T",                      // 23
    "A",                      // 24
    "F",                      // 25
    "S",                      // 26
    "Q",                      // 27
    "\xE2\x88\x86\xCF\x86",   // 28
    "P",                      // 29
    "\xCF\x86",               // 30
    "E",                      // 31
    "L",                      // 32
    "V",                      // 33
    "F",                      // 34
    "S",                      // 35
    "F", "F", "F",            // 36-38
    "CO",                     // 39
    "Lp",                     // 40
    "Q",                      // 41
    "V",                      // 42
    "X", "X", "X",            // 43-45
    "\xCF\x83", "\xCF\x83",   // 46-47
    "OX",                     // 48
    "B", "B",                 // 49-50
    "X", "X",                 // 51-52
    kNoSymbol,                // 53
    "Lp",                     // 54
    "Q",                      // 55
    "V", "V", "V",            // 56-58
    "R",                      // 59
    "S",                      // 60
    "Q",                      // 61
    "C",                      // 62
    "#",                      // 63
    kNoSymbol,                // 64
    "P",                      // 65
    kNoSymbol, kNoSymbol, kNoSymbol,  // 66-68
    "C",                      // 69
    "L",                      // 70
    kNoSymbol,                // 71
    "\xC2\xB0",               // 72
    "V",                      // 73
    "rpm",                    // 74
    "\xC2\xB0/s",             // 75
    "\xC2\xB0/s\xC2\xB2",     // 76
    "C", "C", "C", "C", "C", "C",  // 77-82
    "\xCF\x89",               // 83
    kNoSymbol,                // 84
    "UV",                     // 85
    "PAR",                    // 86
    "DNI",                    // 87
    "h",                      // 88
    "Longitude",              // 89
    "Altitide",               // 90 (sic: the label in use)
    "TDir",                   // 91
    "P",                      // 92
};
static_assert(sizeof kSensorTypeSymbols / sizeof kSensorTypeSymbols[0] == 93,
              "one symbol per unit code 0..92");

}  // namespace

// Example: target kSeconds (5) and source kMinutes (6) select row 3, column 4, a single multiply
// by 60, so 2.5 becomes 150. Equal units take the zero-step entry and return value unchanged.
float CZelPhysics::convertTime(int targetUnit, int sourceUnit, float value) const
{
    if (!isTimeUnit(targetUnit) || !isTimeUnit(sourceUnit))
        return 0.0f;
    const TimeConversion& conversion = kTimeConversions[targetUnit - kNanoseconds][sourceUnit - kNanoseconds];
    for (std::size_t i = 0; i < conversion.count; ++i) {
        const Step& step = conversion.steps[i];
        // Each step rounds to float before the next one, which is why the step order stored in the
        // table affects the result.
        value = step.multiply ? value * step.factor : value / step.factor;
    }
    return value;
}

// Example: 1.5 from a non-milli code to kMillivolt gives 1500. Millivolt to milliampere returns
// the value unchanged, because both codes count as milli, as does any pair where neither is milli.
float CZelPhysics::convertMilli(int targetUnit, int sourceUnit, float value) const
{
    const bool milliTarget = isMilliUnit(targetUnit);
    const bool milliSource = isMilliUnit(sourceUnit);
    if (milliTarget && !milliSource)
        return value * 1000.0f;
    if (milliSource && !milliTarget)
        return value / 1000.0f;
    return value;
}

// Example: -1 or 93 returns the no-symbol text. So do codes 1, 53 and 64 from inside the table, so
// callers cannot tell a code outside the table from one that has no symbol.
std::string getSensorTypeSymbol(int unitCode)
{
    constexpr int kCount = static_cast<int>(sizeof kSensorTypeSymbols / sizeof kSensorTypeSymbols[0]);
    if (unitCode < 0 || unitCode >= kCount)
        return kNoSymbol;
    return kSensorTypeSymbols[unitCode];
}
