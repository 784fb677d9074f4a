#pragma once

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Curves the analysis tests of both front ends run on.
namespace analysis_data {

const double kPi = std::acos(-1.0);

// x = first + i * step for i = 0 … n - 1.
inline std::vector<float> grid(std::size_t n, double step = 1.0, double first = 0.0)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(first + double(i) * step);
    return x;
}

inline std::vector<float> curveAt(const std::vector<float>& x, const std::function<double(double)>& f)
{
    std::vector<float> y;
    for (const float v : x)
        y.push_back(float(f(double(v))));
    return y;
}

// -cos over a period of 100 plus 0.1: maxima at 50, 150, minima at 100, 200,
// crossings of 0 at 23.41, 76.59, 123.41, …
inline double shiftedCosine(double x)
{
    return -std::cos(2.0 * kPi * x / 100.0) + 0.1;
}

// The crossings of 0 of shiftedCosine below limit.
inline std::vector<double> shiftedCosineZeros(double limit)
{
    const double a = std::acos(0.1) / (2.0 * kPi) * 100.0;
    std::vector<double> zeros;
    for (double base = 0.0; base < limit; base += 100.0)
        for (const double z : {base + a, base + 100.0 - a})
            if (z < limit)
                zeros.push_back(z);
    return zeros;
}

// Checks the curve rows of shiftedCosine over x = 0 … 249 from about 30 on:
// numbered from firstNo, the extrema exactly at their samples, the zero
// points at the interpolated crossings with a value near 0.
inline void expectShiftedCosineRows(const boost::property_tree::ptree& rows, int firstNo, int id)
{
    std::vector<float> extrema, zeros;
    int no = firstNo;
    for (const auto& [key, row] : rows) {
        EXPECT_EQ(row.get<int>("no"), no++);
        EXPECT_EQ(row.get<int>("id"), id);
        const float time = row.get<float>("time");
        const float vals = row.get<float>("vals");
        if (row.get<int>("kind") == 0) {
            zeros.push_back(time);
            EXPECT_NEAR(vals, 0.0f, 1e-5f) << time;
        } else {
            extrema.push_back(time);
            EXPECT_EQ(vals, float(shiftedCosine(time))) << time;
            EXPECT_EQ(row.get<int>("kind"), std::lround(time) % 100 == 50 ? -1 : 1) << time;
        }
    }
    EXPECT_EQ(extrema, (std::vector<float>{50, 100, 150, 200}));
    const auto expected = shiftedCosineZeros(249);
    ASSERT_EQ(zeros.size(), expected.size() - 1);  // the first lies before 30
    for (std::size_t k = 0; k < zeros.size(); ++k)
        EXPECT_NEAR(zeros[k], expected[k + 1], 0.01) << k;
}

inline double bump(double x, double centre, double width)
{
    const double u = (x - centre) / width;
    return std::exp(-u * u);
}

// Two bumps over 1: height 5 at 100, height 3 at 300.
inline double twoBumps(double x)
{
    return 1.0 + 5.0 * bump(x, 100.0, 8.0) + 3.0 * bump(x, 300.0, 8.0);
}

// A titration curve with steps at x = 6 and x = 14; the first one is the
// steeper when strongFirst is set.
inline double twoSteps(double x, bool strongFirst)
{
    const double a = strongFirst ? 2.0 : 1.0;
    const double b = strongFirst ? 1.0 : 2.0;
    return a * std::tanh((x - 6.0) / 0.4) + b * std::tanh((x - 14.0) / 0.4);
}

// Line data y = 3 x + 2 and the formulas whose slope and intercept name
// these roles under any byte order of the names.
struct LineFormula {
    std::string formula;
    std::string slope;
    std::string intercept;
};

inline std::vector<LineFormula> lineFormulas()
{
    return {{"a*x+b", "a", "b"}, {"m*x+b", "m", "b"}, {"b+m*x", "m", "b"}, {"x*slope+icpt", "slope", "icpt"}};
}

}  // namespace analysis_data
