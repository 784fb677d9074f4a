#pragma once

#include "sensors/quivo/QxrChannelShape.h"
#include "sensors/quivo/QxrValueCalculators.h"

// The channel classes of the Quivo units: unit code (EUnit), registration
// count and calculator of each.

namespace core {

namespace su_qxr_HighPrecisionTemp {
// °C; the unit registers two channels.
using CQXRChannel_HighPrecisionTemp = CQxrChannelOf<CQXRValCalHighPrecisionTemp, 8, 2>;
}  // namespace su_qxr_HighPrecisionTemp

namespace su_qxr_Conductivity_High_Precise {
// µS/cm (46), compensated to 25 °C with the temperature it was last given;
// the unit registers two channels.
class CQXRChannel_Conductivity_High_Precise final : public CQxrChannel {
public:
    static constexpr int kUnit = 46;
    static constexpr int kRegistrationCount = 2;

    CQXRChannel_Conductivity_High_Precise(std::shared_ptr<CAdapter> adapter, int channelNumber);

    // The raw reading of the temperature element that compensates the next
    // conversions; answers it.
    float setTemperature(float raw);
    float getTemperature() const { return locked(m_temperature); }

protected:
    std::unique_ptr<CQxrValueCalculator> createCalculator(int unit, const QxrCalibrationRecord& record) override;

private:
    float m_temperature = 0.0f;  // guarded by m_mutex
};
// °C of the conductivity cell.
using CQXRChannel_Temperatur_High_Precise = CQxrChannelOf<CQXRValCalTemperatur_High_Precise, 8, 2>;
}  // namespace su_qxr_Conductivity_High_Precise

namespace su_qxr_WideRangeTemp {
// °C from a Pt1000 element.
using CQXRChannel_WideRangeTemp = CQxrChannelOf<CQXRValCalWideRangeTemp, 8, 1>;
}  // namespace su_qxr_WideRangeTemp

namespace su_qxr_MagneticField {
// T (49) until configured; then the calculator's mT (50).
using CQXRChannel_MagneticField = CQxrChannelOf<CQxrValueCalculator, 49, 1, 50>;
}  // namespace su_qxr_MagneticField

namespace su_qxr_Humidity {
// % relative humidity (30).
using CQXRChannel_Humidity = CQxrChannelOf<CQXRValCalHumidity, 30, 1>;
}  // namespace su_qxr_Humidity

namespace su_qxr_StirlingEngine {
// kPa (65); the Stirling engine unit registers five channels.
using CQXRChannel_StirlingEngineDruck = CQxrChannelOf<CQxrValueCalculator, 65, 5>;
}  // namespace su_qxr_StirlingEngine

namespace su_qxr_EKG {
// mV (16).
using CQXRChannel_EKG = CQxrChannelOf<CQxrValueCalculator, 16, 1>;
}  // namespace su_qxr_EKG

namespace su_qxr_voltage {
// V (11).
using CQXRChannel_Voltage = CQxrChannelOf<CQxrValueCalculator, 11, 1>;
}  // namespace su_qxr_voltage

namespace su_qxr_HighCurrent {
// A (12).
using CQXRChannel_HighCurrent = CQxrChannelOf<CQxrValueCalculator, 12, 1>;
}  // namespace su_qxr_HighCurrent

namespace su_qxr_acceleration {
// g (20) along the axis of the channel's number; the unit registers three.
using CQXRChannel_AccelerationDirection = CQxrChannelOf<CQXRValCalDirection, 20, 3>;
}  // namespace su_qxr_acceleration

namespace su_qxr_Sound {
// dB (40); not registered: the sound unit configures it.
using CQXRChannel_Sound_Level = CQxrChannelOf<CQXRValCalSound_Level, 40, 0>;
}  // namespace su_qxr_Sound

// The drop counter and colorimeter units configure their channels from the
// replies their adapters hand them: these channels do not register.

namespace su_qxr_dropcounter {
// Drops (1).
using CQXRChannel_dropcounter = CQxrChannelOf<CQXRValCalDrop_Counter, 1, 0>;
}  // namespace su_qxr_dropcounter

namespace su_qxr_Colorimeter {
// NTU (67), within 0 to 400.
using CQXRChannel_Turbidity = CQxrChannelOf<su_qxr_Turbidity::CQXRValCalTurbidity, 67, 0>;
}  // namespace su_qxr_Colorimeter

}  // namespace core
