#include "sensors/quivo/QxrThermocouple.h"

#include "sensors/quivo/QxrTables.h"

#include <cmath>
#include <iterator>

namespace core::su_qxr_thermocouple {

namespace {

// NIST ITS-90 type K, temperature (°C) from voltage (mV): d0 to d9 of the
// ranges -5.891 to 0 mV, 0 to 20.644 mV and 20.644 to 54.886 mV.
constexpr double kInverseBelowZero[10] = {0.0,          2.5173462e1,  -1.1662878,   -1.0833638,   -8.9773540e-1,
                                          -3.7342377e-1, -8.6632643e-2, -1.0450598e-2, -5.1920577e-4, 0.0};
constexpr double kInverseLow[10] = {0.0,           2.508355e1,   7.860106e-2,  -2.503131e-1, 8.315270e-2,
                                    -1.228034e-2, 9.804036e-4,  -4.413030e-5, 1.057734e-6,  -1.052755e-8};
constexpr double kInverseHigh[10] = {-1.318058e2,  4.830222e1,   -1.646031,    5.464731e-2, -9.650715e-4,
                                     8.802193e-6, -3.110810e-8, 0.0,          0.0,         0.0};

// NIST ITS-90 type K, voltage (mV) from temperature (°C): c0 to c10 of
// -270 to 0 °C, and c0 to c9 of 0 to 1372 °C.
constexpr double kReferenceBelowZero[11] = {
    0.000000000000E+00,  0.394501280250E-01,  0.236223735980E-04,  -0.328589067840E-06,
    -0.499048287770E-08, -0.675090591730E-10, -0.574103274280E-12, -0.310888728940E-14,
    -0.104516093650E-16, -0.198892668780E-19, -0.163226974860E-22};
constexpr double kReferenceAboveZero[10] = {
    -0.176004136860E-01, 0.389212049750E-01,  0.185587700320E-04,  -0.994575928740E-07, 0.318409457190E-09,
    -0.560728448890E-12, 0.560750590590E-15, -0.320207200030E-18, 0.971511471520E-22,  -0.121047212750E-25};

// Sum of c_i * x^i, each product in double precision, the sum in single.
template <std::size_t N>
float polynomial(const double (&c)[N], double x)
{
    float sum = 0.0f;
    for (std::size_t i = 0; i < N; ++i)
        sum += static_cast<float>(c[i] * std::pow(x, static_cast<double>(i)));
    return sum;
}

}  // namespace

float typeKVoltage(double celsius)
{
    return celsius <= 0.0 ? polynomial(kReferenceBelowZero, celsius) : polynomial(kReferenceAboveZero, celsius);
}

float typeKTemperature(double millivolts)
{
    if (millivolts < 0.0)
        return polynomial(kInverseBelowZero, millivolts);
    if (millivolts < 20.644)
        return polynomial(kInverseLow, millivolts);
    return polynomial(kInverseHigh, millivolts);
}

CQXRValCalThermocouple::CQXRValCalThermocouple(int unit, int variant, int channelNumber,
                                               QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record), m_channel(channelNumber)
{
}

void CQXRValCalThermocouple::postProcess(float& value)
{
    const double e = double(m_compensationInput) + double(value);
    if (e < kTypeKLowestMillivolts)
        value = static_cast<float>(m_valuePoint1) / 10.0f;
    else if (e > kTypeKHighestMillivolts)
        value = static_cast<float>(m_valuePoint2);
    else
        value = typeKTemperature(e);
}

float CQXRValCalThermocoupleComp::calculate(float& value)
{
    convertRaw(value);
    return value;
}

void CQXRValCalThermocoupleComp::convertRaw(float& value)
{
    const qxr_tables::Table& table = qxr_tables::coldJunctionTable();
    const double t = interpolate(table.x.data(), table.y.data(), table.size(), value);
    value = typeKVoltage(t);
}

}  // namespace core::su_qxr_thermocouple
