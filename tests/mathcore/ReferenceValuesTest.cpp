// The kernels against values computed independently with NumPy and SciPy
// (tests/data/analysis/make_reference.py wrote reference.txt).
#include "mathcore/AmplitudeSpectrum.h"
#include "mathcore/AnalysisKernels.h"
#include "mathcore/BloodPressure.h"
#include "mathcore/CurveAnalysis.h"
#include "mathcore/CurveFit.h"
#include "mathcore/SingleChannelDataRange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Reference = std::map<std::string, std::vector<double>>;

// Parses the file once into a function-local static. Each line holds a name, a count, then that
// many numbers. If the file is missing, the map is empty and values() throws for every name.
const Reference& reference()
{
    static const Reference values = [] {
        Reference read;
        std::ifstream in(std::string(ONDARA_TEST_DATA_DIR) + "/analysis/reference.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            std::size_t count = 0;
            fields >> name >> count;
            std::vector<double>& v = read[name];
            v.resize(count);
            for (double& value : v)
                fields >> value;
        }
        return read;
    }();
    return values;
}

const std::vector<double>& values(const std::string& name)
{
    const auto it = reference().find(name);
    if (it == reference().end())
        throw std::runtime_error("reference.txt has no " + name);
    return it->second;
}

// The double reference values are narrowed to float for the kernels.
std::vector<float> floats(const std::string& name)
{
    const auto& v = values(name);
    return std::vector<float>(v.begin(), v.end());
}

// A slice owning copies of the first count values of x and y.
mathcore::SingleChannelDataRange slice(const std::vector<float>& x, const std::vector<float>& y, std::size_t count)
{
    mathcore::SingleChannelDataRange s;
    s.count = std::uint32_t(count);
    s.end = s.count;
    s.x = new float[count];
    s.y = new float[count];
    std::copy_n(x.begin(), count, s.x);
    std::copy_n(y.begin(), count, s.y);
    return s;
}

// Returns the largest absolute value, or 0 for an empty vector, and is used to scale the
// tolerances to the data.
double largest(const std::vector<double>& v)
{
    double m = 0;
    for (double value : v)
        m = std::max(m, std::fabs(value));
    return m;
}

// Against the expected values rounded to single precision.
void expectClose(const float* actual, const std::vector<double>& expected, double tolerance, const std::string& what)
{
    std::size_t off = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!(std::fabs(double(actual[i]) - double(float(expected[i]))) <= tolerance) && off++ < 5)
            ADD_FAILURE() << what << "[" << i << "]: " << actual[i] << " vs " << expected[i];
    EXPECT_EQ(off, 0u) << what << ": values outside " << tolerance;
}

TEST(ReferenceValues, IntegralMeanAndGradient)
{
    const auto x = floats("x"), y = floats("y");
    auto s = slice(x, y, x.size());
    EXPECT_NEAR(mathcore::integral(s), values("integral")[0], 1e-4 * std::fabs(values("integral")[0]));
    EXPECT_NEAR(mathcore::average(s), values("mean")[0], 1e-5);

    // derivative overwrites s.y in place, which is then compared with the gradient.
    mathcore::derivative(s);
    const auto& gradient = values("gradient");
    expectClose(s.y, gradient, 1e-4 * largest(gradient), "gradient");
}

TEST(ReferenceValues, MovingAverageAndRunningMedianWithRepeatedEnds)
{
    const auto x = floats("x"), y = floats("y");
    auto s = slice(x, y, x.size());
    mathcore::smooth(s, 1);
    // The absolute 1e-5 added to the relative term keeps expected values near zero from getting a
    // zero tolerance.
    expectClose(s.y, values("smooth_level1"), 1e-5 * largest(values("smooth_level1")) + 1e-5, "smooth");

    mathcore::RunningMedian median(19);
    const auto& out = median.apply(y.data(), y.size());
    // A median over an odd window of 19 picks one input sample, so an exact match is required.
    expectClose(out.data(), values("median19"), 0.0, "median");
}

TEST(ReferenceValues, AmplitudeSpectraOfAPowerOfTwoAndOfALargePrimeFactor)
{
    const auto x = floats("x"), y = floats("y");
    for (const auto& [name, count] : {std::pair<std::string, std::size_t>{"spectrum", 4000},
                                      std::pair<std::string, std::size_t>{"spectrum1002", 1002}}) {
        auto s = slice(x, y, count);
        mathcore::amplitudeSpectrum(s, 100.0f, 0.3f);
        const auto& expected = values(name);
        ASSERT_EQ(s.count, expected.size()) << name;
        // The tolerance grows with the square root of the sample count.
        expectClose(s.y, expected, 2e-6 * largest(expected) * std::sqrt(double(count)), name);
        // The bins are spaced 100 / count apart, for example 0.025 for 4000 samples, so the last
        // bin's x is its index times that spacing.
        EXPECT_FLOAT_EQ(s.x[s.count - 1], float(s.count - 1) * 100.0f / float(count)) << name;
    }
}

TEST(ReferenceValues, PeaksOfSeparatedGaussians)
{
    const auto y = floats("gauss_y");
    // x is the sample index.
    std::vector<float> x(y.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(i);
    const auto s = slice(x, y, y.size());
    std::vector<double> maxima;
    for (const auto& peak : mathcore::peakAnalysis(s, 1.0f))
        maxima.push_back(peak.max);
    // The peak maxima must equal the reference exactly, in the same order.
    EXPECT_EQ(maxima, values("gauss_peaks"));
}

TEST(ReferenceValues, QuadraticFitMatchesTheLeastSquaresPolynomial)
{
    const auto x = floats("poly_x"), y = floats("poly_y");
    const mathcore::FitSamples samples{x.data(), y.data(), x.size()};
    const auto fitted = mathcore::fitCurve(2, 3, samples, mathcore::FitArithmetic::Mixed, 20000, 1e-9f, nullptr);
    // ASSERT stops the test before *fitted is read when no fit is returned.
    ASSERT_TRUE(fitted);
    const auto& expected = values("poly2");
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR((*fitted)[k], expected[k], 5e-3) << k;
}

}  // namespace
