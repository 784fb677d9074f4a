/*
 * Builds the Quivo look-up tables on first use and keeps each one in a function-local static, so
 * every later call returns a reference to the same table. Three of the tables pair a stored array
 * of raw readings with whole degrees counted up from a starting value. The platinum table is
 * computed instead from the Pt1000 resistance formula for each degree from -50 to 400 °C. Each y
 * is a temperature in °C, and each x is the raw value that the base's interpolation searches.
 */
#include "sensors/quivo/QxrTables.h"

#include <cmath>
#include <iterator>

namespace core::qxr_tables {

namespace {

// y = first, first + 1, ... for each x.
template <std::size_t N>
Table stepsOfOneDegree(const float (&x)[N], float first)
{
    Table table;
    table.x.assign(std::begin(x), std::end(x));
    // Index i gets first + i, so the cold-junction array's entry 0 stands for -50 °C and its entry
    // 200 for 150 °C.
    for (std::size_t i = 0; i < N; ++i)
        table.y.push_back(first + static_cast<float>(i));
    return table;
}

const float kTableA[] = {998,  1038, 1078, 1119, 1161, 1203, 1246, 1290, 1335, 1379, 1425, 1471, 1517, 1564,
                         1611, 1658, 1705, 1753, 1800, 1848, 1896, 1943, 1991, 2039, 2086, 2133, 2180, 2226,
                         2272, 2318, 2363, 2408, 2452, 2496, 2539, 2582, 2624, 2665, 2706, 2746, 2785};

const float kTableB[] = {942,  979,  1017, 1056, 1096, 1137, 1178, 1219, 1261, 1304, 1348, 1391, 1435, 1480,
                         1525, 1570, 1615, 1660, 1706, 1752, 1797, 1843, 1889, 1934, 1979, 2024, 2069, 2114,
                         2158, 2202, 2246, 2289, 2332, 2374, 2415, 2456, 2497, 2537, 2576, 2615, 2653};

const float kColdJunction[] = {
    70,   74,   78,   83,   89,   94,   100,  106,  113,  120,  127,  135,  144,  153,  163,  173,  184,  196,
    207,  220,  233,  247,  261,  276,  293,  309,  326,  345,  364,  383,  404,  425,  448,  471,  495,  520,
    546,  572,  600,  629,  658,  689,  720,  753,  786,  820,  855,  892,  928,  966,  1004, 1044, 1084, 1125,
    1167, 1209, 1252, 1296, 1340, 1384, 1429, 1475, 1521, 1568, 1615, 1661, 1708, 1755, 1803, 1850, 1898, 1945,
    1993, 2040, 2086, 2133, 2180, 2226, 2272, 2318, 2363, 2407, 2451, 2495, 2538, 2580, 2622, 2663, 2703, 2743,
    2782, 2821, 2858, 2896, 2932, 2968, 3002, 3036, 3070, 3103, 3134, 3166, 3196, 3226, 3255, 3283, 3311, 3339,
    3365, 3390, 3415, 3439, 3463, 3485, 3507, 3529, 3550, 3571, 3591, 3610, 3629, 3647, 3665, 3682, 3699, 3715,
    3730, 3746, 3760, 3775, 3789, 3802, 3816, 3828, 3841, 3852, 3865, 3876, 3886, 3897, 3907, 3918, 3927, 3936,
    3946, 3954, 3964, 3971, 3979, 3988, 3995, 4002, 4009, 4016, 4023, 4029, 4035, 4042, 4048, 4054, 4059, 4065,
    4070, 4075, 4080, 4084, 4090, 4095, 4099, 4103, 4105, 4109, 4114, 4118, 4122, 4126, 4129, 4132, 4135, 4139,
    4143, 4145, 4148, 4151, 4153, 4156, 4158, 4161, 4164, 4167, 4169, 4171, 4173, 4176, 4178, 4180, 4182, 4183,
    4185, 4188, 4189};

// The sizes are tied to the degree ranges that the declarations promise. Adding or dropping one
// entry would shift every later temperature by a degree, so the build stops instead.
static_assert(std::size(kTableA) == 41 && std::size(kTableB) == 41, "tables A and B hold 0 to 40 °C");
static_assert(std::size(kColdJunction) == 201, "the cold-junction table holds -50 to 150 °C");

// Resistance of a Pt1000 element in tenths of an ohm (the Callendar-Van Dusen
// equation with the coefficients of IEC 60751), rounded as the standard's
// tables are.
float pt1000Tenths(int celsius)
{
    constexpr double a = 3.9083e-3;
    constexpr double b = -5.775e-7;
    constexpr double c = -4.183e-12;
    const double t = celsius;
    double ratio = 1.0 + a * t + b * t * t;
    if (t < 0.0)
        ratio += c * (t - 100.0) * t * t * t;
    // The ratio times 10000 gives tenths of an ohm for a 1000-ohm element. At 100 °C the ratio is
    // 1.385055, so the row holds 13851; at 0 °C it holds 10000.
    return static_cast<float>(std::lround(10000.0 * ratio));
}

Table makePlatinumTable()
{
    Table table;
    for (int t = -50; t <= 400; ++t) {
        // 0 °C gets two identical rows (x 10000, y 0), so the table covers 451 degrees but holds
        // 452 points.
        const int rows = t == 0 ? 2 : 1;
        for (int i = 0; i < rows; ++i) {
            table.x.push_back(pt1000Tenths(t));
            table.y.push_back(static_cast<float>(t));
        }
    }
    return table;
}

}  // namespace

const Table& temperatureTableA()
{
    // The local static is initialised once, thread-safely, on the first call, and later calls
    // reuse it.
    static const Table table = stepsOfOneDegree(kTableA, 0.0f);
    return table;
}

const Table& temperatureTableB()
{
    static const Table table = stepsOfOneDegree(kTableB, 0.0f);
    return table;
}

const Table& platinumTable()
{
    static const Table table = makePlatinumTable();
    return table;
}

const Table& coldJunctionTable()
{
    static const Table table = stepsOfOneDegree(kColdJunction, -50.0f);
    return table;
}

}  // namespace core::qxr_tables
