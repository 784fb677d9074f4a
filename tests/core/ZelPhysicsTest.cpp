#include "core/ZelPhysics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// Seconds per unit, indexed by code - 2 (ns, µs, ms, s, min, h).
constexpr double kSeconds[] = {1e-9, 1e-6, 1e-3, 1.0, 60.0, 3600.0};

// Owners hold it through a base pointer and delete it with new/delete.
static_assert(std::has_virtual_destructor_v<CZelPhysics>);

}  // namespace

TEST(ZelPhysics, ConvertTimeBetweenAllTimeUnits)
{
    const CZelPhysics physics;
    const float value = 1.5f;
    for (int target = 2; target <= 7; ++target) {
        for (int source = 2; source <= 7; ++source) {
            const double expected = value * kSeconds[source - 2] / kSeconds[target - 2];
            const float actual = physics.convertTime(target, source, value);
            EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-6)
                << "target " << target << " source " << source;
        }
    }
}

TEST(ZelPhysics, ConvertTimeTakesTargetFirst)
{
    const CZelPhysics physics;
    EXPECT_EQ(physics.convertTime(5, 4, 250.0f), 0.25f);
    EXPECT_EQ(physics.convertTime(4, 5, 0.25f), 250.0f);
}

TEST(ZelPhysics, ConvertTimeRoundsOneConstantAtATime)
{
    const CZelPhysics physics;
    const float eps = std::numeric_limits<float>::epsilon();

    // 250 ms in hours: / 1000 / 60 / 60.
    EXPECT_EQ(physics.convertTime(7, 4, 250.0f), 0x1.234568p-14f);

    // h to ms goes x60 x1000 x60; x1000 x60 x60 or x3.6e6 would give 3600004.75.
    EXPECT_EQ(physics.convertTime(4, 7, 1.0f + 11 * eps), 3600005.0f);

    // ns to h goes / 1e9 / 60 / 60; a single / 3.6e12 would give 0x1.38c004p-42.
    EXPECT_EQ(physics.convertTime(7, 2, 1.0f + 2 * eps), 0x1.38c002p-42f);
}

TEST(ZelPhysics, ConvertTimeRejectsNonTimeUnits)
{
    const CZelPhysics physics;
    const int badCodes[] = {8, 1, 0, -1, 16, INT_MIN, INT_MAX};
    for (int bad : badCodes) {
        EXPECT_EQ(physics.convertTime(bad, 5, 3.0f), 0.0f) << bad;
        EXPECT_EQ(physics.convertTime(5, bad, 3.0f), 0.0f) << bad;
    }
    EXPECT_EQ(physics.convertTime(8, 8, 3.0f), 0.0f);
}

TEST(ZelPhysics, ConvertMilli)
{
    const CZelPhysics physics;
    struct Case {
        int target;
        int source;
        float value;
        float expected;
    } cases[] = {
        {16, 11, 1.5f, 1500.0f},   // V -> mV
        {11, 16, 1500.0f, 1.5f},   // mV -> V
        {17, 12, 0.25f, 250.0f},   // A -> mA
        {12, 17, 250.0f, 0.25f},   // mA -> A
        {16, 16, 2.0f, 2.0f},
        {16, 17, 2.0f, 2.0f},      // both milli
        {11, 12, 2.0f, 2.0f},      // both plain
        {11, 11, 2.0f, 2.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(physics.convertMilli(c.target, c.source, c.value), c.expected)
            << c.target << " <- " << c.source;
}

TEST(SensorTypeSymbol, TableEntries)
{
    const std::string none = "SensorUnit not present";
    struct Case {
        int code;
        std::string symbol;
    } cases[] = {
        {0, "X"},
        {1, none},
        {2, "t"},
        {5, "t"},
        {7, "t"},
        {8, "T"},
        {10, "T"},
        {11, "U"},
        {16, "U"},
        {17, "I"},
        {22, "pH"},
        {24, "A"},
        {28, "\xE2\x88\x86\xCF\x86"},  // U+2206 U+03C6
        {30, "\xCF\x86"},              // U+03C6
        {39, "CO"},
        {45, "X"},
        {46, "\xCF\x83"},              // U+03C3
        {47, "\xCF\x83"},
        {48, "OX"},
        {53, none},
        {58, "V"},
        {59, "R"},
        {63, "#"},
        {64, none},
        {66, none},
        {68, none},
        {69, "C"},
        {71, none},
        {72, "\xC2\xB0"},              // U+00B0
        {75, "\xC2\xB0/s"},
        {76, "\xC2\xB0/s\xC2\xB2"},    // ends in U+00B2
        {82, "C"},
        {83, "\xCF\x89"},              // U+03C9
        {84, none},
        {88, "h"},
        {89, "Longitude"},
        {90, "Altitide"},
        {91, "TDir"},
        {92, "P"},
        {93, none},
        {-1, none},
        {INT_MAX, none},
        {INT_MIN, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getSensorTypeSymbol(c.code), c.symbol) << c.code;
}
