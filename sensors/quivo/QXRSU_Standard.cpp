#include "sensors/quivo/QXRSU_Standard.h"

#include <cmath>
#include <cstdint>

namespace core {

namespace su_qxr_SkinResistance {

void CQXRValCalc_SkinResistance::convertRaw(float& value)
{
    const double x = value - static_cast<float>(m_rawOffset);
    value = static_cast<float>((-3.6 * x + 12288.0) * 1000.0 / (1548.0 * x - 1228800.0));
}

}  // namespace su_qxr_SkinResistance

namespace su_qxr_Methane {

CQXRValCalMethane::CQXRValCalMethane(int unit, int variant, QxrCalibrationRecord record)
    : CQxrValueCalculator(unit, variant, record)
{
    // Words 11 on and 21 on are the spare words 0 on and 10 on.
    for (int i = 0; i < kPoints; ++i) {
        m_x[i] = record.spare[i];
        m_y[i] = record.spare[10 + i];
    }
    for (int i = 1; i < kPoints; ++i) {
        const float dx = static_cast<float>(m_x[i]) - static_cast<float>(m_x[i - 1]);
        // Equal raw points make an empty segment that no reading falls in.
        m_slope[i - 1] = dx != 0.0f ? (static_cast<float>(m_y[i]) - static_cast<float>(m_y[i - 1])) / dx : 0.0f;
        m_offset[i - 1] = static_cast<float>(m_y[i]) - static_cast<float>(m_x[i]) * m_slope[i - 1];
    }
}

void CQXRValCalMethane::convertRaw(float& value)
{
    // Readings beyond the int range saturate before the comparison.
    const double truncated = std::trunc(static_cast<double>(value));
    const std::int64_t r = std::isfinite(truncated) ? static_cast<std::int64_t>(std::fmax(
                                                          -9.0e18, std::fmin(truncated, 9.0e18)))
                                                    : 0;
    float result = value;
    if (r < m_x[0]) {
        result = static_cast<float>(m_y[0]);
    } else if (r >= m_x[kPoints - 1]) {
        result = static_cast<float>(m_y[kPoints - 1]);
    } else {
        // Points that do not ascend leave the reading as it is.
        for (int i = 1; i < kPoints; ++i)
            if (m_x[i - 1] <= r && r < m_x[i]) {
                result = m_slope[i - 1] * static_cast<float>(r) + m_offset[i - 1];
                break;
            }
    }
    value = result / static_cast<float>(m_divisor);
}

}  // namespace su_qxr_Methane

}  // namespace core
